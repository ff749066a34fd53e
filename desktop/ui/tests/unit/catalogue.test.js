import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import { dictionaries, dictionary, localeOf } from "../../src/i18n/catalogue.js";
import { languages } from "../../src/i18n/languages.js";
import en from "../../src/i18n/en.js";

const codes = languages.map((language) => language.code);
const sections = ["main", "audit", "applications"];

// Every text of a dictionary by its full name; the audit event texts are
// named after their event (audit.events.session_start).
function texts(dict) {
  const all = [];
  for (const section of sections) {
    for (const [key, value] of Object.entries(dict[section])) {
      if (section === "audit" && key === "events") {
        for (const [event, text] of Object.entries(value)) all.push([`audit.events.${event}`, text]);
      } else {
        all.push([`${section}.${key}`, value]);
      }
    }
  }
  return all;
}

function textOf(dict, name) {
  const [section, key] = name.split(".");
  return dict[section][key];
}

// The back end's copy of the table, read from its source so the two cannot drift.
function backEndTable() {
  const source = readFileSync(new URL("../../../src/commands/language_catalog.cpp", import.meta.url), "utf8");
  const match = source.match(/R"catalog\(([\s\S]*?)\)catalog"/);
  assert.ok(match, "the bundled catalogue text was not found in language_catalog.cpp");
  return JSON.parse(match[1]);
}

describe("language table", () => {
  test("holds the back end's codes, labels, locales and chooser texts in its order", () => {
    const table = backEndTable();
    assert.deepEqual(codes, Object.keys(table));
    assert.deepEqual(
      languages.map(({ code, ...entry }) => [code, entry]),
      Object.entries(table),
    );
  });

  test("has a dictionary for every code, in the table's order", () => {
    assert.deepEqual(Object.keys(dictionaries), codes);
  });

  test("dictionary and localeOf fall back to Korean for a code that is not offered", () => {
    const cases = [
      ["en", "en", "en"],
      ["pt", "pt", "pt-PT"],
      ["zh", "zh", "zh-CN"],
      ["zh-Hant", "zh-Hant", "zh-Hant"],
      ["zh-hant", "ko", "ko"],
      ["EN", "ko", "ko"],
      ["en-US", "ko", "ko"],
      ["pt-PT", "ko", "ko"],
      ["", "ko", "ko"],
      [undefined, "ko", "ko"],
      ["constructor", "ko", "ko"],
      ["__proto__", "ko", "ko"],
    ];
    for (const [code, dictionaryCode, locale] of cases) {
      assert.equal(dictionary(code), dictionaries[dictionaryCode], `dictionary(${code})`);
      assert.equal(localeOf(code), locale, `localeOf(${code})`);
    }
  });
});

describe("English reference dictionary", () => {
  test("has 130 main, 28 audit and 16 application keys and the seven audit events", () => {
    assert.equal(Object.keys(en.main).length, 130);
    assert.equal(Object.keys(en.audit).length, 28);
    assert.equal(Object.keys(en.applications).length, 16);
    assert.deepEqual(Object.keys(en.audit.events), [
      "session_start",
      "session_connected",
      "session_heartbeat",
      "session_end",
      "flow_start",
      "flow_connected",
      "flow_end",
    ]);
  });
});

// Texts that name a button or option of the page: the label must be the one the page shows.
const labelReferences = [
  ["main.activeNote", "main.disconnect"],
  ["main.routingAppsHint", "main.connection"],
  ["main.failedCountries", "main.automatic"],
  ["main.emptyCountries", "main.automatic"],
  ["main.missingCountry", "main.automatic"],
  ["audit.prompt", "audit.search"],
  ["audit.more", "audit.next"],
  ["applications.connect", "main.routingApps"],
];

// Names that a translation keeps, and the form it keeps them in.
const names = [
  ["Zandro", () => "Zandro"],
  ["Tolvane", (code) => (code === "ko" ? "톨바네" : "Tolvane")],
  ["query-audit.py", () => "query-audit.py"],
  ["IPv4", () => "IPv4"],
  ["IPv6", () => "IPv6"],
  ["Snap", () => "Snap"],
  ["Flatpak", () => "Flatpak"],
];

const placeholders = {
  "main.attemptProgress": ["{attempt}", "{limit}"],
  "main.countryCount": ["{count}"],
  "main.mtuHint": ["{default}", "{min}", "{max}"],
};

for (const code of codes) {
  describe(`${code} dictionary`, () => {
    const dict = dictionaries[code];

    test("has the English keys in the English order", () => {
      assert.deepEqual(Object.keys(dict), sections);
      for (const section of sections) {
        assert.deepEqual(Object.keys(dict[section]), Object.keys(en[section]), section);
      }
      assert.deepEqual(Object.keys(dict.audit.events), Object.keys(en.audit.events), "audit.events");
    });

    test("holds plain, non-empty texts that markup and attributes can take as they are", () => {
      for (const [name, text] of texts(dict)) {
        assert.equal(typeof text, "string", name);
        assert.notEqual(text.trim(), "", name);
        assert.equal(text, text.trim(), `${name} has surrounding white space`);
        assert.doesNotMatch(text, /[<>"]/, name);
      }
    });

    test("carries each placeholder exactly once and no other braces", () => {
      for (const [name, text] of texts(dict)) {
        const expected = placeholders[name] ?? [];
        for (const placeholder of expected) {
          assert.equal(text.split(placeholder).length - 1, 1, `${name} ${placeholder}`);
        }
        const rest = expected.reduce((left, placeholder) => left.replace(placeholder, ""), text);
        assert.doesNotMatch(rest, /[{}]/, name);
      }
    });

    test("keeps every number and name of the English text", () => {
      const translated = new Map(texts(dict));
      for (const [name, english] of texts(en)) {
        const text = translated.get(name);
        const numbers = text.match(/\d+/g) ?? [];
        for (const number of english.match(/\d+/g) ?? []) {
          assert.ok(numbers.includes(number), `${name} lacks ${number}`);
        }
        for (const [englishName, nameIn] of names) {
          if (english.includes(englishName)) assert.ok(text.includes(nameIn(code)), `${name} lacks ${nameIn(code)}`);
        }
      }
    });

    test("names the page's own labels where it refers to them", () => {
      for (const [name, label] of labelReferences) {
        assert.ok(textOf(dict, name).includes(textOf(dict, label)), `${name} does not name ${label}`);
      }
    });
  });
}

test("the Korean attempt text names the limit before the attempt", () => {
  const text = dictionaries.ko.main.attemptProgress;
  assert.ok(text.indexOf("{limit}") < text.indexOf("{attempt}"), text);
});

test("Korean writes the report service's name in Hangul only", () => {
  for (const [name, text] of texts(dictionaries.ko)) assert.ok(!text.includes("Tolvane"), name);
});
