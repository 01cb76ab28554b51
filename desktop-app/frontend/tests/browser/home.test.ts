import { describe, expect, test } from "vitest";
import { callsOf, openPage, screenshot, stopClock, useChromium } from "../host/chromium";
import { buttonMode, connectButton, connectedTo, frozenAt, frozenSeconds, homeApp, homeShown, kept, stateChanged } from "../host/home";
import { readyStatus, written } from "../host/records";

useChromium();

const states = written.tunnel_states;
const banner = (page: import("playwright-core").Page, key: string) => page.locator(`[data-banner=${key}]`);

describe("the connect button", () => {
  test("connecting: a press before 10 s cancels; after 10 s the Cancel label shows and any change resets it", async () => {
    const app = homeApp(states.connecting);
    const { page } = await openPage({ app, storage: kept, clock: true });
    await homeShown(page, app, "connecting");
    await stopClock(page);
    expect(await connectButton(page).getAttribute("aria-label")).toBe("CONNECTING");
    await page.clock.runFor(8_000);
    expect(await connectButton(page).getAttribute("aria-label")).toBe("CONNECTING");
    await connectButton(page).click();
    await callsOf(app, "vpn_disconnect");
    expect(app.callsOf("vpn_connect")).toEqual([]);
    await page.clock.runFor(2_500);
    await expect.poll(() => connectButton(page).getAttribute("aria-label")).toBe("CONNECTING: Cancel");
    expect(await connectButton(page).textContent()).toBe("CONNECTINGCancel");
    await app.emit("service-event", stateChanged(states.reconnecting));
    await expect.poll(() => connectButton(page).getAttribute("aria-label")).toBe("RECONNECTING");
  });

  test("a press of Connect shows CONNECTING before the app reports; the report or a failure ends it", async () => {
    const app = homeApp();
    const connects = app.hold("vpn_connect");
    const { page } = await openPage({ app, storage: kept });
    await homeShown(page, app);
    await connectButton(page).click();
    // No state reported yet: the press alone turns the button.
    await expect.poll(() => buttonMode(page)).toBe("connecting");
    await callsOf(app, "vpn_connect");
    connects[0].reject("the service is busy");
    await expect.poll(() => buttonMode(page)).toBe("connect");
    await connectButton(page).click();
    await expect.poll(() => buttonMode(page)).toBe("connecting");
    await callsOf(app, "vpn_connect", 2);
    connects[1].resolve(null);
    await page.waitForTimeout(300);
    expect(await buttonMode(page)).toBe("connecting");
    await app.emit("service-event", stateChanged(states.connected));
    await expect.poll(() => buttonMode(page)).toBe("disconnect");
    await app.emit("service-event", stateChanged(states.disconnected));
    await expect.poll(() => buttonMode(page)).toBe("connect");
  });

  test("blocked: CONNECT, the picker shows the selection, a pick only stores it, a press connects to it", async () => {
    const app = homeApp(states.blocked);
    const { page } = await openPage({ app, storage: { ...kept, location: "milan" } });
    await homeShown(page, app);
    expect(await connectButton(page).textContent()).toBe("CONNECT");
    expect(await banner(page, "blocked").locator("[data-banner-text]").textContent()).toBe(
      "The kill switch is blocking the internet: the VPN is down. Connect again, or disconnect to unblock.",
    );
    expect(await page.locator("[data-picker-button]").getAttribute("data-picker-button")).toBe("milan");
    await page.locator("[data-picker-button]").click();
    await page.locator("[data-location=dublin]").first().click();
    await expect.poll(() => page.evaluate(() => localStorage.getItem("location"))).toBe("dublin");
    expect(app.callsOf("vpn_connect")).toEqual([]);
    await connectButton(page).click();
    expect((await callsOf(app, "vpn_connect"))[0].args).toEqual({ location: "dublin" });
  });

  test("picking the location in use connects nothing; another one while connecting connects at once", async () => {
    const app = homeApp(states.connecting);
    const { page } = await openPage({ app, storage: kept });
    await homeShown(page, app, "connecting");
    const picker = page.locator("[data-picker-button]");
    expect(await picker.getAttribute("data-picker-button")).toBe("sydney");
    await picker.click();
    await page.locator("[data-section='Asia Pacific'] [data-location=sydney]").click();
    await picker.click();
    await page.locator("[data-section=Europe] [data-location=london]").click();
    expect((await callsOf(app, "vpn_connect")).map((call) => call.args)).toEqual([{ location: "london" }]);
    expect(app.callsOf("vpn_disconnect")).toEqual([]);
  });

  test("with the set-up gate, presses only tell the app and flash the card", async () => {
    const app = homeApp().answer("service_status", { connected: false, error: null, setup: { kind: "approval", pane: "login_items" } });
    const { page } = await openPage({ app, storage: kept });
    await homeShown(page, app);
    await expect.poll(() => page.locator("[data-setup-card=approval]").count()).toBe(1);
    expect(await connectButton(page).isEnabled()).toBe(true);
    expect(await page.locator("[data-picker-button]").isDisabled()).toBe(true);
    expect(await banner(page, "service").count()).toBe(0);
    for (let press = 1; press <= 3; press++) await connectButton(page).click();
    await callsOf(app, "mac_connect_pressed", 3);
    expect(await page.locator("[data-setup-card]").getAttribute("data-highlight")).toBe("true");
    expect(app.callsOf("vpn_connect")).toEqual([]);
    expect(app.callsOf("vpn_state")).toEqual([]);
  });

  test("the service lost: state cleared at once, the button disabled, rate polling stops", async () => {
    const app = homeApp(states.connected).answer("statistics", written.statistics.live);
    const { page } = await openPage({ app, storage: kept });
    await homeShown(page, app, "disconnect");
    await callsOf(app, "statistics", 2);
    await app.emit("service-status", { connected: false, error: "the extension stopped" });
    await homeShown(page, app, "connect");
    expect(await connectButton(page).isDisabled()).toBe(true);
    expect(await page.locator("[data-connection-card]").getAttribute("data-connection-card")).toBe("none");
    expect(await banner(page, "service").textContent()).toBe("Quorvel's VPN service is not running. Reopen the app if this lasts.");
    const polls = app.callsOf("statistics").length;
    await page.waitForTimeout(2_500);
    expect(app.callsOf("statistics").length).toBeLessThanOrEqual(polls + 1);
  });
});

