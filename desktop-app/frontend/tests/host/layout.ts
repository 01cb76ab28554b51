import type { Page } from "playwright-core";
import { expect } from "vitest";

// A check of what the page shows at a window size: text that spills out of its box or is cut by
// a clipping box, text drawn over other text, see-through menus over text, list items that no
// scrolling inside the window brings into view, and fields drawn over the moving globe.

// The window's smallest size and a large one.
export const windowSizes = [
  { width: 810, height: 610 },
  { width: 1600, height: 1000 },
] as const;

// Ends running animations and transitions (endless ones keep going) and waits for two frames.
export async function settle(page: Page): Promise<void> {
  await page.evaluate(async () => {
    for (const animation of document.getAnimations()) {
      if (animation.effect?.getComputedTiming().iterations === Infinity) continue;
      try {
        animation.finish();
      } catch {
        // An animation without an end cannot finish; it is left running.
      }
    }
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  });
}

// Runs in the page; returns one line per fault found.
function faultsInPage(): string[] {
  const slack = 2;
  const popups = "[role=dialog],[role=alertdialog],[role=listbox],[role=menu],[role=tooltip]";
  const listItems = "[role=option],[role=listitem],[role=radio],[role=menuitem],li,[data-menu-item]";
  const fields = "input:not([type=checkbox]):not([type=radio]):not([type=hidden]),textarea";
  type Box = { left: number; top: number; right: number; bottom: number };
  const faults = new Set<string>();
  const css = (element: Element) => getComputedStyle(element);
  const short = (text: string) => JSON.stringify(text.trim().replace(/\s+/g, " ").slice(0, 40));
  const nameOf = (element: Element) => {
    const data = [...element.attributes].find((attribute) => attribute.name.startsWith("data-"));
    return `${element.tagName.toLowerCase()}${data ? `[${data.name}]` : ""}`;
  };
  const alpha = (colour: string) => {
    const parts = colour.match(/[\d.]+/g);
    if (colour === "transparent" || !parts) return 0;
    return parts.length > 3 ? Number(parts[3]) : 1;
  };
  // An element whose own background hides what lies beneath it.
  const opaque = (element: Element) => {
    let opacity = 1;
    for (let at: Element | null = element; at; at = at.parentElement) opacity *= Number(css(at).opacity);
    return opacity > 0.99 && alpha(css(element).backgroundColor) > 0.99;
  };
  const readerOnly = (element: Element) => {
    for (let at: Element | null = element; at; at = at.parentElement) {
      const style = css(at);
      if (style.clipPath !== "none" || style.clip !== "auto") return true;
    }
    return false;
  };
  const shown = (element: Element) => element.checkVisibility({ opacityProperty: true, visibilityProperty: true }) && !readerOnly(element);
  const inside = (box: Box, outer: Box) =>
    box.left >= outer.left - slack && box.right <= outer.right + slack && box.top >= outer.top - slack && box.bottom <= outer.bottom + slack;

  // Where `box` of `element` can be brought by scrolling: each clipping box on the way out must
  // hold it, after scrolling the boxes the user may scroll (inside a popup, only the popup's own).
  // Returns the clipping element that cuts it, or the window, or null.
  const cutBy = (element: Element, start: Box, self: boolean): Element | "window" | null => {
    const box = { left: start.left, top: start.top, right: start.right, bottom: start.bottom };
    const popup = element.closest(popups);
    let skipTo: Element | null = null;
    for (let at: Element | null = element; at; at = at.parentElement) {
      const style = css(at);
      if ((self || at !== element) && !(skipTo && at !== skipTo)) {
        skipTo = null;
        if (style.overflowX !== "visible" || style.overflowY !== "visible") {
          const outer = at.getBoundingClientRect();
          const left = outer.left + at.clientLeft;
          const top = outer.top + at.clientTop;
          const area = { left, top, right: left + at.clientWidth, bottom: top + at.clientHeight };
          const scrolls = at !== document.documentElement && at !== document.body && (!popup || popup.contains(at));
          const axes = [
            ["left", "right", style.overflowX, at.scrollLeft, at.scrollWidth - at.clientWidth],
            ["top", "bottom", style.overflowY, at.scrollTop, at.scrollHeight - at.clientHeight],
          ] as const;
          for (const [low, high, overflow, now, most] of axes) {
            const free = scrolls && (overflow === "auto" || overflow === "scroll");
            // The content moves by d in [now - most, now]; put the box's start at the area's start.
            const shift = free ? Math.min(now, Math.max(now - most, area[low] - box[low])) : 0;
            box[low] += shift;
            box[high] += shift;
            // An item taller than the area shows its start; a text must show whole.
            const fits = self || box[high] - box[low] <= area[high] - area[low] ? box[high] <= area[high] + slack : box[low] <= area[low] + slack;
            if (box[low] < area[low] - slack || !fits) return at;
          }
        }
      }
      if (style.position === "fixed") break;
      if (style.position === "absolute" && at instanceof HTMLElement) skipTo = at.offsetParent;
    }
    return inside(box, { left: 0, top: 0, right: innerWidth, bottom: innerHeight }) ? null : "window";
  };

  // Text boxes: each text's glyph boxes (an SVG text's own box), each field's box.
  type Text = { element: Element; text: string; boxes: Box[] };
  const texts: Text[] = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const element = node.parentElement;
    const text = node.textContent ?? "";
    if (!element || !text.trim() || element.closest("script,style,option,select") || !shown(element)) continue;
    let boxes: Box[];
    if (element instanceof SVGElement) boxes = [element.getBoundingClientRect()];
    else {
      const range = document.createRange();
      range.selectNodeContents(node);
      boxes = [...range.getClientRects()].filter((box) => box.width > 0.5 && box.height > 0.5);
    }
    if (boxes.length) texts.push({ element, text, boxes });
  }
  // A field's text lies in its content box, inside its padding.
  for (const field of document.querySelectorAll(fields)) {
    if (!shown(field)) continue;
    const box = field.getBoundingClientRect();
    const style = css(field);
    const inset = (side: string) => parseFloat(style.getPropertyValue(`padding-${side}`)) + parseFloat(style.getPropertyValue(`border-${side}-width`));
    const content = { left: box.left + inset("left"), top: box.top + inset("top"), right: box.right - inset("right"), bottom: box.bottom - inset("bottom") };
    texts.push({ element: field, text: `field ${field.id || field.getAttribute("aria-label") || ""}`, boxes: [content] });
  }

  // Spilled or cut: out of its nearest block's box, or out of reach of scrolling.
  for (const { element, text, boxes } of texts) {
    if (element instanceof SVGElement || element.matches(fields)) continue;
    let block: Element = element;
    while (block.parentElement && css(block).display.startsWith("inline")) block = block.parentElement;
    const holder = block.getBoundingClientRect();
    const titled = element.closest("[title]");
    for (const box of boxes) {
      if (!inside(box, holder) && !(titled && css(block).textOverflow === "ellipsis")) faults.add(`${short(text)} spills out of ${nameOf(block)}`);
      const cut = cutBy(element, box, true);
      if (cut && !(titled && cut !== "window" && css(cut).textOverflow === "ellipsis"))
        faults.add(`${short(text)} is cut by ${cut === "window" ? "the window" : nameOf(cut)}`);
    }
  }

  // What lies over `element` at a point, above it in painting order (pointer-events ignored).
  const above = (x: number, y: number, element: Element) => {
    const hits = document.elementsFromPoint(x, y);
    const at = hits.indexOf(element);
    return at < 0 ? null : hits.slice(0, at);
  };
  const veil = document.createElement("style");
  veil.textContent = "* { pointer-events: auto !important; }";
  document.head.append(veil);
  try {
    const overlap = (a: Box, b: Box) => {
      const box = { left: Math.max(a.left, b.left), top: Math.max(a.top, b.top), right: Math.min(a.right, b.right), bottom: Math.min(a.bottom, b.bottom) };
      return box.right - box.left > slack && box.bottom - box.top > slack ? box : null;
    };
    // Text over text: both show where they overlap unless something opaque lies between.
    for (let i = 0; i < texts.length; i++) {
      for (let j = i + 1; j < texts.length; j++) {
        const [a, b] = [texts[i], texts[j]];
        if (a.element.contains(b.element) && b.element.matches(fields)) continue;
        for (const boxA of a.boxes) {
          for (const boxB of b.boxes) {
            const both = overlap(boxA, boxB);
            if (!both) continue;
            const [x, y] = [(both.left + both.right) / 2, (both.top + both.bottom) / 2];
            const overA = above(x, y, a.element);
            const overB = above(x, y, b.element);
            if (!overA || !overB) continue;
            const [lower, over] = overA.length > overB.length ? [a, overA] : [b, overB];
            const upper = lower === a ? b : a;
            if (!over.some((element) => element !== upper.element && !upper.element.contains(element) && opaque(element)))
              faults.add(`${short(a.text)} overlaps ${short(b.text)}`);
          }
        }
      }
    }
    // A popup over text must hide it: something opaque between the popup's top and the text.
    for (const popup of document.querySelectorAll(popups)) {
      if (!shown(popup)) continue;
      const area = popup.getBoundingClientRect();
      for (const { element, text, boxes } of texts) {
        if (popup.contains(element) || element.contains(popup)) continue;
        for (const box of boxes) {
          const both = overlap(area, box);
          if (!both) continue;
          const over = above((both.left + both.right) / 2, (both.top + both.bottom) / 2, element);
          if (over && over.some((hit) => popup.contains(hit)) && !over.some(opaque)) faults.add(`${short(text)} shows through ${nameOf(popup)}`);
        }
      }
    }
    // Fields over the moving globe: an opaque backing between the field and the video.
    for (const field of document.querySelectorAll(fields)) {
      if (!shown(field)) continue;
      const box = field.getBoundingClientRect();
      const hits = document.elementsFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      const video = hits.findIndex((hit) => hit instanceof HTMLVideoElement);
      const backing = hits.findIndex((hit) => opaque(hit));
      if (video >= 0 && (backing < 0 || backing > video)) faults.add(`field ${field.id || nameOf(field)} shows the video through`);
    }
  } finally {
    veil.remove();
  }

  // Every list item: reachable by scrolling inside the window.
  for (const item of document.querySelectorAll(listItems)) {
    if (!item.checkVisibility({ visibilityProperty: true }) || readerOnly(item)) continue;
    const cut = cutBy(item, item.getBoundingClientRect(), false);
    if (cut) faults.add(`list item ${short(item.textContent ?? "")} out of reach (${cut === "window" ? "the window" : nameOf(cut)})`);
  }
  return [...faults];
}

