import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { callsOf, openPage, screenshot, stopClock, useChromium } from "../host/chromium";
import { FakeApp, type Held } from "../host/fakeApp";
import { readyStatus, user, written } from "../host/records";

useChromium();

const kept = { "apple.kept1x": "1" };
const account = (page: Page) => page.locator("[data-account]").getAttribute("data-account").catch(() => null);
const main = (page: Page) => page.locator("main");
const signedIn = (page: Page) => expect.poll(() => page.locator("nav").count(), { timeout: 20_000 }).toBe(1);
const currentPage = (page: Page) => main(page).getAttribute("data-page");

describe("what the window shows for the account", () => {
  test("empty until the profile answers, then the sentence of a sign-out recorded before the window opened", async () => {
    const app = new FakeApp().answer("account_sign_out_reason", "device_removed");
    const profile = app.hold("account_profile");
    const { page } = await openPage({ app, storage: kept });
    await callsOf(app, "account_profile");
    expect(await account(page)).toBe("unknown");
    expect(await page.locator("[data-account=unknown]").textContent()).toBe("");
    profile[0].resolve(null);
    await expect.poll(() => account(page)).toBe("signed-out");
    expect(await page.getByRole("alert").textContent()).toBe("Your device has been removed from the dashboard. Please sign in again.");
    expect(await page.locator("header").getAttribute("class")).toContain("dark");
  });

  test.each([
    { check: "device_revoked", reason: "device_removed", sentence: "Your device has been removed from the dashboard. Please sign in again." },
    { check: "invalid", reason: "session_ended", sentence: "Your session has expired. Please sign in again." },
  ])("an account check answering $check signs the window out", async ({ check, reason, sentence }) => {
    const app = new FakeApp().answer("account_profile", user).answer("account_check", { type: check });
    const { page } = await openPage({ app, storage: kept });
    await expect.poll(() => account(page)).toBe("signed-out");
    await app.emit("account-changed", null);
    await app.emit("signed-out", reason);
    await expect.poll(() => page.getByRole("alert").textContent()).toBe(sentence);
  });

  test("account-changed switches between the sign-in screens and the dashboard, clearing the error", async () => {
    const app = new FakeApp().answer("account_sign_out_reason", "session_ended");
    const { page } = await openPage({ app, storage: kept });
    await expect.poll(() => page.getByRole("alert").count()).toBe(1);
    await app.emit("account-changed", user);
    await signedIn(page);
    expect(await currentPage(page)).toBe("dashboard");
    await app.emit("sign-in-error", "the code expired");
    await app.emit("account-changed", null);
    await expect.poll(() => account(page)).toBe("signed-out");
    expect(await page.getByRole("alert").count()).toBe(0);
    await app.emit("sign-in-error", { code: "RATE_LIMITED", message: "Too many tries." });
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("Too many tries.");
  });

  test("a failed profile reading shows its message and is tried again every 5 s", async () => {
    let failures = 1;
    const app = new FakeApp().respond("account_profile", () => (failures-- > 0 ? { error: "the keychain is locked" } : { ok: user }));
    const { page } = await openPage({ app, storage: kept, clock: true });
    await stopClock(page);
    await expect.poll(() => page.locator("[data-account=unknown]").textContent()).toBe("the keychain is locked");
    await page.clock.runFor(3_000);
    expect(app.callsOf("account_profile")).toHaveLength(1);
    await page.clock.runFor(2_500);
    await callsOf(app, "account_profile", 2);
    await signedIn(page);
  });

  test("a name change from a check causes exactly one more check", async () => {
    const app = new FakeApp().answer("account_profile", user);
    const checks = app.hold("account_check");
    const { page } = await openPage({ app, storage: kept });
    await callsOf(app, "account_check");
    await app.emit("account-changed", { ...user, fullName: "Ada Lovelace" });
    checks[0].resolve({ type: "valid" });
    await callsOf(app, "account_check", 2);
    checks[1].resolve({ type: "valid" });
    // A round trip through the page after the second answer: nothing more follows.
    await app.emit("service-status", readyStatus);
    await callsOf(app, "vpn_state");
    expect(app.callsOf("account_check")).toHaveLength(2);
    await signedIn(page);
  });

  test("a language change reads the account again; a superseded reading's late answer is dropped", async () => {
    const app = new FakeApp();
    const { page } = await openPage({ app, storage: kept });
    await expect.poll(() => account(page)).toBe("signed-out");
    const readings = app.hold("account_profile");
    const reasons = app.hold("account_sign_out_reason");
    const choose = async (label: string, name: string) => {
      await page.getByRole("button", { name: label }).click();
      await page.getByRole("option", { name }).click();
    };
    await choose("Select Language", "Deutsch");
    // The page sends the reading's requests side by side: each is awaited on its own.
    await callsOf(app, "account_profile", 2);
    await callsOf(app, "account_sign_out_reason", 2);
    await choose("Sprache wählen", "Français");
    await callsOf(app, "account_profile", 3);
    await expect.poll(() => app.callsOf("set_language").map((call) => call.args.language)).toEqual(["en", "de", "fr"]);
    expect(await page.evaluate(() => localStorage.getItem("language"))).toBe("fr");
    readings[1].resolve(null);
    reasons[1].resolve("session_ended");
    readings[0].resolve(user);
    reasons[0].resolve("device_removed");
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("Votre session a expiré. Veuillez vous reconnecter.");
    expect(await account(page)).toBe("signed-out");
    expect(app.callsOf("account_check")).toHaveLength(0);
    await screenshot(page, "signed-out-fr");
  });
});

