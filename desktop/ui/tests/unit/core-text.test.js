import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";

import { defaultSettings, state } from "../../src/core/state.js";
import { currentLocale, escapeHtml, fillPlaceholders, mainText } from "../../src/core/text.js";

describe("escapeHtml", () => {
  const cases = [
    ["an image with a script", "<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"],
    ["breaking out of a double-quoted attribute", '" autofocus onfocus="x', "&quot; autofocus onfocus=&quot;x"],
    ["breaking out of a single-quoted attribute", "' onclick='x", "&#39; onclick=&#39;x"],
    ["an entity already written, escaped once more", "&lt;b&gt;", "&amp;lt;b&amp;gt;"],
    ["right-to-left marks kept as they are", "\u202Eexe.txt\u200F", "\u202Eexe.txt\u200F"],
    ["a number", 42, "42"],
    ["a missing value", undefined, ""],
    ["a null value", null, ""],
  ];
  for (const [name, input, expected] of cases) {
    test(name, () => assert.equal(escapeHtml(input), expected));
  }
});

describe("fillPlaceholders", () => {
  test("fills by name whatever order the text has", () => {
    assert.equal(fillPlaceholders("{limit} / {attempt}", { attempt: 3, limit: 10 }), "10 / 3");
  });

  test("fills only the first occurrence", () => {
    assert.equal(fillPlaceholders("{count} {count}", { count: 1 }), "1 {count}");
  });

  test("takes a value with replacement patterns literally", () => {
    assert.equal(fillPlaceholders("Destinations: {count}", { count: "$& $1 $$" }), "Destinations: $& $1 $$");
  });
});

describe("texts follow the saved language", () => {
  afterEach(() => {
    state.savedSettings = defaultSettings;
  });

  test("English once saved", () => {
    state.savedSettings = { ...defaultSettings, language: "en" };
    assert.equal(mainText("homeTitle"), "Your VPN");
    assert.equal(currentLocale(), "en");
  });

  test("Korean by default", () => {
    assert.notEqual(mainText("homeTitle"), "Your VPN");
    assert.equal(currentLocale(), "ko");
  });
});
