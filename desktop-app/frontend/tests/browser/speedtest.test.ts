import type { Page } from "playwright-core";
import { expect, test } from "vitest";
import { callsOf, openPage, screenshot, useChromium } from "../host/chromium";
import { homeApp, homeShown, kept, openFromSidebar } from "../host/home";
import { written } from "../host/records";

useChromium();

const progress = (change: Record<string, unknown>) => ({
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
  ...change,
});

async function speedTestPage(state: unknown = written.tunnel_states.disconnected, storage: Record<string, string> = {}) {
  const app = homeApp(state);
  const opened = await openPage({ app, storage: { ...kept, ...storage } });
  await homeShown(opened.page, app, state === written.tunnel_states.disconnected ? "connect" : "disconnect");
  await openFromSidebar(opened.page, "Speed Test");
  await expect.poll(() => app.subscribed("speed-test")).toBe(true);
  return { ...opened, app };
}

// What the page shows: gauge, bar, tiles and the main button.
const shows = async (page: Page) => ({
  fraction: Number(await page.locator("[data-gauge]").getAttribute("data-fraction")),
  needle: Number(await page.locator("[data-gauge]").getAttribute("data-needle-angle")),
  value: await page.locator("[data-gauge-value]").textContent(),
  caption: await page.locator("[data-gauge-caption]").textContent(),
  bar: (await page.locator("[data-progress]").getAttribute("data-progress")) === "shown" ? await page.locator("[data-progress]").textContent() : null,
  tiles: await page.locator("[data-tile-value]").allTextContents(),
  active: await page.locator("[data-tile][data-active=true]").evaluateAll((all) => all.map((tile) => tile.getAttribute("data-tile"))),
  button: await page.locator("[data-speedtest-button]").textContent(),
});

