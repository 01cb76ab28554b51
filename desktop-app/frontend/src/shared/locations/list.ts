// The built-in list of locations, in display order.

export interface Location {
  id: string;
  city: string;
  country: string;
  continent: "Europe" | "North America" | "Asia Pacific" | "Middle East";
  coords: [number, number];
  flag: string;
}

export const locations: readonly Location[] = [
  { id: "paris", city: "Paris", country: "France", continent: "Europe", coords: [48.8566, 2.3522], flag: "fr" },
  { id: "gravelinnes", city: "Gravelines", country: "France", continent: "Europe", coords: [50.9871, 2.1257], flag: "fr" },
  { id: "spain", city: "Madrid", country: "Spain", continent: "Europe", coords: [40.4168, -3.7038], flag: "es" },
  { id: "milan", city: "Milan", country: "Italy", continent: "Europe", coords: [45.4642, 9.19], flag: "it" },
  { id: "limburg", city: "Limburg", country: "Germany", continent: "Europe", coords: [50.3878, 8.0573], flag: "de" },
  { id: "amsterdam", city: "Amsterdam", country: "Netherlands", continent: "Europe", coords: [52.3676, 4.9041], flag: "nl" },
  { id: "switzerland", city: "Geneva", country: "Switzerland", continent: "Europe", coords: [46.2044, 6.1432], flag: "ch" },
  { id: "london", city: "London", country: "United Kingdom", continent: "Europe", coords: [51.5074, -0.1278], flag: "gb" },
  { id: "dublin", city: "Dublin", country: "Ireland", continent: "Europe", coords: [53.3498, -6.2603], flag: "ie" },
  { id: "canada", city: "Beauharnois", country: "Canada", continent: "North America", coords: [45.3153, -73.8684], flag: "ca" },
  { id: "los_angeles", city: "Los Angeles", country: "United States", continent: "North America", coords: [34.0522, -118.2437], flag: "us" },
  { id: "miami", city: "Miami", country: "United States", continent: "North America", coords: [25.7617, -80.1918], flag: "us" },
  { id: "new_york", city: "New York", country: "United States", continent: "North America", coords: [40.7128, -74.006], flag: "us" },
  { id: "palo_alto", city: "Palo Alto", country: "United States", continent: "North America", coords: [37.4419, -122.143], flag: "us" },
  { id: "hongkong", city: "Hong Kong", country: "Hong Kong", continent: "Asia Pacific", coords: [22.3193, 114.1694], flag: "hk" },
  { id: "mumbai", city: "Mumbai", country: "India", continent: "Asia Pacific", coords: [19.076, 72.8777], flag: "in" },
  { id: "osaka", city: "Osaka", country: "Japan", continent: "Asia Pacific", coords: [34.6937, 135.5023], flag: "jp" },
  { id: "singapore", city: "Singapore", country: "Singapore", continent: "Asia Pacific", coords: [1.3521, 103.8198], flag: "sg" },
  { id: "sydney", city: "Sydney", country: "Australia", continent: "Asia Pacific", coords: [-33.8688, 151.2093], flag: "au" },
  { id: "dubai", city: "Dubai", country: "United Arab Emirates", continent: "Middle East", coords: [25.2048, 55.2708], flag: "ae" },
];

export const defaultLocation = "paris";

export function isLocationId(id: unknown): id is string {
  return typeof id === "string" && locations.some((location) => location.id === id);
}

export function findLocation(id: string | null | undefined): Location | undefined {
  return locations.find((location) => location.id === id);
}
