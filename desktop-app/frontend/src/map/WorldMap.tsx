import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { findLocation, locations } from "../shared/locations/list";
import { useTheme } from "../shared/theme";
import { project } from "./geometry";
import { pinPosition, zoom } from "./pin";
import { useMapPainting } from "./useMapPainting";

const pinBody = "M16 2C9.37258 2 4 7.37258 4 14.0001C4 22.0001 16 34 16 34C16 34 28 22.0001 28 14.0001C28 7.37258 22.6274 2 16 2Z";
const dots = locations.map((location) => ({ id: location.id, at: project(location.coords) }));

function useSize(element: React.RefObject<HTMLDivElement | null>): { w: number; h: number } {
  const [size, setSize] = useState({ w: 0, h: 0 });
  useLayoutEffect(() => {
    const node = element.current;
    if (!node) return;
    const observer = new ResizeObserver(([entry]) => setSize({ w: entry.contentRect.width, h: entry.contentRect.height }));
    observer.observe(node);
    return () => observer.disconnect();
  }, [element]);
  return size;
}

// Device pixels per CSS pixel, followed when the window moves to another screen or zooms.
function usePixelRatio(): number {
  const [ratio, setRatio] = useState(() => window.devicePixelRatio || 1);
  useEffect(() => {
    const query = matchMedia(`(resolution: ${ratio}dppx)`);
    const changed = () => setRatio(window.devicePixelRatio || 1);
    query.addEventListener("change", changed);
    return () => query.removeEventListener("change", changed);
  }, [ratio]);
  return ratio;
}

// The decorative map behind the pages, zoomed in on one location with a pin: blue, or green
// while connected. Land and borders lie on a canvas, painted once for each place the map stands
// (the pages' once-a-second redraws above it copy pixels); the other locations' dots follow it in
// an SVG group. It pans to a new location and jumps on a resize.
export function WorldMap({ location, connected }: { location: string | null; connected: boolean }) {
  const layer = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const group = useRef<SVGGElement>(null);
  const { w, h } = useSize(layer);
  const { theme } = useTheme();
  const scale = usePixelRatio();

  const place = findLocation(location);
  const focus = place ? project(place.coords) : null;
  const pin = pinPosition(w, h);
  const shown = w > 0 && focus !== null;
  const target = shown ? { x: pin.x - zoom * focus[0], y: pin.y - zoom * focus[1] } : null;
  useMapPainting(canvas, group, target, scale, `${w}x${h}@${scale}`, theme);

  const fill = connected ? "#10b981" : "#2563eb";
  const outline = connected ? "#047857" : "#1e40af";
  return (
    <div ref={layer} aria-hidden="true" data-world-map={place?.id ?? ""} className="absolute inset-0 bg-map-sea">
      {shown && (
        <>
          <canvas ref={canvas} data-map-canvas width={Math.round(w * scale)} height={Math.round(h * scale)} className="absolute inset-0" style={{ width: w, height: h }} />
          <svg width={w} height={h} className="absolute inset-0">
            <g ref={group} data-map-group style={{ transformOrigin: "0 0" }}>
              {dots
                .filter((dot) => dot.id !== place?.id)
                .map((dot) => (
                  <circle key={dot.id} cx={dot.at[0]} cy={dot.at[1]} r={2.5 / zoom} fill="#3b82f6" opacity={0.5} />
                ))}
            </g>
          </svg>
          <svg data-map-pin={connected ? "connected" : "idle"} width={32} height={36} viewBox="0 0 32 36" className="absolute" style={{ left: pin.x - 16, top: pin.y - 34 }}>
            <ellipse cx={16} cy={32} rx={8} ry={4} fill={fill} opacity={0.18} />
            <path d={pinBody} fill={fill} stroke={outline} strokeWidth={2} />
            <circle cx={16} cy={14} r={5} fill="#fff" stroke={fill} strokeWidth={2} />
          </svg>
        </>
      )}
    </div>
  );
}
