import type { SplitTunnel } from "../shared/bridge/readers";

// The record the editor saves from: the stored one, always in exclusion mode.
export function workingRecord(split: SplitTunnel): SplitTunnel {
  return { ...split, mode: "exclude" };
}

// Every app path of the record: the list's entries, then each group's.
export function allAppPaths(split: SplitTunnel | null | undefined): string[] {
  if (!split) return [];
  return [...split.apps, ...split.groups.flatMap((group) => group.apps)];
}

export function lastPart(path: string): string {
  return path.split(/[/\\]/).pop() || path;
}

export function listedWithoutCase(apps: readonly string[], path: string): boolean {
  const lower = path.toLowerCase();
  return apps.some((app) => app.toLowerCase() === lower);
}
