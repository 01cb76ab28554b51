import { describe, expect, test } from "vitest";
import { openPage, useChromium } from "../host/chromium";
import { FakeApp } from "../host/fakeApp";
import { connectedTo, homeApp, homeShown, kept, setupSteps, stateChanged } from "../host/home";
import { languageButton, languages, layoutChecker, layoutFaults, withOpen } from "../host/layout";
import { readyStatus, written } from "../host/records";

// The sign-in screens, the home screen and its dialogs in every language, at the window's smallest
// size and a large one: no text spills or is cut, no text lies over other text or shows through a
// menu, every list item can be scrolled into the window. Screens are grouped by the page that
// reaches them; the other pages are in layout-pages.

useChromium();

const address = "ada@example.com";
const long = "Ada Augusta King, Countess of Lovelace";
const message = (id: string, more: Record<string, unknown>) => ({
  id,
  kind: "update",
  title: "Quorvel VPN 2.1 is ready to install",
  body: "Restart the app to finish the update. Your connection stays protected while it restarts.",
  ctaLabel: null,
  ctaAction: "update_now",
  dismissible: true,
  download: false,
  ...more,
});

describe.each(languages)("in %s", (language) => {
  test("the sign-in screens", async () => {
    const app = new FakeApp().answer("auth_email_start", { flowId: "f1", resendAfterSeconds: 30, email: address });
    app.hold("auth_google");
    const { page } = await openPage({ app, storage: { ...kept, language } });
    const { faults, check } = layoutChecker(page, language);
    const stage = () => page.locator("[data-stage]").getAttribute("data-stage").catch(() => null);
    await expect.poll(stage).toBe("welcome");
    await check("welcome");
    await withOpen(page, languageButton, "[role=listbox]", () => check("welcome, languages"));
    await page.fill("#signin-email", address);
    await page.locator("form button[type=submit]").click();
    await expect.poll(stage).toBe("code");
    await check("code");
    await page.locator("[data-stage=code] > div").last().locator("button").first().click();
    await expect.poll(stage).toBe("password");
    await check("password");
    await app.emit("auth-step", { step: "needs_terms", ticket: "t", email: address, provider: "google", suggestedName: long });
    await expect.poll(stage).toBe("name");
    await check("name");
    const devices = [
      { id: "d1", name: "Work laptop", osInfo: "Debian GNU/Linux 13", lastSeen: "2026-03-05T10:00:00Z" },
      { id: "d2", name: long, osInfo: "Windows 11", lastSeen: "2026-01-11T08:00:00Z" },
      { id: "d3", osInfo: "iOS 18" },
    ];
    await app.emit("auth-step", { step: "device_limit", ticket: "t", maxDevices: 3, nonReusableSlots: 0, devices });
    await expect.poll(stage).toBe("devices");
    await check("devices");
    await app.emit("auth-error", { status: 400, code: "RATE_LIMITED", message: "", retryAfterSeconds: 90 });
    await expect.poll(stage).toBe("welcome");
    await check("welcome with a problem");
    await page.locator("[data-stage=welcome] > button").first().click();
    await expect.poll(stage).toBe("browser");
    await check("browser wait");
    expect(faults).toEqual([]);
  });

  test("the home screen: states, banners, set-up cards, picker, protocol menu, messages", async () => {
    const app = homeApp().answer("statistics", written.statistics.live).answer("messages_state", { banner: null, modal: null });
    const { page } = await openPage({ app, storage: { ...kept, language } });
    const { faults, check } = layoutChecker(page, language);
    await homeShown(page, app);
    await check("home");
    await withOpen(page, "[data-picker-button]", "[role=listbox]", () => check("home, locations"));
    await withOpen(page, "[data-protocol-menu] > button", "[data-protocol-menu] [role=dialog]", async () => {
      await page.locator("[data-protocol-menu] [data-mode=openvpn]").click();
      await check("home, protocols");
    });
    const states: [string, unknown][] = [
      ["connecting", written.tunnel_states.connecting],
      ["connected", connectedTo("paris", Math.floor(Date.now() / 1000) - 3723, { type: "stealth", reason: "fallback" }, "paris-3")],
      ["reconnecting", written.tunnel_states.reconnecting],
      ["blocked", written.tunnel_states.blocked],
    ];
    for (const [name, state] of states) {
      await app.emit("service-event", stateChanged(state));
      await expect.poll(() => page.locator("[data-connect-button]").count()).toBe(1);
      await page.waitForTimeout(300);
      await check(`home ${name}`);
    }
    await app.emit("service-event", { type: "settings_changed", settings: written.settings.multi_location });
    await app.emit("service-event", stateChanged(written.tunnel_states.disconnected));
    await expect.poll(() => page.locator("[data-multi-location]").count()).toBe(1);
    await check("home, multi-location");
    await page.locator("[data-picker-button]").click();
    await page.locator("[data-section=Europe] [data-location=dublin]").click();
    await expect.poll(() => page.getByRole("dialog").count()).toBe(1);
    await check("home, turn off multi-location");
    await page.locator("[data-turn-off-overlay]").click({ position: { x: 5, y: 5 } });
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    for (const step of setupSteps) {
      await app.emit("service-status", { connected: false, error: null, setup: step });
      await expect.poll(() => page.locator("[data-setup-card]").getAttribute("data-setup-card")).toBe(step.kind);
      await check(`home, set-up ${step.kind}`);
    }
    await app.emit("service-status", readyStatus);
    app.answer("messages_state", { banner: message("b1", {}), modal: null });
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await expect.poll(() => page.locator("[data-message-banner]").count()).toBe(1);
    await check("home, update banner");
    app.answer("messages_state", { banner: null, modal: message("m1", { kind: "maintenance", title: "Planned maintenance tonight" }) });
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await expect.poll(() => page.locator("[data-message-modal]").count()).toBe(1);
    await check("home, message");
    expect(faults).toEqual([]);
  });

});

