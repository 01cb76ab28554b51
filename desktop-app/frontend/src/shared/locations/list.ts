// The built-in list of locations, in display order. The same file feeds the tray menu's catalogue.

import table from "../../../config/locations.json";

export type Continent = "Europe" | "North America" | "Asia Pacific" | "Middle East";

export interface Location {
  id: string;
  city: string;
  country: string;
  continent: Continent;
  coords: [number, number];
  flag: string;
  // Two-letter country code, used in server labels.
  code: string;
}

export const locations: readonly Location[] = table as Location[];

export const continents: readonly Continent[] = ["Europe", "North America", "Asia Pacific", "Middle East"];

export const defaultLocation = "paris";

export function isLocationId(id: unknown): id is string {
  return typeof id === "string" && locations.some((location) => location.id === id);
}

export function findLocation(id: string | null | undefined): Location | undefined {
  return locations.find((location) => location.id === id);
}