describe("header", () => {
  test("sign-out: the button waits for the answer and a failure shows in the banner until clicked", async () => {
    const app = new FakeApp().answer("account_profile", user);
    const signOut = app.hold("sign_out");
    const { page } = await openPage({ app, storage: kept });
    const button = page.getByRole("button", { name: "Sign Out" });
    await button.click();
    await callsOf(app, "sign_out");
    expect(await button.isDisabled()).toBe(true);
    expect(await button.getAttribute("title")).toBe("ada@example.com");
    signOut[0].reject("the service did not answer");
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("the service did not answer");
    expect(await button.isEnabled()).toBe(true);
    await page.getByRole("alert").click();
    expect(await page.getByRole("alert").count()).toBe(0);
  });

  test("the theme toggle flips the whole window and tells the app", async () => {
    const app = new FakeApp().answer("account_profile", user);
    const { page } = await openPage({ app, storage: kept });
    await page.locator("header").getByRole("button", { name: "Light Mode" }).click();
    await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(false);
    expect(await page.evaluate(() => localStorage.getItem("theme"))).toBe("light");
    // The class changes at once; the call reaches the app after it.
    await expect.poll(() => app.callsOf("set_window_theme").at(-1)?.args).toEqual({ dark: false });
    expect(await page.locator("nav").getByRole("button", { name: "Dark Mode" }).count()).toBe(1);
    await screenshot(page, "dashboard-light");
  });
});

test("the header drags and zooms the window from its empty parts only", async () => {
  const app = new FakeApp().answer("account_profile", user);
  const { page } = await openPage({ app, storage: kept });
  await signedIn(page);
  await page.getByRole("button", { name: "Light Mode" }).first().click();
  await page.mouse.click(300, 24);
  await callsOf(app, "shell:start_dragging");
  await page.mouse.dblclick(300, 24);
  await callsOf(app, "shell:internal_toggle_maximize");
  // The double click's first press drags too; its call may arrive after the zoom's.
  await callsOf(app, "shell:start_dragging", 2);
  expect(app.callsOf("shell:start_dragging")).toHaveLength(2);
  await page.mouse.click(300, 400);
  await page.locator("nav").getByRole("button", { name: "Statistics" }).click();
  expect(app.callsOf("shell:start_dragging")).toHaveLength(2);
  expect(await page.locator("header").boundingBox()).toMatchObject({ height: 48 });
});

describe("menu-bar pages", () => {
  test("Settings while the window is open switches from any page", async () => {
    const app = new FakeApp().answer("account_profile", user);
    const { page } = await openPage({ app, storage: kept });
    await page.getByRole("button", { name: "Statistics" }).click();
    expect(await currentPage(page)).toBe("statistics");
    await callsOf(app, "menu_take_page");
    await app.emit("menu-open-page", "settings");
    await expect.poll(() => currentPage(page)).toBe("settings");
    await callsOf(app, "menu_take_page", 2);
    await app.emit("menu-open-page", "statistics");
    await callsOf(app, "menu_take_page", 3);
    expect(await currentPage(page)).toBe("settings");
  });

  test("Settings while the window was closed opens on it", async () => {
    const app = new FakeApp().answer("account_profile", user).answer("menu_take_page", "settings");
    const { page } = await openPage({ app, storage: kept });
    await expect.poll(() => currentPage(page)).toBe("settings");
  });

  test("Settings while signed out leaves the sign-in screens; the next sign-in opens on it", async () => {
    const app = new FakeApp();
    const { page } = await openPage({ app, storage: kept });
    await expect.poll(() => account(page)).toBe("signed-out");
    expect(app.subscribed("menu-open-page")).toBe(false);
    await app.emit("menu-open-page", "settings");
    expect(await account(page)).toBe("signed-out");
    app.answer("menu_take_page", "settings");
    await app.emit("account-changed", user);
    await expect.poll(() => currentPage(page)).toBe("settings");
  });
});

