import { describe, expect, test } from "vitest";
import type { Resources } from "../../src/shared/i18n/resources";
import { createStore, placeName, resolvedLanguage } from "../../src/shared/i18n/store";

const plural: Resources = {
  en: { dashboard: { appsCount_one: "{{count}} app", appsCount_other: "{{count}} apps", seconds: "{{count}}s" } },
  fr: { dashboard: { appsCount_one: "{{count}} appli", appsCount_other: "{{count}} applis" } },
  de: { dashboard: { appsCount_one: "{{count}} App", appsCount_other: "{{count}} Apps" } },
  ja: { dashboard: { appsCount_one: "{{count}} 個のアプリ (one)", appsCount_other: "{{count}} 個のアプリ" } },
};

describe("plural forms by the language's rules", () => {
  test.each([
    ["en", 0, "0 apps"],
    ["en", 1, "1 app"],
    ["en", 2, "2 apps"],
    ["fr", 0, "0 appli"],
    ["fr", 1, "1 appli"],
    ["fr", 2, "2 applis"],
    ["de", 0, "0 Apps"],
    ["de", 1, "1 App"],
    ["ja", 1, "1 個のアプリ"],
    ["ja", 0, "0 個のアプリ"],
  ])("%s with %i", (language, count, want) => {
    expect(createStore(language, plural).t("dashboard:appsCount", { count })).toBe(want);
  });

  test("a key that takes a count without plural forms uses its base text", () => {
    expect(createStore("en", plural).t("dashboard:seconds", { count: 1 })).toBe("1s");
  });
});

describe("lookup", () => {
  const store = createStore("fr");
  test.each([
    ["sidebar:dashboard", "Tableau de bord"],
    ["sidebar:nothing.here", "nothing.here"],
    ["welcome:missing", "missing"],
  ])("%s gives %s", (key, want) => {
    expect(store.t(key)).toBe(want);
  });

  test("placeholders are filled as plain text, unescaped", () => {
    expect(store.t("settings:updateCheck.updatingTo", { version: "<b>2.1.0</b>" })).toBe(
      "Mise à jour de Quorvel VPN vers la version <b>2.1.0</b>…",
    );
  });

  test("a key only English has falls back to English; a default text serves when none has it", () => {
    const mixed = createStore("de", { en: { common: { only: "English only" } }, de: { common: {} } });
    expect(mixed.t("only")).toBe("English only");
    expect(mixed.t("absent", { defaultValue: "fallback" })).toBe("fallback");
  });

  test.each([
    ["ja", "cities", "Paris", "パリ"],
    ["ja", "cities", "Atlantis", "Atlantis"],
    ["de", "countries", "Narnia", "Narnia"],
    ["fr", "continents", "Middle East", "Moyen-Orient"],
    ["en", "cities", "New York", "New York"],
  ] as const)("%s %s %s shows %s", (language, group, english, want) => {
    expect(placeName(group, english, createStore(language))).toBe(want);
  });
});

test.each([
  ["de", "de"],
  ["xx", "en"],
  [null, "en"],
])("a stored language of %s resolves to %s", (stored, want) => {
  expect(resolvedLanguage(createStore(stored))).toBe(want);
});
