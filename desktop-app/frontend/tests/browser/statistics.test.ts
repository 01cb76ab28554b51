import type { Page } from "playwright-core";
import { expect, test } from "vitest";
import { callsOf, openPage, screenshot, useChromium } from "../host/chromium";
import { connectedTo, frozenAt, frozenSeconds, homeApp, homeShown, kept, openFromSidebar } from "../host/home";
import { written } from "../host/records";

useChromium();

const tunnel = (location: string, rx: number, tx: number) => ({ location, rx_bytes: rx, tx_bytes: tx });
const session = (rx: number, tx: number, tunnels = [tunnel("osaka", rx, tx)]) => ({
  started_at: frozenSeconds - 59,
  locations: tunnels.map((t) => t.location),
  rx_bytes: rx,
  tx_bytes: tx,
  tunnels,
});
const history = [
  { started_at: 1768392000, ended_at: 1768395725, locations: ["paris", "london"], rx_bytes: 5_000_000, tx_bytes: 700_000 },
  { started_at: 1768300000, ended_at: 1768300061, locations: ["atlantis-1"], rx_bytes: 1536, tx_bytes: 1023 },
];

async function statisticsPage(options: { state?: unknown; settings?: unknown; clock?: boolean; details?: unknown; answer: () => unknown }) {
  const app = homeApp(options.state, options.settings).respond("statistics", () => ({ ok: options.answer() }));
  if (options.details) app.answer("split_app_details", options.details);
  const opened = await openPage({ app, storage: kept, clock: options.clock });
  if (options.clock) await opened.page.clock.pauseAt(frozenAt);
  await homeShown(opened.page, app, options.state ? "disconnect" : "connect");
  await openFromSidebar(opened.page, "Statistics");
  await expect.poll(() => opened.page.locator("[data-statistics]").count()).toBe(1);
  return { ...opened, app };
}

const realTime = async (page: Page) => ({
  line: await page.locator("[data-session-line]").textContent(),
  totals: await page.locator("[data-total-bytes]").allTextContents(),
  rates: await page.locator("[data-total-rate]").allTextContents(),
  byLocation: await page.locator("[data-tunnel]").allTextContents(),
  failure: (await page.locator("[data-statistics-failure]").count()) ? await page.locator("[data-statistics-failure]").textContent() : null,
});

test("the 1 s poll: rates from arrival times, a falling count reads 0, by location, a failure keeps the numbers", async () => {
  let answer: unknown = { session: session(10_240, 1_536), history: [] };
  const { page, app } = await statisticsPage({ clock: true, answer: () => answer, state: written.tunnel_states.connected });
  await expect.poll(() => realTime(page)).toEqual({ line: "Osaka · Connected for 59s", totals: ["10.0 KB", "1.50 KB"], rates: [], byLocation: [], failure: null });
  // The home screen polled too before the page opened; from here on one call a second.
  const opened = app.callsOf("statistics").length;

  answer = { session: session(12_288, 2_560), history: [] };
  await page.clock.runFor(1_000);
  await expect.poll(() => realTime(page)).toEqual({ line: "Osaka · Connected for 1m 0s", totals: ["12.0 KB", "2.50 KB"], rates: ["2.00 KB/s", "1.00 KB/s"], byLocation: [], failure: null });
  expect(app.callsOf("statistics")).toHaveLength(opened + 1);

  // A new session with smaller counts, over two tunnels.
  answer = { session: session(1_000, 3_584, [tunnel("osaka", 600, 3_000), tunnel("atlantis-1", 400, 584)]), history: [] };
  await page.clock.runFor(1_000);
  await expect.poll(() => realTime(page)).toEqual({
    line: "Osaka + atlantis-1 · Connected for 1m 1s",
    totals: ["1000 B", "3.50 KB"],
    rates: ["0 B/s", "1.00 KB/s"],
    byLocation: ["Osaka↓ 600 B0 B/s↑ 2.93 KB440 B/s", "atlantis-1↓ 400 B0 B/s↑ 584 B0 B/s"],
    failure: null,
  });
  expect(await page.locator("[data-tunnel=osaka] img").count()).toBe(1);
  expect(await page.locator("[data-tunnel=atlantis-1] img").count()).toBe(0);

  app.fail("statistics", "the VPN service is not running");
  await page.clock.runFor(1_000);
  await expect.poll(() => realTime(page)).toMatchObject({ totals: ["1000 B", "3.50 KB"], failure: "the VPN service is not running" });
  app.respond("statistics", () => ({ ok: answer }));
  await page.clock.runFor(1_000);
  await expect.poll(() => realTime(page)).toMatchObject({ failure: null, line: "Osaka + atlantis-1 · Connected for 1m 3s" });

  answer = { session: null, history: [] };
  await page.clock.runFor(1_000);
  await expect.poll(() => page.locator("[data-statistics] section").first().textContent()).toBe("Real-time StatisticsNot connected. Connect to see your traffic live.");

  // Closing the page stops the poll.
  await openFromSidebar(page, "Speed Test");
  const calls = app.callsOf("statistics").length;
  await page.clock.runFor(3_000);
  expect(app.callsOf("statistics")).toHaveLength(calls);
});

