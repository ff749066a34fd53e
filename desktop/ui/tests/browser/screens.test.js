// Every screen drawn in Korean and in English, each state worth seeing saved
// as a screenshot (to SCREENSHOT_DIR when set).
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import en from "../../src/i18n/en.js";
import ko from "../../src/i18n/ko.js";
import { auditPage, desktop, settings, statuses } from "./fixtures.js";
import { emit, missing, navigate, openPage, startBrowser, text, waitFor, waitText } from "./harness.js";

// The card for each phase: its data-state, phase text, badge and button label.
const cards = [
  ["stopped", "idle", "disconnected", "off", "connect"],
  ["connecting", "connecting", "connecting", "inProgress", "cancel"],
  ["connected", "connected", "connected", "on", "disconnect"],
  ["error", "error", "error", "needsAttention", "retry"],
  ["unavailable", "error", "unavailable", "needsAttention", "connect"],
];

describe("screens", { skip: missing ?? false }, () => {
  let run;
  before(async () => {
    run = await startBrowser();
  });
  after(() => run?.close());

  for (const [language, texts] of [["ko", ko], ["en", en]]) {
    test(`every screen in ${language}`, async () => {
      const saved = settings({ language, routing: { mode: "include", cidrs: ["198.51.100.0/24", "203.0.113.7/32"] } });
      const page = await openPage(run, { answers: desktop({ saved, more: { query_audit: { ok: auditPage } } }) });
      await waitFor(page, "the destination list", () => document.querySelectorAll("#country option").length > 1);
      assert.equal(await page.evaluate(() => document.documentElement.lang.slice(0, 2)), language);

      for (const [phase, state, phaseKey, badgeKey, labelKey] of cards) {
        await emit(page, statuses[phase]);
        await waitText(page, "#phase", texts.main[phaseKey]);
        assert.deepEqual(await page.evaluate(() => [document.querySelector(".connection-card").dataset.state,
          document.querySelector("#state-badge").textContent.trim(),
          document.querySelector("#connect-label").textContent.trim()]),
        [state, texts.main[badgeKey], texts.main[labelKey]], phase);
        // Only a service that is not there leaves nothing to press.
        assert.equal(await page.isDisabled("#connect"), phase === "unavailable", phase);
        await run.screenshot(page, `${language}-connection-${phase}`);
      }

      await emit(page, statuses.stopped);
      await navigate(page, "settings");
      await waitText(page, "h1", texts.main.settings);
      await page.evaluate(() => { document.querySelector("#advanced-settings").open = true; });
      assert.equal(await page.inputValue("#routing-addresses"), "198.51.100.0/24\n203.0.113.7");
      await run.screenshot(page, `${language}-settings`);

      await page.click("#open-audit");
      await waitText(page, "h1", texts.main.auditTitle);
      await page.fill("#audit-date", "2026-01-02");
      await page.click("#audit-search");
      await waitFor(page, "the records", () => document.querySelectorAll(".audit-detail").length === 2);
      await run.screenshot(page, `${language}-audit`);

      await navigate(page, "report");
      await waitText(page, "h1", texts.main.problemReport);
      await run.screenshot(page, `${language}-report`);
      assert.deepEqual(page.errors, []);
      await page.close();
    });

    test(`launch panel in ${language}`, async () => {
      const apps = { mode: "apps", cidrs: [] };
      const connected = { ...statuses.connected, vpn: { ...statuses.connected.vpn, routing: apps } };
      const page = await openPage(run, { answers: desktop({ saved: settings({ language, routing: apps }),
        status: connected }) });
      await waitFor(page, "the application list", () => document.querySelectorAll("#application option").length === 3);
      assert.equal(await page.isVisible("#applications-panel"), true);
      await page.selectOption("#application", "org.example.mail.desktop");
      assert.equal(await page.isDisabled("#launch-application"), false);
      await page.locator("#applications-panel").scrollIntoViewIfNeeded();
      await run.screenshot(page, `${language}-launch-panel`);
      await page.close();
    });

    if (language === "ko") {
      test("browser preview", async () => {
        const page = await openPage(run);
        await waitText(page, "#phase", ko.main.disconnected);
        await run.screenshot(page, "ko-preview");
        await page.close();
      });
    }
  }

  test("the failed start-up", async () => {
    const answers = desktop({ more: { bootstrap: { error: "Settings file is unreadable" } } });
    const page = await openPage(run, { answers });
    await waitText(page, "#notice-detail", "Settings file is unreadable");
    assert.equal(await text(page, "#phase"), ko.main.error);
    await run.screenshot(page, "ko-startup-failed");
    await page.close();
  });
});
