import { test } from "node:test";
import assert from "node:assert/strict";
import { defaultSettings, state } from "../../src/core/state.js";
import { appendUiLog, uiLogText } from "../../src/core/uilog.js";
import {
  canSubmit,
  createReportState,
  hasReference,
  reportMarkup,
  reportView,
  sendReport,
  viewReport,
} from "../../src/screens/report-logic.js";

state.savedSettings = { ...defaultSettings, language: "en" };

const hostile = '<img src=x onerror=alert(1)> "quoted" & \'single\'\n</textarea><script>alert(2)</script>';

function filled(fields = {}) {
  return { ...createReportState(), reportUsernameDraft: "alice", reportDescriptionDraft: "It broke.", ...fields };
}

// A command call that answers only when the test says so, and records what was asked.
function deferredCalls() {
  const calls = [];
  const call = (name, args) =>
    new Promise((resolve, reject) => {
      calls.push({ name, args, resolve, reject });
    });
  return { calls, call };
}

// The page's side of a send: a log of its own, and a record of each update.
function sendEnv(report, call, fields = {}) {
  const log = [];
  const seen = { updates: [], sent: 0 };
  return {
    log,
    seen,
    env: {
      isDesktop: true,
      call,
      log: (text) => log.push(text),
      uiLog: () => log.join("\n"),
      update: () => seen.updates.push({ ...report }),
      sent: () => {
        seen.sent += 1;
      },
      ...fields,
    },
  };
}

test("a reference links only when both numbers are positive safe integers", () => {
  const cases = [
    [{ forumId: 12, topicId: 345 }, true],
    [{ forumId: 1, topicId: Number.MAX_SAFE_INTEGER }, true],
    [{ forumId: 0, topicId: 7 }, false],
    [{ forumId: 12, topicId: 0 }, false],
    [{ forumId: null, topicId: 7 }, false],
    [{ forumId: 12, topicId: null }, false],
    [{ topicId: 7 }, false],
    [{ forumId: 2 ** 53, topicId: 7 }, false],
    [{ forumId: "12", topicId: "345" }, false],
    [{ forumId: 1.5, topicId: 2 }, false],
    [{ forumId: -3, topicId: 2 }, false],
    [null, false],
  ];
  for (const [sent, expected] of cases) {
    assert.equal(hasReference(sent), expected, JSON.stringify(sent));
  }
});

test("sending needs something besides white space in both the ID and the description", () => {
  const cases = [
    [{}, true],
    [{ reportUsernameDraft: "" }, false],
    [{ reportUsernameDraft: " \t " }, false],
    [{ reportDescriptionDraft: "" }, false],
    [{ reportDescriptionDraft: " \n\n \u3000" }, false],
    [{ reportDescriptionDraft: "\n x \n" }, true],
  ];
  for (const [fields, expected] of cases) {
    assert.equal(canSubmit(filled(fields)), expected, JSON.stringify(fields));
  }
});

test("what the screen shows follows the window, the flag, the drafts and the outcome", () => {
  const cases = [
    {
      name: "ready to send",
      desktop: true,
      report: filled(),
      view: { busy: false, fieldsDisabled: false, sendDisabled: false, sendLabelKey: "sendReport" },
    },
    {
      name: "browser preview",
      desktop: false,
      report: filled(),
      view: { busy: false, fieldsDisabled: true, sendDisabled: true, sendLabelKey: "sendReport" },
    },
    {
      name: "sending",
      desktop: true,
      report: filled({ reportBusy: true }),
      view: { busy: true, fieldsDisabled: true, sendDisabled: true, sendLabelKey: "sendingReport" },
    },
    {
      name: "blank description",
      desktop: true,
      report: filled({ reportDescriptionDraft: "   " }),
      view: { busy: false, fieldsDisabled: false, sendDisabled: true, sendLabelKey: "sendReport" },
    },
  ];
  for (const { name, desktop, report, view } of cases) {
    const shown = reportView(report, desktop);
    assert.deepEqual(
      {
        busy: shown.busy,
        fieldsDisabled: shown.fieldsDisabled,
        sendDisabled: shown.sendDisabled,
        sendLabelKey: shown.sendLabelKey,
      },
      view,
      name,
    );
  }
});

