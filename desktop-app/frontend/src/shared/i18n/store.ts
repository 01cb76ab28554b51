import i18next, { type i18n as I18n } from "i18next";
import { initReactI18next } from "react-i18next";
import { readStored, StorageKey, writeStored } from "../storage";
import { languages, namespaces, resources as shipped, type Resources } from "./resources";

// One translation store per page: the stored language or English, English as fallback.
// Values are not escaped here: the screens render texts as text, never as markup.
export function createStore(initial: string | null, resources: Resources = shipped): I18n {
  const store = i18next.createInstance();
  store.use(initReactI18next).init({
    resources,
    lng: initial ?? "en",
    fallbackLng: "en",
    supportedLngs: languages.map((language) => language.code),
    ns: [...namespaces],
    defaultNS: "common",
    interpolation: { escapeValue: false },
    returnNull: false,
    initAsync: false,
  });
  return store;
}

export const i18n = createStore(readStored(StorageKey.language));

// Attached after the initial language is set, so starting never writes "language".
i18n.on("languageChanged", (language: string) => writeStored(StorageKey.language, language));

// The resolved language: one of the four codes, English for anything else.
export function resolvedLanguage(store: I18n = i18n): string {
  return store.resolvedLanguage ?? "en";
}

// A place's shown name; its English name when the tables lack it.
export function placeName(group: "countries" | "cities" | "continents", english: string, store: I18n = i18n): string {
  return store.t(`${group}.${english}`, { ns: "locations", defaultValue: english });
}
