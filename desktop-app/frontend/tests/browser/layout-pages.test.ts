import { describe, expect, test } from "vitest";
import { openPage, useChromium } from "../host/chromium";
import { connectedTo, homeApp, homeShown, kept, openFromSidebar } from "../host/home";
import { languageButton, languages, layoutChecker, withOpen } from "../host/layout";
import { protectionOff, written } from "../host/records";
import { splitWith } from "../host/settings";

// The side bar's other pages, the settings page and its editor in every language, at the
// window's smallest size and a large one (see layout.test.ts).

useChromium();

describe.each(languages)("in %s", (language) => {
  test("security, speed test, statistics and profile", async () => {
    const app = homeApp(connectedTo("paris", Math.floor(Date.now() / 1000) - 60)).answer("statistics", written.statistics.live);
    const { page } = await openPage({ app, storage: { ...kept, language } });
    const { faults, check } = layoutChecker(page, language);
    await homeShown(page, app, "disconnect");
    const entries = page.locator("nav button");
    for (const [index, name] of [
      [1, "security"],
      [2, "speed test"],
      [3, "statistics"],
      [5, "profile"],
    ] as const) {
      await openFromSidebar(page, (await entries.nth(index).getAttribute("aria-label"))!);
      await page.waitForTimeout(300);
      await check(name);
      if (name === "speed test") {
        await page.locator("[data-speedtest-button=start]").click();
        await expect.poll(() => app.subscribed("speed-test")).toBe(true);
        await app.emit("speed-test", {
          phase: "download",
          progress: 0.53,
          latencyMs: 12.46,
          jitterMs: 1.04,
          downloadMbps: 1000,
          uploadMbps: null,
          server: { code: "FR", name: "Paris" },
          ip: "198.51.100.7",
          ipPlace: "Paris, France",
          error: null,
          dataBytes: 0,
        });
        await expect.poll(() => page.locator("[data-gauge-value]").textContent()).toBe("1000.0");
        await check("speed test running");
        await page.locator("[data-speedtest] button[aria-expanded]").click();
        await check("speed test running, tips open");
      }
    }
    expect(faults).toEqual([]);
  });

  test("settings: rows, language list, split editor, set-up and protection guide", async () => {
    const split = splitWith({ apps: ["/usr/bin/firefox", "/opt/tools/a-very-long-application-name-for-testing"], domains: ["youtube.com"], ip_ranges: ["10.0.0.0/24"] });
    const app = homeApp(written.tunnel_states.disconnected, split)
      .answer("service_status", { connected: true, error: null, permissions: { extension: { kind: "failed", detail: "x" }, vpn_configuration: "refused" } })
      .answer("updater_info", { available: false })
      .answer("safari_state", { ...protectionOff, proxy: "stopped", systemExtension: "approval", configured: true, awaitingApproval: true })
      .answer("split_app_details", [{ name: "Firefox", path: "/usr/bin/firefox", icon: null }]);
    const opened = await openPage({ app, storage: { ...kept, language } });
    const page = opened.page;
    const { faults, check } = layoutChecker(page, language);
    await homeShown(page, app);
    await openFromSidebar(page, (await page.locator("nav button").nth(4).getAttribute("aria-label"))!);
    await expect.poll(() => page.locator("[data-settings]").count()).toBe(1);
    await check("settings");
    await withOpen(page, `[data-settings] ${languageButton}`, "[role=listbox]", () => check("settings, languages"));
    await page.locator("[data-system-setup] [data-setup-row]").first().click();
    await check("settings, set-up row open");
    await page.locator("[data-browser-protection-row=proxy] button").first().click();
    await expect.poll(() => page.locator("[data-browser-protection-guide]").count()).toBeGreaterThan(0);
    await check("settings, protection guide");
    await page.locator("[data-row=split]").click();
    await expect.poll(() => page.locator("[data-split-editor]").count()).toBe(1);
    await check("split editor");
    expect(faults).toEqual([]);
  });
});
