import { describe, expect, test } from "vitest";
import { byteText } from "../../src/home/format";
import { isReady, needsAttention, type BrowserProtectionState } from "../../src/browser-protection/state";
import type { SplitTunnel } from "../../src/shared/bridge/readers";
import { createStore } from "../../src/shared/i18n/store";
import { gaugeFraction, gaugeReading, needleAngle, numberText, percentOf, startingRecord } from "../../src/speedtest/gauge";
import { durationOf, nameFromPath, ratesBetween, sampleOf, splitAppPaths, whereAppsGo } from "../../src/statistics/format";

describe("speed test gauge", () => {
  test.each([
    [37.5, 0.4375, 253.125],
    [0, 0, 135],
    [-3, 0, 135],
    [null, 0, 135],
    [5, 1 / 8, 168.75],
    [2.5, 1 / 16, 151.875],
    [999.9, (7 + 499.9 / 500) / 8, 135 + ((7 + 499.9 / 500) / 8) * 270],
    [1000, 1, 405],
    [1200, 1, 405],
  ])("%s Mbps: fraction %s, needle %s°", (mbps, fraction, angle) => {
    expect(gaugeFraction(mbps)).toBeCloseTo(fraction, 10);
    expect(needleAngle(gaugeFraction(mbps))).toBeCloseTo(angle, 10);
  });

  test.each([
    [12.46, "12.5"],
    [0, "0.0"],
    [937.04, "937.0"],
    [null, "—"],
    [undefined, "—"],
  ])("number %s reads %s", (value, want) => {
    expect(numberText(value)).toBe(want);
  });

  test.each([
    [0.5349, 53],
    [0, 0],
    [0.995, 100],
    [1, 100],
  ])("progress %s reads %s%", (progress, want) => {
    expect(percentOf(progress)).toBe(want);
  });

  test("during the ping the gauge shows the ping with its needle at 0; idle and failed show Ready", () => {
    const record = { ...startingRecord, latencyMs: 12.46, downloadMbps: 80 };
    expect(gaugeReading(record)).toEqual({ needle: 0, value: 12.46, unit: "ms", caption: "ping" });
    expect(gaugeReading({ ...record, phase: "upload", uploadMbps: 20 })).toEqual({ needle: 20, value: 20, unit: "mbps", caption: "upload" });
    expect(gaugeReading({ ...record, phase: "done", uploadMbps: 20 })).toEqual({ needle: 80, value: 80, unit: "mbps", caption: "testComplete" });
    expect(gaugeReading({ ...record, phase: "failed" }).caption).toBe("ready");
    expect(gaugeReading(null)).toEqual({ needle: 0, value: null, unit: null, caption: "ready" });
  });
});

describe("statistics numbers", () => {
  test.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.00 KB"],
    [1536, "1.50 KB"],
    [10_240, "10.0 KB"],
    [1024 ** 2 * 3.5, "3.50 MB"],
    [1024 ** 4 * 12, "12.0 TB"],
    [5 * 1024 ** 5, "5120.0 TB"],
  ])("%s bytes read %s", (bytes, want) => {
    expect(byteText(bytes)).toBe(want);
  });

  const english = createStore("en");
  const japanese = createStore("ja");
  const duration = (store: typeof english, seconds: number) => {
    const { key, values } = durationOf(seconds);
    return store.t(key, { ns: "statistics", ...values });
  };
  test.each([
    [-5, "0s"],
    [59, "59s"],
    [59.9, "59s"],
    [60, "1m 0s"],
    [61, "1m 1s"],
    [3599, "59m 59s"],
    [3600, "1h 0m"],
    [3725, "1h 2m"],
    [90_061, "25h 1m"],
  ])("%s s reads %s", (seconds, want) => {
    expect(duration(english, seconds)).toBe(want);
  });

  test("durations take the language's own form", () => {
    expect(duration(japanese, 3725)).toBe("1時間2分");
  });

  test("rates per second from arrival times; a falling count, no time or a new tunnel gives 0", () => {
    const session = (rx: number, tx: number, tunnels: [string, number, number][]) => ({
      started_at: 0,
      locations: tunnels.map(([location]) => location),
      rx_bytes: rx,
      tx_bytes: tx,
      tunnels: tunnels.map(([location, r, t]) => ({ location, rx_bytes: r, tx_bytes: t })),
    });
    const first = sampleOf(session(10_000, 4_000, [["paris", 6_000, 3_000], ["london", 4_000, 1_000]]), 1_000);
    const second = sampleOf(session(12_000, 1_000, [["paris", 7_000, 2_000], ["london", 5_000, 1_500], ["osaka", 900, 900]]), 3_000);
    expect(ratesBetween(first, second)).toEqual({
      total: { rx: 1_000, tx: 0 },
      tunnels: { paris: { rx: 500, tx: 0 }, london: { rx: 500, tx: 250 }, osaka: { rx: 0, tx: 0 } },
    });
    expect(ratesBetween(second, { ...second, at: 3_000 }).total).toEqual({ rx: 0, tx: 0 });
  });
});

