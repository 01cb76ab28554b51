// The speed test's numbers: the gauge's scale and geometry, and the texts of values.

export const marks = [0, 5, 10, 25, 50, 100, 250, 500, 1000] as const;

export const centre = { x: 150, y: 150 };
export const radius = 120;
export const startAngle = 135;
export const sweep = 270;
export const arcLength = (radius * sweep * Math.PI) / 180;

// Where `mbps` lies along the arc, from 0 to 1; the marks are evenly spaced.
export function gaugeFraction(mbps: number | null | undefined): number {
  if (mbps === null || mbps === undefined || !(mbps > 0)) return 0;
  const last = marks.length - 1;
  if (mbps >= marks[last]) return 1;
  let i = 0;
  while (marks[i + 1] <= mbps) i++;
  return (i + (mbps - marks[i]) / (marks[i + 1] - marks[i])) / last;
}

// The needle's screen angle in degrees, clockwise from the positive x axis.
export const needleAngle = (fraction: number) => startAngle + fraction * sweep;

export function pointAt(angleDegrees: number, distance: number): { x: number; y: number } {
  const angle = (angleDegrees * Math.PI) / 180;
  return { x: centre.x + distance * Math.cos(angle), y: centre.y + distance * Math.sin(angle) };
}

// A value with one decimal; "—" when absent.
export function numberText(value: number | null | undefined): string {
  return value === null || value === undefined || !Number.isFinite(value) ? "—" : value.toFixed(1);
}

export const percentOf = (progress: number) => Math.round(progress * 100);

export type Phase = "latency" | "download" | "upload" | "done" | "failed";

export interface SpeedTestProgress {
  phase: Phase;
  progress: number;
  latencyMs: number | null;
  jitterMs: number | null;
  downloadMbps: number | null;
  uploadMbps: number | null;
  server: { code: string; name: string } | null;
  ip: string | null;
  ipPlace: string | null;
  error: string | null;
  dataBytes: number;
}

export const startingRecord: SpeedTestProgress = {
  phase: "latency",
  progress: 0,
  latencyMs: null,
  jitterMs: null,
  downloadMbps: null,
  uploadMbps: null,
  server: null,
  ip: null,
  ipPlace: null,
  error: null,
  dataBytes: 0,
};

export const isRunning = (record: SpeedTestProgress | null) => !!record && record.phase !== "done" && record.phase !== "failed";

export interface GaugeReading {
  // The speed the needle shows, in Mbps (0 for the ping and when idle).
  needle: number | null;
  value: number | null;
  unit: "ms" | "mbps" | null;
  caption: "ping" | "download" | "upload" | "testComplete" | "ready";
}

export function gaugeReading(record: SpeedTestProgress | null): GaugeReading {
  switch (record?.phase) {
    case "latency":
      return { needle: 0, value: record.latencyMs, unit: "ms", caption: "ping" };
    case "download":
      return { needle: record.downloadMbps, value: record.downloadMbps, unit: "mbps", caption: "download" };
    case "upload":
      return { needle: record.uploadMbps, value: record.uploadMbps, unit: "mbps", caption: "upload" };
    case "done":
      return { needle: record.downloadMbps, value: record.downloadMbps, unit: "mbps", caption: "testComplete" };
    default:
      return { needle: 0, value: null, unit: null, caption: "ready" };
  }
}
