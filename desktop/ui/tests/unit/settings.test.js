import { afterEach, describe, test } from "node:test";
import assert from "node:assert/strict";

import { defaultSettings, makeDraft, state } from "../../src/core/state.js";
import { languages } from "../../src/i18n/languages.js";
import { renderSettingsScreen } from "../../src/screens/settings.js";

const hostile = `<img src=x onerror=alert(1)>`;
const english = { ...defaultSettings, language: "en" };

function render(draft = {}, fields = {}) {
  Object.assign(state, { savedSettings: english, settingsDraft: { ...makeDraft(english), ...draft } }, fields);
  return renderSettingsScreen();
}

const initial = { ...state };
afterEach(() => Object.assign(state, initial));

describe("settings markup", () => {
  test("user values stay inside their attributes and the text area", () => {
    const markup = render({
      apiUrl: `https://x.example/" onfocus="alert(1)'${hostile}\u202e`,
      mtu: `"><svg onload=alert(1)>`,
      routingAddresses: `1.1.1.1\n</textarea>${hostile}`,
      routingMode: "include",
    });
    assert.ok(
      markup.includes('value="https://x.example/&quot; onfocus=&quot;alert(1)&#39;&lt;img src=x onerror=alert(1)&gt;\u202e"'),
    );
    assert.ok(markup.includes('value="&quot;&gt;&lt;svg onload=alert(1)&gt;"'));
    assert.ok(markup.includes("1.1.1.1\n&lt;/textarea&gt;&lt;img src=x onerror=alert(1)&gt;</textarea>"));
    assert.doesNotMatch(markup, /<img|<svg onload| onfocus="/);
    assert.equal(markup.match(/<\/textarea>/g).length, 1);
  });

  test("a draft that starts with an empty line survives the parser's first line feed", () => {
    const markup = render({ routingAddresses: "\n10.0.0.1" });
    assert.ok(markup.includes('aria-describedby="routing-addresses-hint routing-error routing-preview">\n\n10.0.0.1</textarea>'));
  });

  test("one language option per language, in order, the draft's selected", () => {
    const markup = render({ language: "th" });
    const options = [...markup.matchAll(/<option value="([^"]+)" lang="([^"]+)"( selected)?>([^<]+)<\/option>/g)];
    assert.deepEqual(
      options.map(([, code, locale, , label]) => [code, locale, label]),
      languages.map((language) => [language.code, language.locale, language.label]),
    );
    assert.deepEqual(options.filter((option) => option[3]).map((option) => option[1]), ["th"]);
  });

  const appsCases = [
    ["available", true, "all", '<option value="apps">Only apps launched here</option>'],
    ["available and chosen", true, "apps", '<option value="apps" selected>Only apps launched here</option>'],
    ["unavailable and not chosen", false, "all", null],
    ["unavailable but chosen", false, "apps", '<option value="apps" selected disabled>Only apps launched here</option>'],
  ];
  for (const [name, available, mode, expected] of appsCases) {
    test(`application routing option: ${name}`, () => {
      const markup = render({ routingMode: mode }, { applicationRoutingAvailable: available });
      const option = markup.match(/<option value="apps"[^>]*>[^<]*<\/option>/)?.[0] ?? null;
      assert.equal(option, expected);
    });
  }

  const listCases = [
    ["all", true],
    ["apps", true],
    ["include", false],
    ["exclude", false],
  ];
  for (const [mode, hidden] of listCases) {
    test(`address list ${hidden ? "hidden" : "shown"} in mode ${mode}`, () => {
      assert.equal(render({ routingMode: mode }).includes('<div id="routing-list" hidden>'), hidden);
    });
  }

  test("the advanced section follows advancedOpen; its fields carry their constraints", () => {
    assert.ok(render({}, { advancedOpen: true }).includes('<details id="advanced-settings" class="advanced-panel" open>'));
    const closed = render({}, { advancedOpen: false });
    assert.ok(closed.includes('<details id="advanced-settings" class="advanced-panel">'));
    assert.ok(closed.includes('<input id="api-url" type="url" required value="https://'));
    assert.ok(closed.includes('<input id="mtu" type="number" required min="576" max="1400" step="1" value="1350"'));
    assert.ok(closed.includes('<p id="mtu-hint" class="field-hint">Default 1350 · Range 576–1400</p>'));
    assert.ok(closed.includes('maxlength="4096" placeholder="203.0.113.7&#10;198.51.100.0/24"'));
  });
});
