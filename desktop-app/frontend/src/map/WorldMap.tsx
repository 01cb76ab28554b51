import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { findLocation, locations } from "../shared/locations/list";
import { borders, land, project } from "./geometry";
import { pinPosition, zoom } from "./pin";

const transition = "transform 1.2s cubic-bezier(0.25, 0.1, 0.25, 1)";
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

// The decorative map behind the pages, zoomed in on one location with a pin: blue, or green
// while connected. It pans to a new location and jumps on a resize.
export function WorldMap({ location, connected }: { location: string | null; connected: boolean }) {
  const layer = useRef<HTMLDivElement>(null);
  const { w, h } = useSize(layer);
  const [animate, setAnimate] = useState(false);

  // No animation for the first drawing or after a resize: the jump is drawn without the
  // transition, which comes back a frame after that drawing.
  useEffect(() => {
    if (w > 0) setAnimate(false);
  }, [w, h]);
  const sized = w > 0;
  useEffect(() => {
    if (animate || !sized) return;
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => setAnimate(true));
    });
    return () => cancelAnimationFrame(frame);
  }, [animate, sized]);

  const place = findLocation(location);
  const focus = place ? project(place.coords) : null;
  const pin = pinPosition(w, h);
  const fill = connected ? "#10b981" : "#2563eb";
  const outline = connected ? "#047857" : "#1e40af";

  return (
    <div ref={layer} aria-hidden="true" data-world-map={place?.id ?? ""} className="absolute inset-0 bg-map-sea">
      {w > 0 && focus && (
        <>
          <svg width={w} height={h} className="absolute inset-0">
            <g
              data-map-group
              style={{
                transform: `translate(${pin.x - zoom * focus[0]}px, ${pin.y - zoom * focus[1]}px) scale(${zoom})`,
                transformOrigin: "0 0",
                transition: animate ? transition : "none",
              }}
            >
              <path d={land} className="fill-map-land" />
              {/* 0.6 px on the screen: the group scales by zoom (a non-scaling stroke would make the
                  engine copy the whole outline on every repaint under the cards). */}
              <path d={borders} fill="none" className="stroke-map-border" strokeWidth={0.6 / zoom} />
              {dots
                .filter((dot) => dot.id !== place!.id)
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