describe("failures and notices", () => {
  const thisComputer = "Quorvel couldn't set up the VPN on this computer. Restart the app, or this computer if it happens again.";

  test("a failed connect with a problem has Details; one without reads Could not connect; only the latest action's failure shows", async () => {
    const app = homeApp();
    const connects = app.hold("vpn_connect");
    const { page } = await openPage({ app, storage: kept });
    await homeShown(page, app);
    await connectButton(page).click();
    await callsOf(app, "vpn_connect");
    connects[0].reject({ message: "no utun device", problem: "this_pc" });
    await expect.poll(() => banner(page, "error").locator("[data-banner-text]").textContent()).toBe(`Couldn't connect. ${thisComputer}`);
    await banner(page, "error").getByRole("button", { name: "Details" }).click();
    expect(await banner(page, "error").locator("[data-banner-detail]").textContent()).toBe("no utun device");
    expect(await banner(page, "error").getByRole("button", { name: "Hide details" }).count()).toBe(1);

    // The second press shows CONNECTING at once, so the third cancels it.
    const disconnects = app.hold("vpn_disconnect");
    await connectButton(page).click();
    await expect.poll(() => buttonMode(page)).toBe("connecting");
    await connectButton(page).click();
    await callsOf(app, "vpn_disconnect");
    expect(app.callsOf("vpn_connect")).toHaveLength(2);
    expect(await banner(page, "error").count()).toBe(0);
    disconnects[0].reject("the service is busy");
    await expect.poll(() => banner(page, "error").textContent()).toBe("Could not disconnect: the service is busy");
    connects[1].reject({ message: "late", problem: "no_network" });
    await page.waitForTimeout(300);
    expect(await banner(page, "error").textContent()).toBe("Could not disconnect: the service is busy");
    expect(await banner(page, "error").getByRole("button").count()).toBe(0);
  });

  test("a failed disconnect says so", async () => {
    const app = homeApp(states.connected).fail("vpn_disconnect", { message: "timed out", problem: "server_not_responding" });
    const { page } = await openPage({ app, storage: kept });
    await homeShown(page, app, "disconnect");
    await connectButton(page).click();
    await expect.poll(() => banner(page, "error").locator("[data-banner-text]").textContent()).toBe(
      "Couldn't disconnect. The VPN server isn't responding. Try again, or pick another location.",
    );
  });

  test("a gave_up notice with this_pc, dismissed by a click; Details does not dismiss", async () => {
    const app = homeApp();
    const { page } = await openPage({ app, storage: kept });
    await homeShown(page, app);
    await app.emit("service-event", { type: "notice", notice: { type: "gave_up", problem: "this_pc", detail: "utun busy" } });
    const notice = banner(page, "notice");
    await expect.poll(() => notice.locator("[data-banner-text]").textContent()).toBe(
      `Couldn't connect. ${thisComputer} Your internet is not protected by the VPN.`,
    );
    await notice.getByRole("button", { name: "Details" }).click();
    expect(await notice.locator("[data-banner-detail]").textContent()).toBe("utun busy");
    await notice.locator("[data-banner-text]").click();
    await expect.poll(() => notice.count()).toBe(0);
  });

  test("offline follows the window's events", async () => {
    const app = homeApp();
    const { page, context } = await openPage({ app, storage: kept });
    await homeShown(page, app);
    await context.setOffline(true);
    await expect.poll(() => banner(page, "offline").textContent()).toBe("You're offline. Check your internet connection; Quorvel reconnects when it's back.");
    await context.setOffline(false);
    await expect.poll(() => banner(page, "offline").count()).toBe(0);
  });
});

