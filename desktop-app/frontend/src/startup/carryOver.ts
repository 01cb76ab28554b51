import type { i18n } from "i18next";
import { errorText } from "../shared/bridge/readers";
import { invoke } from "../shared/bridge/transport";
import type { LegacyPreferences } from "../shared/bridge/types";
import { isLanguage } from "../shared/i18n/resources";
import { isLocationId } from "../shared/locations/list";
import { readStored, StorageKey, writeStored } from "../shared/storage";
import { setTheme } from "../shared/theme";

// Copies the 1.x app's language, theme and location once, each only into an empty slot.
// A failure stores nothing, so the copy runs again at the next start.
export async function carryOver1x(store: i18n): Promise<void> {
  if (readStored(StorageKey.kept1x) !== null) return;
  let preferences: LegacyPreferences;
  try {
    preferences = await invoke<LegacyPreferences>("legacy_preferences");
  } catch (error) {
    console.warn("1.x's preferences:", errorText(error));
    return;
  }
  if (isLanguage(preferences.language) && readStored(StorageKey.language) === null) {
    await store.changeLanguage(preferences.language);
  }
  if ((preferences.theme === "dark" || preferences.theme === "light") && readStored(StorageKey.theme) === null) {
    setTheme(preferences.theme);
  }
  if (isLocationId(preferences.location) && readStored(StorageKey.location) === null) {
    writeStored(StorageKey.location, preferences.location);
  }
  writeStored(StorageKey.kept1x, "1");
}
