// The launch panel on the page. Its state lives here for the page's life, so the list, the
// choice, the arguments and the last outcome survive every render; the page only tells it, at
// each view update, whether it is visible and whether launching is possible.
import { invoke } from "../core/bridge.js";
import { setText } from "../core/text.js";
import { dictionary } from "../i18n/catalogue.js";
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
} from "./applications-logic.js";

const panel = createPanel();
const view = { fill: fillApplicationOptions, update: updateApplicationsPanel };

function texts() {
  return dictionary(panel.applicationsContext.language).applications;
}

function element(id) {
  return document.getElementById(id);
}

// Option texts come from desktop entries and the file system: set as text, never as markup.
function fillApplicationOptions() {
  const select = element("application");
  if (!select) return;
  const options = applicationOptions(panel, texts());
  keepSelectionOffered(panel, options);
  select.replaceChildren(
    ...options.map((option) => {
      const node = document.createElement("option");
      node.value = option.value;
      node.textContent = option.text;
      if (option.title) node.title = option.title;
      return node;
    }),
  );
  select.value = panel.applicationSelection;
}

function setDisabled(id, disabled) {
  const node = element(id);
  if (node) node.disabled = disabled;
}

function setShown(id, shown) {
  const node = element(id);
  if (node) node.hidden = !shown;
}

function updateApplicationsPanel() {
  const section = element("applications-panel");
  if (!section) return;
  const shown = panelView(panel, texts());
  section.hidden = shown.hidden;
  setText("application-hint", shown.hint);
  setText("application-limitations", shown.limitations);
  setText("launch-application", shown.launchLabel);
  setText("application-error", shown.error ?? "");
  setShown("application-error", shown.error !== null);
  setShown("application-started", shown.started);
  setDisabled("application", shown.disabled.application);
  setDisabled("choose-application", shown.disabled.choose);
  setDisabled("refresh-applications", shown.disabled.refresh);
  setDisabled("application-arguments", shown.disabled.arguments);
  setDisabled("launch-application", shown.disabled.launch);
}

export function renderApplicationsPanel(language) {
  return panelMarkup(dictionary(language).applications, panel.launchArguments);
}

export function bindApplicationsPanel(language) {
  panel.applicationsContext = { ...panel.applicationsContext, language };
  fillApplicationOptions();
  element("application")?.addEventListener("change", (event) => {
    selectApplication(panel, event.target.value);
    updateApplicationsPanel();
  });
  element("application-arguments")?.addEventListener("input", (event) => {
    panel.launchArguments = event.target.value;
  });
  element("refresh-applications")?.addEventListener("click", () => loadApplications(panel, invoke, view));
  element("choose-application")?.addEventListener("click", () => chooseExecutable(panel, invoke, view));
  element("launch-application")?.addEventListener("click", () => launchApplication(panel, invoke, view));
}

export function setApplicationsContext(context) {
  const shouldLoad = takeContext(panel, context);
  updateApplicationsPanel();
  if (shouldLoad) loadApplications(panel, invoke, view);
}
