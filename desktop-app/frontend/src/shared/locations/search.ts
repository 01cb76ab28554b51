// The picker's sections: favourites, recent and continents, or the matches of a search.

import { continents, findLocation, locations, type Location } from "./list";

// Canonical decomposition, diacritics removed, lower case: "Genève" and "geneve" compare equal.
export function normalise(text: string): string {
  return text.normalize("NFD").replace(/\p{Diacritic}/gu, "").toLowerCase();
}

export interface Section {
  // The title's text key and, for a continent, its English name; none for search results.
  title: { kind: "favorites" } | { kind: "recent" } | { kind: "continent"; name: string } | null;
  rows: Location[];
}

export type PlaceName = (group: "cities" | "countries" | "continents", english: string) => string;

function known(ids: readonly string[]): Location[] {
  return ids.map(findLocation).filter((location): location is Location => location !== undefined);
}

export function pickerSections(search: string, favorites: readonly string[], recent: readonly string[], name: PlaceName): Section[] {
  const query = normalise(search.trim());
  if (query === "") {
    const sections: Section[] = [
      { title: { kind: "favorites" }, rows: known(favorites) },
      { title: { kind: "recent" }, rows: known(recent.filter((id) => !favorites.includes(id))) },
      ...continents.map((continent) => ({
        title: { kind: "continent" as const, name: continent },
        rows: locations.filter((location) => location.continent === continent),
      })),
    ];
    return sections.filter((section) => section.rows.length > 0);
  }
  const rows = locations.filter((location) =>
    [location.city, location.country, name("cities", location.city), name("countries", location.country)].some((text) =>
      normalise(text).includes(query),
    ),
  );
  return rows.length > 0 ? [{ title: null, rows }] : [];
}
