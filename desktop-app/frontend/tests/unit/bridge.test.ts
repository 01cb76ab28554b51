import { beforeEach, describe, expect, test, vi } from "vitest";

// The bridge over a stand-in for the shell's endpoint: the page's origin picks the address.
const sent: { url: string; body: unknown }[] = [];
let answer: { status: number; body: string } = { status: 200, body: "null" };
vi.stubGlobal("window", { location: { protocol: "http:" } });
vi.stubGlobal("fetch", async (url: string, init: { body: string }) => {
  sent.push({ url, body: JSON.parse(init.body) });
  return { ok: answer.status === 200, text: async () => answer.body };
});

const { account, app, vpn } = await import("../../src/shared/bridge/commands");
const { on } = await import("../../src/shared/bridge/events");
const { deliver, invoke } = await import("../../src/shared/bridge/transport");
const readers = await import("../../src/shared/bridge/readers");

beforeEach(() => {
  sent.length = 0;
  answer = { status: 200, body: "null" };
});

const split: import("../../src/shared/bridge/readers").SplitTunnel = { enabled: true, mode: "include", apps: [], groups: [] };

describe("adapters invoke one fixed command with one fixed argument object", () => {
  test.each([
    [() => vpn.serviceStatus(), "service_status", {}],
    [() => vpn.macExtensionSettings(), "mac_extension_settings", {}],
    [() => vpn.macExtensionRetry(), "mac_extension_retry", {}],
    [() => vpn.macConnectPressed(), "mac_connect_pressed", {}],
    [() => vpn.state(), "vpn_state", {}],
    [() => vpn.connect("osaka"), "vpn_connect", { location: "osaka" }],
    [() => vpn.disconnect(), "vpn_disconnect", {}],
    [() => vpn.settings(), "vpn_settings", {}],
    [() => vpn.setKillSwitch(false), "set_kill_switch", { enabled: false }],
    [
      () => vpn.setFilters({ ad_block: true, anti_malware: false, family_safe_mode: false }),
      "set_filters",
      { filters: { ad_block: true, anti_malware: false, family_safe_mode: false } },
    ],
    [() => vpn.setAutoConnect(true), "set_auto_connect", { enabled: true }],
    [() => vpn.setTransportMode("stealth"), "set_transport_mode", { mode: "stealth" }],
    [() => vpn.transportOptions(), "transport_options", {}],
    [() => vpn.setOpenVpnTransport("tcp"), "set_openvpn_transport", { transport: "tcp" }],
    [
      () => vpn.setAutoConnectTarget({ type: "location", location: "dubai" }),
      "set_auto_connect_target",
      { target: { type: "location", location: "dubai" } },
    ],
    [() => vpn.setSplitTunnel(split), "set_split_tunnel", { splitTunnel: split }],
    [() => vpn.installedApps(), "split_installed_apps", {}],
    [() => vpn.appDetails(["/Applications/Mail.app"]), "split_app_details", { paths: ["/Applications/Mail.app"] }],
    [() => vpn.pickApp("Choose"), "split_pick_app", { title: "Choose" }],
    [() => vpn.statistics(), "statistics", {}],
    [() => account.profile(), "account_profile", {}],
    [() => account.checkAccount(), "account_check", {}],
    [() => account.signOutReason(), "account_sign_out_reason", {}],
    [() => account.signOut(), "sign_out", {}],
    [() => account.emailStart("a@b.c", "fr"), "auth_email_start", { email: "a@b.c", language: "fr" }],
    [() => account.emailResend("f1", "de"), "auth_email_resend", { flowId: "f1", language: "de" }],
    [() => account.emailVerify("f1", "123456"), "auth_email_verify", { flowId: "f1", code: "123456" }],
    [
      () => account.signUp("t", "Ada", null, true),
      "auth_sign_up",
      { ticket: "t", fullName: "Ada", password: null, termsAccepted: true },
    ],
    [() => account.passwordSignIn("a@b.c", "pw"), "auth_password", { email: "a@b.c", password: "pw" }],
    [() => account.google(), "auth_google", {}],
    [() => account.cancelGoogle(), "auth_google_cancel", {}],
    [() => account.socialComplete("t", "Ada", true), "auth_google_complete", { ticket: "t", fullName: "Ada", termsAccepted: true }],
    [() => account.apple("ja"), "auth_apple", { language: "ja" }],
    [() => account.removeDevice("t", "d1"), "auth_remove_device", { ticket: "t", deviceId: "d1" }],
    [() => app.openWebsitePage("terms", "en"), "open_website_page", { page: "terms", language: "en" }],
    [() => app.setLanguage("ja"), "set_language", { language: "ja" }],
    [() => app.autostartEnabled(), "autostart_enabled", {}],
    [() => app.setAutostart(true), "set_autostart", { enabled: true }],
    [() => app.menuLocations(["paris"], ["osaka"]), "menu_locations", { favorites: ["paris"], recent: ["osaka"] }],
    [() => app.menuTakePage(), "menu_take_page", {}],
    [() => app.browserProtectionState(), "safari_state", {}],
    [() => app.browserProtectionEnable(), "safari_enable", {}],
    [() => app.browserProtectionDisable(), "safari_disable", {}],
    [() => app.browserProtectionOpenBrowser(), "safari_open_safari", {}],
    [() => app.browserProtectionOpenApproval(), "safari_open_approval", {}],
    [() => app.updaterInfo(), "updater_info", {}],
    [() => app.updaterCheck(), "updater_check", {}],
    [() => app.messages(), "messages_state", {}],
    [() => app.messagesBell(), "messages_bell", {}],
    [() => app.openMessagesBell(), "messages_open_bell", {}],
    [() => app.markMessageShown("m1"), "messages_mark_shown", { id: "m1" }],
    [() => app.dismissMessage("m1"), "messages_dismiss", { id: "m1" }],
    [() => app.actOnMessage("m1"), "messages_act", { id: "m1" }],
  ] as [() => Promise<unknown>, string, object][])("%#: %s", async (call, command, args) => {
    await call();
    expect(sent).toEqual([{ url: `http://ipc.localhost/${command}`, body: args }]);
  });
});

