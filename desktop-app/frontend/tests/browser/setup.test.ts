import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { callsOf, openPage, useChromium } from "../host/chromium";
import { connectButton, homeApp, homeShown, kept, openFromSidebar } from "../host/home";

useChromium();

const pending = (setup: unknown, permissions?: unknown) => ({ connected: false, error: null, setup, ...(permissions ? { permissions } : {}) });
const card = (page: Page) => page.locator("[data-setup-card]");
const steps = (page: Page) => page.locator("[data-setup-steps] li").allTextContents();

describe("the set-up card on the home screen", () => {
  test("starting: nothing for 5 s, then the line; at once after a press of the blocked button", async () => {
    for (const press of [false, true]) {
      const app = homeApp().answer("service_status", pending({ kind: "restart" }));
      const { page } = await openPage({ app, storage: kept, clock: true });
      await page.clock.pauseAt(Date.parse("2026-01-15T12:10:00Z"));
      await homeShown(page, app);
      await expect.poll(() => card(page).getAttribute("data-setup-card")).toBe("restart");
      // The 5 s start from this status, on the page's stopped clock.
      await app.emit("service-status", pending({ kind: "starting" }));
      await expect.poll(() => card(page).count()).toBe(0);
      if (press) {
        await connectButton(page).click();
        await expect.poll(() => card(page).textContent()).toBe("Getting the VPN ready on this computer…");
        continue;
      }
      await page.clock.runFor(4_500);
      expect(await card(page).count()).toBe(0);
      await page.clock.runFor(1_000);
      await expect.poll(() => card(page).textContent()).toBe("Getting the VPN ready on this computer…");
    }
  });

  test("approval: either pane shows the password prompt's steps and drawing; a failed action's text goes when the kind changes", async () => {
    const app = homeApp().answer("service_status", pending({ kind: "approval", pane: "login_items" })).fail("mac_extension_settings", "polkit did not answer");
    const { page } = await openPage({ app, storage: kept });
    await homeShown(page, app);
    for (const pane of ["login_items", "privacy_security"]) {
      await app.emit("service-status", pending({ kind: "approval", pane }));
      await expect.poll(() => steps(page)).toEqual([
        "A window titled “Authentication Required” asks for a password.",
        "Enter your password (an administrator's, if yours isn't one), then click Authenticate.",
        "If you closed that window, click “Ask again”.",
        "Come back here: Quorvel finishes by itself.",
      ]);
      expect(await page.locator("[data-drawing]").getAttribute("data-drawing")).toBe("password-prompt");
    }
    await card(page).getByRole("button", { name: "Ask again" }).click();
    await expect.poll(() => card(page).getByRole("alert").textContent()).toBe("That didn't work: polkit did not answer");
    await app.emit("service-status", pending({ kind: "failed", detail: "code 4" }));
    await expect.poll(() => card(page).getAttribute("data-setup-card")).toBe("failed");
    expect(await card(page).getByRole("alert").count()).toBe(0);
    expect(await card(page).textContent()).toContain("code 4");
    // Retrying is the one way on: no button names a settings window this desktop lacks.
    expect(await card(page).getByRole("button").allTextContents()).toEqual(["Try again"]);
    // Back to the kind that failed: its old failure stays gone.
    await app.emit("service-status", pending({ kind: "approval", pane: "privacy_security" }));
    await expect.poll(() => card(page).getAttribute("data-setup-card")).toBe("approval");
    expect(await card(page).getByRole("alert").count()).toBe(0);
    await app.emit("service-status", pending({ kind: "failed", detail: "code 4" }));
    await expect.poll(() => card(page).getAttribute("data-setup-card")).toBe("failed");
    await card(page).getByRole("button", { name: "Try again" }).click();
    await callsOf(app, "mac_extension_retry");
  });

  test("three presses 0.5 s apart keep the ring until 1.6 s after the third", async () => {
    const app = homeApp().answer("service_status", pending({ kind: "restart" }));
    const { page } = await openPage({ app, storage: kept, clock: true });
    await page.clock.pauseAt(Date.parse("2026-01-15T12:10:00Z"));
    await homeShown(page, app);
    await expect.poll(() => card(page).getAttribute("data-setup-card")).toBe("restart");
    for (let press = 0; press < 3; press++) {
      await connectButton(page).click();
      await expect.poll(() => card(page).getAttribute("data-highlight")).toBe("true");
      await page.clock.runFor(500);
    }
    await page.clock.runFor(1_000);
    expect(await card(page).getAttribute("data-highlight")).toBe("true");
    await page.clock.runFor(200);
    await expect.poll(() => card(page).getAttribute("data-highlight")).toBe("false");
    expect(app.callsOf("mac_connect_pressed")).toHaveLength(3);
  });

  test("vpn_permission: the card's button is the connect button's own press; no error banner", async () => {
    const app = homeApp().answer("service_status", { connected: true, error: null, setup: { kind: "vpn_permission" } }).fail("vpn_connect", "refused");
    const { page } = await openPage({ app, storage: kept });
    await homeShown(page, app);
    await expect.poll(() => card(page).getAttribute("data-setup-card")).toBe("vpn_permission");
    await card(page).getByRole("button", { name: "Try again" }).click();
    expect((await callsOf(app, "vpn_connect"))[0].args).toEqual({ location: "paris" });
    await page.waitForTimeout(300);
    expect(await page.locator("[data-banner=error]").count()).toBe(0);
  });
});

