import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { callsOf, openPage, useChromium } from "../host/chromium";
import { connectedTo, homeApp, homeShown, kept, stateChanged } from "../host/home";
import { written } from "../host/records";

useChromium();

const pickerButton = (page: Page) => page.locator("[data-picker-button]");
const highlighted = (page: Page) => page.locator("[data-highlighted=true]").getAttribute("data-location");
const stored = (page: Page, key: string) => page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? "null"), key);

describe("the location picker", () => {
  test("recent: every tunnel location moves to the front, three kept, shown without the favourites", async () => {
    const app = homeApp();
    const { page } = await openPage({ app, storage: { ...kept, favoriteLocations: '["paris"]' } });
    await homeShown(page, app);
    for (const location of ["london", "paris", "dublin", "milan"]) {
      await app.emit("service-event", stateChanged({ type: "connecting", location }));
      await expect.poll(() => pickerButton(page).getAttribute("data-picker-button")).toBe(location);
    }
    await expect.poll(() => stored(page, "recentLocations")).toEqual(["milan", "dublin", "paris"]);
    await app.emit("service-event", stateChanged(connectedTo("paris", 1)));
    await expect.poll(() => stored(page, "recentLocations")).toEqual(["paris", "milan", "dublin"]);
    await expect.poll(() => app.callsOf("menu_locations").at(-1)?.args).toEqual({ favorites: ["paris"], recent: ["paris", "milan", "dublin"] });

    await pickerButton(page).click();
    const section = (name: string) => page.locator(`[data-section=${name}] [data-location]`).evaluateAll((rows) => rows.map((row) => row.getAttribute("data-location")));
    expect(await section("favorites")).toEqual(["paris"]);
    expect(await section("recent")).toEqual(["milan", "dublin"]);
    expect(await page.locator("[data-section=favorites] [data-location=paris] [data-connected-dot]").getAttribute("title")).toBe("Connected");
    expect(await pickerButton(page).textContent()).toBe("Connected toParis");
  });

  test("a favourite tells the menu with the recent list unchanged; its star stays and removes it again", async () => {
    const app = homeApp();
    const { page } = await openPage({ app, storage: { ...kept, recentLocations: '["osaka", 5, "atlantis"]', favoriteLocations: "{}" } });
    await homeShown(page, app);
    expect((await callsOf(app, "menu_locations"))[0].args).toEqual({ favorites: [], recent: ["osaka"] });
    await pickerButton(page).click();
    const row = page.locator("[data-section=Europe] [data-location=milan]");
    await row.hover();
    await row.getByRole("button", { name: "Add to favorites" }).click();
    expect((await callsOf(app, "menu_locations", 2))[1].args).toEqual({ favorites: ["milan"], recent: ["osaka"] });
    expect(await stored(page, "favoriteLocations")).toEqual(["milan"]);
    expect(await page.locator("[data-location-picker] [role=listbox]").count()).toBe(1);
    expect(await page.evaluate(() => localStorage.getItem("location"))).toBeNull();
    await page.locator("[data-section=favorites] [data-location=milan]").getByRole("button", { name: "Remove from favorites" }).click();
    expect((await callsOf(app, "menu_locations", 3))[2].args).toEqual({ favorites: [], recent: ["osaka"] });
  });

  test("keyboard: the highlight stops at both ends, Enter picks, Escape closes; no rows, Enter does nothing", async () => {
    const app = homeApp();
    const { page } = await openPage({ app, storage: kept });
    await homeShown(page, app);
    await pickerButton(page).click();
    expect(await highlighted(page)).toBe("paris");
    await page.keyboard.press("ArrowUp");
    expect(await highlighted(page)).toBe("paris");
    for (let i = 0; i < 25; i++) await page.keyboard.press("ArrowDown");
    expect(await highlighted(page)).toBe("dubai");
    await page.keyboard.type("mad");
    expect(await highlighted(page)).toBe("spain");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.evaluate(() => localStorage.getItem("location"))).toBe("spain");
    expect(await page.locator("[role=listbox]").count()).toBe(0);

    await pickerButton(page).click();
    await page.keyboard.type("atlantis");
    expect(await page.locator("[role=listbox]").textContent()).toBe("No location found");
    await page.keyboard.press("Enter");
    expect(await page.locator("[role=listbox]").count()).toBe(1);
    await page.keyboard.press("Escape");
    expect(await page.locator("[role=listbox]").count()).toBe(0);
    await pickerButton(page).click();
    await page.mouse.click(5, 700);
    expect(await page.locator("[role=listbox]").count()).toBe(0);
  });

  test("search in French finds accented names by plain letters", async () => {
    const app = homeApp();
    const { page } = await openPage({ app, storage: { ...kept, language: "fr" } });
    await homeShown(page, app);
    await pickerButton(page).click();
    await page.keyboard.type("geneve");
    expect(await page.locator("[role=listbox] [role=option]").allTextContents()).toEqual(["GenèveSuisse"]);
  });
});

describe("the world map", () => {
  const pin = (page: Page) => page.locator("[data-map-pin]");

  test("the pin turns green without moving; an unknown location shows only the sea", async () => {
    const app = homeApp(written.tunnel_states.connecting);
    const { page } = await openPage({ app, storage: kept });
    await homeShown(page, app, "connecting");
    await expect.poll(() => pin(page).getAttribute("data-map-pin")).toBe("idle");
    const before = await pin(page).boundingBox();
    await app.emit("service-event", stateChanged(connectedTo("sydney", 1)));
    await expect.poll(() => pin(page).getAttribute("data-map-pin")).toBe("connected");
    expect(await pin(page).boundingBox()).toEqual(before);
    expect(await pin(page).locator("path").getAttribute("fill")).toBe("#10b981");
    expect(await page.locator("[data-map-group] circle").count()).toBe(19);

    await app.emit("service-event", stateChanged(connectedTo("atlantis", 2)));
    await expect.poll(() => page.locator("[data-world-map]").getAttribute("data-world-map")).toBe("");
    expect(await page.locator("[data-world-map] svg").count()).toBe(0);
  });

  test("a new location pans over 1.2 s; a resize jumps", async () => {
    const app = homeApp();
    const { page } = await openPage({ app, storage: kept });
    await homeShown(page, app);
    const group = page.locator("[data-map-group]");
    await expect.poll(() => group.evaluate((g) => getComputedStyle(g).transitionDuration)).toBe("1.2s");
    await app.emit("service-event", stateChanged({ type: "connecting", location: "sydney" }));
    await expect.poll(() => page.locator("[data-world-map]").getAttribute("data-world-map")).toBe("sydney");
    expect(await group.evaluate((g) => getComputedStyle(g).transitionTimingFunction)).toBe("cubic-bezier(0.25, 0.1, 0.25, 1)");
    // The transition is off for one frame only: record every value it takes. Changes made
    // before one observer call are read from the records' old values.
    await group.evaluate((g) => {
      const seen: string[] = [];
      (window as unknown as { seen: string[] }).seen = seen;
      const probe = document.createElement("g");
      new MutationObserver((records) => {
        for (const record of records) {
          probe.setAttribute("style", record.oldValue ?? "");
          seen.push(probe.style.transition);
        }
        seen.push(g.style.transition);
      }).observe(g, { attributes: true, attributeFilter: ["style"], attributeOldValue: true });
    });
    await page.setViewportSize({ width: 1000, height: 700 });
    await expect.poll(() => page.evaluate(() => (window as unknown as { seen: string[] }).seen.at(-1))).toMatch(/^transform 1.2s/);
    expect(await page.evaluate(() => (window as unknown as { seen: string[] }).seen)).toContain("none");
  });
});
