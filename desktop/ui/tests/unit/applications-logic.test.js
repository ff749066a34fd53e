import { test } from "node:test";
import assert from "node:assert/strict";
import en from "../../src/i18n/en.js";
import {
  applicationOptions,
  chooseExecutable,
  createPanel,
  keepSelectionOffered,
  launchApplication,
  loadApplications,
  panelMarkup,
  panelView,
  selectApplication,
  takeContext,
} from "../../src/screens/applications-logic.js";

const t = en.applications;
const hostile = '<img src=x onerror=alert(1)> "it\'s" \u202Eexe.gnp';
const firefox = { id: "firefox.desktop", name: "Firefox", executable: "/usr/bin/firefox" };
const files = { id: "files.desktop", name: "Files", executable: "/usr/bin/nautilus" };

function readyPanel(fields = {}) {
  return {
    ...createPanel(),
    applicationsContext: { language: "en", visible: true, ready: true, native: true },
    ...fields,
  };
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

// The redraw steps as the page would run them: fill keeps the selection offered.
function viewOf(panel) {
  const seen = { fills: 0, updates: 0 };
  return {
    seen,
    fill() {
      seen.fills += 1;
      keepSelectionOffered(panel, applicationOptions(panel, t));
    },
    update() {
      seen.updates += 1;
    },
  };
}

test("options: placeholder, the chosen executable, then the list with tooltips, as plain text", () => {
  const twin = { id: "firefox-esr.desktop", name: "Firefox", executable: "/usr/bin/firefox-esr" };
  const odd = { id: hostile, name: hostile, executable: hostile };
  const panel = readyPanel({ chosenExecutable: "/opt/tool/run", applicationList: [firefox, twin, odd] });
  assert.deepEqual(applicationOptions(panel, t), [
    { value: "", text: "Choose an installed app", title: "" },
    { value: "/opt/tool/run", text: "/opt/tool/run", title: "" },
    { value: "firefox.desktop", text: "Firefox", title: "/usr/bin/firefox" },
    { value: "firefox-esr.desktop", text: "Firefox", title: "/usr/bin/firefox-esr" },
    // Set as text content later: escaping here would show entities.
    { value: hostile, text: hostile, title: hostile },
  ]);
  assert.equal(applicationOptions({ ...panel, listBusy: true }, t)[0].text, "Loading applications…");
});

test("a selection no option carries any more is dropped, the chosen executable is kept", () => {
  const panel = readyPanel({ applicationList: [files], chosenExecutable: "/opt/tool/run" });
  for (const [selection, kept] of [
    ["files.desktop", "files.desktop"],
    ["/opt/tool/run", "/opt/tool/run"],
    ["firefox.desktop", ""],
    ["", ""],
  ]) {
    panel.applicationSelection = selection;
    keepSelectionOffered(panel, applicationOptions(panel, t));
    assert.equal(panel.applicationSelection, kept, selection);
  }
});

test("enabled states follow the context and the calls in flight", () => {
  const rows = [
    // panel fields, context fields, disabled: [application, choose, refresh, arguments, launch]
    [{ applicationSelection: "x" }, {}, [false, false, false, false, false]],
    [{ applicationSelection: "" }, {}, [false, false, false, false, true]],
    [{ applicationSelection: "x" }, { native: false }, [true, true, true, true, true]],
    [{ applicationSelection: "x" }, { ready: false }, [false, false, false, false, true]],
    [{ applicationSelection: "x", launchBusy: true }, {}, [true, true, true, true, true]],
    [{ applicationSelection: "x", listBusy: true }, {}, [true, false, true, false, false]],
    [{ applicationSelection: "x", chooserBusy: true }, {}, [false, true, false, false, true]],
  ];
  for (const [fields, context, expected] of rows) {
    const panel = readyPanel(fields);
    panel.applicationsContext = { ...panel.applicationsContext, ...context };
    const d = panelView(panel, t).disabled;
    assert.deepEqual([d.application, d.choose, d.refresh, d.arguments, d.launch], expected, JSON.stringify([fields, context]));
  }
});

test("the panel's texts: visibility, hint, launch label, error and started notice", () => {
  const hidden = panelView({ ...readyPanel(), applicationsContext: { language: "en", visible: false, ready: false, native: true } }, t);
  assert.deepEqual([hidden.hidden, hidden.hint], [true, t.connect]);

  const ready = panelView(readyPanel({ launchBusy: true, launchStarted: true }), t);
  assert.deepEqual([ready.hidden, ready.hint, ready.launchLabel, ready.started, ready.error], [false, t.ready, "Launching…", true, null]);

  const errors = [
    [{ key: "listFailed", detail: "GIO failed" }, "Could not load applications. You can still browse for an executable. GIO failed"],
    [{ key: "failed", detail: hostile }, `Could not launch the app. ${hostile}`],
    [{ key: null, detail: "An application chooser is already open" }, "An application chooser is already open"],
  ];
  for (const [error, expected] of errors) assert.equal(panelView(readyPanel({ applicationsError: error }), t).error, expected);
});

test("the list loads by itself once, the first time the panel is visible and usable", () => {
  const panel = createPanel();
  const contexts = [
    [{ visible: false, ready: false, native: true }, false],
    [{ visible: true, ready: false, native: false }, false],
    [{ visible: true, ready: false, native: true }, true],
  ];
  for (const [context, load] of contexts) assert.equal(takeContext(panel, { language: "en", ...context }), load, JSON.stringify(context));
  panel.listRequested = true;
  assert.equal(takeContext(panel, { language: "en", visible: true, ready: true, native: true }), false);
});

test("the started notice ends when launching stops being possible or the selection changes", () => {
  const panel = readyPanel({ launchStarted: true });
  takeContext(panel, { language: "en", visible: true, ready: true, native: true });
  assert.equal(panel.launchStarted, true);
  takeContext(panel, { language: "en", visible: true, ready: false, native: true });
  assert.equal(panel.launchStarted, false);

  const chosen = readyPanel({ launchStarted: true, applicationsError: { key: "failed", detail: "x" } });
  selectApplication(chosen, "files.desktop");
  assert.deepEqual([chosen.applicationSelection, chosen.launchStarted, chosen.applicationsError], ["files.desktop", false, null]);
});

test("a list load replaces the list, and a failed one keeps the old records", async () => {
  const panel = readyPanel({ applicationList: [files], applicationsError: { key: "failed", detail: "old" } });
  const view = viewOf(panel);
  const { calls, call } = deferredCalls();

  const first = loadApplications(panel, call, view);
  assert.deepEqual([panel.listBusy, panel.listRequested, panel.applicationsError], [true, true, null]);
  // A second press while loading sends nothing.
  await loadApplications(panel, call, view);
  assert.equal(calls.length, 1);
  calls[0].resolve([firefox, null, "junk"]);
  await first;
  assert.deepEqual([panel.applicationList, panel.listBusy], [[firefox], false]);

  const second = loadApplications(panel, call, view);
  calls[1].reject("GIO failed");
  await second;
  assert.deepEqual([panel.applicationList, panel.applicationsError], [[firefox], { key: "listFailed", detail: "GIO failed" }]);
});

test("a refresh that drops the selected app empties the selection, even during a launch", async () => {
  const panel = readyPanel({ applicationList: [firefox, files], applicationSelection: "firefox.desktop" });
  const view = viewOf(panel);
  const { calls, call } = deferredCalls();

  const load = loadApplications(panel, call, view);
  const launch = launchApplication(panel, call, view);
  calls[0].resolve([files]);
  await load;
  assert.equal(panel.applicationSelection, "");
  assert.deepEqual(calls[1].args, { selection: "firefox.desktop", arguments: "" });
  calls[1].resolve(null);
  await launch;
  assert.equal(panel.launchStarted, true);
});

test("browsing: a path becomes the selection, a cancel changes nothing, a failure shows alone", async () => {
  const panel = readyPanel({ applicationList: [files], applicationSelection: "files.desktop", launchStarted: true });
  const view = viewOf(panel);
  const { calls, call } = deferredCalls();

  const cancelled = chooseExecutable(panel, call, view);
  assert.equal(panel.chooserBusy, true);
  // The button is disabled meanwhile, and a second press opens nothing.
  await chooseExecutable(panel, call, view);
  assert.equal(calls.length, 1);
  calls[0].resolve(null);
  await cancelled;
  assert.deepEqual([panel.applicationSelection, panel.chosenExecutable, panel.launchStarted, panel.chooserBusy], ["files.desktop", "", true, false]);

  const picked = chooseExecutable(panel, call, view);
  calls[1].resolve(hostile);
  await picked;
  assert.deepEqual([panel.applicationSelection, panel.chosenExecutable, panel.launchStarted], [hostile, hostile, false]);

  const failed = chooseExecutable(panel, call, view);
  calls[2].reject("An application chooser is already open");
  await failed;
  assert.deepEqual([panel.applicationsError, panel.applicationSelection], [{ key: null, detail: "An application chooser is already open" }, hostile]);
});

test("launching sends the arguments as typed and shows the outcome", async () => {
  const typed = '  --profile "My Profile" $(rm -rf ~) ';
  const panel = readyPanel({ applicationSelection: "files.desktop", applicationList: [files], launchArguments: typed });
  const view = viewOf(panel);
  const { calls, call } = deferredCalls();

  const started = launchApplication(panel, call, view);
  assert.deepEqual([panel.launchBusy, panel.launchStarted], [true, false]);
  await launchApplication(panel, call, view);
  assert.equal(calls.length, 1);
  assert.deepEqual(calls[0].args, { selection: "files.desktop", arguments: typed });
  calls[0].resolve(null);
  await started;
  assert.deepEqual([panel.launchBusy, panel.launchStarted, panel.applicationsError], [false, true, null]);

  const refused = launchApplication(panel, call, view);
  calls[1].reject("The selected app is no longer installed");
  await refused;
  assert.deepEqual([panel.launchStarted, panel.applicationsError], [false, { key: "failed", detail: "The selected app is no longer installed" }]);
});

test("a launch is refused whenever its button would be disabled", async () => {
  const cases = [
    [{ applicationSelection: "" }, {}],
    [{ applicationSelection: "files.desktop" }, { ready: false }],
    [{ applicationSelection: "files.desktop" }, { native: false }],
    [{ applicationSelection: "files.desktop", chooserBusy: true }, {}],
  ];
  for (const [fields, context] of cases) {
    const panel = readyPanel(fields);
    panel.applicationsContext = { ...panel.applicationsContext, ...context };
    const { calls, call } = deferredCalls();
    await launchApplication(panel, call, viewOf(panel));
    assert.equal(calls.length, 0, JSON.stringify([fields, context]));
  }
});

test("the panel's markup escapes the typed arguments and starts hidden", () => {
  const markup = panelMarkup(t, hostile);
  assert.doesNotMatch(markup, /<img/);
  assert.match(markup, /value="&lt;img src=x onerror=alert\(1\)&gt; &quot;it&#39;s&quot; \u202Eexe\.gnp"/);
  assert.match(markup, /maxlength="4096"/);
  for (const id of ["applications-panel", "application-error", "application-started"]) {
    assert.match(markup, new RegExp(`id="${id}"[^>]* hidden>`), id);
  }
});