describe("the System setup section", () => {
  const settingsPage = async (permissions: unknown, setup?: unknown) => {
    const app = homeApp().answer("service_status", { connected: true, error: null, permissions, ...(setup ? { setup } : {}) });
    const opened = await openPage({ app, storage: kept });
    await homeShown(opened.page, app);
    await openFromSidebar(opened.page, "Application Settings");
    await expect.poll(() => opened.page.locator("[data-system-setup]").count()).toBe(1);
    return { ...opened, app };
  };
  const row = (page: Page, name: string) => page.locator(`[data-setup-row="${name}"]`);

  test.each([
    [{ extension: null, vpn_configuration: "ready" }, ["ready", "ready"], ["Allowed and running.", "Added. Quorvel can connect."]],
    [{ extension: { kind: "starting" }, vpn_configuration: "checking" }, ["checking", "checking"], ["Checking…", "Checking…"]],
    [{ extension: { kind: "failed", detail: "x" }, vpn_configuration: "refused" }, ["attention", "attention"], ["Quorvel couldn't set it up.", "This account may not use the VPN service yet."]],
    [{ extension: { kind: "vpn_permission" }, vpn_configuration: "not_added" }, ["attention", "none"], ["Quorvel couldn't set it up.", "Quorvel adds it the first time you connect."]],
  ])("permissions %j: marks %j", async (permissions, marks, lines) => {
    const { page } = await settingsPage(permissions);
    expect(await page.locator("[data-system-setup] [data-mark]").evaluateAll((all) => all.map((m) => m.getAttribute("data-mark")))).toEqual(marks);
    expect(await page.locator("[data-system-setup] [data-row-line]").allTextContents()).toEqual(lines);
  });

  test("Go to Connect only once the extension is ready; one row expanded at a time", async () => {
    const { page, app } = await settingsPage({ extension: { kind: "restart" }, vpn_configuration: "not_added" });
    expect(await page.getByRole("button", { name: "Go to Connect" }).count()).toBe(0);
    await app.emit("service-status", { connected: true, error: null, permissions: { extension: null, vpn_configuration: "not_added" } });
    await page.getByRole("button", { name: "Go to Connect" }).click();
    await expect.poll(() => page.locator("main").getAttribute("data-page")).toBe("dashboard");

    await openFromSidebar(page, "Application Settings");
    await app.emit("service-status", { connected: true, error: null, permissions: { extension: { kind: "move" }, vpn_configuration: "refused" } });
    await row(page, "VPN service").getByRole("button", { name: "Show me how" }).click();
    await expect.poll(() => row(page, "VPN service").locator("[data-setup-card=move]").count()).toBe(1);
    await row(page, "VPN configuration").getByRole("button", { name: "Show me how" }).click();
    expect(await page.locator("[data-system-setup] [data-setup-card]").evaluateAll((all) => all.map((c) => c.getAttribute("data-setup-card")))).toEqual(["vpn_permission"]);
    await row(page, "VPN configuration").getByRole("button", { name: "Go to Connect" }).click();
    await expect.poll(() => page.locator("main").getAttribute("data-page")).toBe("dashboard");
  });

  test("a failed Ask again shows at the foot of the section", async () => {
    const { page, app } = await settingsPage({ extension: { kind: "approval", pane: "login_items" }, vpn_configuration: "not_added" });
    app.fail("mac_extension_settings", "no such pane");
    await row(page, "VPN service").getByRole("button", { name: "Ask again" }).click();
    await expect.poll(() => page.locator("[data-system-setup] > [role=alert]").textContent()).toBe("That didn't work: no such pane");
    expect(await row(page, "VPN service").locator("[data-setup-card=approval]").count()).toBe(1);
  });
});
