// Readers of a failed call's value and of the split-tunnel record.

export interface AuthRefusal {
  code: string;
  message: string;
  status?: number;
  retryAfterSeconds?: number;
  field?: string;
  reason?: string;
  ownerEmail?: string;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

// A text gives itself, an exception its message, a record its `message`, anything else its text form.
export function errorText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  if (isRecord(failure) && "message" in failure) return String(failure.message);
  return String(failure);
}

export function problemOf(failure: unknown): string | undefined {
  return isRecord(failure) && "problem" in failure && typeof failure.problem === "string" ? failure.problem : undefined;
}

export function authRefusalOf(failure: unknown): AuthRefusal | undefined {
  return isRecord(failure) && "code" in failure && "message" in failure ? (failure as unknown as AuthRefusal) : undefined;
}

export interface LocationGroup {
  location: string;
  apps: string[];
}

export interface SplitTunnel {
  enabled: boolean;
  mode: "include" | "exclude" | "multi_location";
  apps: string[];
  groups: LocationGroup[];
  domains?: string[];
  ip_ranges?: string[];
  app_signatures?: { path: string; id: string; designated_requirement: string | null }[];
}

export function groupsWithApps(split: SplitTunnel | null | undefined): LocationGroup[] {
  return (split?.groups ?? []).filter((group) => group.apps.length > 0);
}

export function isMultiLocation(split: SplitTunnel | null | undefined): boolean {
  return !!split && split.enabled && split.mode === "multi_location" && groupsWithApps(split).length > 0;
}
