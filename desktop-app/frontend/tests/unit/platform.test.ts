import { describe, expect, test } from "vitest";
import { detectPlatform, platformFlags } from "../../src/shared/platform";
import { themeFrom } from "../../src/shared/theme";

describe("platform", () => {
  const mac = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)";
  test.each([
    { shell: "macos", agent: "Mozilla/5.0 (X11; Linux x86_64)", touch: 0, want: "macos" },
    { shell: "linux", agent: "Mozilla/5.0 (X11; Linux x86_64)", touch: 0, want: "windows" },
    { shell: undefined, agent: "Mozilla/5.0 (Linux; Android 14; Pixel 8)", touch: 5, want: "android" },
    { shell: undefined, agent: "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", touch: 5, want: "ios" },
    { shell: undefined, agent: "Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", touch: 5, want: "ios" },
    { shell: undefined, agent: mac, touch: 5, want: "ios" },
    { shell: undefined, agent: mac, touch: 0, want: "macos" },
    { shell: undefined, agent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", touch: 0, want: "windows" },
    { shell: 7, agent: mac, touch: 1, want: "macos" },
  ])("shell $shell, $agent, $touch touch points: $want", ({ shell, agent, touch, want }) => {
    expect(detectPlatform(shell, agent, touch)).toBe(want);
  });

  test("flags", () => {
    expect(platformFlags("macos")).toEqual({ platform: "macos", windows: false, android: false, ios: false, macos: true, mobile: false, apple: true });
    expect(platformFlags("android")).toMatchObject({ mobile: true, apple: false });
    expect(platformFlags("ios")).toMatchObject({ mobile: true, apple: true });
  });
});

test.each([
  ["light", "light"],
  ["dark", "dark"],
  [null, "dark"],
  ["", "dark"],
  ["Light", "dark"],
  [" light", "dark"],
])("a stored theme of %j reads as %s", (stored, want) => {
  expect(themeFrom(stored)).toBe(want);
});
