import { test } from "node:test";
import assert from "node:assert/strict";

import { dictionary } from "../../src/i18n/catalogue.js";
import { renderAuditScreen } from "../../src/screens/audit.js";

test("the viewer speaks the language it is rendered with and starts on today's UTC date", () => {
  for (const language of ["en", "de", "zh-Hant"]) {
    const texts = dictionary(language).audit;
    const markup = renderAuditScreen(language);
    for (const key of ["back", "search", "previous", "next", "note", "date", "all"]) {
      assert.ok(markup.includes(texts[key]), `${language} ${key}`);
    }
  }
  const markup = renderAuditScreen("en");
  const date = markup.match(/name="date" type="date" required value="([^"]*)"/)[1];
  // The module took its date when it loaded; a test run across midnight sees the day before.
  const today = new Date();
  const yesterday = new Date(today.getTime() - 86_400_000);
  assert.ok([today, yesterday].map((day) => day.toISOString().slice(0, 10)).includes(date), date);
  assert.ok(markup.includes('<div id="audit-error" class="report-error" role="alert" hidden></div>'));
  assert.ok(markup.includes('<div class="audit-pagination" hidden>'));
  assert.ok(markup.indexOf('id="audit-back"') < markup.indexOf('id="audit-form"'), "the back button stands outside the form");
});
