import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { callsOf, screenshot, useChromium } from "../host/chromium";
import { homeApp, openFromSidebar } from "../host/home";
import { written } from "../host/records";
import { changes, openSettings, settingsChanged, settingsWith, splitWith, switchState } from "../host/settings";

useChromium();

const targetCommands = ["set_auto_connect", "set_auto_connect_target", "set_autostart"];
const summary = (page: Page) => page.locator("[data-split-summary]").textContent();
const errorBox = (page: Page) => page.locator("[data-settings] > [data-error-box]");
const targetButton = (page: Page, type: string) => page.locator(`[data-target=${type}]`);

describe("the settings page", () => {
  test("a new installation's record: auto-connect off without targets, WireGuard, split off, open at login as answered", async () => {
    const app = homeApp().answer("autostart_enabled", true);
    const page = await openSettings(app);
    await expect.poll(() => switchState(page, "Open at login")).toEqual(["true", false]);
    expect(await switchState(page, "Auto-connect")).toEqual(["false", false]);
    expect(await page.locator("[data-auto-connect-target]").count()).toBe(0);
    await expect.poll(() => page.locator("[data-protocol-picker] [aria-checked=true]").getAttribute("data-mode")).toBe("wire_guard");
    expect(await page.locator("[data-openvpn-transport]").count()).toBe(0);
    expect(await summary(page)).toBe("Off: every app uses the VPN");
    expect(await page.locator("h1").textContent()).toBe("Application");
    expect(await page.locator("section[aria-label]").evaluateAll((all) => all.map((s) => s.getAttribute("aria-label")))).toEqual(["System setup", "Connection", "App"]);

    await page.getByRole("switch", { name: "Auto-connect" }).click();
    expect((await callsOf(app, "set_auto_connect"))[0].args).toEqual({ enabled: true });
    // The switch follows the record, not the click (it is busy until the call's answer).
    await expect.poll(() => switchState(page, "Auto-connect")).toEqual(["false", false]);
    await app.emit("service-event", settingsChanged(settingsWith({ auto_connect: true })));
    await expect.poll(() => switchState(page, "Auto-connect")).toEqual(["true", false]);
    expect(await targetButton(page, "last_location").getAttribute("aria-pressed")).toBe("true");

    // Open at login shows what set_autostart returns.
    app.answer("set_autostart", false);
    await page.getByRole("switch", { name: "Open at login" }).click();
    await expect.poll(() => switchState(page, "Open at login")).toEqual(["false", false]);
    expect(app.callsOf("set_autostart")[0].args).toEqual({ enabled: false });
  });

  test("with no record (link down) every VPN control is off and disabled and the split row reads off", async () => {
    const app = homeApp().answer("service_status", { connected: false, error: "the extension is not running" });
    const page = await openSettings(app);
    expect(await switchState(page, "Auto-connect")).toEqual(["false", true]);
    expect(await page.locator("[data-auto-connect-target]").count()).toBe(0);
    await expect.poll(() => page.locator("[data-protocol-picker] [role=radio]").count()).toBeGreaterThan(0);
    expect(await page.locator("[data-protocol-picker] [role=radio]").evaluateAll((all) => all.every((radio) => (radio as HTMLButtonElement).disabled))).toBe(true);
    expect(await summary(page)).toBe("Off: every app uses the VPN");
  });

  test("targets: the highlighted one sends nothing, the other sends paris or the stored location; the picker picks", async () => {
    {
      const app = homeApp(written.tunnel_states.disconnected, settingsWith({ auto_connect: true }));
      const page = await openSettings(app);
      await expect.poll(() => targetButton(page, "last_location").getAttribute("aria-pressed")).toBe("true");
      await targetButton(page, "last_location").click();
      // The record stays at last_location, so each click asks again with the stored choice then.
      for (const stored of [null, "osaka", "atlantis"]) {
        await page.evaluate((value) => (value === null ? localStorage.removeItem("location") : localStorage.setItem("location", value)), stored);
        const before = app.callsOf("set_auto_connect_target").length;
        await targetButton(page, "location").click();
        await callsOf(app, "set_auto_connect_target", before + 1);
      }
      expect(changes(app, targetCommands).map(([, args]) => (args as { target: { location: string } }).target)).toEqual(
        ["paris", "osaka", "paris"].map((location) => ({ type: "location", location })),
      );
      expect(await page.locator("[data-picker-button]").count()).toBe(0);
    }

    const app = homeApp(written.tunnel_states.disconnected, settingsWith({ auto_connect: true, auto_connect_target: { type: "location", location: "london" } }));
    const page = await openSettings(app);
    await expect.poll(() => page.locator("[data-auto-connect-target] [data-picker-button]").getAttribute("data-picker-button")).toBe("london");
    await page.locator("[data-picker-button]").click();
    await page.locator("[data-location=dublin]").first().click();
    await callsOf(app, "set_auto_connect_target");
    expect(changes(app, targetCommands)).toEqual([["set_auto_connect_target", { target: { type: "location", location: "dublin" } }]]);
    await targetButton(page, "last_location").click();
    await callsOf(app, "set_auto_connect_target", 2);
    expect(app.callsOf("set_auto_connect_target")[1].args).toEqual({ target: { type: "last_location" } });
  });

  test("the runner: busy disables every switch and target; a failure reads as the setting's failure; the next change clears it", async () => {
    const app = homeApp(written.tunnel_states.disconnected, settingsWith({ auto_connect: true }));
    const held = app.hold("set_auto_connect");
    const page = await openSettings(app);
    await expect.poll(() => switchState(page, "Open at login")).toEqual(["false", false]);
    await page.getByRole("switch", { name: "Auto-connect" }).click();
    await expect.poll(() => held.length).toBe(1);
    expect(await switchState(page, "Auto-connect")).toEqual(["true", true]);
    expect(await switchState(page, "Open at login")).toEqual(["false", true]);
    expect(await targetButton(page, "location").isDisabled()).toBe(true);
    expect(await page.locator("[data-protocol-picker] [data-mode=automatic]").isDisabled()).toBe(true);
    held[0].reject("the core refused");
    await expect.poll(() => errorBox(page).textContent()).toBe("Could not change the setting: the core refused");
    expect(await switchState(page, "Auto-connect")).toEqual(["true", false]);
    app.answer("set_autostart", true);
    await page.getByRole("switch", { name: "Open at login" }).click();
    await expect.poll(() => switchState(page, "Open at login")).toEqual(["true", false]);
    expect(await errorBox(page).count()).toBe(0);
  });

  test("a failed autostart_enabled shows its message alone and leaves the switch disabled", async () => {
    const app = homeApp().fail("autostart_enabled", "no login items here");
    const page = await openSettings(app);
    await expect.poll(() => errorBox(page).textContent()).toBe("no login items here");
    expect(await switchState(page, "Open at login")).toEqual(["false", true]);
  });

  test("the update row: a development build says so with a disabled button; a released one checks", async () => {
    const rows: [unknown, string, boolean, boolean][] = [
      [{ available: false, build: "1" }, "Version 2.0.4 (1)", true, true],
      [{ available: true, build: "2041" }, "Version 2.0.4 (2041)", false, false],
    ];
    for (const [info, version, note, disabled] of rows) {
      const app = homeApp().answer("updater_info", info).fail("updater_check", "ignored");
      const page = await openSettings(app);
      const row = page.locator("[data-row=update]");
      await expect.poll(() => row.locator("[data-version]").textContent()).toBe(version);
      expect(await row.locator("[data-update-unavailable]").count()).toBe(note ? 1 : 0);
      if (note) expect(await row.locator("[data-update-unavailable]").textContent()).toBe("Updates come with the released app, not with this build.");
      const button = row.getByRole("button", { name: "Check for Updates" });
      expect(await button.isDisabled()).toBe(disabled);
      if (!disabled) {
        await button.click();
        await callsOf(app, "updater_check");
        expect(await errorBox(page).count()).toBe(0);
      }
    }
  });

  test("the split row's summary; the sub-page opens, closes with its back button and closes when the page is left", async () => {
    const app = homeApp(written.tunnel_states.disconnected, splitWith({ apps: ["/Applications/Mail.app"], domains: ["a.com", "b.com", "c.com"] }));
    const page = await openSettings(app);
    await expect.poll(() => summary(page)).toBe("Exclude Mode · 1 app");
    const shown: [unknown, string][] = [
      [splitWith({ ip_ranges: ["10.0.0.0/8"] }), "Exclude Mode · 0 apps"],
      [splitWith({ mode: "include", apps: ["/a", "/b"] }), "Include Mode · 2 apps"],
      [written.settings.multi_location, "Multi-location · 2 locations"],
      [written.settings.multi_location_off, "Off: every app uses the VPN"],
    ];
    for (const [settings, text] of shown) {
      await app.emit("service-event", settingsChanged(settings));
      await expect.poll(() => summary(page)).toBe(text);
    }
    await page.locator("[data-row=split]").scrollIntoViewIfNeeded();
    expect(await page.locator("[data-settings]").evaluate((column) => column.scrollTop)).toBeGreaterThan(0);
    await page.locator("[data-row=split]").click();
    await expect.poll(() => page.locator("[data-split-editor]").count()).toBe(1);
    // The list was scrolled to reach the row; the sub-page starts at its top.
    expect(await page.locator("[data-settings=split]").evaluate((column) => column.scrollTop)).toBe(0);
    await page.getByRole("button", { name: "Application", exact: true }).click();
    await expect.poll(() => page.locator("[data-row=split]").count()).toBe(1);
    expect(app.callsOf("autostart_enabled")).toHaveLength(1);

    await page.locator("[data-row=split]").click();
    await openFromSidebar(page, "Dashboard");
    await openFromSidebar(page, "Application Settings");
    await expect.poll(() => page.locator("[data-row=split]").count()).toBe(1);
    await callsOf(app, "autostart_enabled", 2);
    await callsOf(app, "updater_info", 2);
  });
});

describe.each(["light", "dark"])("screenshots, %s", (theme) => {
  test.each(["en", "fr", "de", "ja"])("the settings page in %s", async (language) => {
    const settings = { ...splitWith({ apps: ["/Applications/Mail.app"] }), auto_connect: true, auto_connect_target: { type: "location", location: "osaka" } };
    const app = homeApp(written.tunnel_states.disconnected, settings).answer("autostart_enabled", true);
    const page = await openSettings(app, { theme, language });
    await expect.poll(() => page.locator("[data-auto-connect-target] [data-picker-button]").count()).toBe(1);
    await expect.poll(() => page.locator("[data-row=openAtLogin] [role=switch]").isDisabled()).toBe(false);
    await screenshot(page, `settings-${theme}-${language}`);
    await page.locator("[data-row=update]").scrollIntoViewIfNeeded();
    await screenshot(page, `settings-${theme}-${language}-app`);
  });
});