describe("transport", () => {
  test.each([
    [200, '{"type":"disconnected"}', { ok: { type: "disconnected" } }],
    [200, "", { ok: null }],
    [400, '"Command vpn_state not allowed by ACL"', { error: "Command vpn_state not allowed by ACL" }],
    [400, '{"message":"no route","problem":"no_network"}', { error: { message: "no route", problem: "no_network" } }],
  ])("status %i with %s", async (status, body, want) => {
    answer = { status, body };
    const outcome = await invoke("vpn_state").then(
      (ok) => ({ ok }),
      (error) => ({ error }),
    );
    expect(outcome).toEqual(want);
  });

  test("an event reaches only its own handler, only while subscribed; other service-event types are dropped", async () => {
    const events: unknown[] = [];
    answer = { status: 200, body: "1" };
    const stop = await on.service((event) => events.push(event));
    const { handler } = sent.at(-1)!.body as { handler: number };
    expect(sent.at(-1)).toEqual({ url: "http://ipc.localhost/shell:listen", body: { event: "service-event", handler } });
    const envelope = (event: string, payload: unknown, id = handler) => JSON.stringify({ event, id, payload });
    deliver(envelope("service-event", { type: "updating" }));
    deliver(envelope("service-event", { type: "update_ready" }));
    deliver(envelope("service-event", { type: "notice", notice: { type: "split_given_up" } }));
    deliver(envelope("service-status", { connected: true }));
    deliver(envelope("service-event", { type: "notice" }, handler + 100));
    deliver("not json");
    expect(events).toEqual([{ type: "notice", notice: { type: "split_given_up" } }]);
    await stop();
    expect(sent.at(-1)).toEqual({ url: "http://ipc.localhost/shell:unlisten", body: { event: "service-event", eventId: handler } });
    deliver(envelope("service-event", { type: "notice", notice: { type: "split_given_up" } }));
    expect(events).toHaveLength(1);
  });

  test("a refused subscription rejects and leaves no handler", async () => {
    answer = { status: 400, body: '"invalid event name"' };
    await expect(on.menuOpenPage(() => {})).rejects.toBe("invalid event name");
  });
});

describe("readers", () => {
  const error = new Error("boom");
  test.each([
    ["a text", "no network", "no network", undefined, undefined],
    ["an exception", error, "boom", undefined, undefined],
    ["a VPN refusal", { message: "gone", problem: "server_unreachable" }, "gone", "server_unreachable", undefined],
    [
      "a coded refusal",
      { status: 429, code: "RATE_LIMITED", message: "Slow down", retryAfterSeconds: 30 },
      "Slow down",
      undefined,
      { status: 429, code: "RATE_LIMITED", message: "Slow down", retryAfterSeconds: 30 },
    ],
    ["a number", 42, "42", undefined, undefined],
    ["null", null, "null", undefined, undefined],
    ["a record without a message", { code: "X" }, "[object Object]", undefined, undefined],
    ["a non-text message", { message: 7 }, "7", undefined, undefined],
  ])("%s", (_name, failure, text, problem, refusal) => {
    expect(readers.errorText(failure)).toBe(text);
    expect(readers.problemOf(failure)).toBe(problem);
    expect(readers.authRefusalOf(failure)).toEqual(refusal);
  });

  const group = (location: string, apps: string[]) => ({ location, apps });
  test.each([
    ["multi-location with apps", { enabled: true, mode: "multi_location", groups: [group("osaka", []), group("london", ["/A.app"])] }, ["london"], true],
    ["disabled", { enabled: false, mode: "multi_location", groups: [group("london", ["/A.app"])] }, ["london"], false],
    ["no group with apps", { enabled: true, mode: "multi_location", groups: [group("osaka", [])] }, [], false],
    ["another mode", { enabled: true, mode: "exclude", groups: [group("london", ["/A.app"])] }, ["london"], false],
    ["no record", null, [], false],
  ])("split tunnel: %s", (_name, record, groups, multi) => {
    const split = record as Parameters<typeof readers.isMultiLocation>[0];
    expect(readers.groupsWithApps(split).map((g) => g.location)).toEqual(groups);
    expect(readers.isMultiLocation(split)).toBe(multi);
  });
});
