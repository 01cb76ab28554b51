import { useSyncExternalStore } from "react";
import { invoke } from "./bridge/transport";
import { readStored, StorageKey, writeStored } from "./storage";

// The page's light or dark theme: the stored choice, never the system's appearance.

export type Theme = "dark" | "light";

export function themeFrom(stored: string | null): Theme {
  return stored === "light" ? "light" : "dark";
}

export function storedTheme(): Theme {
  return themeFrom(readStored(StorageKey.theme));
}

// The root element's class, then the app's saved window background; a failure changes nothing.
export function applyTheme(theme: Theme = storedTheme()): void {
  document.documentElement.classList.toggle("dark", theme === "dark");
  invoke("set_window_theme", { dark: theme === "dark" }).catch(() => {});
}

const subscribers = new Set<() => void>();

export function setTheme(theme: Theme): void {
  writeStored(StorageKey.theme, theme);
  applyTheme(theme);
  for (const notify of subscribers) notify();
}

function subscribe(notify: () => void): () => void {
  subscribers.add(notify);
  return () => subscribers.delete(notify);
}

export function useTheme(): { theme: Theme; toggle: () => void } {
  const theme = useSyncExternalStore(subscribe, storedTheme);
  return { theme, toggle: () => setTheme(theme === "dark" ? "light" : "dark") };
}
