// The translation tables, one JSON file per language and namespace, built into the page.

export const languages = [
  { code: "en", label: "English" },
  { code: "fr", label: "Français" },
  { code: "de", label: "Deutsch" },
  { code: "ja", label: "日本語" },
] as const;

export type Language = (typeof languages)[number]["code"];

export const namespaces = [
  "common",
  "dashboard",
  "analyzer",
  "locations",
  "profile",
  "security",
  "settings",
  "sidebar",
  "speedtest",
  "splittunnel",
  "statistics",
  "welcome",
  "android",
  "system",
  "auth",
  "desktop",
] as const;

export type Table = { [key: string]: string | Table };
export type Resources = Record<string, Record<string, Table>>;

const files = import.meta.glob<Table>("../../locales/*/*.json", { eager: true, import: "default" });

export const resources: Resources = {};
for (const [path, table] of Object.entries(files)) {
  const match = /\/locales\/(\w+)\/(\w+)\.json$/.exec(path);
  if (!match) continue;
  const [, language, namespace] = match;
  (resources[language] ??= {})[namespace] = table;
}

export function isLanguage(code: unknown): code is Language {
  return languages.some((language) => language.code === code);
}
