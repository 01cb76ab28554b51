import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, test } from "vitest";

// The shipped tables: every English key in every language with the same placeholders and both
// plural forms; the namespaces whose screens are built hold every key the screens read.

const folder = fileURLToPath(new URL("../../src/locales", import.meta.url));
const keyList: Record<string, string[]> = JSON.parse(readFileSync(join(folder, "keys.json"), "utf8"));
const complete = ["sidebar", "welcome", "profile", "locations", "dashboard", "auth", "desktop", "common", "settings", "splittunnel", "security", "system", "speedtest", "statistics"];
const others = ["fr", "de", "ja"];

type Table = { [key: string]: string | Table };

function flatten(table: Table, prefix = ""): Map<string, string> {
  const out = new Map<string, string>();
  for (const [key, value] of Object.entries(table)) {
    const path = prefix + key;
    if (typeof value === "string") out.set(path, value);
    else for (const [inner, text] of flatten(value, path + ".")) out.set(inner, text);
  }
  return out;
}

const read = (language: string, namespace: string) =>
  flatten(JSON.parse(readFileSync(join(folder, language, `${namespace}.json`), "utf8")));
const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
const namespaces = readdirSync(join(folder, "en")).map((file) => file.replace(/\.json$/, ""));

describe.each(namespaces)("%s", (namespace) => {
  const english = read("en", namespace);

  test.each(others)("%s has every English key with the same placeholders", (language) => {
    const table = read(language, namespace);
    const problems: string[] = [];
    for (const [key, text] of english) {
      const own = table.get(key);
      if (own === undefined) problems.push(`missing ${key}`);
      else if (placeholders(own).join() !== placeholders(text).join()) problems.push(`placeholders of ${key}`);
    }
    for (const key of table.keys()) if (!english.has(key)) problems.push(`not in English: ${key}`);
    expect(problems).toEqual([]);
  });

  test("plural keys carry both forms", () => {
    for (const key of english.keys()) {
      const base = key.replace(/_(one|other)$/, "");
      if (base !== key) expect([english.has(`${base}_one`), english.has(`${base}_other`)], key).toEqual([true, true]);
    }
  });

  test.runIf(complete.includes(namespace))("holds every key the screens read", () => {
    expect(keyList[namespace].filter((key) => !english.has(key))).toEqual([]);
  });
});

test("in English every place name is its own key", () => {
  for (const [key, text] of read("en", "locations")) expect(key.split(".")[1]).toBe(text);
});

// Words for things this desktop does not have, in each language's own spelling.
const foreignWords: [string, RegExp][] = [
  ["en", /\b(mac|macos|safari|touch id|system settings|iphone)\b/i],
  ["fr", /\b(mac|macos|safari|touch id|réglages système|iphone)\b/i],
  ["de", /\b(mac|macos|safari|touch id|systemeinstellungen|iphone)\b/i],
  ["ja", /(mac|safari|touch id|システム設定|iphone)/i],
];

test.each(foreignWords)("%s names nothing that only a Mac has", (language, words) => {
  const found = namespaces.flatMap((namespace) => [...read(language, namespace)].filter(([, text]) => words.test(text)).map(([key]) => `${namespace}:${key}`));
  expect(found).toEqual([]);
});

test("German speaks to the user as du throughout", () => {
  const formal = /\b(Sie|Ihr|Ihre|Ihren|Ihrem|Ihrer|Ihres|Ihnen)\b/;
  const found = namespaces.flatMap((namespace) => [...read("de", namespace)].filter(([, text]) => formal.test(text)).map(([key]) => `${namespace}:${key}`));
  expect(found).toEqual([]);
});
