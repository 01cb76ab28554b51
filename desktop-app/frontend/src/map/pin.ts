// Where the map puts the pin on a layer of width w and height h (pixels).

export const zoom = 16;
const sideOffset = 200;
const sideMargin = 90;
const rightMargin = 120;
const horizontalShare = 0.7;
const verticalShare = 0.58;

export function pinPosition(w: number, h: number): { x: number; y: number } {
  const x = Math.min(Math.max(horizontalShare * w, w / 2 + sideOffset + sideMargin), Math.max(w - rightMargin, w / 2));
  return { x, y: verticalShare * h };
}
