import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { callsOf, openPage, screenshot, useChromium } from "../host/chromium";
import { homeApp, homeShown, kept, openFromSidebar } from "../host/home";
import { protectionOff } from "../host/records";
import { openSettings } from "../host/settings";

useChromium();

const off = protectionOff;
const safari = (change: Record<string, unknown> = {}) => ({ ...off, ...change });
const ready = safari({ proxy: "running", systemExtension: "allowed", configured: true, safariExtension: true });

async function settingsWith(state: unknown, options: { clock?: boolean; storage?: Record<string, string> } = {}) {
  const app = homeApp().answer("safari_state", state);
  const opened = await openPage({ app, storage: { ...kept, ...options.storage }, clock: options.clock });
  if (options.clock) await opened.page.clock.pauseAt(Date.parse("2026-01-15T12:10:00Z"));
  await homeShown(opened.page, app);
  await openFromSidebar(opened.page, "Application Settings");
  await expect.poll(() => opened.page.locator("[data-browser-protection-section]").count()).toBe(1);
  return { ...opened, app };
}

const section = (page: Page) => page.locator("[data-browser-protection-section]");
const guide = (page: Page) => page.locator("[data-browser-protection-guide]");
const proxyRow = (page: Page) => page.locator("[data-browser-protection-row=proxy]");
// The window loses and regains the focus.
const focusWindow = (page: Page) =>
  page.evaluate(() => {
    window.dispatchEvent(new FocusEvent("blur"));
    window.dispatchEvent(new FocusEvent("focus"));
  });
// What the protection's row shows: its line, its buttons, the On mark, a spinner, the dot.
const proxyRowShows = async (page: Page) => ({
  line: await proxyRow(page).locator("[data-row-line]").textContent(),
  buttons: await proxyRow(page).getByRole("button").allTextContents(),
  on: await proxyRow(page).locator("[data-browser-protection-on]").count(),
  spinner: await proxyRow(page).locator("[data-spinner]").count(),
  dot: await proxyRow(page).getByRole("img", { name: "Needs your attention" }).count(),
});

const normalLine = "Lets Quorvel protect the browser it is set up for. Other apps keep their normal connection.";

describe("the browser protection section", () => {
  test("each state, reloaded on every focus of the window", async () => {
    const { page, app } = await settingsWith(off);
    const cases: [Record<string, unknown>, Awaited<ReturnType<typeof proxyRowShows>>][] = [
      [{}, { line: normalLine, buttons: ["Enable"], on: 0, spinner: 0, dot: 0 }],
      [{ proxy: "stopped" }, { line: normalLine, buttons: ["Try Again"], on: 0, spinner: 0, dot: 1 }],
      [{ lastAttemptFailed: true }, { line: "Browser protection isn't on yet. Click Try Again to see what's missing.", buttons: ["Try Again"], on: 0, spinner: 0, dot: 1 }],
      [{ awaitingApproval: true, lastAttemptFailed: true }, { line: "Your system is waiting for a password. Click Set up to see where.", buttons: ["Set up"], on: 0, spinner: 0, dot: 1 }],
      // Running without the browser extension: On and Turn Off, the dot, no Enable.
      [{ proxy: "running" }, { line: normalLine, buttons: ["Turn Off"], on: 1, spinner: 0, dot: 1 }],
      // Awaiting approval while running keeps the normal line and the On mark.
      [{ proxy: "running", awaitingApproval: true }, { line: normalLine, buttons: ["Turn Off"], on: 1, spinner: 0, dot: 1 }],
      [{ proxy: "starting" }, { line: normalLine, buttons: [], on: 0, spinner: 1, dot: 1 }],
      [{ proxy: "running", safariExtension: true }, { line: normalLine, buttons: ["Turn Off"], on: 1, spinner: 0, dot: 0 }],
    ];
    for (const [change, want] of cases) {
      app.answer("safari_state", safari(change));
      const before = app.callsOf("safari_state").length;
      await focusWindow(page);
      await callsOf(app, "safari_state", before + 1);
      await expect.poll(() => proxyRowShows(page), { timeout: 20_000 }).toEqual(want);
    }
    expect(await page.locator("[data-browser-protection-row=extension] [data-row-line]").textContent()).toBe("✓ Quorvel is on in your browser.");

    app.answer("safari_state", safari({ supported: false }));
    await focusWindow(page);
    await expect.poll(() => section(page).textContent()).toBe("Browser ProtectionBrowser ProtectionBrowser protection isn't available on this computer.");
    // A failed load keeps what is shown.
    app.fail("safari_state", "no answer");
    const asked = app.callsOf("safari_state").length;
    await focusWindow(page);
    await callsOf(app, "safari_state", asked + 1);
    await page.waitForTimeout(300);
    expect(await section(page).getAttribute("data-browser-protection-section")).toBe("unsupported");
  });

  test("Enable: a ready answer keeps the guide shut, any other answer or a failure opens it; Turn Off", async () => {
    const { page, app } = await settingsWith(off);
    const held = app.hold("safari_enable");
    await proxyRow(page).getByRole("button", { name: "Enable" }).click();
    await expect.poll(() => proxyRow(page).locator("[data-spinner]").count()).toBe(1);
    await callsOf(app, "safari_enable");
    held[0].resolve(ready);
    await expect.poll(() => proxyRow(page).locator("[data-browser-protection-on]").count()).toBe(1);
    expect(await guide(page).count()).toBe(0);

    app.answer("safari_disable", off);
    await proxyRow(page).getByRole("button", { name: "Turn Off" }).click();
    await expect.poll(() => proxyRow(page).getByRole("button").allTextContents()).toEqual(["Enable"]);
    expect(app.callsOf("safari_disable")).toHaveLength(1);

    app.answer("safari_enable", safari({ proxy: "stopped", systemExtension: "allowed" }));
    await proxyRow(page).getByRole("button", { name: "Enable" }).click();
    await expect.poll(() => guide(page).count()).toBe(1);
    await guide(page).getByRole("button", { name: "Later" }).click();
    expect(await guide(page).count()).toBe(0);

    app.fail("safari_enable", "the extension could not start");
    await proxyRow(page).getByRole("button", { name: "Try Again" }).click();
    await expect.poll(() => guide(page).count()).toBe(1);
    // The section's failure goes to the console only.
    expect(await guide(page).getByRole("alert").count()).toBe(0);

    await page.locator("[data-browser-protection-row=extension]").getByRole("button", { name: "Open Browser" }).click();
    await callsOf(app, "safari_open_safari");
  });
});

