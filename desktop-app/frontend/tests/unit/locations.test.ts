import { readFileSync } from "node:fs";
import { describe, expect, test } from "vitest";
import { createStore } from "../../src/shared/i18n/store";
import { continents, locations } from "../../src/shared/locations/list";
import { normalise, pickerSections } from "../../src/shared/locations/search";
import { parseLocationList, pushRecent, toggleFavorite } from "../../src/shared/locations/stored";

test("the shared list file: 20 locations, each with a flag picture and the code of its country", () => {
  const file = JSON.parse(readFileSync(new URL("../../config/locations.json", import.meta.url), "utf8"));
  expect(file).toEqual(locations);
  expect(locations.map((l) => l.id)).toEqual([
    "paris", "gravelinnes", "spain", "milan", "limburg", "amsterdam", "switzerland", "london", "dublin", "canada",
    "los_angeles", "miami", "new_york", "palo_alto", "hongkong", "mumbai", "osaka", "singapore", "sydney", "dubai",
  ]);
  expect(new Set(locations.map((l) => l.flag)).size).toBe(16);
  for (const location of locations) {
    expect(location.code.toLowerCase()).toBe(location.flag);
    expect(continents).toContain(location.continent);
  }
});

test.each([
  [null, []],
  ["", []],
  ["not json", []],
  ['{"paris":1}', []],
  ['"paris"', []],
  ["[1, 2, null]", []],
  ['["tokyo", "paris", 7, "dubai", {"id": "milan"}]', ["paris", "dubai"]],
])("stored list %s reads %j", (text, want) => {
  expect(parseLocationList(text)).toEqual(want);
});

test("favourites toggle at the end; recent moves to the front and keeps 3", () => {
  expect(toggleFavorite(["paris", "milan"], "dubai")).toEqual(["paris", "milan", "dubai"]);
  expect(toggleFavorite(["paris", "milan"], "paris")).toEqual(["milan"]);
  let recent: string[] = [];
  for (const id of ["london", "paris", "dublin", "milan"]) recent = pushRecent(recent, id);
  expect(recent).toEqual(["milan", "dublin", "paris"]);
  expect(pushRecent(recent, "paris")).toEqual(["paris", "milan", "dublin"]);
});

describe("sections", () => {
  const storeFor = (language: string) => {
    const store = createStore(language);
    return (group: "cities" | "countries" | "continents", english: string) => store.t(`${group}.${english}`, { ns: "locations", defaultValue: english });
  };
  const found = (search: string, language = "en") => pickerSections(search, [], [], storeFor(language)).flatMap((s) => s.rows.map((r) => r.id));

  test("without search: favourites, recent without favourites, then continents; empty sections left out", () => {
    const sections = pickerSections("  ", ["dubai", "nowhere"], ["dubai", "london"], storeFor("en"));
    expect(sections.map((s) => [s.title, s.rows.length])).toEqual([
      [{ kind: "favorites" }, 1],
      [{ kind: "recent" }, 1],
      [{ kind: "continent", name: "Europe" }, 9],
      [{ kind: "continent", name: "North America" }, 5],
      [{ kind: "continent", name: "Asia Pacific" }, 5],
      [{ kind: "continent", name: "Middle East" }, 1],
    ]);
    expect(sections[1].rows[0].id).toBe("london");
  });

  test.each([
    ["geneve", "fr", ["switzerland"]],
    ["etats", "fr", ["los_angeles", "miami", "new_york", "palo_alto"]],
    ["UNITED", "en", ["london", "los_angeles", "miami", "new_york", "palo_alto", "dubai"]],
    ["UNITED", "ja", ["london", "los_angeles", "miami", "new_york", "palo_alto", "dubai"]],
    ["UNITED", "de", ["london", "los_angeles", "miami", "new_york", "palo_alto", "dubai"]],
    ["atlantis", "en", []],
  ])("search %s in %s finds %j", (search, language, want) => {
    expect(found(search, language)).toEqual(want);
  });

  test("normalising drops diacritics and case", () => {
    expect(normalise("Genève ÉTATS-Unis")).toBe("geneve etats-unis");
  });
});