test("where your apps go with the apps' details; the history; both themes", async () => {
  const split = { enabled: true, mode: "exclude", apps: ["/Applications/Mail.app", "/Applications/Tool.app"], groups: [] };
  const started = Math.floor(Date.now() / 1000) - 3725;
  const settings = { ...written.settings.default, split_tunnel: split };
  const { page, app } = await statisticsPage({
    settings,
    state: connectedTo("paris", frozenSeconds - 3725),
    answer: () => ({ session: { ...session(5 * 1024 ** 3, 300 * 1024 ** 2, [tunnel("paris", 5 * 1024 ** 3, 300 * 1024 ** 2)]), started_at: started }, history }),
    details: [{ path: "/applications/mail.app", name: "Mail", icon: null }],
  });
  const rows = () => page.locator("[data-apps-row]").allTextContents();
  await expect.poll(rows).toEqual(["MailTool.app→ Normal internet", "Every other app→ VPN"]);
  expect((await callsOf(app, "split_app_details"))[0].args).toEqual({ paths: ["/Applications/Mail.app", "/Applications/Tool.app"] });
  // The same set of paths in a new record asks nothing again.
  await app.emit("service-event", { type: "settings_changed", settings: { ...settings, split_tunnel: { ...split, apps: [...split.apps].reverse() } } });
  await expect.poll(rows).toEqual(["Tool.appMail→ Normal internet", "Every other app→ VPN"]);
  expect(app.callsOf("split_app_details")).toHaveLength(1);
  expect(await page.locator("[data-app='/Applications/Tool.app']").getAttribute("title")).toBe("/Applications/Tool.app");

  expect(await page.locator("[data-history-places]").allTextContents()).toEqual(["Paris + London", "atlantis-1"]);
  expect((await page.locator("[data-history-when]").allTextContents()).map((text) => text.replace(/\s/g, " "))).toEqual(["Jan 14, 2026, 12:00 PM · 1h 2m", "Jan 13, 2026, 10:26 AM · 1m 1s"]);
  expect(await page.locator("[data-history-entry]").nth(1).locator("[data-history-flag]").count()).toBe(0);
  expect(await page.locator("[data-history-entry]").first().locator("[data-history-flag]").count()).toBe(2);
  expect(await page.locator("[data-history-entry]").nth(1).textContent()).toContain("↓ 1.50 KB down↑ 1023 B up");
  await page.waitForTimeout(1_200);
  await screenshot(page, "statistics-history-dark");

  await app.emit("service-event", { type: "settings_changed", settings: { ...settings, split_tunnel: { ...split, apps: [] } } });
  await expect.poll(() => page.locator("[data-apps-note]").textContent()).toBe("Every app uses the VPN.");
  await page.locator("nav").getByRole("button", { name: "Light Mode" }).click();
  await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(false);
  await screenshot(page, "statistics-history-light");
});

test("before any session: the empty history; a split record that is off sends every app through the VPN", async () => {
  const { page, app } = await statisticsPage({ answer: () => written.statistics.idle });
  await expect.poll(() => page.locator("[data-history-empty]").textContent()).toBe("No connections yetConnect to a VPN server to start tracking history");
  await expect.poll(() => page.locator("[data-apps-note]").textContent()).toBe("Every app uses the VPN.");
  // A split that failed on the connection, though apps are listed.
  const split = { enabled: true, mode: "include", apps: ["/Applications/Mail.app"], groups: [] };
  app.fail("split_app_details", "no details");
  await app.emit("service-event", { type: "settings_changed", settings: { ...written.settings.default, split_tunnel: split } });
  await expect.poll(() => page.locator("[data-apps-row]").allTextContents()).toEqual(["Mail.app→ VPN", "Every other app→ Normal internet"]);
  const connected = connectedTo("paris", frozenSeconds);
  await app.emit("service-event", { type: "state_changed", state: { ...connected, info: { ...connected.info, split: { type: "failed", message: "x" } } } });
  await expect.poll(() => page.locator("[data-apps-note]").textContent()).toBe("Split tunneling is not working right now, so every app uses the VPN.");
});
