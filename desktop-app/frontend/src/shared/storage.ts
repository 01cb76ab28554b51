// The page's local storage keys, kept by the web view across launches.

export const StorageKey = {
  language: "language",
  theme: "theme",
  kept1x: "apple.kept1x",
  location: "location",
  favoriteLocations: "favoriteLocations",
  recentLocations: "recentLocations",
} as const;

export function readStored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch (error) {
    console.warn("storage:", error);
  }
}