describe("main pages", () => {
  test.each([
    { stored: undefined, shown: "paris" },
    { stored: "atlantis", shown: "paris" },
    { stored: "osaka", shown: "osaka" },
  ])("a stored location of $stored shows $shown", async ({ stored, shown }) => {
    const app = new FakeApp().answer("account_profile", user);
    const { page } = await openPage({ app, storage: { ...kept, ...(stored ? { location: stored } : {}) } });
    await signedIn(page);
    expect(await main(page).getAttribute("data-location")).toBe(shown);
  });

  test("multi-location shows the first app group's location; turning it off shows the selection again", async () => {
    const app = new FakeApp()
      .answer("account_profile", user)
      .answer("service_status", readyStatus)
      .answer("vpn_state", written.tunnel_states.disconnected)
      .answer("vpn_settings", written.settings.multi_location);
    const { page } = await openPage({ app, storage: { ...kept, location: "osaka" } });
    await expect.poll(() => main(page).getAttribute("data-location")).toBe("london");
    await app.emit("service-event", written.events.settings_changed_multi_location_off);
    await expect.poll(() => main(page).getAttribute("data-location")).toBe("osaka");
  });

  test("the map follows the tunnel's location; other service-event types change nothing", async () => {
    const app = new FakeApp()
      .answer("account_profile", user)
      .answer("service_status", readyStatus)
      .answer("vpn_state", written.tunnel_states.connecting);
    const { page } = await openPage({ app, storage: kept });
    await expect.poll(() => main(page).getAttribute("data-map-location")).toBe("sydney");
    await app.emit("service-event", written.events.updating);
    await app.emit("service-event", written.events.update_ready);
    await app.emit("service-event", written.events.state_changed_disconnected);
    await expect.poll(() => main(page).getAttribute("data-map-location")).toBe("paris");
    expect(await main(page).getAttribute("data-map-connected")).toBe("false");
  });

  test("the VPN service model: a late answer of a discarded model changes nothing; a lost service clears the state", async () => {
    const app = new FakeApp().answer("account_profile", user).answer("service_status", readyStatus);
    let first: Held | undefined;
    app.respond("vpn_state", () =>
      first ? { ok: written.tunnel_states.connected } : new Promise((settle) => (first = { resolve: (ok) => settle({ ok }), reject: () => {} })),
    );
    const { page } = await openPage({ app, storage: kept });
    await callsOf(app, "vpn_state");
    await app.emit("account-changed", null);
    await app.emit("account-changed", user);
    await callsOf(app, "vpn_state", 2);
    await expect.poll(() => main(page).getAttribute("data-map-location")).toBe("osaka");
    expect(await main(page).getAttribute("data-map-connected")).toBe("true");
    first!.resolve(written.tunnel_states.connecting);
    await app.emit("service-event", written.events.notice_split_given_up);
    expect(await main(page).getAttribute("data-map-location")).toBe("osaka");
    await app.emit("service-status", { connected: false, error: "the VPN configuration is loading" });
    await expect.poll(() => main(page).getAttribute("data-map-location")).toBe("paris");
    expect(await main(page).getAttribute("data-map-connected")).toBe("false");
  });

  test("the side bar widens under the pointer over the page, whose area keeps its place and width", async () => {
    const app = new FakeApp().answer("account_profile", user);
    const { page } = await openPage({ app, storage: kept });
    await signedIn(page);
    const widths = async () => ({
      bar: (await page.locator("nav").boundingBox())!.width,
      area: (await main(page).boundingBox())!.width,
      left: (await main(page).boundingBox())!.x,
    });
    expect(await widths()).toEqual({ bar: 64, area: 836, left: 64 });
    expect(await page.locator("nav").getByText("Dashboard").count()).toBe(0);
    await page.locator("nav").hover();
    await expect.poll(widths).toEqual({ bar: 260, area: 836, left: 64 });
    await page.getByRole("button", { name: "Speed Test" }).click();
    expect(await currentPage(page)).toBe("speedtest");
    await screenshot(page, "sidebar-wide");
    await page.mouse.move(800, 400);
    await expect.poll(widths).toEqual({ bar: 64, area: 836, left: 64 });
    await page.getByRole("button", { name: "Profile" }).click();
    expect(await currentPage(page)).toBe("profile");
  });

  test.each([
    { permissions: { extension: { kind: "approval", pane: "login_items" }, vpn_configuration: "ready" }, dot: true },
    { permissions: { extension: { kind: "starting" }, vpn_configuration: "checking" }, dot: false },
    { permissions: { extension: null, vpn_configuration: "refused" }, dot: true },
    { permissions: undefined, dot: false },
  ])("the settings entry's attention dot: $permissions", async ({ permissions, dot }) => {
    const app = new FakeApp().answer("account_profile", user).answer("service_status", { connected: false, error: "x", permissions });
    const { page } = await openPage({ app, storage: kept });
    await signedIn(page);
    await callsOf(app, "service_status");
    await expect.poll(() => page.locator("[title='Needs your attention']").count()).toBe(dot ? 1 : 0);
  });

  test("signing out discards the VPN service model and its subscriptions", async () => {
    const app = new FakeApp().answer("account_profile", user);
    const { page } = await openPage({ app, storage: kept });
    await signedIn(page);
    await expect.poll(() => app.subscribed("service-status") && app.subscribed("service-event")).toBe(true);
    await app.emit("account-changed", null);
    await expect.poll(() => app.subscribed("service-status") || app.subscribed("service-event") || app.subscribed("menu-open-page")).toBe(false);
    expect(await account(page)).toBe("signed-out");
  });
});
