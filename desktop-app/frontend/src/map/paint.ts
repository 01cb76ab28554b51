// Paints the zoomed world's land and borders onto the map's canvas.

import { borders, land } from "./geometry";
import { zoom } from "./pin";

export interface MapColours {
  land: string;
  border: string;
}

export interface Offset {
  x: number;
  y: number;
}

// The outlines' path text is parsed once, at the first painting.
let shapes: { land: Path2D; borders: Path2D } | null = null;

// Clears `canvas` (`scale` device pixels per CSS pixel) and paints the outlines moved by `offset`
// CSS pixels, at the zoom.
export function paintMap(canvas: HTMLCanvasElement, offset: Offset, colours: MapColours, scale: number): void {
  const context = canvas.getContext("2d");
  if (!context) return;
  shapes ??= { land: new Path2D(land), borders: new Path2D(borders) };
  context.setTransform(1, 0, 0, 1, 0, 0);
  context.clearRect(0, 0, canvas.width, canvas.height);
  context.setTransform(scale * zoom, 0, 0, scale * zoom, scale * offset.x, scale * offset.y);
  context.fillStyle = colours.land;
  context.fill(shapes.land);
  // 0.6 px on the screen, with the joins of an SVG stroke.
  context.strokeStyle = colours.border;
  context.lineWidth = 0.6 / zoom;
  context.miterLimit = 4;
  context.stroke(shapes.borders);
}
