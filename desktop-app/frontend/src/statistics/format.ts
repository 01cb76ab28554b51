// The statistics page's numbers: durations, live rates from samples, and the rows of
// "Where your apps go".

import { groupsWithApps, type SplitTunnel } from "../shared/bridge/readers";
import type { ConnectionInfo, Statistics } from "../shared/bridge/types";

export type DurationText = { key: "duration.seconds"; values: { count: number } } | { key: "duration.minutesSeconds"; values: { minutes: number; seconds: number } } | { key: "duration.hoursMinutes"; values: { hours: number; minutes: number } };

// Seconds, floored and never below 0, as the key of its form and the values it takes.
export function durationOf(totalSeconds: number): DurationText {
  const total = Math.max(0, Math.floor(totalSeconds));
  if (total < 60) return { key: "duration.seconds", values: { count: total } };
  if (total < 3600) return { key: "duration.minutesSeconds", values: { minutes: Math.floor(total / 60), seconds: total % 60 } };
  return { key: "duration.hoursMinutes", values: { hours: Math.floor(total / 3600), minutes: Math.floor((total % 3600) / 60) } };
}

export interface Counts {
  rx: number;
  tx: number;
}

export interface StatisticsSample {
  at: number; // milliseconds
  total: Counts;
  tunnels: Record<string, Counts>;
}

export interface Rates {
  total: Counts;
  tunnels: Record<string, Counts>;
}

export function sampleOf(session: NonNullable<Statistics["session"]>, at: number): StatisticsSample {
  const tunnels: Record<string, Counts> = {};
  for (const tunnel of session.tunnels ?? []) tunnels[tunnel.location] = { rx: tunnel.rx_bytes, tx: tunnel.tx_bytes };
  return { at, total: { rx: session.rx_bytes, tx: session.tx_bytes }, tunnels };
}

// Bytes per second between two samples: 0 where a count went down or no time passed, and 0 for
// a tunnel that the previous sample did not have.
export function ratesBetween(previous: StatisticsSample, current: StatisticsSample): Rates {
  const seconds = (current.at - previous.at) / 1000;
  const rate = (before: number | undefined, now: number) => (before !== undefined && seconds > 0 && now >= before ? (now - before) / seconds : 0);
  const counts = (before: Counts | undefined, now: Counts) => ({ rx: rate(before?.rx, now.rx), tx: rate(before?.tx, now.tx) });
  const tunnels: Record<string, Counts> = {};
  for (const [location, now] of Object.entries(current.tunnels)) tunnels[location] = counts(previous.tunnels[location], now);
  return { total: counts(previous.total, current.total), tunnels };
}

// Every app path of the record: its own apps and those of its groups, each once.
export function splitAppPaths(split: SplitTunnel | null | undefined): string[] {
  if (!split) return [];
  return [...new Set([...split.apps, ...split.groups.flatMap((group) => group.apps)])];
}

export type AppRow = { apps: string[]; target: { kind: "vpn" } | { kind: "internet" } | { kind: "location"; location: string } } | { apps: "others"; target: { kind: "vpn" } | { kind: "internet" } };

export type WhereAppsGo = { note: "splitNotWorking" | "everyAppVpn" } | { rows: AppRow[] };

// The rows of "Where your apps go", from the VPN settings' split record and the connection info.
export function whereAppsGo(split: SplitTunnel, info: Pick<ConnectionInfo, "split"> | null): WhereAppsGo {
  if (info?.split.type === "failed") return { note: "splitNotWorking" };
  const groups = groupsWithApps(split);
  if (split.enabled && split.mode === "multi_location" && groups.length > 0) {
    return {
      rows: [...groups.map((group): AppRow => ({ apps: group.apps, target: { kind: "location", location: group.location } })), { apps: "others", target: { kind: "internet" } }],
    };
  }
  if (split.enabled && split.apps.length > 0) {
    return split.mode === "include"
      ? { rows: [{ apps: split.apps, target: { kind: "vpn" } }, { apps: "others", target: { kind: "internet" } }] }
      : { rows: [{ apps: split.apps, target: { kind: "internet" } }, { apps: "others", target: { kind: "vpn" } }] };
  }
  return { note: "everyAppVpn" };
}

// The name the editor derives from an app's path: its last part after "/" or "\".
export function nameFromPath(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] || path;
}