test("events drive gauge, bar and tiles; Stop clears them; a failure keeps the tiles; leaving stops the test", async () => {
  const { page, app } = await speedTestPage();
  expect(await page.locator("[data-speedtest-route]").textContent()).toBe("Without the VPN: your own connection");
  expect(await shows(page)).toEqual({ fraction: 0, needle: 135, value: "", caption: "Ready", bar: null, tiles: ["—", "—", "—", "—"], active: [], button: "Start Speed Test" });

  await page.getByRole("button", { name: "Start Speed Test" }).click();
  await callsOf(app, "speed_test_start");
  await expect.poll(() => shows(page)).toEqual({ fraction: 0, needle: 135, value: "—", caption: "Ping", bar: "Ping0%", tiles: ["—", "—", "—", "—"], active: ["ping", "jitter"], button: "Stop Test" });
  await app.emit("speed-test", progress({ latencyMs: 12.46, progress: 0.1 }));
  await expect.poll(() => shows(page)).toEqual({ fraction: 0, needle: 135, value: "12.5", caption: "Ping", bar: "Ping10%", tiles: ["12.5", "—", "—", "—"], active: ["ping", "jitter"], button: "Stop Test" });
  await app.emit("speed-test", progress({ phase: "download", latencyMs: 12.46, jitterMs: 1.04, downloadMbps: 37.5, progress: 0.5349, server: { code: "FR", name: "Paris" } }));
  await expect.poll(() => shows(page)).toEqual({ fraction: 0.4375, needle: 253.125, value: "37.5", caption: "Download", bar: "Download53%", tiles: ["12.5", "1.0", "37.5", "—"], active: ["download"], button: "Stop Test" });
  expect(await page.locator("[data-gauge] [data-reached=true]").evaluateAll((all) => all.map((mark) => mark.getAttribute("data-mark")))).toEqual(["0", "5", "10", "25"]);
  // A server without an address: no separator.
  expect(await page.locator("[data-speedtest-footer]").textContent()).toBe("Test Server: Paris (FR)");
  await page.waitForTimeout(600);
  await screenshot(page, "speedtest-mid-test-dark");

  await app.emit("speed-test", progress({ phase: "upload", downloadMbps: 1200, uploadMbps: 0, progress: 0.8, ip: "198.51.100.7", ipPlace: "Paris, France", server: { code: "FR", name: "Paris" } }));
  await expect.poll(() => shows(page)).toMatchObject({ fraction: 0, value: "0.0", caption: "Upload", bar: "Upload80%", active: ["upload"] });
  expect(await page.locator("[data-value-arc]").getAttribute("visibility")).toBe("hidden");
  expect(await page.locator("[data-speedtest-footer]").textContent()).toBe("Test Server: Paris (FR) · Your IP address: 198.51.100.7 · Paris, France");
  await app.emit("speed-test", progress({ phase: "done", downloadMbps: 1200, uploadMbps: 40, progress: 1 }));
  await expect.poll(() => shows(page)).toMatchObject({ fraction: 1, needle: 405, value: "1200.0", caption: "Test Complete", bar: null, button: "Test Again" });

  await page.getByRole("button", { name: "Test Again" }).click();
  await app.emit("speed-test", progress({ phase: "download", latencyMs: 20, downloadMbps: 80, progress: 0.4 }));
  await expect.poll(() => shows(page)).toMatchObject({ caption: "Download", button: "Stop Test" });
  await page.getByRole("button", { name: "Stop Test" }).click();
  await callsOf(app, "speed_test_stop");
  expect(await shows(page)).toEqual({ fraction: 0, needle: 135, value: "", caption: "Ready", bar: null, tiles: ["—", "—", "—", "—"], active: [], button: "Start Speed Test" });

  await page.getByRole("button", { name: "Start Speed Test" }).click();
  await app.emit("speed-test", progress({ phase: "download", latencyMs: 20, jitterMs: 2, downloadMbps: 80, progress: 0.4 }));
  await app.emit("speed-test", progress({ phase: "failed", latencyMs: 20, jitterMs: 2, downloadMbps: 80, progress: 0.4, error: "the server stopped answering" }));
  await expect.poll(() => page.locator("[data-speedtest-failure]").textContent()).toBe("The speed test could not finish: the server stopped answering");
  expect(await shows(page)).toEqual({ fraction: 0, needle: 135, value: "", caption: "Ready", bar: null, tiles: ["20.0", "2.0", "80.0", "—"], active: [], button: "Test Again" });

  // Leaving the page, whatever runs, stops the test and ends the subscription.
  await page.getByRole("button", { name: "Test Again" }).click();
  const stops = app.callsOf("speed_test_stop").length;
  await openFromSidebar(page, "Statistics");
  await callsOf(app, "speed_test_stop", stops + 1);
  await expect.poll(() => app.subscribed("speed-test")).toBe(false);
});

test("through the VPN with the city; the tips; the light theme mid-test", async () => {
  const { page, app } = await speedTestPage(written.tunnel_states.connected, { theme: "light" });
  expect(await page.locator("[data-speedtest-route]").textContent()).toBe("Through the VPN · Osaka");
  await page.getByRole("button", { name: "Tips" }).click();
  expect(await page.locator("[data-tips] li").allTextContents()).toEqual([
    "Close other apps for more accurate results",
    "Test at different times to see if speed changes",
    "Test without VPN to see your basic internet speed",
    "Test with VPN to see how VPN affects your speed",
  ]);
  expect(await page.locator("[data-tips] p").first().textContent()).toBe("Ping: How quickly your device responds (lower is better)");
  await page.getByRole("button", { name: "Tips" }).click();
  expect(await page.locator("[data-tips]").count()).toBe(0);
  await page.getByRole("button", { name: "Start Speed Test" }).click();
  await app.emit("speed-test", progress({ phase: "upload", latencyMs: 9.8, jitterMs: 0.7, downloadMbps: 312.4, uploadMbps: 87.2, progress: 0.72, server: { code: "JP", name: "Osaka" }, ip: "203.0.113.7", ipPlace: "Osaka, Japan" }));
  await expect.poll(() => page.locator("[data-gauge-value]").textContent()).toBe("87.2");
  await page.waitForTimeout(600);
  await screenshot(page, "speedtest-mid-test-light");
});
