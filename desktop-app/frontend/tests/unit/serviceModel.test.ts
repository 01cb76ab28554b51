import { expect, test } from "vitest";
import type { ServiceEvent, TunnelState } from "../../src/shared/bridge/types";
import { applyServiceEvent, tunnelLocation } from "../../src/vpn/serviceModel";

const info = { location: "osaka", server: "os-1", server_endpoint: "10.0.0.1:51820", split: { type: "off" }, locations: [], transport: { type: "wire_guard" }, connected_at: 1 } as const;

test.each([
  [{ type: "disconnected" }, null],
  [{ type: "connecting", location: "paris" }, "paris"],
  [{ type: "connected", info }, "osaka"],
  [{ type: "reconnecting", location: "dubai", reason: "network changed" }, "dubai"],
  [{ type: "disconnecting" }, null],
  [{ type: "blocked", reason: "kill switch" }, null],
  [null, null],
] as [TunnelState | null, string | null][])("the tunnel's location of %j is %s", (state, want) => {
  expect(tunnelLocation(state)).toBe(want);
});

test("each service event replaces its own field; another type changes nothing", () => {
  const start = { status: { connected: true, error: null }, state: null, settings: null, notice: "earlier failure" };
  const state = { type: "disconnecting" } as const;
  expect(applyServiceEvent(start, { type: "state_changed", state })).toEqual({ ...start, state });
  const notice = { type: "split_given_up" } as const;
  expect(applyServiceEvent(start, { type: "notice", notice })).toEqual({ ...start, notice });
  expect(applyServiceEvent(start, { type: "updating" } as unknown as ServiceEvent)).toBe(start);
});

// The records as the protocol's writers make them.
const { written } = await import("../host/records");
const { isMultiLocation, groupsWithApps } = await import("../../src/shared/bridge/readers");

test("the page reads every tunnel state the protocol writes", () => {
  const locations = Object.fromEntries(Object.entries(written.tunnel_states).map(([name, state]) => [name, tunnelLocation(state as TunnelState)]));
  expect(locations).toEqual({
    disconnected: null,
    connecting: "sydney",
    connected: "osaka",
    connected_stealth: "paris",
    connected_multi_location: "london",
    reconnecting: "dubai",
    disconnecting: null,
    blocked: null,
  });
});

test("the page reads the protocol's settings and events", () => {
  const settings = written.settings as Record<string, { split_tunnel: Parameters<typeof isMultiLocation>[0] }>;
  expect(isMultiLocation(settings.default.split_tunnel)).toBe(false);
  expect(isMultiLocation(settings.multi_location.split_tunnel)).toBe(true);
  expect(groupsWithApps(settings.multi_location.split_tunnel).map((group) => group.location)).toEqual(["london", "dubai"]);
  expect(isMultiLocation(settings.multi_location_off.split_tunnel)).toBe(false);
  let applied: Parameters<typeof applyServiceEvent>[0] = { status: { connected: true, error: null }, state: null, settings: null, notice: null };
  for (const event of Object.values(written.events)) applied = applyServiceEvent(applied, event as unknown as ServiceEvent);
  expect(applied.state).toEqual({ type: "disconnected" });
  expect(applied.notice).toEqual({ type: "split_given_up" });
  expect((applied.settings as unknown as { kill_switch: boolean }).kill_switch).toBe(true);
});
