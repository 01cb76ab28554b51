// The map's two outlines, drawn once when the page is built: projecting and clipping the 1:50m
// atlas takes seconds, too long for the page's start. The page imports them as
// "virtual:world-outlines"; the drawing is what the projection gives at run time.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { geoPath } from "d3-geo";
import { feature, mesh } from "topojson-client";
import type { GeometryCollection, Topology } from "topojson-specification";
import type { Plugin } from "vite";
import { projection } from "../src/map/projection.ts";

const moduleId = "virtual:world-outlines";

export function computeOutlines(): { land: string; borders: string } {
  const file = createRequire(import.meta.url).resolve("world-atlas/countries-50m.json");
  const topology = JSON.parse(readFileSync(file, "utf8")) as Topology<{ countries: GeometryCollection }>;
  const countries = topology.objects.countries;
  const path = geoPath(projection);
  return {
    // Every country as one filled shape.
    land: path(feature(topology, countries)) ?? "",
    // Arcs shared by two different countries: coastlines are left out.
    borders: path(mesh(topology, countries, (a, b) => a !== b)) ?? "",
  };
}

export function worldOutlines(): Plugin {
  let source: string | undefined;
  return {
    name: "qv-world-outlines",
    resolveId: (id) => (id === moduleId ? `\0${moduleId}` : undefined),
    load(id) {
      if (id !== `\0${moduleId}`) return undefined;
      if (!source) {
        const { land, borders } = computeOutlines();
        source = `export const land = ${JSON.stringify(land)};\nexport const borders = ${JSON.stringify(borders)};\n`;
      }
      return source;
    },
  };
}
