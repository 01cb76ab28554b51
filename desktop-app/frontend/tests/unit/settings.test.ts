import { describe, expect, test } from "vitest";
import { splitSummary } from "../../src/settings/summary";
import type { SplitTunnel } from "../../src/shared/bridge/readers";
import { cleanAddress, cleanDomain } from "../../src/split/clean";

describe("domain cleaning", () => {
  test.each([
    ["https://WWW.Example.COM/path?q=1#top", "www.example.com"],
    ["  YouTube.com  ", "youtube.com"],
    ["example.com?x", "example.com"],
    ["example.com#frag", "example.com"],
    ["*.example.com.", "example.com"],
    ["*.*.example.com", null],
    ["example.com..", null],
    ["a-b.c0.example", "a-b.c0.example"],
    ["x1.io", "x1.io"],
    ["localhost", null],
    ["example.com:8080", null],
    ["my_host.example.com", null],
    ["192.168.1.1", null],
    ["bücher.de", null],
    ["-bad.example.com", null],
    ["bad-.example.com", null],
    ["example.1com", null],
    ["", null],
    ["https://", null],
    [`${"a".repeat(63)}.com`, `${"a".repeat(63)}.com`],
    [`${"a".repeat(64)}.com`, null],
  ])("%s gives %s", (input, want) => {
    expect(cleanDomain(input)).toBe(want);
  });

  test("253 characters are kept, 254 refused", () => {
    const label = "a".repeat(61);
    const name253 = `${label}.${label}.${label}.${label}.com`.slice(0, 249) + ".com";
    expect(name253.length).toBe(253);
    expect(cleanDomain(name253)).toBe(name253);
    const name254 = `b${name253}`;
    expect(name254.length).toBe(254);
    expect(cleanDomain(name254)).toBeNull();
  });
});

describe("address cleaning", () => {
  test.each([
    ["10.0.0.1/024", "10.0.0.1/24"],
    ["FE80::1", "fe80::1"],
    ["::/0", "::/0"],
    ["0.0.0.0/0", "0.0.0.0/0"],
    [" 192.168.1.1 ", "192.168.1.1"],
    ["010.001.0.1", "010.001.0.1"],
    ["10.0.0.5/24", "10.0.0.5/24"],
    ["::", "::"],
    ["1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"],
    ["1:2:3:4:5:6:7::", "1:2:3:4:5:6:7::"],
    ["2001:DB8::/128", "2001:db8::/128"],
    ["10.0.0.0/33", null],
    ["256.1.1.1", null],
    ["1.2.3", null],
    ["10.0.0.0/", null],
    ["/24", null],
    ["10.0.0.0/8/8", null],
    ["10.0.0.0/0008", null],
    ["1::2:3:4:5:6:7:8", null],
    ["1:2:3:4:5:6:7", null],
    ["1::2::3", null],
    ["12345::1", null],
    ["::ffff:1.2.3.4", null],
    ["fe80::1%eth0", null],
    ["::/129", null],
    ["example.com", null],
  ])("%s gives %s", (input, want) => {
    expect(cleanAddress(input)).toBe(want);
  });
});

describe("split summary", () => {
  const split = (changes: Partial<SplitTunnel>): SplitTunnel => ({ enabled: true, mode: "exclude", apps: [], groups: [], ...changes });
  test.each([
    ["no record", null, { kind: "off" }],
    ["switched off with apps", split({ enabled: false, apps: ["/a"] }), { kind: "off" }],
    ["exclude, one app and three domains", split({ apps: ["/Applications/A.app"], domains: ["a.com", "b.com", "c.com"] }), { kind: "on", key: "splitApps", mode: "exclude", count: 1 }],
    ["no apps", split({ ip_ranges: ["10.0.0.0/8"] }), { kind: "on", key: "splitApps", mode: "exclude", count: 0 }],
    ["include, two apps", split({ mode: "include", apps: ["/a", "/b"] }), { kind: "on", key: "splitApps", mode: "include", count: 2 }],
    [
      "multi-location counts groups with apps",
      split({ mode: "multi_location", apps: ["/x"], groups: [{ location: "paris", apps: ["/a"] }, { location: "osaka", apps: [] }, { location: "london", apps: ["/b", "/c"] }] }),
      { kind: "on", key: "splitLocations", mode: "multi_location", count: 2 },
    ],
  ])("%s", (_name, record, want) => {
    expect(splitSummary(record)).toEqual(want);
  });
});