test("the error and success boxes follow the last outcome", () => {
  const cases = [
    [{}, { showError: false, showSuccess: false, showReference: false }],
    [{ reportFailure: "boom" }, { showError: true, showSuccess: false, showReference: false }],
    [{ sentReport: { forumId: 12, topicId: 345 } }, { showError: false, showSuccess: true, showReference: true }],
    [{ sentReport: { forumId: 0, topicId: 345 } }, { showError: false, showSuccess: true, showReference: false }],
    [{ sentReport: { forumId: null, topicId: null } }, { showError: false, showSuccess: true, showReference: false }],
  ];
  for (const [fields, expected] of cases) {
    const { showError, showSuccess, showReference } = reportView(filled(fields), true);
    assert.deepEqual({ showError, showSuccess, showReference }, expected, JSON.stringify(fields));
  }
});

test("markup escapes the drafts, in the attribute and in the text area", () => {
  const markup = reportMarkup(filled({ reportUsernameDraft: hostile, reportDescriptionDraft: hostile }));
  assert.ok(!markup.includes("<img"), "no element from the drafts");
  assert.ok(!markup.includes("<script"), "no script from the drafts");
  assert.equal(markup.match(/<\/textarea>/g).length, 1, "the draft cannot close the text area");
  assert.ok(markup.includes('value="&lt;img src=x onerror=alert(1)&gt; &quot;quoted&quot; &amp; &#39;single&#39;'));
});

test("markup: the fields carry their limits, and the boxes start hidden", () => {
  const markup = reportMarkup(createReportState());
  const username = markup.match(/<input id="report-username"[^>]*>/)[0];
  for (const attribute of ['required', 'maxlength="128"', 'pattern="\\S+"', 'autocomplete="username"', 'spellcheck="false"']) {
    assert.ok(username.includes(attribute), attribute);
  }
  const description = markup.match(/<textarea id="report-description"[^>]*>/)[0];
  for (const attribute of ['rows="5"', "required", 'maxlength="8000"', 'aria-describedby="report-includes"']) {
    assert.ok(description.includes(attribute), attribute);
  }
  for (const id of ["report-error", "report-success", "report-reference"]) {
    assert.match(markup, new RegExp(`id="${id}"[^>]* hidden>`), id);
  }
  assert.match(markup, /<button type="submit" id="send-report" class="primary">Send report<\/button>/);
});

test("a draft that starts with an empty line keeps it across a render", () => {
  const markup = reportMarkup(filled({ reportDescriptionDraft: "\nsecond line" }));
  // The parser drops the first line feed after the tag; the second is the draft's.
  assert.match(markup, /aria-describedby="report-includes">\n\nsecond line<\/textarea>/);
});

test("a successful send trims the texts, sends the log ending with its own entry, and keeps the ID", async () => {
  const report = filled({ reportUsernameDraft: "  alice \t", reportDescriptionDraft: "\n  first\n  second  \n" });
  report.reportFailure = "old failure";
  report.sentReport = { forumId: 1, topicId: 2 };
  const { calls, call } = deferredCalls();
  const { log, seen, env } = sendEnv(report, call);
  log.push("UI started");

  const sending = sendReport(report, env);
  assert.equal(calls.length, 1);
  assert.deepEqual(calls[0], {
    ...calls[0],
    name: "submit_problem_report",
    args: { username: "alice", description: "first\n  second", uiLog: "UI started\nSending problem report" },
  });
  assert.deepEqual(seen.updates[0], { ...report, reportBusy: true, reportFailure: "", sentReport: null });

  calls[0].resolve({ forumId: 12, topicId: 345 });
  await sending;
  assert.deepEqual(report, {
    reportUsernameDraft: "  alice \t",
    reportDescriptionDraft: "",
    reportBusy: false,
    reportFailure: "",
    sentReport: { forumId: 12, topicId: 345 },
  });
  assert.deepEqual(log.slice(1), ["Sending problem report", "Problem report sent"]);
  assert.equal(seen.sent, 1);
  assert.equal(seen.updates.at(-1).reportBusy, false);
});

