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
