// Spherical Mercator filling a 256 x 256 square of map units, with (0, 0) at its centre and
// shapes clipped to the square.

import { geoMercator } from "d3-geo";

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
