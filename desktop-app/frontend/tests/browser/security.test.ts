import type { Page } from "playwright-core";
import { expect, test } from "vitest";
import { callsOf, screenshot, useChromium } from "../host/chromium";
import { homeApp } from "../host/home";
import { written } from "../host/records";
import { openFromBar, settingsChanged, settingsWith, switchState } from "../host/settings";

useChromium();

const titles = ["Kill Switch", "Ad & Tracker Blocker", "Malware & Phishing Protection", "FamilySafe Mode"];
const header = (page: Page) => page.locator("[data-protections-on]").textContent();
const dots = (page: Page) => page.locator("[data-dot]").evaluateAll((all) => all.map((dot) => dot.getAttribute("data-on")));
const switches = (page: Page) => Promise.all(titles.map((title) => switchState(page, title)));
const openSecurity = (app: ReturnType<typeof homeApp>, storage?: Record<string, string>) => openFromBar(app, "Security Features", "[data-security]", storage);
const filters = (ad_block: boolean, anti_malware: boolean, family_safe_mode: boolean) => ({ ad_block, anti_malware, family_safe_mode });

test("a new installation: 1 of 4 with the first dot; flips send the kill switch alone and the filters whole", async () => {
  const app = homeApp();
  const page = await openSecurity(app);
  await expect.poll(() => header(page)).toBe("1 of 4 protections on");
  expect(await dots(page)).toEqual(["true", "false", "false", "false"]);
  expect(await switches(page)).toEqual([["true", false], ["false", false], ["false", false], ["false", false]]);

  await page.getByRole("switch", { name: "Kill Switch" }).click();
  expect((await callsOf(app, "set_kill_switch"))[0].args).toEqual({ enabled: false });
  // The switch follows the record only.
  expect(await switchState(page, "Kill Switch")).toEqual(["true", false]);

  await app.emit("service-event", settingsChanged(settingsWith({ kill_switch: false, filters: filters(false, true, false) })));
  await expect.poll(() => header(page)).toBe("1 of 4 protections on");
  expect(await dots(page)).toEqual(["false", "false", "true", "false"]);
  await page.getByRole("switch", { name: "Ad & Tracker Blocker" }).click();
  expect((await callsOf(app, "set_filters"))[0].args).toEqual({ filters: filters(true, true, false) });
  expect(app.callsOf("set_kill_switch")).toHaveLength(1);
});

test("with no record: 0 of 4 and every switch off and disabled", async () => {
  const app = homeApp().answer("service_status", { connected: false, error: "the extension is not running" });
  const page = await openSecurity(app);
  expect(await header(page)).toBe("0 of 4 protections on");
  expect(await switches(page)).toEqual(titles.map(() => ["false", true]));
});

test("busy disables every switch; a failure reads as the setting's failure and goes with the next change", async () => {
  const app = homeApp(written.tunnel_states.disconnected, settingsWith({ filters: filters(true, true, true) }));
  const held = app.hold("set_filters");
  const page = await openSecurity(app);
  await expect.poll(() => header(page)).toBe("4 of 4 protections on");
  await page.getByRole("switch", { name: "FamilySafe Mode" }).click();
  await expect.poll(() => held.length).toBe(1);
  expect(await switches(page)).toEqual(titles.map(() => ["true", true]));
  expect(app.callsOf("set_filters")[0].args).toEqual({ filters: filters(true, true, false) });
  held[0].reject({ message: "the service refused" });
  await expect.poll(() => page.locator("[data-error-box]").textContent()).toBe("Could not change the setting: the service refused");
  expect(await switches(page)).toEqual(titles.map(() => ["true", false]));
  await page.getByRole("switch", { name: "Kill Switch" }).click();
  await expect.poll(() => page.locator("[data-error-box]").count()).toBe(0);
});

test("benefits: one row open at a time; pressing the open row closes it", async () => {
  const app = homeApp();
  const page = await openSecurity(app);
  const info = (key: string) => page.locator(`[data-protection=${key}]`).getByRole("button", { name: "More about it" });
  const open = () => page.locator("[data-benefits]").evaluateAll((all) => all.map((list) => list.closest("[data-protection]")?.getAttribute("data-protection")));
  await info("adBlocker").click();
  expect(await open()).toEqual(["adBlocker"]);
  expect(await page.locator("[data-benefits] li").allTextContents()).toEqual(["Blocks intrusive advertisements", "Prevents tracking and analytics", "Faster browsing experience"]);
  expect(await info("adBlocker").getAttribute("aria-expanded")).toBe("true");
  await info("family").click();
  expect(await open()).toEqual(["family"]);
  expect(await info("adBlocker").getAttribute("aria-expanded")).toBe("false");
  await info("family").click();
  expect(await open()).toEqual([]);
});

test.each(["light", "dark"])("screenshot: the protection filters page, %s", async (theme) => {
  const app = homeApp(written.tunnel_states.disconnected, settingsWith({ filters: filters(true, false, true) }));
  const page = await openSecurity(app, { theme });
  await expect.poll(() => header(page)).toBe("3 of 4 protections on");
  await page.locator("[data-protection=malware]").getByRole("button", { name: "More about it" }).click();
  await screenshot(page, `security-${theme}`);
});
