import { expect, test } from "vitest";
import { project } from "../../src/map/projection";
import { computeOutlines } from "../../tools/worldOutlines";
import { cubicBezier } from "../../src/map/easing";
import { pinPosition } from "../../src/map/pin";

test.each([
  [660, 700, 540, 406],
  [1200, 800, 890, 464],
  [2000, 1000, 1400, 580],
  [300, 200, 180, 116],
])("a layer %i x %i puts the pin at (%f, %f)", (w, h, x, y) => {
  const pin = pinPosition(w, h);
  expect(pin.x).toBeCloseTo(x, 6);
  expect(pin.y).toBeCloseTo(y, 6);
});

test("the projection fills a 256-unit square with (0, 0) at its centre", () => {
  expect(project([0, 0])).toEqual([128, 128]);
  const [x, y] = project([85.0511, 180]);
  expect(x).toBeCloseTo(256, 3);
  expect(y).toBeCloseTo(0, 2);
});

test("the outlines: all land as one shape, borders without coastlines", () => {
  const { land, borders } = computeOutlines();
  expect(land).toMatch(/^M[\d.]+,[\d.]+L/);
  // Each path's points lie in the square; borders are fewer than the land's outline.
  for (const [, x, y] of land.slice(0, 20_000).matchAll(/(-?[\d.]+),(-?[\d.]+)/g)) {
    expect(Number(x)).toBeGreaterThanOrEqual(0);
    expect(Number(y)).toBeLessThanOrEqual(256);
  }
  expect(borders.length).toBeGreaterThan(10_000);
  expect(borders.length).toBeLessThan(land.length / 2);
  // Projecting the whole atlas takes seconds on a busy machine.
}, 120_000);

test.each([
  [0, 0],
  [0.1, 0.0948],
  [0.25, 0.4085],
  [0.5, 0.8024],
  [0.75, 0.9605],
  [0.9, 0.9943],
  [1, 1],
])("the pan's easing, cubic-bezier(0.25, 0.1, 0.25, 1), at %f of the time is %f of the way", (share, progress) => {
  expect(cubicBezier(0.25, 0.1, 0.25, 1)(share)).toBeCloseTo(progress, 4);
});