describe("a failed connect", () => {
  // One row per cause, each arriving as the app delivers it: a refused vpn_connect (kill switch
  // off), the kill switch's block, or the gave_up notice of a series that ended.
  const cases = [
    { cause: "service unreachable", problem: "server_unreachable", by: "refusal", text: "Quorvel's servers can't be reached right now. Try again in a moment." },
    { cause: "server not responding", problem: "server_not_responding", by: "block", text: "The VPN server isn't responding. Try again, or pick another location." },
    { cause: "location unavailable", problem: "location_unavailable", by: "refusal", text: "This location is unavailable right now. Pick another location." },
    { cause: "no network", problem: "no_network", by: "block", text: "No internet connection: check your Wi-Fi or cable." },
    { cause: "sign-in refused", problem: "sign_in_refused", by: "gave_up", text: "Your sign-in has expired. Sign in again." },
    { cause: "engine failed", problem: "wire_guard_failed", by: "gave_up", text: "WireGuard could not connect. Select Automatic in Settings > Connection > Protocol and try again." },
  ] as const;
  const shown = { refusal: "error", block: "blocked", gave_up: "notice" } as const;

  test.each(cases)("$cause: its own text on the home screen within a second of the change", async ({ problem, by, text }) => {
    const app = homeApp(states.disconnected);
    const held = app.hold("vpn_connect");
    const { page } = await openPage({ app, storage: kept });
    await homeShown(page, app);
    await connectButton(page).click();
    await callsOf(app, "vpn_connect");
    await app.emit("service-event", stateChanged({ type: "connecting", location: "sydney" }));
    await expect.poll(() => buttonMode(page)).toBe("connecting");
    const detail = "Couldn't connect to server";
    if (by === "block") {
      await app.emit("service-event", stateChanged({ type: "blocked", reason: `Could not connect: ${detail}`, problem }));
      held[0].resolve({ type: "blocked", reason: `Could not connect: ${detail}`, problem });
    } else {
      await app.emit("service-event", stateChanged(states.disconnected));
      if (by === "gave_up") await app.emit("service-event", { type: "notice", notice: { type: "gave_up", problem, detail } });
      if (by === "refusal") held[0].reject({ message: detail, problem });
      else held[0].resolve(states.disconnected);
    }
    const box = banner(page, shown[by]);
    await expect.poll(() => box.locator("[data-banner-text]").textContent(), { timeout: 1_000 }).toContain(`Couldn't connect. ${text}`);
    await box.getByRole("button", { name: "Details" }).click();
    expect(await box.locator("[data-banner-detail]").textContent()).toContain(detail);
    const protocolAdvice = (await page.locator("[data-home]").textContent())!.includes("Settings > Connection > Protocol");
    expect(protocolAdvice).toBe(problem === "wire_guard_failed");
  });

  test("the block's Disconnect runs vpn_disconnect from the banner", async () => {
    const app = homeApp({ type: "blocked", reason: "Could not connect: no handshake", problem: "server_not_responding" });
    const { page } = await openPage({ app, storage: kept });
    await homeShown(page, app);
    await banner(page, "blocked").getByRole("button", { name: "Disconnect" }).click();
    await callsOf(app, "vpn_disconnect");
    expect(app.callsOf("vpn_connect")).toEqual([]);
  });
});

