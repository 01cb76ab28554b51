#!/usr/bin/env node
// Draws the sign-in screens' background: a glowing globe on black, turning by one graticule step
// per loop so that the last frame leads back into the first. Writes public/assets/welcome-globe.mp4
// (1280 x 720, H.264 Main 5.0, 30 fps, 153 frames, no sound) and welcome-globe-poster.jpg
// (1080 x 607). Needs rsvg-convert (librsvg2-bin) and Debian's ffmpeg with libx264. Not part of
// the build: run it after changing the drawing and commit what it writes.
//   node tools/welcome-globe/make-welcome-globe.mjs

import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { geoGraticule, geoOrthographic, geoPath } from "d3-geo";

const out = fileURLToPath(new URL("../../public/assets/", import.meta.url));
const frames = 153;
const fps = 30;
const step = 15; // graticule spacing in degrees; one loop turns the globe by exactly this much
const tilt = -18;

// City lights on a regular lattice, so the pattern repeats after one step of turning.
function lights() {
  const points = [];
  for (let lat = -60; lat <= 66; lat += 7.5) {
    for (let lon = 0; lon < 360; lon += step) {
      // Two lights per cell, placed the same way in every cell.
      points.push([lon + 4 + (Math.abs(lat) % 5), lat + 1.5]);
      if (Math.round(lat / 7.5) % 2 === 0) points.push([lon + 10.5, lat - 2]);
    }
  }
  return points;
}

function drawing(width, height, turn, pulse) {
  const radius = Math.min(width, height) * 0.36;
  const cx = width / 2;
  const cy = height / 2;
  const projection = geoOrthographic().scale(radius).translate([cx, cy]).rotate([-turn, tilt]).clipAngle(90);
  const path = geoPath(projection);
  const minor = path(geoGraticule().step([step, step])());
  const outline = path({ type: "Sphere" });
  const dots = lights()
    .map((point) => {
      const visible = path({ type: "Point", coordinates: point });
      if (!visible) return "";
      const [x, y] = projection(point);
      return `<circle cx="${x.toFixed(1)}" cy="${y.toFixed(1)}" r="${(radius * 0.0085).toFixed(2)}"/>`;
    })
    .join("");
  const glow = (0.55 + 0.15 * pulse).toFixed(3);
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}">
  <defs>
    <radialGradient id="halo" cx="50%" cy="50%" r="50%">
      <stop offset="0.62" stop-color="#ff8a5c" stop-opacity="${glow}"/>
      <stop offset="0.75" stop-color="#fa7d29" stop-opacity="0.18"/>
      <stop offset="1" stop-color="#000" stop-opacity="0"/>
    </radialGradient>
    <radialGradient id="body" cx="42%" cy="38%" r="70%">
      <stop offset="0" stop-color="#2a1a14"/>
      <stop offset="0.7" stop-color="#0d0807"/>
      <stop offset="1" stop-color="#000"/>
    </radialGradient>
    <filter id="soft" x="-50%" y="-50%" width="200%" height="200%"><feGaussianBlur stdDeviation="${(radius * 0.006).toFixed(2)}"/></filter>
  </defs>
  <rect width="100%" height="100%" fill="#000"/>
  <circle cx="${cx}" cy="${cy}" r="${(radius * 1.32).toFixed(1)}" fill="url(#halo)"/>
  <path d="${outline}" fill="url(#body)"/>
  <path d="${minor}" fill="none" stroke="#ff8a5c" stroke-opacity="0.28" stroke-width="${(radius * 0.004).toFixed(2)}"/>
  <g fill="#ffd2b8" filter="url(#soft)">${dots}</g>
  <g fill="#fff3ea">${dots}</g>
  <path d="${outline}" fill="none" stroke="#ffb08f" stroke-opacity="0.7" stroke-width="${(radius * 0.008).toFixed(2)}"/>
</svg>`;
}

const work = mkdtempSync(join(tmpdir(), "welcome-globe-"));
try {
  for (let frame = 0; frame < frames; frame++) {
    const phase = frame / frames;
    const svg = join(work, `f${String(frame).padStart(3, "0")}.svg`);
    writeFileSync(svg, drawing(1280, 720, phase * step, Math.sin(2 * Math.PI * phase)));
    execFileSync("rsvg-convert", ["-o", svg.replace(/svg$/, "png"), svg]);
  }
  execFileSync("ffmpeg", [
    "-y", "-loglevel", "error", "-framerate", String(fps), "-i", join(work, "f%03d.png"),
    "-c:v", "libx264", "-profile:v", "main", "-level", "5.0", "-pix_fmt", "yuv420p",
    "-preset", "veryslow", "-crf", "30", "-g", String(frames), "-an",
    "-movflags", "+faststart", "-brand", "isom", "-map_metadata", "-1", "-fflags", "+bitexact",
    join(out, "welcome-globe.mp4"),
  ]);
  const poster = join(work, "poster.svg");
  writeFileSync(poster, drawing(1080, 607, 0, 0));
  execFileSync("rsvg-convert", ["-o", join(work, "poster.png"), poster]);
  execFileSync("ffmpeg", ["-y", "-loglevel", "error", "-i", join(work, "poster.png"), "-q:v", "5", "-map_metadata", "-1", join(out, "welcome-globe-poster.jpg")]);
} finally {
  rmSync(work, { recursive: true, force: true });
}
