import { describe, expect, test } from "vitest";
import { actionFailure, bannerList, buttonColour, buttonDisabled, buttonMode, controlsDisabled, noticeFailure } from "../../src/home/control";
import { byteText, elapsedText, endpointAddress, rateBetween, serverLabel } from "../../src/home/format";
import type { SetupStatus, TunnelState } from "../../src/shared/bridge/types";
import { createStore } from "../../src/shared/i18n/store";

const english = createStore("en");
const t = english.t.bind(english) as (key: string, options?: Record<string, unknown>) => string;
const city = (name: string) => name;

test.each([
  ["paris", "paris-3", "FR Paris #3"],
  ["nowhere", "ams_012", "Ams #12"],
  ["nowhere", "tokyo-2", "Tokyo #2"],
  ["nowhere", "osaka-7", "JP Osaka #7"],
  ["paris", "edge", "FR Paris #1"],
  ["nowhere", "new_york-000", "US New York #0"],
  ["nowhere", "big-edge_4", "Big Edge #4"],
  ["nowhere", "__x--", "X #1"],
])("server label at %s of %s is %s", (location, server, want) => {
  expect(serverLabel(location, server, city)).toBe(want);
});

test("the server label takes the city in the display language", () => {
  const french = createStore("fr");
  expect(serverLabel("switzerland", "ch-2", (name) => french.t(`cities.${name}`, { ns: "locations" }))).toBe("CH Genève #2");
});

test.each([
  ["203.0.113.5:51820", "203.0.113.5"],
  ["[2001:db8::1]:51820", "2001:db8::1"],
  ["vpn.example.net:443", "vpn.example.net"],
  ["203.0.113.5", "203.0.113.5"],
  [":51820", ":51820"],
])("endpoint %s shows %s", (endpoint, want) => {
  expect(endpointAddress(endpoint)).toBe(want);
});

test.each([
  [1_000_249, 1_000_000, "00:04:09"],
  [1_000_000, 1_000_000, "00:00:00"],
  [999_000, 1_000_000, "00:00:00"],
  [1_000_000 + 100 * 3600 + 61, 1_000_000, "100:01:01"],
])("%i seconds with connected_at %i read %s", (now, at, want) => {
  expect(elapsedText(now, at)).toBe(want);
});

test.each([
  [0, "0 B"],
  [1023.4, "1023 B"],
  [1023.6, "1.00 KB"],
  [12.3 * 1024, "12.3 KB"],
  [1.5 * 1024 * 1024, "1.50 MB"],
  [10.5 * 1024 ** 3, "10.5 GB"],
  [5000 * 1024 ** 4, "5000.0 TB"],
])("%f bytes per second show %s", (rate, want) => {
  expect(byteText(rate)).toBe(want);
});

test("rates between samples: per second, 0 when a count went down or no time passed", () => {
  expect(rateBetween({ rx: 1000, tx: 500, at: 0 }, { rx: 3000, tx: 1500, at: 2000 })).toEqual({ rx: 1000, tx: 500 });
  expect(rateBetween({ rx: 3000, tx: 500, at: 0 }, { rx: 1000, tx: 900, at: 1000 })).toEqual({ rx: 0, tx: 400 });
  expect(rateBetween({ rx: 0, tx: 0, at: 5 }, { rx: 10, tx: 10, at: 5 })).toEqual({ rx: 0, tx: 0 });
});

const ready: SetupStatus = { connected: true, error: null };
const down: SetupStatus = { connected: false, error: "the extension is not running" };
const gated: SetupStatus = { connected: false, error: null, setup: { kind: "approval", pane: "login_items" } };
const info = { location: "osaka", server: "os-1", server_endpoint: "1.2.3.4:1", split: { type: "off" }, locations: [], transport: { type: "wire_guard" }, connected_at: 1 } as const;

describe("the connect button and the row", () => {
  test.each([
    [ready, { type: "disconnected" }, "connect", "rgb(250, 125, 41)", false, false],
    [ready, { type: "connecting", location: "paris" }, "connecting", "rgb(250, 125, 41)", false, false],
    [ready, { type: "connected", info }, "disconnect", "rgb(16, 185, 129)", false, false],
    [ready, { type: "reconnecting", location: "paris", reason: "x" }, "reconnecting", "rgb(250, 125, 41)", false, false],
    [ready, { type: "disconnecting" }, "disconnecting", "rgb(250, 125, 41)", true, true],
    [ready, { type: "blocked", reason: "x" }, "connect", "rgb(250, 125, 41)", false, false],
    [ready, null, "connect", "rgb(250, 125, 41)", true, true],
    [down, null, "connect", "rgb(250, 125, 41)", true, true],
    [gated, null, "connect", "rgb(250, 125, 41)", false, true],
    [{ ...gated, connected: true }, { type: "connected", info }, "disconnect", "rgb(16, 185, 129)", false, false],
  ] as [SetupStatus, TunnelState | null, string, string, boolean, boolean][])(
    "status %j, state %j: mode %s, colour %s, button disabled %s, row disabled %s",
    (status, state, mode, colour, disabled, rowDisabled) => {
      expect(buttonMode(state)).toBe(mode);
      expect(buttonColour(buttonMode(state))).toBe(colour);
      expect(buttonDisabled(status, state)).toBe(disabled);
      expect(controlsDisabled(status, state)).toBe(rowDisabled);
    },
  );
});

