// Actions inside the desktop window: in-flight flags, the failure notice,
// saving a language, the destination list, moves between screens.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import en from "../../src/i18n/en.js";
import ko from "../../src/i18n/ko.js";
import { auditPage, desktop, settings, statuses } from "./fixtures.js";
import { emit, held, missing, navigate, openPage, release, startBrowser, text, waitFor, waitText } from "./harness.js";

const names = (page) => page.evaluate(() => window.__bridge.names());

/** Clicks `selector` as a user could not: with its disabled mark removed, so only the handler's own guard stops it. */
async function forceClick(page, selector) {
  await page.evaluate((s) => {
    const element = document.querySelector(s);
    element.disabled = false;
    element.click();
  }, selector);
}

describe("actions", { skip: missing ?? false }, () => {
  let run;
  before(async () => {
    run = await startBrowser();
  });
  after(() => run?.close());

  async function englishPage(more = {}) {
    const page = await openPage(run, { answers: desktop({ saved: settings({ language: "en" }), more }) });
    await waitFor(page, "the bootstrap reply", () => document.documentElement.lang.startsWith("en"));
    return page;
  }

  // From each phase the one button calls its command; while the call is
  // pending the button is disabled and a second press calls nothing.
  const presses = [
    { from: statuses.stopped, command: "connect_vpn", label: en.main.starting },
    { from: statuses.error, command: "connect_vpn", label: en.main.starting, phase: en.main.error },
    { from: statuses.connecting, command: "disconnect_vpn", label: en.main.stopping },
    { from: statuses.connected, command: "disconnect_vpn", label: en.main.stopping },
  ];
  test("a pending connect or disconnect disables the button; a second press calls nothing", async () => {
    const page = await englishPage({ connect_vpn: { hold: true }, disconnect_vpn: { hold: true } });
    for (const { from, command, label, phase } of presses) {
      await emit(page, from);
      await waitFor(page, "an enabled button", () => !document.querySelector("#connect").disabled);
      const before = (await names(page)).length;
      await page.click("#connect");
      await held(page, command);
      await waitText(page, "#connect-label", label);
      assert.equal(await page.isDisabled("#connect"), true, command);
      assert.equal(await page.getAttribute("#connect", "aria-busy"), "true");
      assert.equal(await page.isDisabled("#country"), true, "the destination while an action is pending");
      // The card keeps following the status until an event changes it.
      if (phase) assert.equal(await text(page, "#phase"), phase);
      await forceClick(page, "#connect");
      assert.deepEqual((await names(page)).slice(before), [command]);
      await release(page, command, { ok: null });
      await waitFor(page, "the button back", () => !document.querySelector("#connect").disabled);
      assert.equal(await page.getAttribute("#connect", "aria-busy"), "false");
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("a failure shows once in the notice, stays across screens, and clears when the next action starts", async () => {
    const failure = "Service refused the connection: the country NN has no peer";
    const page = await englishPage({ connect_vpn: [{ error: failure }, { hold: true }] });
    await page.click("#connect");
    await waitText(page, "#notice-detail", failure);
    assert.equal(await text(page, "#notice-title"), en.main.actionFailed);
    assert.equal(await page.isVisible("#notice"), true);
    const count = () => page.evaluate((f) => document.body.textContent.split(f).length - 1, failure);
    assert.equal(await count(), 1);
    for (const screen of ["settings", "report", "connection"]) {
      await navigate(page, screen);
      await waitFor(page, `the ${screen} screen`, (s) => document.querySelector(`nav [data-page="${s}"]`)
        ?.classList.contains("selected"), screen);
      assert.equal(await page.isVisible("#notice"), true, screen);
      assert.equal(await text(page, "#notice-detail"), failure, screen);
      assert.equal(await count(), 1, screen);
    }
    await page.click("#connect");
    await held(page, "connect_vpn");
    assert.equal(await page.isVisible("#notice"), false);
    await release(page, "connect_vpn", { ok: null });
    await page.close();
  });

  test("the dismiss button hides the notice for good", async () => {
    const page = await englishPage({ connect_vpn: { error: "no" } });
    await page.click("#connect");
    await waitText(page, "#notice-detail", "no");
    await page.click("#dismiss-notice");
    assert.equal(await page.isVisible("#notice"), false);
    await navigate(page, "settings");
    await waitText(page, "h1", en.main.settings);
    assert.equal(await page.isVisible("#notice"), false);
    await page.close();
  });

  test("a saved language redraws the page in it without a reload; an unsaved choice changes nothing", async () => {
    const page = await openPage(run, { answers: desktop({ more: {
      save_settings: { ok: settings({ language: "en" }) } } }) });
    await waitFor(page, "the bootstrap reply", () => window.__bridge.names().includes("countries"));
    await page.evaluate(() => { window.sameDocument = true; });
    await navigate(page, "settings");
    await waitText(page, "h1", ko.main.settings);
    await page.selectOption("#language", "en");
    assert.equal(await text(page, "h1"), ko.main.settings);
    assert.equal(await page.isVisible("#draft-indicator"), true);
    await page.click("#save-settings");
    await waitText(page, "h1", en.main.settings);
    assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
    assert.equal(await page.evaluate(() => window.sameDocument), true);
    const save = await page.evaluate(() => window.__bridge.calls.find((c) => c.name === "save_settings"));
    assert.deepEqual(save.args, { settings: settings({ language: "en" }) });
    await waitText(page, "#toast", en.main.saved);
    assert.equal(await text(page, 'nav [data-page="connection"]'), en.main.connection);
    assert.equal(await page.isVisible("#draft-indicator"), false);
    await page.close();
  });

  test("a failed settings save keeps the draft and shows the notice", async () => {
    const failure = "MTU must be between 576 and 1400";
    const page = await englishPage({ save_settings: { error: failure } });
    await navigate(page, "settings");
    await page.selectOption("#language", "ko");
    await page.click("#save-settings");
    await waitText(page, "#notice-detail", failure);
    assert.equal(await text(page, "#notice-title"), en.main.saveFailed);
    assert.equal(await text(page, "h1"), en.main.settings);
    assert.equal(await page.inputValue("#language"), "ko");
    assert.equal(await text(page, "#save-status"), en.main.unsaved);
    await page.close();
  });

  test("the destination list comes from the saved broker: at start-up, on refresh, and after a new one is saved", async () => {
    const broker = "https://other-broker.example";
    const page = await englishPage({
      countries: [{ ok: ["DE"] }, { ok: ["DE", "JP"] }, { ok: ["FR"] }],
      save_settings: { ok: settings({ language: "en", apiUrl: broker }) },
    });
    const offered = (codes) => waitFor(page, `the options ${codes}`, (want) =>
      [...document.querySelectorAll("#country option")].map((option) => option.value).join() === want, codes);
    await offered("NN,DE");
    await page.click("#refresh");
    await offered("NN,DE,JP");
    await navigate(page, "settings");
    await page.evaluate(() => { document.querySelector("#advanced-settings").open = true; });
    await page.fill("#api-url", broker);
    await page.click("#save-settings");
    await waitText(page, "#toast", en.main.saved);
    await navigate(page, "connection");
    await offered("NN,FR");
    const asked = await page.evaluate(() => window.__bridge.calls.filter((c) => c.name === "countries")
      .map((c) => c.args.apiUrl));
    assert.deepEqual(asked, [settings().apiUrl, settings().apiUrl, broker]);
    await page.close();
  });

  test("the routing summary's edit button opens the settings at the routing mode", async () => {
    const page = await englishPage();
    await page.click("#edit-routing");
    await waitText(page, "h1", en.main.settings);
    assert.equal(await page.evaluate(() => document.activeElement.id), "routing-mode");
    await page.close();
  });

  test("a report is sent with trimmed fields and the UI log; the sent report opens from its block", async () => {
    const page = await englishPage({ submit_problem_report: { hold: true }, open_problem_report: { ok: null } });
    await navigate(page, "report");
    await page.fill("#report-username", "tester");
    await page.fill("#report-description", "  It broke\nagain  ");
    await page.click("#send-report");
    await held(page, "submit_problem_report");
    assert.equal(await text(page, "#send-report"), en.main.sendingReport);
    assert.equal(await page.isDisabled("#report-description"), true);
    const { args } = await page.evaluate(() => window.__bridge.calls.find((c) => c.name === "submit_problem_report"));
    assert.equal(args.username, "tester");
    assert.equal(args.description, "It broke\nagain");
    const lines = args.uiLog.split("\n");
    assert.match(lines[0], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z UI started$/);
    assert.match(lines.at(-1), /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z Sending problem report$/);

    // Sent while another screen shows: the toast tells, the screen keeps the outcome.
    await navigate(page, "settings");
    await release(page, "submit_problem_report", { ok: { forumId: 3, topicId: 41 } });
    await waitText(page, "#toast", en.main.reportSent);
    await navigate(page, "report");
    await waitFor(page, "the success block", () => !document.querySelector("#report-success").hidden);
    assert.equal(await page.inputValue("#report-description"), "");
    assert.equal(await page.inputValue("#report-username"), "tester");
    await page.click("#view-report");
    await waitFor(page, "the opened report", () => window.__bridge.names().includes("open_problem_report"));
    const opened = await page.evaluate(() => window.__bridge.calls.find((c) => c.name === "open_problem_report"));
    assert.deepEqual(opened.args, { forumId: 3, topicId: 41 });
    await page.close();
  });

  test("audit paging sends each page's cursor back unchanged", async () => {
    const second = { ...auditPage, nextCursor: { date: "2026-01-02", head: "fedcba9876543210", offset: 140 } };
    const page = await englishPage({ query_audit: [{ ok: auditPage }, { ok: second }, { ok: auditPage }] });
    await navigate(page, "settings");
    await page.evaluate(() => { document.querySelector("#advanced-settings").open = true; });
    await page.click("#open-audit");
    await page.fill("#audit-date", "2026-01-02");
    await page.fill("#audit-clientIp", " 203.0.113.2 ");
    await page.click("#audit-search");
    const pageNumber = (n) => `${en.audit.page} ${n}`;
    await waitText(page, "#audit-page-number", pageNumber(1));
    await page.click("#audit-next");
    await waitText(page, "#audit-page-number", pageNumber(2));
    await page.click("#audit-previous");
    await waitText(page, "#audit-page-number", pageNumber(1));
    const queries = await page.evaluate(() => window.__bridge.calls.filter((c) => c.name === "query_audit")
      .map((c) => c.args.query));
    assert.deepEqual(queries.map((q) => q.cursor), [null, auditPage.nextCursor, null]);
    assert.deepEqual(queries[0], { date: "2026-01-02", clientIp: "203.0.113.2", destinationIp: null, port: null,
      protocol: null, sessionId: null, cursor: null });
    await page.close();
  });
});
