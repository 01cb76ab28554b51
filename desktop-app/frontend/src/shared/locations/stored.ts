// The picker's stored lists: favourites in the order added, recent locations newest first.

import { defaultLocation, isLocationId } from "./list";
import { readStored, StorageKey, writeStored } from "../storage";

export const recentLimit = 3;

// The location chosen on the home screen, or paris when it names no location of the list.
export function storedLocation(): string {
  const stored = readStored(StorageKey.location);
  return isLocationId(stored) ? stored : defaultLocation;
}

// Anything but a JSON array gives an empty list; entries that name no location are dropped.
export function parseLocationList(text: string | null): string[] {
  if (text === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  return Array.isArray(value) ? value.filter(isLocationId) : [];
}

export function toggleFavorite(favorites: readonly string[], id: string): string[] {
  return favorites.includes(id) ? favorites.filter((entry) => entry !== id) : [...favorites, id];
}

export function pushRecent(recent: readonly string[], id: string): string[] {
  return [id, ...recent.filter((entry) => entry !== id)].slice(0, recentLimit);
}

export const readFavorites = () => parseLocationList(readStored(StorageKey.favoriteLocations));
export const readRecent = () => parseLocationList(readStored(StorageKey.recentLocations));
export const writeFavorites = (list: string[]) => writeStored(StorageKey.favoriteLocations, JSON.stringify(list));
export const writeRecent = (list: string[]) => writeStored(StorageKey.recentLocations, JSON.stringify(list));
