import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { openPage, useChromium } from "../host/chromium";
import { FakeApp } from "../host/fakeApp";
import { user } from "../host/records";

useChromium();

const kept = { "apple.kept1x": "1" };

// Controls made for the test, styled only by the sheet's own classes.
async function addControls(page: Page) {
  await page.evaluate(() => {
    const make = (id: string, className: string, disabled = false) => {
      const button = document.createElement("button");
      button.id = id;
      button.className = className;
      button.textContent = id;
      button.disabled = disabled;
      button.style.cssText = "position:fixed;left:300px;width:120px;height:40px;z-index:99";
      button.style.top = `${200 + document.querySelectorAll("[id^=t-]").length * 60}px`;
      document.body.append(button);
    };
    make("t-cta", "qv-cta qv-press");
    make("t-cta-off", "qv-cta qv-press", true);
    make("t-plain", "");
    make("t-white", "qv-focus");
  });
}

const style = (page: Page, selector: string, property: string, pseudo?: string) =>
  page.evaluate(([s, p, e]) => getComputedStyle(document.querySelector(s!)!, e || null).getPropertyValue(p!), [selector, property, pseudo ?? ""]);

describe("theme tokens", () => {
  test("the dark class flips every token at once and removing it restores the light values", async () => {
    const { page } = await openPage({ storage: kept });
    await expect.poll(() => style(page, "body", "background-color")).toBe("rgb(11, 20, 38)");
    expect(await style(page, "body", "color")).toBe("rgb(255, 255, 255)");
    await page.evaluate(() => document.documentElement.classList.remove("dark"));
    expect(await style(page, "body", "background-color")).toBe("rgb(245, 247, 250)");
    expect(await style(page, "body", "color")).toBe("rgb(15, 23, 42)");
    expect(await style(page, "body", "color-scheme")).toBe("light");
  });

  test("a dark element inside a light page darkens only itself: the signed-out header", async () => {
    const { page } = await openPage({ storage: { ...kept, theme: "light" } });
    await expect.poll(() => page.locator("[data-account=signed-out]").count()).toBe(1);
    expect(await page.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(false);
    expect(await style(page, "header", "--chrome")).toBe("#090909f2");
    expect(await style(page, "header", "color")).toBe("rgb(255, 255, 255)");
    expect(await style(page, "body", "--chrome")).toBe("#fffffff2");
  });

  test("the signed-in header follows the theme and the macOS font stack applies", async () => {
    const app = new FakeApp().answer("account_profile", user);
    const { page } = await openPage({ app, storage: { ...kept, theme: "light" } });
    await expect.poll(() => page.locator("nav").count()).toBe(1);
    expect(await style(page, "header", "--chrome")).toBe("#fffffff2");
    expect(await style(page, "body", "font-family")).toMatch(/^-apple-system, BlinkMacSystemFont, "SF Pro Text", Inter/);
  });
});

describe("own classes", () => {
  test.each([
    { motion: "no-preference", sheen: true, rise: true },
    { motion: "reduce", sheen: false, rise: false },
  ] as const)("with reduced motion $motion", async ({ motion, sheen, rise }) => {
    const { page } = await openPage({ storage: kept, reducedMotion: motion });
    await addControls(page);
    expect((await style(page, "#t-cta", "content", "::after")) !== "none").toBe(sheen);
    expect(await style(page, "#t-cta-off", "content", "::after")).toBe("none");
    await page.hover("#t-cta");
    await expect.poll(() => style(page, "#t-cta", "transform")).toBe(rise ? "matrix(1, 0, 0, 1, 0, -1)" : "none");
    expect(await style(page, "#t-cta", "filter")).toBe("brightness(1.06)");
    await page.hover("#t-cta-off", { force: true });
    expect(await style(page, "#t-cta-off", "transform")).toBe("none");
    expect(await style(page, "#t-cta-off", "box-shadow")).toBe("none");
    expect(await style(page, "#t-cta-off", "cursor")).toBe("not-allowed");
  });

  test("keyboard focus draws the accent outline; qv-focus draws white instead", async () => {
    const { page } = await openPage({ storage: kept });
    await addControls(page);
    await page.focus("#t-plain");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Shift+Tab");
    expect(await style(page, "#t-plain", "outline")).toBe("rgb(255, 138, 92) solid 2px");
    expect(await style(page, "#t-plain", "outline-offset")).toBe("2px");
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("t-white");
    expect(await style(page, "#t-white", "outline")).toBe("rgb(255, 255, 255) solid 2px");
  });
});