// The faults at each window size, each line led by `where` and the size; the size is restored.
export async function layoutFaults(page: Page, where: string): Promise<string[]> {
  const before = page.viewportSize();
  const found: string[] = [];
  for (const size of windowSizes) {
    await page.setViewportSize(size);
    await settle(page);
    for (const fault of await page.evaluate(faultsInPage)) found.push(`${where} @${size.width}×${size.height}: ${fault}`);
  }
  if (before) await page.setViewportSize(before);
  return found;
}

export const languages = ["en", "de", "ja", "fr"] as const;

// Collects the faults of each state a test shows, to compare with none at its end.
export function layoutChecker(page: Page, language: string) {
  const faults: string[] = [];
  return {
    faults,
    check: async (where: string) => {
      faults.push(...(await layoutFaults(page, `${language} ${where}`)));
    },
  };
}

// Opens a popup by its button, runs `check` with it open, then closes it with Escape.
export async function withOpen(page: Page, button: string, open: string, check: () => Promise<void>) {
  await page.locator(button).first().click();
  await expect.poll(() => page.locator(open).count()).toBeGreaterThan(0);
  await check();
  await page.keyboard.press("Escape");
  await expect.poll(() => page.locator(open).count()).toBe(0);
}

// The language picker's button, on the sign-in screens and the settings page.
export const languageButton = "[aria-haspopup=listbox]:has(svg):not([data-picker-button])";
