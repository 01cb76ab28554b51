import { describe, expect, test } from "vitest";
import { callsOf, openPage, screenshot, useChromium } from "../host/chromium";
import { FakeApp } from "../host/fakeApp";

useChromium();

const storageOf = (page: import("playwright-core").Page) => page.evaluate(() => ({ ...localStorage }));
const isDark = (page: import("playwright-core").Page) => page.evaluate(() => document.documentElement.classList.contains("dark"));

describe("first start and the 1.x carry-over", () => {
  test("a French machine with nothing stored starts in English and tells the app so", async () => {
    const { page, app } = await openPage({ locale: "fr-FR" });
    expect((await callsOf(app, "set_language"))[0].args).toEqual({ language: "en" });
    await expect.poll(() => page.getByRole("button", { name: "Select Language" }).textContent()).toContain("English");
    const storage = await storageOf(page);
    expect(storage.language).toBeUndefined();
    expect(storage["apple.kept1x"]).toBe("1");
    expect(await page.evaluate(() => document.documentElement.className)).toBe("dark platform-macos");
  });

  const carried = { favourites: [], language: "de", location: "paris", theme: "light" };
  test.each([
    { name: "fills every empty slot", prefs: carried, stored: {}, want: { language: "de", theme: "light", location: "paris", dark: false } },
    { name: "never overwrites a stored theme", prefs: carried, stored: { theme: "dark" }, want: { language: "de", theme: "dark", location: "paris", dark: true } },
    {
      name: "skips a location that is not built in",
      prefs: { ...carried, location: "atlantis", theme: null },
      stored: {},
      want: { language: "de", theme: undefined, location: undefined, dark: true },
    },
    {
      name: "skips a language the page does not know",
      prefs: { ...carried, language: "es", theme: null, location: null },
      stored: {},
      want: { language: undefined, theme: undefined, location: undefined, dark: true },
    },
  ] as { name: string; prefs: object; stored: Record<string, string>; want: Record<string, unknown> }[])("the 1.x carry-over $name", async ({ prefs, stored, want }) => {
    const app = new FakeApp().answer("legacy_preferences", prefs);
    const { page } = await openPage({ app, storage: stored });
    await callsOf(app, "set_language");
    const storage = await storageOf(page);
    expect({ language: storage.language, theme: storage.theme, location: storage.location }).toEqual({
      language: want.language,
      theme: want.theme,
      location: want.location,
    });
    expect(storage["apple.kept1x"]).toBe("1");
    expect(await isDark(page)).toBe(want.dark);
    await expect.poll(() => app.callsOf("set_window_theme").at(-1)?.args).toEqual({ dark: want.dark });
    expect(app.callsOf("set_language").at(-1)?.args).toEqual({ language: want.language ?? "en" });
  });

  test("runs once: a recorded carry-over sends no legacy_preferences", async () => {
    const app = new FakeApp();
    await openPage({ app, storage: { "apple.kept1x": "1" } });
    await callsOf(app, "window_ready");
    expect(app.callsOf("legacy_preferences")).toEqual([]);
  });

  test("a failed carry-over stores nothing, the page still starts and the next start tries again", async () => {
    const app = new FakeApp().fail("legacy_preferences", "no data folder");
    const { page } = await openPage({ app });
    await callsOf(app, "window_ready");
    expect(await storageOf(page)).toEqual({});
    await page.reload();
    await callsOf(app, "legacy_preferences", 2);
  });

  test("the first paint waits for the carry-over, then the window is reported ready", async () => {
    const app = new FakeApp();
    const [held] = [app.hold("legacy_preferences")];
    const { page } = await openPage({ app });
    await callsOf(app, "legacy_preferences");
    expect(await page.locator("#root").innerHTML()).toBe("");
    expect(app.callsOf("window_ready")).toEqual([]);
    held[0].resolve({ favourites: [], language: null, location: null, theme: null });
    await callsOf(app, "window_ready");
    expect(await page.locator("header").count()).toBe(1);
  });
});

describe("theme", () => {
  test.each([
    { stored: "light", dark: false },
    { stored: "dark", dark: true },
    { stored: "Light", dark: true },
    { stored: "blue", dark: true },
  ])("a stored theme of $stored reads as dark=$dark after a reload", async ({ stored, dark }) => {
    const app = new FakeApp();
    const { page } = await openPage({ app, storage: { theme: stored, "apple.kept1x": "1" } });
    await page.reload();
    await callsOf(app, "set_window_theme", 2);
    expect(await isDark(page)).toBe(dark);
    expect(app.callsOf("set_window_theme").map((call) => call.args)).toEqual([{ dark }, { dark }]);
  });
});

describe("the update splash", () => {
  test.each([
    { query: "?splash=1&version=2.1.0&lang=fr&reopens=0", note: false },
    { query: "?splash=1&version=2.1.0&lang=fr", note: true },
  ])("$query", async ({ query, note }) => {
    const app = new FakeApp();
    const { page } = await openPage({ app, query });
    await expect.poll(() => page.getByText("Mise à jour de Quorvel VPN vers la version 2.1.0…").count()).toBe(1);
    expect(await page.getByText("L'application se rouvrira d'elle-même dans un instant.").count()).toBe(note ? 1 : 0);
    expect(await page.locator("img").getAttribute("src")).toBe("/logo.svg");
    expect(app.calls.map((call) => call.command)).toEqual(["set_window_theme"]);
    if (note) await screenshot(page, "splash-fr");
  });

  test("a splash window's refused theme call is ignored and the splash still draws", async () => {
    const app = new FakeApp({ window: "splash" });
    const { page } = await openPage({ app, query: "?splash=1&version=2.1.0" });
    await expect.poll(() => page.getByText("Updating Quorvel VPN to 2.1.0…").count()).toBe(1);
    expect(await page.getByText("It reopens by itself in a moment.").count()).toBe(1);
    expect(app.calls.map((call) => call.command)).toEqual(["set_window_theme"]);
  });
});