test("a reply without numbers is a success without a link", async () => {
  for (const reply of [{ forumId: null, topicId: null }, { forumId: 0, topicId: 7 }, null]) {
    const report = filled();
    const { env } = sendEnv(report, async () => reply);
    await sendReport(report, env);
    assert.notEqual(report.sentReport, null, JSON.stringify(reply));
    assert.equal(reportView(report, true).showSuccess, true);
    assert.equal(reportView(report, true).showReference, false);
  }
});

test("a failed send keeps both drafts and the error text exactly as given", async () => {
  const failures = [
    [hostile, hostile],
    ["A report is already being sent.", "A report is already being sent."],
    [new Error("Describe the problem using 1–8000 characters."), "Describe the problem using 1–8000 characters."],
  ];
  for (const [thrown, text] of failures) {
    const report = filled({ reportDescriptionDraft: " keep me " });
    const { log, seen, env } = sendEnv(report, async () => {
      throw thrown;
    });
    await sendReport(report, env);
    assert.equal(report.reportFailure, text);
    assert.equal(report.reportDescriptionDraft, " keep me ");
    assert.equal(report.reportUsernameDraft, "alice");
    assert.equal(report.sentReport, null);
    assert.equal(report.reportBusy, false);
    assert.equal(seen.sent, 0);
    assert.equal(log.at(-1), `Report failed: ${text}`);
  }
});

test("nothing is sent outside the window, while a send is in flight, or with blank texts", async () => {
  const cases = [
    ["browser preview", filled(), { isDesktop: false }],
    ["in flight", filled({ reportBusy: true }), {}],
    ["blank ID", filled({ reportUsernameDraft: " " }), {}],
    ["blank description", filled({ reportDescriptionDraft: "\n\t" }), {}],
  ];
  for (const [name, report, fields] of cases) {
    const before = { ...report };
    const { calls, call } = deferredCalls();
    const { log, seen, env } = sendEnv(report, call, fields);
    await sendReport(report, env);
    assert.equal(calls.length, 0, name);
    assert.deepEqual(report, before, name);
    assert.deepEqual([log.length, seen.updates.length], [0, 0], name);
  }
});

test("a second submission while the first is in flight sends nothing", async () => {
  const report = filled();
  const { calls, call } = deferredCalls();
  const { env } = sendEnv(report, call);
  const first = sendReport(report, env);
  await sendReport(report, env);
  assert.equal(calls.length, 1);
  calls[0].resolve({ forumId: 1, topicId: 1 });
  await first;
});

test("with 40 entries logged, the report carries the last 32, ending with the send's own", async () => {
  state.uiLogLines = [];
  for (let i = 1; i <= 40; i++) appendUiLog(`entry ${i}`);
  const report = filled();
  const { calls, call } = deferredCalls();
  const sending = sendReport(report, { ...sendEnv(report, call).env, log: appendUiLog, uiLog: uiLogText });
  const lines = calls[0].args.uiLog.split("\n");
  assert.equal(lines.length, 32);
  assert.match(lines[0], / entry 10$/);
  assert.match(lines[31], /^\S+Z Sending problem report$/);
  calls[0].reject("offline");
  await sending;
  assert.match(state.uiLogLines.at(-1), / Report failed: offline$/);
});

test("viewing opens the filed topic, and only a complete reference", async () => {
  const { calls, call } = deferredCalls();
  const fail = () => assert.fail("no failure expected");
  for (const sentReport of [null, { forumId: 0, topicId: 5 }, { forumId: 4, topicId: null }]) {
    await viewReport(filled({ sentReport }), { call, fail });
  }
  assert.equal(calls.length, 0);

  const opening = viewReport(filled({ sentReport: { forumId: 12, topicId: 345 } }), { call, fail });
  calls[0].resolve(null);
  await opening;
  assert.deepEqual([calls[0].name, calls[0].args], ["open_problem_report", { forumId: 12, topicId: 345 }]);
});

test("a failure to open the topic goes to the page's notice, and the success box stays", async () => {
  const report = filled({ sentReport: { forumId: 12, topicId: 345 } });
  const failures = [];
  await viewReport(report, {
    call: async () => {
      throw hostile;
    },
    fail: (key, error) => failures.push([key, error]),
  });
  assert.deepEqual(failures, [["reportOpenFailed", hostile]]);
  assert.deepEqual(report.sentReport, { forumId: 12, topicId: 345 });
});
