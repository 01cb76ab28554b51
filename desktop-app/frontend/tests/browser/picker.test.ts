import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { callsOf, openPage, useChromium } from "../host/chromium";
import { connectedTo, homeApp, homeShown, kept, stateChanged } from "../host/home";
import { written } from "../host/records";
import { locations } from "../../src/shared/locations/list";
import { pinPosition } from "../../src/map/pin";
import { project } from "../../src/map/projection";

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
  const group = (page: Page) => page.locator("[data-map-group]");
  const place = (id: string) => project(locations.find((location) => location.id === id)!.coords);
  // The canvas's colour at a point of the map (latitude, longitude), with the map where the
  // dots' group stands.
  const colourAt = (page: Page, [x, y]: [number, number]) =>
    page.evaluate((point) => {
      const node = document.querySelector<HTMLCanvasElement>("[data-map-canvas]")!;
      const [dx, dy] = (document.querySelector<SVGGElement>("[data-map-group]")!.style.transform.match(/-?[\d.]+/g) ?? []).map(Number);
      const scale = node.width / node.clientWidth;
      const pixel = node.getContext("2d")!.getImageData(Math.round(scale * (dx + 16 * point[0])), Math.round(scale * (dy + 16 * point[1])), 1, 1).data;
      return [pixel[0], pixel[1], pixel[2], pixel[3]];
    }, [x, y]);

  test("the pin turns green without moving; other locations are dots; an unknown location shows only the sea", async () => {
    const app = homeApp(written.tunnel_states.connecting);
    const { page } = await openPage({ app, storage: kept });
    await homeShown(page, app, "connecting");
    await expect.poll(() => pin(page).getAttribute("data-map-pin")).toBe("idle");
    const before = await pin(page).boundingBox();
    await app.emit("service-event", stateChanged(connectedTo("paris", 1)));
    await expect.poll(() => pin(page).getAttribute("data-map-pin")).toBe("connected");
    expect(await pin(page).boundingBox()).toEqual(before);
    expect(await pin(page).locator("path").getAttribute("fill")).toBe("#10b981");
    expect(await group(page).locator("circle").count()).toBe(19);
    // The dark theme's land (#0e0e0e) under the pin's tip; the Bay of Biscay left clear for the sea.
    await expect.poll(() => colourAt(page, place("paris"))).toEqual([14, 14, 14, 255]);
    expect((await colourAt(page, project([45.5, -4.5])))[3]).toBe(0);
    // The light theme's land (#fafaf8) at once.
    await page.locator("header").getByRole("button", { name: "Light Mode" }).click();
    await expect.poll(() => colourAt(page, place("paris"))).toEqual([250, 250, 248, 255]);

    await app.emit("service-event", stateChanged(connectedTo("atlantis", 2)));
    await expect.poll(() => page.locator("[data-world-map]").getAttribute("data-world-map")).toBe("");
    expect(await page.locator("[data-world-map] :is(svg, canvas)").count()).toBe(0);
  });

  test("a new location pans over 1.2 s; a resize jumps", async () => {
    const app = homeApp();
    const { page } = await openPage({ app, storage: kept });
    await homeShown(page, app);
    // Where the group stands for a location: the pin's point less 16 times the location's,
    // rounded as the tests compare.
    const key = ([x, y]: number[]) => `${x.toFixed(2)},${y.toFixed(2)}`;
    const offsetFor = async (id: string) => {
      const box = (await page.locator("[data-world-map]").boundingBox())!;
      const at = pinPosition(box.width, box.height);
      const [x, y] = place(id);
      return key([at.x - 16 * x, at.y - 16 * y]);
    };
    const shownAt = () => group(page).evaluate((node: SVGGElement) => (node.style.transform.match(/-?[\d.]+/g) ?? []).map(Number));
    await expect.poll(async () => key(await shownAt()) === (await offsetFor("paris"))).toBe(true);
    // Every offset from now on, with its time.
    const record = () =>
      group(page).evaluate((node: SVGGElement) => {
        const seen: { at: number[]; time: number }[] = [];
        (window as unknown as { seen: typeof seen }).seen = seen;
        new MutationObserver(() => seen.push({ at: (node.style.transform.match(/-?[\d.]+/g) ?? []).map(Number), time: performance.now() })).observe(node, {
          attributes: true,
          attributeFilter: ["style"],
        });
      });
    const seen = () => page.evaluate(() => (window as unknown as { seen: { at: number[]; time: number }[] }).seen);

    await record();
    // The pan's length runs from before the event: under load its first frame may come late.
    const emitted = await page.evaluate(() => performance.now());
    await app.emit("service-event", stateChanged({ type: "connecting", location: "sydney" }));
    const [paris, sydney] = [await offsetFor("paris"), await offsetFor("sydney")];
    await expect.poll(async () => key((await seen()).at(-1)?.at ?? [0, 0])).toBe(sydney);
    const pan = await seen();
    const [from, to] = [Number(paris.split(",")[0]), Number(sydney.split(",")[0])];
    expect(pan.filter((entry) => (entry.at[0] - from) * (entry.at[0] - to) < 0).length).toBeGreaterThan(2);
    expect(pan.at(-1)!.time - emitted).toBeGreaterThanOrEqual(1100);

    await record();
    await page.setViewportSize({ width: 1000, height: 700 });
    const jumped = await offsetFor("sydney");
    await expect.poll(async () => key((await seen()).at(-1)?.at ?? [0, 0])).toBe(jumped);
    expect(new Set((await seen()).map((entry) => key(entry.at)))).toEqual(new Set([jumped]));
  });
});
