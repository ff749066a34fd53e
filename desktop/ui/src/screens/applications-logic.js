// The launch panel's own state and rules: what it offers, what is enabled, and the three calls
// to the back end. The page shell passes in the command call and two redraw steps (`fill` for
// the selector's options, `update` for the rest), so every rule runs without a page.
import { escapeHtml } from "../core/text.js";

const argumentsLimit = 4096;

export function createPanel() {
  return {
    applicationList: [],
    applicationSelection: "",
    chosenExecutable: "",
    launchArguments: "",
    listRequested: false,
    listBusy: false,
    chooserBusy: false,
    launchBusy: false,
    applicationsError: null,
    launchStarted: false,
    applicationsContext: { language: "ko", visible: false, ready: false, native: false },
  };
}

function text(value) {
  return value === null || value === undefined ? "" : String(value);
}

// Records as the list command gives them; anything not shaped like one is left out.
function applicationRecords(result) {
  const records = Array.isArray(result) ? result : [];
  return records
    .filter((record) => record !== null && typeof record === "object")
    .map((record) => ({ id: text(record.id), name: text(record.name), executable: text(record.executable) }));
}

// The selector's options in order: placeholder, the chosen executable, then the list.
export function applicationOptions(panel, texts) {
  const options = [{ value: "", text: panel.listBusy ? texts.loading : texts.choose, title: "" }];
  if (panel.chosenExecutable) {
    options.push({ value: panel.chosenExecutable, text: panel.chosenExecutable, title: "" });
  }
  for (const record of panel.applicationList) {
    options.push({ value: record.id, text: record.name, title: record.executable });
  }
  return options;
}

// A selection that no option carries any more (a refresh dropped the app) is no selection.
export function keepSelectionOffered(panel, options) {
  if (!options.some((option) => option.value === panel.applicationSelection)) panel.applicationSelection = "";
}

function errorMessage(error, texts) {
  if (!error) return null;
  return error.key ? `${texts[error.key]} ${error.detail}` : error.detail;
}

function canLoad(panel) {
  return !panel.listBusy && panel.applicationsContext.native;
}

function canBrowse(panel) {
  const ctx = panel.applicationsContext;
  return ctx.native && !panel.launchBusy && !panel.chooserBusy;
}

function canLaunch(panel) {
  const ctx = panel.applicationsContext;
  return ctx.native && ctx.ready && panel.applicationSelection !== "" && !panel.launchBusy && !panel.chooserBusy;
}

export function panelView(panel, texts) {
  const ctx = panel.applicationsContext;
  const off = !ctx.native;
  return {
    hidden: !ctx.visible,
    hint: ctx.ready ? texts.ready : texts.connect,
    limitations: texts.limitations,
    launchLabel: panel.launchBusy ? texts.launching : texts.launch,
    error: errorMessage(panel.applicationsError, texts),
    started: panel.launchStarted,
    disabled: {
      application: off || panel.launchBusy || panel.listBusy,
      choose: !canBrowse(panel),
      refresh: off || panel.listBusy || panel.launchBusy,
      arguments: off || panel.launchBusy,
      launch: !canLaunch(panel),
    },
  };
}

// Takes the page's new context; returns whether the list should now load by itself, which it
// does once in the page's life, the first time the panel is visible and usable.
export function takeContext(panel, context) {
  if (panel.applicationsContext.ready && !context.ready) panel.launchStarted = false;
  panel.applicationsContext = { ...context };
  return context.visible && context.native && !panel.listRequested;
}

export function selectApplication(panel, value) {
  panel.applicationSelection = value;
  panel.applicationsError = null;
  panel.launchStarted = false;
}

export async function loadApplications(panel, call, view) {
  if (!canLoad(panel)) return;
  panel.listBusy = true;
  panel.listRequested = true;
  panel.applicationsError = null;
  view.fill();
  view.update();
  try {
    panel.applicationList = applicationRecords(await call("list_applications"));
  } catch (error) {
    panel.applicationsError = { key: "listFailed", detail: text(error) };
  } finally {
    panel.listBusy = false;
    view.fill();
    view.update();
  }
}

export async function chooseExecutable(panel, call, view) {
  if (!canBrowse(panel)) return;
  panel.chooserBusy = true;
  panel.applicationsError = null;
  view.update();
  try {
    const path = await call("choose_application");
    if (typeof path === "string" && path !== "") {
      panel.chosenExecutable = path;
      panel.applicationSelection = path;
      panel.launchStarted = false;
      view.fill();
    }
  } catch (error) {
    panel.applicationsError = { key: null, detail: text(error) };
  } finally {
    panel.chooserBusy = false;
    view.update();
  }
}

export async function launchApplication(panel, call, view) {
  if (!canLaunch(panel)) return;
  panel.launchBusy = true;
  panel.applicationsError = null;
  panel.launchStarted = false;
  view.update();
  try {
    await call("launch_application", { selection: panel.applicationSelection, arguments: panel.launchArguments });
    panel.launchStarted = true;
  } catch (error) {
    panel.applicationsError = { key: "failed", detail: text(error) };
  } finally {
    panel.launchBusy = false;
    view.update();
  }
}

// The panel as first drawn: hidden, with an empty selector that the shell fills as plain text.
export function panelMarkup(texts, launchArguments) {
  return `
    <section id="applications-panel" class="panel applications-panel" aria-labelledby="applications-title" hidden>
      <h2 id="applications-title">${escapeHtml(texts.title)}</h2>
      <p class="field-hint">${escapeHtml(texts.description)}</p>
      <div class="applications-choice">
        <select id="application" aria-label="${escapeHtml(texts.choose)}"></select>
        <button id="choose-application" class="text-button" type="button">${escapeHtml(texts.file)}</button>
      </div>
      <div class="applications-options">
        <details>
          <summary>${escapeHtml(texts.arguments)}</summary>
          <input id="application-arguments" type="text" aria-label="${escapeHtml(texts.arguments)}"
            value="${escapeHtml(launchArguments)}" maxlength="${argumentsLimit}" spellcheck="false" autocomplete="off">
          <p class="field-hint">${escapeHtml(texts.argumentsHint)}</p>
        </details>
        <button id="refresh-applications" class="text-button" type="button">${escapeHtml(texts.refresh)}</button>
      </div>
      <p id="application-hint" class="field-hint"></p>
      <p id="application-limitations" class="field-hint">${escapeHtml(texts.limitations)}</p>
      <p id="application-error" class="routing-error" role="alert" hidden></p>
      <p id="application-started" class="field-hint" role="status" hidden>${escapeHtml(texts.started)}</p>
      <button id="launch-application" class="primary" type="button">${escapeHtml(texts.launch)}</button>
    </section>`;
}