describe("failure and notice texts", () => {
  const thisComputer = "Quorvel couldn't set up the VPN on this computer. Restart the app, or this computer if it happens again.";
  test.each([
    ["connect", { message: "utun refused", problem: "this_pc" }, { text: `Couldn't connect. ${thisComputer}`, detail: "utun refused" }],
    ["connect", "the service is busy", { text: "Could not connect: the service is busy" }],
    ["disconnect", { message: "timed out", problem: "server_unreachable" }, { text: "Couldn't disconnect. Quorvel's servers can't be reached right now. Try again in a moment.", detail: "timed out" }],
    ["disconnect", { message: "not connected to the VPN service" }, { text: "Could not disconnect: not connected to the VPN service" }],
  ] as const)("a failed %s of %j", (action, failure, want) => {
    expect(actionFailure(t, action, failure)).toEqual(want);
  });

  test.each([
    [{ type: "gave_up", problem: "this_pc", detail: "no utun" }, { text: `Couldn't connect. ${thisComputer} Your internet is not protected by the VPN.`, detail: "no utun" }],
    [{ type: "sign_in_unreadable", detail: "locked" }, { text: "Auto-connect couldn't use your saved sign-in. Connect once to save it again.", detail: "locked" }],
    [{ type: "split_given_up" }, { text: "Split tunneling stopped working, so every app now uses the VPN. Change its settings to try again." }],
    ["the state could not be read", { text: "the state could not be read" }],
  ] as const)("notice %j", (notice, want) => {
    expect(noticeFailure(t, notice)).toEqual(want);
  });
});

describe("the banner column", () => {
  const none = { failure: null, notice: null, dismissNotice: () => {}, disconnect: () => {}, online: true };
  const keys = (inputs: Parameters<typeof bannerList>[1]) => bannerList(t, inputs).map((banner) => banner.key);
  test.each([
    ["service down", { ...none, status: down, state: null }, ["service"]],
    ["service down with a step pending", { ...none, status: { ...down, setup: { kind: "starting" } }, state: null }, []],
    ["everything at once, in order", { ...none, status: down, state: { type: "blocked", reason: "x" }, online: false, failure: { text: "f" }, notice: "n" }, ["service", "offline", "blocked", "error", "notice"]],
    ["a failure while the VPN permission is asked", { ...none, status: { ...ready, setup: { kind: "vpn_permission" } }, state: null, failure: { text: "f" } }, []],
    ["a service error while connected", { ...none, status: { connected: true, error: "stale" }, state: null }, []],
  ] as [string, Parameters<typeof bannerList>[1], string[]][])("%s", (_name, inputs, want) => {
    expect(keys(inputs)).toEqual(want);
  });

  test("the texts of the fixed banners", () => {
    const texts = bannerList(t, { ...none, status: down, state: { type: "blocked", reason: "x" }, online: false }).map((banner) => banner.text);
    expect(texts).toEqual([
      "Quorvel's VPN service is not running. Reopen the app if this lasts.",
      "You're offline. Check your internet connection; Quorvel reconnects when it's back.",
      "The kill switch is blocking the internet: the VPN is down. Connect again, or disconnect to unblock.",
    ]);
  });

  test("a block after a failed connect says why first, keeps the core's words as detail and offers Disconnect", () => {
    let disconnects = 0;
    const state: TunnelState = { type: "blocked", reason: "Could not connect: no handshake", problem: "server_not_responding" };
    const [blocked] = bannerList(t, { ...none, status: ready, state, disconnect: () => disconnects++ });
    expect(blocked).toMatchObject({
      key: "blocked",
      text: "Couldn't connect. The VPN server isn't responding. Try again, or pick another location. The kill switch is blocking the internet: the VPN is down. Connect again, or disconnect to unblock.",
      detail: "Could not connect: no handshake",
      action: { label: "Disconnect" },
    });
    blocked.action!.run();
    expect(disconnects).toBe(1);
  });
});