// The check itself finds each kind of fault it names.
test("the check finds spilled, cut, overlapping and see-through text and lists out of reach", async () => {
  const { page } = await openPage({ storage: kept });
  await expect.poll(() => page.locator("[data-account]").count()).toBe(1);
  await page.evaluate(() => {
    document.body.innerHTML = `
      <div style="position:fixed;left:0;top:0;width:60px;white-space:nowrap">spilling text here</div>
      <div style="position:fixed;left:0;top:40px;width:60px;overflow:hidden;text-overflow:ellipsis;white-space:nowrap">cut text here</div>
      <div style="position:fixed;left:200px;top:0">under</div><div style="position:fixed;left:205px;top:2px">over</div>
      <div style="position:fixed;left:300px;top:0">hidden beneath</div><div role="listbox" style="position:fixed;left:290px;top:0;width:150px;height:40px;background:#fff"></div>
      <div style="position:fixed;left:500px;top:0">seen through</div><div role="menu" style="position:fixed;left:490px;top:0;width:150px;height:40px;background:#fffffff0"></div>
      <ul style="position:fixed;left:0;top:400px;height:100px;overflow:hidden"><li>one</li><li style="margin-top:150px">two</li></ul>
      <ul style="position:fixed;left:100px;top:400px;height:60px;overflow:auto"><li>three</li><li style="margin-top:150px">four</li></ul>`;
  });
  const found = await layoutFaults(page, "probe");
  const at = (size: string) => found.filter((line) => line.includes(size)).map((line) => line.replace(/^.*?: /, ""));
  expect(at("810×610").sort()).toEqual(
    [
      '"spilling text here" spills out of div',
      '"cut text here" spills out of div',
      '"cut text here" is cut by div',
      '"under" overlaps "over"',
      '"seen through" shows through div',
      '"two" is cut by ul',
      'list item "two" out of reach (ul)',
    ].sort(),
  );
});