describe("where your apps go", () => {
  const split = (change: Partial<SplitTunnel>): SplitTunnel => ({ enabled: true, mode: "exclude", apps: [], groups: [], ...change });
  const active = { split: { type: "active" as const } };
  test.each([
    ["exclude with two apps", split({ apps: ["/A.app", "/B.app"] }), active, { rows: [{ apps: ["/A.app", "/B.app"], target: { kind: "internet" } }, { apps: "others", target: { kind: "vpn" } }] }],
    ["include with one app", split({ mode: "include", apps: ["/A.app"] }), null, { rows: [{ apps: ["/A.app"], target: { kind: "vpn" } }, { apps: "others", target: { kind: "internet" } }] }],
    ["enabled with no apps", split({ domains: ["example.com"] }), active, { note: "everyAppVpn" }],
    ["off with apps", split({ enabled: false, apps: ["/A.app"] }), active, { note: "everyAppVpn" }],
    ["a failed split on the connection", split({ apps: ["/A.app"] }), { split: { type: "failed" as const, message: "x" } }, { note: "splitNotWorking" }],
    [
      "multi-location: one row per group with apps, then the rest",
      split({ mode: "multi_location", apps: ["/A.app"], groups: [{ location: "paris", apps: ["/P.app"] }, { location: "osaka", apps: [] }, { location: "london", apps: ["/L.app", "/M.app"] }] }),
      active,
      {
        rows: [
          { apps: ["/P.app"], target: { kind: "location", location: "paris" } },
          { apps: ["/L.app", "/M.app"], target: { kind: "location", location: "london" } },
          { apps: "others", target: { kind: "internet" } },
        ],
      },
    ],
    ["multi-location without group apps falls back to its own apps", split({ mode: "multi_location", apps: ["/A.app"], groups: [{ location: "paris", apps: [] }] }), null, { rows: [{ apps: ["/A.app"], target: { kind: "internet" } }, { apps: "others", target: { kind: "vpn" } }] }],
  ])("%s", (_name, record, info, want) => {
    expect(whereAppsGo(record, info)).toEqual(want);
  });

  test("app paths are asked once each, groups included; names come from the path's last part", () => {
    expect(splitAppPaths(split({ apps: ["/A.app", "/B.app"], groups: [{ location: "paris", apps: ["/B.app", "/C.app"] }] }))).toEqual(["/A.app", "/B.app", "/C.app"]);
    expect(splitAppPaths(null)).toEqual([]);
    expect(["/Applications/Mail.app", "C:\\Apps\\tool.exe", "plain"].map(nameFromPath)).toEqual(["Mail.app", "tool.exe", "plain"]);
  });
});

describe("Safari state", () => {
  const base: BrowserProtectionState = {
    supported: true,
    proxy: "off",
    awaitingApproval: false,
    lastAttemptFailed: false,
    systemExtension: "none",
    configured: false,
    safariExtension: false,
    missingFromApp: false,
    problem: null,
  };
  test.each([
    [{}, false, false],
    [{ proxy: "running", safariExtension: true }, true, false],
    [{ proxy: "running" }, false, true],
    [{ awaitingApproval: true }, false, true],
    [{ lastAttemptFailed: true }, false, true],
    [{ proxy: "stopped" }, false, true],
    [{ proxy: "stopped", supported: false }, false, false],
    [{ safariExtension: true }, false, false],
  ] as [Partial<BrowserProtectionState>, boolean, boolean][])("%j: ready %s, needs attention %s", (change, ready, attention) => {
    const state = { ...base, ...change };
    expect([isReady(state), needsAttention(state)]).toEqual([ready, attention]);
  });
});
