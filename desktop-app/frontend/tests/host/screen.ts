import { execFileSync } from "node:child_process";

// The X screen's pixels (the display of xvfb-run), and where a colour lies on it.

export interface Grab {
  width: number;
  height: number;
  rgb: Buffer;
}

export function grabScreen(): Grab {
  const [width, height] = execFileSync("xdotool", ["getdisplaygeometry"], { encoding: "utf8" }).trim().split(/\s+/).map(Number);
  const rgb = execFileSync("import", ["-window", "root", "-depth", "8", "rgb:-"], { maxBuffer: 64 << 20 });
  return { width, height, rgb };
}

// The pixels within `tolerance` of the colour.
export function pixelsOf({ width, height, rgb }: Grab, [r, g, b]: [number, number, number], tolerance = 2): [number, number][] {
  const found: [number, number][] = [];
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = (y * width + x) * 3;
      if (Math.abs(rgb[at] - r) <= tolerance && Math.abs(rgb[at + 1] - g) <= tolerance && Math.abs(rgb[at + 2] - b) <= tolerance) found.push([x, y]);
    }
  }
  return found;
}

const median = (values: number[]) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? -1;
const mean = (values: number[]) => Math.round(values.reduce((sum, value) => sum + value, 0) / values.length);

// How many pixels of the colour lie on a ring of the given outer radius and centre.
export function ringPixels(grab: Grab, colour: [number, number, number], centre: { x: number; y: number }, radius: number): number {
  return pixelsOf(grab, colour).filter(([x, y]) => Math.abs(Math.hypot(x - centre.x, y - centre.y) - (radius - 2)) <= 4).length;
}

// A ring of the colour with the given outer radius: its centre and how many of its pixels show.
// Pixels of the colour elsewhere (text, icons) are few next to the ring: the median starts near
// the ring, and each round keeps only the pixels around the last centre.
export function findRing(grab: Grab, colour: [number, number, number], radius: number) {
  const all = pixelsOf(grab, colour);
  if (all.length === 0) return { count: 0, x: -1, y: -1 };
  let centre = { x: median(all.map(([x]) => x)), y: median(all.map(([, y]) => y)) };
  for (let round = 0; round < 4; round++) {
    const near = all.filter(([x, y]) => Math.hypot(x - centre.x, y - centre.y) <= radius + 10);
    if (near.length === 0) break;
    centre = { x: mean(near.map(([x]) => x)), y: mean(near.map(([, y]) => y)) };
  }
  return { count: ringPixels(grab, colour, centre, radius), ...centre };
}

export function click(x: number, y: number): void {
  execFileSync("xdotool", ["mousemove", "--sync", String(x), String(y), "click", "1"]);
}
