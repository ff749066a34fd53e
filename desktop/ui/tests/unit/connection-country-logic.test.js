import { test } from "node:test";
import assert from "node:assert/strict";
import en from "../../src/i18n/en.js";
import {
  countryFlag,
  countryName,
  countryOptions,
  countryPanel,
  countrySaveBlocked,
  formatCount,
} from "../../src/screens/connection-country-logic.js";

const t = en.main;
const hostile = '"><img src=x onerror=alert(1)>';

function listState(fields = {}) {
  return {
    isDesktop: true,
    bootstrapped: true,
    savingCountry: false,
    savingSettings: false,
    pendingAction: null,
    countryCodes: [],
    countriesLoaded: false,
    countriesLoading: false,
    countriesError: "",
    countriesRequestSeq: 0,
    savedSettings: { country: "NN" },
    ...fields,
  };
}

// The values of the options, in order, and the selected one.
function optionValues(markup) {
  return [...markup.matchAll(/<option value="([^"]*)"( selected)?>/g)].map(([, value, selected]) =>
    selected ? `*${value}` : value,
  );
}

test("country names come from the locale, and fall back to the code", () => {
  const cases = [
    ["NN", "en-US", "Automatic"],
    ["DE", "en-US", "Germany"],
    ["DE", "de-DE", "Deutschland"],
    ["XY", "en-US", "XY"],
    [hostile, "en-US", hostile],
    ["DE", "not a locale!", "DE"],
  ];
  for (const [code, locale, expected] of cases) assert.equal(countryName(code, locale, "Automatic"), expected, `${code} ${locale}`);
});

test("flags are regional indicators for two letters only", () => {
  assert.equal(countryFlag("DE"), '<span class="flag" aria-hidden="true">\u{1F1E9}\u{1F1EA}</span>');
  assert.match(countryFlag("NN"), /^<svg class="icon"/);
  // Anything else has no flag; shifting such characters could pass the last code point.
  for (const code of [hostile, "de", "DEU", "\u{10FFFF}A", ""]) assert.equal(countryFlag(code), "", code);
});

test("the options offer Automatic first, then every code once by code, the saved one selected", () => {
  const cases = [
    [["JP", "DE"], "NN", ["*NN", "DE", "JP"]],
    [["JP", "DE"], "JP", ["NN", "DE", "*JP"]],
    // A saved country the broker stopped offering stays, selected.
    [["JP", "DE"], "FR", ["NN", "DE", "*FR", "JP"]],
    [[], "KR", ["NN", "*KR"]],
  ];
  for (const [codes, saved, expected] of cases) {
    assert.deepEqual(optionValues(countryOptions(codes, saved, "en-US", "Automatic")), expected, saved);
  }
  const markup = countryOptions(["DE"], "NN", "en-US", "Automatic");
  assert.match(markup, /<option value="NN" selected>Automatic<\/option>/);
  assert.match(markup, /<option value="DE">Germany · DE<\/option>/);
});

test("a hostile saved country is escaped in the option's value and text", () => {
  const markup = countryOptions([], hostile, "en-US", "Automatic");
  assert.doesNotMatch(markup, /<img/);
  assert.match(markup, /value="&quot;&gt;&lt;img src=x onerror=alert\(1\)&gt;" selected>&quot;&gt;&lt;img/);
});

test("counts use the number format of the locale", () => {
  assert.equal(formatCount(1234, "en-US"), "1,234");
  assert.equal(formatCount(1234, "de-DE"), "1.234");
  assert.equal(formatCount(7, "not a locale!"), "7");
});

test("the destination message takes the first condition that holds", () => {
  const rows = [
    // state fields, VPN active, message key, warning
    [{ savingCountry: true, countriesError: "x" }, true, "saving", true],
    [{ countriesLoading: true }, true, "countryLocked", false],
    [{ countriesLoading: true, countriesError: "x" }, false, "loading", true],
    [{ countriesError: "x", countriesLoaded: true, countryCodes: ["DE"] }, false, "failedCountries", true],
    [{ countriesLoaded: true, countryCodes: ["DE"], savedSettings: { country: "FR" } }, false, "missingCountry", true],
    [{ countriesLoaded: true, countryCodes: [], savedSettings: { country: "FR" } }, false, "missingCountry", true],
    [{ countriesLoaded: true, countryCodes: [] }, false, "emptyCountries", false],
    [{ countriesLoaded: false, savedSettings: { country: "FR" } }, false, "countryHint", false],
    [{ countriesLoaded: true, countryCodes: ["FR"], savedSettings: { country: "FR" } }, false, "countryHint", false],
    [{}, false, "automaticHint", false],
  ];
  for (const [fields, active, key, warning] of rows) {
    const shown = countryPanel(listState(fields), active, t);
    assert.deepEqual([shown.message, shown.warning], [t[key], warning], JSON.stringify(fields));
  }
});

test("the destination panel's controls, count and error details", () => {
  const loading = countryPanel(listState({ countriesLoading: true }), false, t);
  assert.deepEqual([loading.refreshDisabled, loading.loading, loading.refreshLabel], [true, true, "Loading…"]);

  const failed = countryPanel(listState({ countriesLoaded: true, countryCodes: ["DE", "JP"], countriesError: "HTTP status server error" }), false, t);
  assert.deepEqual([failed.count, failed.error, failed.refreshLabel, failed.refreshDisabled], [2, "HTTP status server error", "Refresh list", false]);

  assert.equal(countryPanel(listState({ countriesLoaded: true }), false, t).count, null);
  assert.equal(countryPanel(listState({ bootstrapped: false }), false, t).refreshDisabled, true);
  assert.equal(countryPanel(listState({ isDesktop: false }), false, t).refreshDisabled, true);
});

test("a country save is refused while anything conflicting runs", () => {
  const cases = [
    [{}, false, false],
    [{}, true, true],
    [{ savingCountry: true }, false, true],
    [{ savingSettings: true }, false, true],
    [{ pendingAction: "connect" }, false, true],
    [{ bootstrapped: false }, false, true],
    [{ isDesktop: false }, false, true],
  ];
  for (const [fields, active, blocked] of cases) {
    assert.equal(countrySaveBlocked(listState(fields), active), blocked, JSON.stringify([fields, active]));
  }
});
