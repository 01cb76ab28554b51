import { useLayoutEffect, useRef, type RefObject } from "react";
import { cubicBezier } from "./easing";
import { paintMap, type Offset } from "./paint";
import { zoom } from "./pin";

const panMs = 1200;
const panEasing = cubicBezier(0.25, 0.1, 0.25, 1);

interface Pan {
  from: Offset;
  to: Offset;
  start: number;
  layout: string;
}

function offsetAt(pan: Pan, time: number): Offset {
  const progress = panEasing(Math.min(1, Math.max(0, (time - pan.start) / panMs)));
  return { x: pan.from.x + (pan.to.x - pan.from.x) * progress, y: pan.from.y + (pan.to.y - pan.from.y) * progress };
}

function themeValue(node: Element, name: string): string {
  return getComputedStyle(node).getPropertyValue(name).trim();
}

// Keeps the map at `target` (CSS pixels; null: nothing shown): the outlines painted on `canvas`
// and `group` (the dots) transformed to match. A new target pans there over 1.2 s from where the
// map stands, one step each animation frame; the first drawing and a new `layout` (size or pixel
// ratio) jump. Between pans nothing is painted again, so the pages' redraws above the map copy
// its pixels instead of drawing the world's outlines.
export function useMapPainting(
  canvas: RefObject<HTMLCanvasElement | null>,
  group: RefObject<SVGGElement | null>,
  target: Offset | null,
  scale: number,
  layout: string,
  theme: string,
): void {
  const pan = useRef<Pan | null>(null);
  const x = target?.x;
  const y = target?.y;

  useLayoutEffect(() => {
    const node = canvas.current;
    const dots = group.current;
    if (!node || !dots || x === undefined || y === undefined) {
      pan.current = null;
      return;
    }
    const now = performance.now();
    const current = pan.current;
    if (!current || current.layout !== layout) pan.current = { from: { x, y }, to: { x, y }, start: now, layout };
    else if (current.to.x !== x || current.to.y !== y) pan.current = { from: offsetAt(current, now), to: { x, y }, start: now, layout };
    const moving = pan.current!;
    const moves = moving.from.x !== moving.to.x || moving.from.y !== moving.to.y;

    const colours = { land: themeValue(node, "--map-land"), border: themeValue(node, "--map-border") };
    let frame = 0;
    const draw = (time: number) => {
      const at = offsetAt(moving, time);
      paintMap(node, at, colours, scale);
      dots.style.transform = `translate(${at.x}px, ${at.y}px) scale(${zoom})`;
      if (moves && time - moving.start < panMs) frame = requestAnimationFrame(draw);
    };
    draw(now);
    return () => cancelAnimationFrame(frame);
  }, [canvas, group, x, y, scale, layout, theme]);
}