describe("the browser protection guide", () => {
  const openGuide = async (page: Page) => {
    await proxyRow(page).getByRole("button", { name: "Set up" }).click();
    await expect.poll(() => guide(page).count()).toBe(1);
  };
  const guideShows = async (page: Page) => ({
    text: await guide(page).textContent(),
    watching: await guide(page).locator("[data-watching]").count(),
    steps: await guide(page).locator("[data-guide-step]").count(),
  });

  test("missingFromApp with and without a problem; a problem hidden when ready", async () => {
    const { page, app } = await settingsWith(safari({ awaitingApproval: true, missingFromApp: true }));
    await openGuide(page);
    const advice = "This copy of Quorvel doesn't include browser protection. Download Quorvel VPN again from the Quorvel website and install it.";
    expect(await guideShows(page)).toEqual({ text: `Set up browser protectionLater${advice}`, watching: 0, steps: 0 });
    app.answer("safari_state", safari({ awaitingApproval: true, missingFromApp: true, problem: "The bundle has no proxy" }));
    await focusWindow(page);
    await expect.poll(() => guideShows(page)).toEqual({ text: `Set up browser protectionLater${advice}The system said: The bundle has no proxy`, watching: 0, steps: 0 });
    app.answer("safari_state", { ...ready, problem: "an old reason" });
    await focusWindow(page);
    await expect.poll(() => guide(page).locator("[data-guide-close]").textContent()).toBe("Done");
    expect(await guide(page).getByRole("alert").count()).toBe(0);
    expect(await guide(page).locator("[data-watching]").count()).toBe(0);
    expect(await guide(page).locator("[data-guide-step][data-done=true]").count()).toBe(3);
  });

  test("steps tick themselves; the guide's actions and their failures", async () => {
    const { page, app } = await settingsWith(safari({ proxy: "running", awaitingApproval: true, systemExtension: "approval" }));
    await proxyRow(page).getByRole("button", { name: "Turn Off" }).waitFor();
    // Running without the extension: only the browser step is left once 1 and 2 are done.
    app.answer("safari_state", safari({ awaitingApproval: true, systemExtension: "approval" }));
    await focusWindow(page);
    await openGuide(page);
    const done = () => guide(page).locator("[data-guide-step]").evaluateAll((all) => all.map((step) => step.getAttribute("data-done")));
    expect(await done()).toEqual(["false", "false", "false"]);
    expect(await guide(page).locator("[data-guide-step='1'] [data-step-bullets] li").count()).toBe(4);
    app.fail("safari_open_approval", "polkit did not answer");
    await guide(page).getByRole("button", { name: "Ask again", exact: true }).click();
    await expect.poll(() => guide(page).getByRole("alert").textContent()).toBe("That didn't work: polkit did not answer");
    const held = app.hold("safari_enable");
    await guide(page).getByRole("button", { name: "Save again" }).click();
    // The failure clears when an action starts; the enable buttons wait while busy.
    await expect.poll(() => guide(page).getByRole("alert").count()).toBe(0);
    expect(await guide(page).getByRole("button", { name: "Save again" }).isDisabled()).toBe(true);
    await callsOf(app, "safari_enable");
    held[0].resolve(safari({ proxy: "running", systemExtension: "allowed", configured: true }));
    await expect.poll(done).toEqual(["true", "true", "false"]);
    expect(await guide(page).locator("[data-watching]").count()).toBe(1);
    await screenshot(page, "browser-protection-guide-dark");
    await guide(page).getByRole("button", { name: "Open Browser" }).click();
    await callsOf(app, "safari_open_safari");
  });

  test("the watch: 3 s after opening, then 3 s after each check settles; failures stay silent; it stops when ready", async () => {
    const { page, app } = await settingsWith(safari({ awaitingApproval: true }), { clock: true });
    await callsOf(app, "safari_state");
    await openGuide(page);
    const before = guide(page).textContent();
    const held = app.hold("safari_state");
    const checks = () => app.callsOf("safari_state").length - 1;
    await page.clock.runFor(2_900);
    expect(checks()).toBe(0);
    await page.clock.runFor(200);
    await expect.poll(checks).toBe(1);
    // No next check while this one is unanswered.
    await page.clock.runFor(6_000);
    expect(checks()).toBe(1);
    for (let failed = 0; failed < 3; failed++) {
      held[failed].reject("no answer");
      await page.clock.runFor(2_900);
      expect(checks()).toBe(failed + 1);
      // The page's clock stands still until moved, so a failure that reaches it late only moves
      // the next check later.
      await expect
        .poll(async () => {
          await page.clock.runFor(200);
          return checks();
        })
        .toBe(failed + 2);
    }
    expect(await guide(page).textContent()).toBe(await before);
    expect(await guide(page).getByRole("alert").count()).toBe(0);
    held[3].resolve(ready);
    await expect.poll(() => guide(page).locator("[data-guide-close]").textContent()).toBe("Done");
    await page.clock.runFor(10_000);
    expect(checks()).toBe(4);
  });
});

