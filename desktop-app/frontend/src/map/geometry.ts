// The world's outlines in map units (a 256 x 256 Mercator square), computed once at load.

import { geoMercator, geoPath } from "d3-geo";
import { feature, mesh } from "topojson-client";
import type { GeometryCollection, Topology } from "topojson-specification";
import world from "world-atlas/countries-50m.json";

export const projection = geoMercator()
  .scale(256 / (2 * Math.PI))
  .translate([128, 128])
  .clipExtent([
    [0, 0],
    [256, 256],
  ]);

// Latitude and longitude to map units; a point that does not project counts as the centre.
export function project([latitude, longitude]: [number, number]): [number, number] {
  return projection([longitude, latitude]) ?? [128, 128];
}

function outlines(): { land: string; borders: string } {
  const topology = world as unknown as Topology<{ countries: GeometryCollection }>;
  const countries = topology.objects.countries;
  const path = geoPath(projection);
  return {
    land: path(feature(topology, countries)) ?? "",
    // Arcs shared by two different countries: coastlines are left out.
    borders: path(mesh(topology, countries, (a, b) => a !== b)) ?? "",
  };
}

export const { land, borders } = outlines();