describe("the location card's caption", () => {
  test.each([
    ["connecting", { type: "connecting", location: "london" }, "connecting", "United Kingdom"],
    ["reconnecting", { type: "reconnecting", location: "london", reason: "no reply" }, "reconnecting", "United Kingdom"],
    ["connected", connectedTo("london", 1768478400), "disconnect", "Connected to"],
    ["blocked", states.blocked, "connect", "United Kingdom"],
  ])("%s: %s", async (_name, state, mode, caption) => {
    const app = homeApp(state);
    const { page } = await openPage({ app, storage: { ...kept, location: "london" } });
    await homeShown(page, app, mode);
    expect(await page.locator("[data-picker-caption]").textContent()).toBe(caption);
  });
});

describe("multi-location", () => {
  test("a pick opens the dialog; Cancel keeps the selection; Turn off and connect sends the split change, then connects", async () => {
    const app = homeApp(connectedTo("london", 1768478400), written.settings.multi_location);
    const { page } = await openPage({ app, storage: { ...kept, location: "osaka" } });
    await homeShown(page, app, "disconnect");
    await expect.poll(() => page.locator("[data-multi-location] li").count()).toBe(2);
    await page.locator("[data-picker-button]").click();
    await page.locator("[data-section=Europe] [data-location=dublin]").click();
    const dialog = page.getByRole("dialog", { name: "Turn off multi-location?" });
    expect(await dialog.textContent()).toContain("Every app will then use the VPN through Dublin. Your groups are kept in Settings.");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem("location"))).toBe("osaka");

    await page.locator("[data-picker-button]").click();
    await page.locator("[data-section=Europe] [data-location=dublin]").click();
    await page.locator("[data-turn-off-overlay]").click({ position: { x: 5, y: 5 } });
    await expect.poll(() => dialog.count()).toBe(0);
    await page.locator("[data-picker-button]").click();
    await page.locator("[data-section=Europe] [data-location=dublin]").click();
    await dialog.getByRole("button", { name: "Turn off and connect" }).click();
    await callsOf(app, "vpn_connect");
    const sequence = app.calls.filter((call) => ["set_split_tunnel", "vpn_connect"].includes(call.command));
    expect(sequence.map((call) => call.command)).toEqual(["set_split_tunnel", "vpn_connect"]);
    expect(sequence[0].args.splitTunnel).toEqual({ ...(written.settings.multi_location as { split_tunnel: object }).split_tunnel, enabled: false });
    expect(sequence[1].args).toEqual({ location: "dublin" });
    expect(await page.evaluate(() => localStorage.getItem("location"))).toBe("dublin");
  });

  test("chips show each group's state while connected", async () => {
    const app = homeApp(written.tunnel_states.connected_multi_location, written.settings.multi_location);
    const { page } = await openPage({ app, storage: kept });
    await homeShown(page, app, "disconnect");
    await expect.poll(() => page.locator("[data-group=london] [data-location-state]").textContent()).toBe("Connected");
    const failed = page.locator("[data-group=dubai] [data-location-state]");
    expect(await failed.textContent()).toBe("Not working");
    expect(await failed.getAttribute("title")).toBe("the server did not answer");
    expect(await page.locator("[data-group=dubai]").textContent()).toContain("1 app");
  });
});

