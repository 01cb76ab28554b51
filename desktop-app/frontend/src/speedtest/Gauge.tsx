import { useId } from "react";
import { arcLength, centre, gaugeFraction, marks, needleAngle, pointAt, radius, startAngle, sweep } from "./gauge";

const start = pointAt(startAngle, radius);
const end = pointAt(startAngle + sweep, radius);
const arc = `M ${start.x} ${start.y} A ${radius} ${radius} 0 1 1 ${end.x} ${end.y}`;
const moving = "500ms ease-out";

// The speedometer: track, value arc, marks, needle and hub, for `mbps` on the gauge's scale.
export function Gauge({ mbps }: { mbps: number | null }) {
  const gradient = useId();
  const fraction = gaugeFraction(mbps);
  const angle = needleAngle(fraction);
  return (
    <svg width="300" height="270" viewBox="0 0 300 270" aria-hidden="true" data-gauge data-fraction={fraction} data-needle-angle={angle} className="block">
      <defs>
        <linearGradient id={gradient} x1="0" y1="1" x2="1" y2="0">
          <stop offset="0" stopColor="#ff9566" />
          <stop offset="1" stopColor="#e55722" />
        </linearGradient>
      </defs>
      <path d={arc} fill="none" stroke="var(--color-line)" strokeWidth="14" strokeLinecap="round" />
      <path
        d={arc}
        data-value-arc
        fill="none"
        stroke={`url(#${gradient})`}
        strokeWidth="14"
        strokeLinecap="round"
        strokeDasharray={`${fraction * arcLength} ${arcLength}`}
        visibility={fraction > 0 ? "visible" : "hidden"}
        style={{ filter: "drop-shadow(0 0 6px rgba(250, 125, 41, 0.45))", transition: `stroke-dasharray ${moving}` }}
      />
      {marks.map((mark, index) => {
        const at = startAngle + (index / (marks.length - 1)) * sweep;
        const inner = pointAt(at, 100);
        const outer = pointAt(at, 106);
        const label = pointAt(at, 84);
        const reached = fraction > 0 && fraction >= index / (marks.length - 1);
        const colour = reached ? "var(--color-primary-500)" : "var(--color-faint)";
        return (
          <g key={mark} data-mark={mark} data-reached={reached}>
            <line x1={inner.x} y1={inner.y} x2={outer.x} y2={outer.y} stroke={colour} strokeWidth="2" strokeLinecap="round" style={{ transition: `stroke ${moving}` }} />
            <text x={label.x} y={label.y} textAnchor="middle" dominantBaseline="central" fontSize="11" fill={colour} style={{ transition: `fill ${moving}` }}>
              {mark}
            </text>
          </g>
        );
      })}
      <polygon
        data-needle
        points={`${centre.x + 64},${centre.y} ${centre.x},${centre.y - 3} ${centre.x},${centre.y + 3}`}
        fill="var(--color-primary-500)"
        style={{ transform: `rotate(${angle}deg)`, transformOrigin: `${centre.x}px ${centre.y}px`, transition: `transform ${moving}` }}
      />
      <circle cx={centre.x} cy={centre.y} r="9" fill="var(--color-primary-500)" />
      <circle cx={centre.x} cy={centre.y} r="4" fill="var(--color-app)" />
    </svg>
  );
}