test("the System setup section's browser protection rows open the guide and stay while it is open (light theme)", async () => {
  const { page, app } = await settingsWith(off, { storage: { theme: "light" } });
  expect(await page.locator("[data-browser-protection-rows]").count()).toBe(0);
  app.answer("safari_state", safari({ proxy: "stopped", systemExtension: "approval", configured: true }));
  await focusWindow(page);
  await expect.poll(() => page.locator("[data-browser-protection-rows] [data-row-line]").allTextContents()).toEqual([
    "Waiting for the password in your system's prompt.",
    "Added.",
    "Not turned on in your browser yet.",
  ]);
  await page.locator("[data-browser-protection-rows]").getByRole("button", { name: "Ask again" }).click();
  await callsOf(app, "safari_open_approval");
  await expect.poll(() => page.locator("[data-browser-protection-rows] [data-browser-protection-guide]").count()).toBe(1);
  await page.locator("[data-browser-protection-rows] [data-browser-protection-guide]").scrollIntoViewIfNeeded();
  await screenshot(page, "browser-protection-guide-light");
  app.answer("safari_state", off);
  await focusWindow(page);
  await expect.poll(() => proxyRow(page).getByRole("button").allTextContents()).toEqual(["Enable"]);
  expect(await page.locator("[data-browser-protection-rows] [data-browser-protection-guide]").count()).toBe(1);
  await page.locator("[data-browser-protection-rows] [data-browser-protection-guide]").getByRole("button", { name: "Later" }).click();
  await expect.poll(() => page.locator("[data-browser-protection-rows]").count()).toBe(0);
});

test.each(["en", "fr", "de", "ja"])("the guide waiting for the password, drawn as this desktop shows it, in %s", async (language) => {
  const app = homeApp().answer("safari_state", safari({ awaitingApproval: true, systemExtension: "approval" }));
  const page = await openSettings(app, { language });
  await proxyRow(page).getByRole("button").click();
  await expect.poll(() => guide(page).count()).toBe(1);
  // The system's password prompt for the service, the browser's extensions page for the extension.
  expect(await guide(page).locator("[data-drawing]").evaluateAll((all) => all.map((drawing) => drawing.getAttribute("data-drawing")))).toEqual([
    "password-prompt",
    { en: "Extensions", fr: "Extensions", de: "Erweiterungen", ja: "拡張機能" }[language],
  ]);
  await guide(page).scrollIntoViewIfNeeded();
  await screenshot(page, `browser-protection-guide-${language}`);
});
