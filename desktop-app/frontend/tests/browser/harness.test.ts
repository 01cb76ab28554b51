import { expect, test } from "vitest";
import { openPage, useChromium } from "../host/chromium";

// The harness itself: what it must catch so that a page's fault fails its test.

useChromium();

test("a policy violation, a page error and a request outside the app are recorded", async () => {
  const { page, problems } = await openPage({ storage: { "apple.kept1x": "1" } });
  await page.evaluate(() => {
    const script = document.createElement("script");
    script.textContent = "window.inlineRan = true";
    document.body.append(script);
    const image = document.createElement("img");
    image.src = "https://example.com/tracker.png";
    document.body.append(image);
    setTimeout(() => {
      throw new Error("thrown by the page");
    });
  });
  await expect.poll(() => problems.length).toBeGreaterThanOrEqual(3);
  expect(await page.evaluate(() => (window as { inlineRan?: boolean }).inlineRan ?? false)).toBe(false);
  await page.goto("http://elsewhere.test/").catch(() => {});
  expect(problems.join("\n")).toMatch(/Content Security Policy[\s\S]*thrown by the page[\s\S]*request outside the app: http:\/\/elsewhere\.test\//);
  problems.length = 0;
});
