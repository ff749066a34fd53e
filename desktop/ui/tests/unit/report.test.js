// The report screen wired to a page: a small stand-in document whose elements
// refuse markup, so that any value set as markup instead of text fails.
import { beforeEach, test } from "node:test";
import assert from "node:assert/strict";

const hostile = '<img src=x onerror=alert(1)>\n"quoted" & </p><script>alert(2)</script>';

class FakeElement {
  constructor(id) {
    this.id = id;
    this.value = "";
    this.disabled = false;
    this.hidden = false;
    this.textContent = "";
    this.attributes = {};
    this.listeners = {};
  }

  setAttribute(name, value) {
    this.attributes[name] = value;
  }

  addEventListener(type, listener) {
    (this.listeners[type] ??= []).push(listener);
  }

  set innerHTML(markup) {
    throw new Error(`markup set into ${this.id}: ${markup}`);
  }

  contains() {
    return true;
  }

  fire(type) {
    for (const listener of this.listeners[type] ?? []) listener({ preventDefault() {} });
  }
}

const page = new Map();
globalThis.document = { getElementById: (id) => page.get(id) ?? null };

// The shell's command channel, answering only when the test says so.
const calls = [];
globalThis.window = {
  __ZANDRO_DESKTOP__: {
    invoke: (name, args) => new Promise((resolve, reject) => calls.push({ name, args, resolve, reject })),
    listen: async () => () => {},
  },
};

const { defaultSettings, state } = await import("../../src/core/state.js");
const { bindReportScreen, renderReportScreen, updateReportScreen } = await import("../../src/screens/report.js");

state.savedSettings = { ...defaultSettings, language: "en" };

// Puts the report screen in the stand-in page, as a render would.
function showReportScreen() {
  page.clear();
  for (const id of ["app", "toast"]) page.set(id, new FakeElement(id));
  for (const [, id] of renderReportScreen().matchAll(/id="([^"]+)"/g)) page.set(id, new FakeElement(id));
  state.currentScreen = "report";
  bindReportScreen();
  updateReportScreen();
}

// Another screen: none of the report's elements are in the page.
function showOtherScreen() {
  page.clear();
  for (const id of ["app", "toast"]) page.set(id, new FakeElement(id));
  state.currentScreen = "settings";
}

function type(username, description) {
  page.get("report-username").value = username;
  page.get("report-description").value = description;
  page.get("report-form").fire("input");
}

async function settle() {
  await new Promise((resolve) => setImmediate(resolve));
}

function shown(id) {
  return !page.get(id).hidden;
}

beforeEach(() => {
  calls.length = 0;
  state.isDesktop = true;
});

test("updating does nothing while the report screen is not in the page", () => {
  showOtherScreen();
  assert.doesNotThrow(() => updateReportScreen());
});

test("in the browser preview the fields and the button are disabled and a submission sends nothing", () => {
  state.isDesktop = false;
  showReportScreen();
  type("alice", "It broke.");
  for (const id of ["report-username", "report-description", "send-report"]) {
    assert.equal(page.get(id).disabled, true, id);
  }
  page.get("report-form").fire("submit");
  assert.equal(calls.length, 0);
});

test("typing enables sending only when both fields hold more than white space", () => {
  showReportScreen();
  const cases = [
    ["", "", true],
    ["alice", " \n ", true],
    [" ", "It broke.", true],
    ["alice", "It broke.", false],
  ];
  for (const [username, description, disabled] of cases) {
    type(username, description);
    assert.equal(page.get("send-report").disabled, disabled, JSON.stringify([username, description]));
  }
});

test("a failed send shows the back end's text as plain text and keeps both drafts", async () => {
  showReportScreen();
  type("alice", "It broke.");
  page.get("report-form").fire("submit");

  assert.equal(page.get("report-form").attributes["aria-busy"], "true");
  assert.equal(page.get("send-report").textContent, "Sending…");
  for (const id of ["report-username", "report-description", "send-report"]) {
    assert.equal(page.get(id).disabled, true, id);
  }
  page.get("report-form").fire("submit");
  assert.equal(calls.length, 1, "one send at a time");

  calls[0].reject(hostile);
  await settle();
  assert.equal(page.get("report-form").attributes["aria-busy"], "false");
  assert.ok(shown("report-error"));
  assert.equal(page.get("report-error-detail").textContent, hostile);
  assert.ok(!shown("report-success"));
  assert.equal(page.get("send-report").textContent, "Send report");
  assert.equal(page.get("send-report").disabled, false);
  assert.deepEqual([page.get("report-username").value, page.get("report-description").value], ["alice", "It broke."]);
});

test("a successful send empties the description, keeps the ID and offers the filed topic", async () => {
  showReportScreen();
  type("alice", "It broke again.");
  page.get("report-form").fire("submit");
  assert.ok(!shown("report-error"), "a send start hides the last failure");

  calls[0].resolve({ forumId: 12, topicId: 345 });
  await settle();
  assert.ok(shown("report-success"));
  assert.ok(shown("report-reference"));
  assert.equal(page.get("report-description").value, "");
  assert.equal(page.get("report-username").value, "alice");
  assert.equal(page.get("toast").textContent, "", "no toast on the report screen itself");

  page.get("view-report").fire("click");
  assert.deepEqual([calls[1].name, calls[1].args], ["open_problem_report", { forumId: 12, topicId: 345 }]);
  calls[1].reject(hostile);
  await settle();
  assert.deepEqual(state.notice, { key: "reportOpenFailed", detail: hostile });
  assert.ok(shown("report-success"), "the success box stays");
});

test("a send that ends on another screen announces itself, and the screen shows it on return", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  showReportScreen();
  type("bob", "Disconnects every hour.");
  page.get("report-form").fire("submit");

  showOtherScreen();
  calls[0].resolve({ forumId: 3, topicId: 0 });
  await settle();
  assert.equal(page.get("toast").textContent, "Your problem report has been sent.");

  showReportScreen();
  assert.ok(shown("report-success"));
  assert.ok(!shown("report-reference"), "topic 0 gives no link");
  assert.match(renderReportScreen(), /value="bob"/);
  assert.match(renderReportScreen(), /aria-describedby="report-includes">\n<\/textarea>/);
});

test("a screen left while a send runs shows it still running on return", async () => {
  showReportScreen();
  type("carol", "Slow.");
  page.get("report-form").fire("submit");
  showOtherScreen();
  showReportScreen();
  assert.equal(page.get("send-report").textContent, "Sending…");
  assert.equal(page.get("report-description").disabled, true);
  calls[0].resolve({ forumId: 1, topicId: 1 });
  await settle();
});

test("the view button of an earlier report is hidden from the start of the next send", async () => {
  showReportScreen();
  type("dave", "First.");
  page.get("report-form").fire("submit");
  calls[0].resolve({ forumId: 5, topicId: 6 });
  await settle();
  assert.ok(shown("report-reference"));

  type("dave", "Second.");
  page.get("report-form").fire("submit");
  assert.ok(!shown("report-success"));
  assert.ok(!shown("report-reference"));
  page.get("view-report").fire("click");
  assert.equal(calls.length, 2, "no open of the earlier topic");
  calls[1].reject("offline");
  await settle();
});