describe("the connection card", () => {
  test("time, endpoint, server label, live rates and the copy check for 1.5 s", async () => {
    let rx = 1_000_000;
    const app = homeApp(connectedTo("paris", frozenSeconds - 249, { type: "wire_guard" }, "paris-3")).respond("statistics", () => {
      rx += 1.5 * 1024 * 1024;
      return { ok: { session: { started_at: 0, locations: ["paris"], rx_bytes: rx, tx_bytes: 0 }, history: [] } };
    });
    const { page } = await openPage({ app, storage: kept, clock: true });
    await page.clock.pauseAt(frozenAt);
    await homeShown(page, app, "disconnect");
    const card = page.locator("[data-connection-card=connected]");
    await expect.poll(() => card.locator("[data-connection-time]").textContent()).toBe("00:04:09");
    expect(await card.locator("[data-connection-title]").textContent()).toBe("Connected · Paris");
    expect(await card.locator("[data-connection-transport]").textContent()).toBe("WireGuard");
    expect(await card.locator("[data-endpoint]").textContent()).toBe("203.0.113.7");
    expect(await card.locator("[data-server-label]").textContent()).toBe("FR Paris #3");
    expect(await card.locator("[data-rate=download]").textContent()).toBe("—");
    await page.clock.runFor(1_000);
    await expect.poll(() => card.locator("[data-rate=download]").textContent()).toMatch(/^1\.\d\d MB\/s$/);
    expect(await card.locator("[data-rate=upload]").textContent()).toBe("0 B/s");
    await expect.poll(() => card.locator("[data-connection-time]").textContent()).toBe("00:04:10");

    await card.getByRole("button", { name: "Copy to clipboard" }).click();
    expect(await card.locator("[data-copy]").getAttribute("data-copy")).toBe("done");
    await page.clock.runFor(1_400);
    expect(await card.locator("[data-copy]").getAttribute("data-copy")).toBe("done");
    await page.clock.runFor(200);
    await expect.poll(() => card.locator("[data-copy]").getAttribute("data-copy")).toBe("ready");
  });

  test("the Tessline card once per connection", async () => {
    const app = homeApp(connectedTo("paris", 100, { type: "stealth", reason: "remembered_network" }));
    const { page } = await openPage({ app, storage: kept });
    const card = page.getByRole("alertdialog");
    await expect.poll(() => card.count()).toBe(1);
    expect(await card.textContent()).toContain("This network has blocked regular VPN connections before");
    await screenshot(page, "home-tessline-card");
    await card.getByRole("button", { name: "Learn more" }).click();
    await expect.poll(() => card.textContent()).toContain("Tessline can be a little slower than WireGuard.");
    await card.getByRole("button", { name: "Got it" }).click();
    await expect.poll(() => card.count()).toBe(0);
    expect(await page.locator("[data-connection-transport]").textContent()).toBe("Tessline · WireGuard was blocked on this network before");
    await app.emit("service-event", stateChanged(connectedTo("paris", 100, { type: "stealth", reason: "remembered_network" })));
    await page.waitForTimeout(300);
    expect(await card.count()).toBe(0);
    await app.emit("service-event", stateChanged(connectedTo("paris", 200, { type: "stealth", reason: "wire_guard_blocked" })));
    // "Got it" takes the focus when the card opens; from then on Escape closes it.
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe("Got it");
    await page.keyboard.press("Escape");
    await expect.poll(() => card.count()).toBe(0);
    await app.emit("service-event", stateChanged(connectedTo("paris", 300, { type: "stealth", reason: "chosen" })));
    await page.waitForTimeout(300);
    expect(await card.count()).toBe(0);
  });
});

test("a ready status fetches state and settings; the button follows the events", async () => {
  const app = homeApp();
  const { page } = await openPage({ app, storage: kept });
  await homeShown(page, app);
  app.answer("vpn_state", states.disconnecting);
  await app.emit("service-status", readyStatus);
  await callsOf(app, "vpn_state", 2);
  await homeShown(page, app, "disconnecting");
  expect(await connectButton(page).isDisabled()).toBe(true);
  await app.emit("service-event", stateChanged(states.connected));
  await homeShown(page, app, "disconnect");
  expect(await buttonMode(page)).toBe("disconnect");
  // The border colour eases over 180 ms.
  await expect.poll(() => connectButton(page).evaluate((element) => getComputedStyle(element).borderColor)).toBe("rgb(16, 185, 129)");
});
