import { expect, test } from "vitest";
import { project } from "../../src/map/geometry";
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
