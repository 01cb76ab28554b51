import { groupsWithApps, type SplitTunnel } from "../shared/bridge/readers";

// The one-line summary of split tunnelling on the settings page: off, or the mode's title key
// with the count of apps (or, in multi-location mode, of groups holding an app).
export type SplitSummary =
  | { kind: "off" }
  | { kind: "on"; key: "splitApps" | "splitLocations"; mode: SplitTunnel["mode"]; count: number };

export function splitSummary(split: SplitTunnel | null | undefined): SplitSummary {
  if (!split?.enabled) return { kind: "off" };
  if (split.mode === "multi_location") return { kind: "on", key: "splitLocations", mode: split.mode, count: groupsWithApps(split).length };
  return { kind: "on", key: "splitApps", mode: split.mode, count: split.apps.length };
}
