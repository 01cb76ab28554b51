import { defineConfig } from "vitest/config";

// Unit files run in Node (no DOM emulator); browser files drive Chromium with the built page;
// host and window files drive the real shell (qv-ui-host).
export default defineConfig({
  test: {
    projects: [
      { test: { name: "unit", include: ["tests/unit/**/*.test.ts"], environment: "node" } },
      {
        test: {
          name: "browser",
          include: ["tests/browser/**/*.test.ts"],
          environment: "node",
          testTimeout: 60_000,
          hookTimeout: 60_000,
          // Generous waits: the machine may be busy; a wait's limit is never the assertion.
          expect: { poll: { timeout: 20_000, interval: 50 } },
        },
      },
      {
        test: {
          name: "host",
          include: ["tests/pipe/**/*.test.ts", "tests/window/**/*.test.ts"],
          environment: "node",
          testTimeout: 120_000,
          hookTimeout: 120_000,
          expect: { poll: { timeout: 30_000, interval: 100 } },
        },
      },
    ],
  },
});
