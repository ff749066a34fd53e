// Texts from the back end, the service, the journal and desktop entries are
// shown as text: markup in them never becomes part of the page.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import en from "../../src/i18n/en.js";
import { desktop, settings, side } from "./fixtures.js";
import { missing, navigate, openPage, startBrowser, text, waitFor, waitText } from "./harness.js";

const HOSTILE = "<img src=x onerror=window.__pwned=1>";
// Chromium reads any text holding a number as a date ("…=1>" is 2001-01-01),
// WebKit does not: a time without digits stays text in both.
const HOSTILE_TIME = "<img src=x onerror=window.__pwned=true>";

/** What a hostile or broken back end could hand the page, in every field that reaches the screen. */
function hostileAnswers() {
  const routing = { mode: "apps", cidrs: [] };
  const vpn = side("connected", { message: HOSTILE, localIp: HOSTILE, peer: HOSTILE, mode: "client",
    connectionAttempt: 1, connectionAttemptLimit: 10, routing });
  return desktop({
    saved: settings({ language: "en", country: HOSTILE, apiUrl: `https://broker.example/${HOSTILE}`,
      routing: { mode: "apps", cidrs: [HOSTILE] } }),
    status: { vpn, sharing: side("listening", { message: HOSTILE }) },
    version: HOSTILE,
    more: {
      countries: { ok: [HOSTILE, "DE"] },
      list_applications: { ok: [{ id: HOSTILE, name: HOSTILE, executable: HOSTILE }] },
      disconnect_vpn: { error: HOSTILE },
      query_audit: { ok: { records: [{ client_ip: HOSTILE, destination: HOSTILE, event: HOSTILE, protocol: HOSTILE,
        sequence: HOSTILE, session_id: HOSTILE, timestamp: HOSTILE_TIME }], nextCursor: null, skipped: 0 } },
      submit_problem_report: { error: HOSTILE },
    },
  });
}

describe("hostile texts", { skip: missing ?? false }, () => {
  let run;
  before(async () => {
    run = await startBrowser();
  });
  after(() => run?.close());

  /** No element came out of the text, and no handler in it ran. */
  async function assertInert(page, where) {
    const seen = await page.evaluate(() => ({ pwned: window.__pwned,
      images: document.querySelectorAll('img[src="x"]').length }));
    assert.deepEqual(seen, { pwned: undefined, images: 0 }, where);
  }

  test("every screen shows hostile texts literally and runs nothing", async () => {
    const page = await openPage(run, { answers: hostileAnswers() });
    await waitFor(page, "the application list", () => window.__bridge.names().includes("list_applications"));
    await waitText(page, "#peer", HOSTILE);
    assert.equal(await text(page, "#local-ip"), HOSTILE);
    assert.equal(await text(page, "#vpn-message"), HOSTILE);
    assert.equal(await text(page, "#sharing-message"), HOSTILE);
    assert.equal(await text(page, ".version"), HOSTILE);
    await waitFor(page, "the hostile application", (h) => [...document.querySelectorAll("#application option")]
      .some((o) => o.textContent === h && o.value === h && o.title === h), HOSTILE);
    await waitFor(page, "the saved country in the selector", (h) => [...document.querySelectorAll("#country option")]
      .some((o) => o.value === h && o.textContent.includes(h)), HOSTILE);
    await assertInert(page, "connection screen");

    await page.click("#connect");
    await waitText(page, "#notice-detail", HOSTILE);
    await assertInert(page, "failure notice");

    await navigate(page, "settings");
    await waitText(page, "h1", en.main.settings);
    assert.equal(await page.inputValue("#api-url"), `https://broker.example/${HOSTILE}`);
    assert.equal(await page.inputValue("#routing-addresses"), HOSTILE);
    await assertInert(page, "settings screen");

    await page.evaluate(() => { document.querySelector("#advanced-settings").open = true; });
    await page.click("#open-audit");
    await waitText(page, "h1", en.main.auditTitle);
    await page.fill("#audit-date", "2026-01-02");
    await page.click("#audit-search");
    await waitFor(page, "the audit table", () => document.querySelector(".audit-table"));
    const cells = await page.$$eval(".audit-table tr:not(.audit-detail)", (rows) => rows
      .map((row) => [...row.querySelectorAll("td")].map((td) => td.textContent.trim())).find((tds) => tds.length));
    assert.deepEqual(cells, [HOSTILE_TIME, HOSTILE, HOSTILE, HOSTILE, HOSTILE]);
    assert.match(await text(page, ".audit-detail summary"), /<img src=x onerror=window.__pwned=1> · #<img/);
    assert.ok((await text(page, ".audit-detail pre")).includes(JSON.stringify(HOSTILE)));
    await assertInert(page, "audit viewer");

    await navigate(page, "report");
    await page.fill("#report-username", "tester");
    await page.fill("#report-description", "It broke");
    await page.click("#send-report");
    await waitText(page, "#report-error-detail", HOSTILE);
    await assertInert(page, "report screen");
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
