// Paints the zoomed world onto the map's canvas: land, borders and the other locations' dots.

import { locations } from "../shared/locations/list";
import { borders, land, project } from "./geometry";
import { zoom } from "./pin";

export interface MapColours {
  land: string;
  border: string;
}

export interface Offset {
  x: number;
  y: number;
}

const dotColour = "#3b82f6";
const dots = locations.map((location) => ({ id: location.id, at: project(location.coords) }));

// The outlines' path text is parsed once, at the first painting.
let shapes: { land: Path2D; borders: Path2D } | null = null;

// Clears `canvas` (`scale` device pixels per CSS pixel) and paints the map moved by `offset` CSS
// pixels, at the zoom, without the dot of `focus`.
export function paintMap(canvas: HTMLCanvasElement, offset: Offset, focus: string, colours: MapColours, scale: number): void {
  // Painted on the processor, as the page itself is, for the same edges.
  const context = canvas.getContext("2d", { willReadFrequently: true });
  if (!context) return;
  shapes ??= { land: new Path2D(land), borders: new Path2D(borders) };
  context.setTransform(1, 0, 0, 1, 0, 0);
  context.clearRect(0, 0, canvas.width, canvas.height);
  context.setTransform(scale * zoom, 0, 0, scale * zoom, scale * offset.x, scale * offset.y);
  context.fillStyle = colours.land;
  context.fill(shapes.land);
  // 0.6 px on the screen; the joins of an SVG stroke.
  context.strokeStyle = colours.border;
  context.lineWidth = 0.6 / zoom;
  context.miterLimit = 4;
  context.stroke(shapes.borders);
  context.fillStyle = dotColour;
  context.globalAlpha = 0.5;
  for (const dot of dots) {
    if (dot.id === focus) continue;
    context.beginPath();
    context.arc(dot.at[0], dot.at[1], 2.5 / zoom, 0, 2 * Math.PI);
    context.fill();
  }
  context.globalAlpha = 1;
}
