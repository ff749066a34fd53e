// Start-up inside the desktop window and as a browser preview: which status
// wins the race with the bootstrap reply, the failed state, the preview.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import en from "../../src/i18n/en.js";
import ko from "../../src/i18n/ko.js";
import { desktop, settings, side, statuses } from "./fixtures.js";
import { emit, missing, navigate, openPage, release, startBrowser, text, waitFor, waitText } from "./harness.js";

describe("start-up", { skip: missing ?? false }, () => {
  let run;
  before(async () => {
    run = await startBrowser();
  });
  after(() => run?.close());

  const bootstrapHeld = (page) => waitFor(page, "the bootstrap call",
    () => window.__bridge.heldNames().includes("bootstrap"));

  test("the page subscribes before it asks for bootstrap, and shows loading until the reply", async () => {
    const page = await openPage(run, { answers: desktop({ more: { bootstrap: { hold: true } } }) });
    await bootstrapHeld(page);
    const calls = await page.evaluate(() => window.__bridge.calls);
    assert.deepEqual(calls.map((c) => [c.name, c.listening]), [["bootstrap", ["engine-status"]]]);
    await waitText(page, "#phase", ko.main.loading);
    assert.equal(await page.isDisabled("#connect"), true);
    assert.equal(await text(page, ".version"), "2.0.0");
    await page.close();
  });

  // The event's statuses stand when it came while bootstrap was pending; the
  // reply's settings, version and flags apply either way.
  const races = [
    { name: "an event before the reply wins over the reply's statuses", event: statuses.connected,
      reply: statuses.error, phase: en.main.connected, label: en.main.disconnect },
    { name: "with no event the reply's statuses apply", event: null, reply: statuses.connected,
      phase: en.main.connected, label: en.main.disconnect },
    { name: "a stopped event before the reply beats a connected reply", event: statuses.stopped,
      reply: statuses.connected, phase: en.main.disconnected, label: en.main.connect },
  ];
  for (const { name, event, reply, phase, label } of races) {
    test(name, async () => {
      const page = await openPage(run, { answers: desktop({ more: { bootstrap: { hold: true } } }) });
      await bootstrapHeld(page);
      if (event) await emit(page, event);
      await release(page, "bootstrap", { ok: { settings: settings({ language: "en" }), status: reply,
        version: "9.8.7", applicationRouting: true, platform: "linux" } });
      await waitFor(page, "the English page", () => document.documentElement.lang.startsWith("en"));
      await waitText(page, "#phase", phase);
      assert.equal(await text(page, "#connect-label"), label);
      assert.equal(await text(page, ".version"), "9.8.7");
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  }

  const unreadable = "Settings file: unexpected character at byte 12";
  const failures = [
    { name: "bootstrap rejected", detail: unreadable,
      options: { answers: desktop({ more: { bootstrap: { error: unreadable } } }) } },
    { name: "subscription refused", options: { answers: desktop(), listenError: "Command plugin:event|listen failed" },
      detail: "Command plugin:event|listen failed" },
  ];
  for (const { name, options, detail } of failures) {
    test(`${name}: the failed state, which later events do not lift`, async () => {
      const page = await openPage(run, options);
      await waitText(page, "#notice-title", ko.main.initializationHint);
      assert.equal(await page.isVisible("#notice"), true);
      assert.equal(await text(page, "#notice-detail"), detail);
      assert.equal(await text(page, "#phase"), ko.main.error);
      assert.equal(await text(page, "#connection-hint"), ko.main.initializationHint);
      assert.equal(await page.isDisabled("#connect"), true);

      if (!options.listenError) {
        // Events still move the button and the figures, never the card's phase.
        await emit(page, statuses.connected);
        await waitText(page, "#connect-label", ko.main.disconnect);
        assert.equal(await text(page, "#received"), "3.0 MB");
        assert.equal(await text(page, "#peer"), "203.0.113.9:51820");
        assert.equal(await text(page, "#sharing-peers"), "2");
        assert.equal(await text(page, "#phase"), ko.main.error);
        assert.equal(await text(page, "#connection-hint"), ko.main.initializationHint);
        assert.equal(await text(page, "#sharing-phase"), ko.main.loading);
        assert.equal(await page.isDisabled("#connect"), true);
      }
      const names = await page.evaluate(() => window.__bridge.names());
      assert.ok(!names.includes("connect_vpn") && !names.includes("countries"), names.join());
      await page.close();
    });
  }

  test("browser preview: Korean texts, the banner, idle statuses, nothing called, actions disabled", async () => {
    const before = run.requests.length;
    const page = await openPage(run);
    await waitText(page, "#phase", ko.main.disconnected);
    assert.equal(await page.evaluate(() => document.documentElement.lang), "ko");
    assert.equal(await text(page, ".preview"), ko.main.preview);
    assert.equal(await text(page, "#sharing-phase"), ko.main.previewLabel);
    for (const control of ["#connect", "#country", "#refresh"]) {
      assert.equal(await page.isDisabled(control), true, control);
    }
    // Clicking what is disabled must not throw or call anything either.
    await navigate(page, "settings");
    await waitText(page, "h1", ko.main.settings);
    for (const control of ["#save-settings", "#language", "#routing-mode", "#restore-defaults"]) {
      assert.equal(await page.isDisabled(control), true, control);
    }
    // The records stay reachable, and say where they can be read.
    await page.evaluate(() => { document.querySelector("#advanced-settings").open = true; });
    await page.click("#open-audit");
    await waitText(page, "#audit-progress", ko.audit.preview);
    assert.equal(await page.isDisabled("#audit-search"), true);
    await navigate(page, "report");
    await waitText(page, "h1", ko.main.problemReport);
    assert.equal(await page.isDisabled("#send-report"), true);
    await navigate(page, "connection");
    await waitText(page, "h1", ko.main.homeTitle);
    // The page reached nothing but its own files: no command has a way out.
    const ownFile = /^\/(assets\/[\w.-]+|logo\.png|favicon\.png)?$/;
    const fetched = run.requests.slice(before).filter((path) => !ownFile.test(path));
    assert.deepEqual(fetched, []);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("a status event after bootstrap replaces the statuses at once", async () => {
    const page = await openPage(run, { answers: desktop({ saved: settings({ language: "en" }) }) });
    await waitText(page, "#phase", en.main.disconnected);
    const retrying = { vpn: side("retrying", { connectionAttempt: 3, connectionAttemptLimit: 10,
      routing: { mode: "all", cidrs: [] } }), sharing: side("listening") };
    await emit(page, retrying);
    await waitText(page, "#phase", en.main.retrying);
    assert.equal(await text(page, "#connection-attempt"),
      en.main.attemptProgress.replace("{attempt}", "3").replace("{limit}", "10"));
    assert.equal(await text(page, "#connect-label"), en.main.cancel);
    await page.close();
  });
});
