// The problem-report screen on the page. Its state lives here for the page's
// life, so the drafts and the last outcome survive navigation, and a send goes
// on when the user leaves the screen. Failures and success show in place.
import { invoke } from "../core/bridge.js";
import { showFailure, showToast } from "../core/notice.js";
import { state } from "../core/state.js";
import { mainText, setText } from "../core/text.js";
import { appendUiLog, uiLogText } from "../core/uilog.js";
import { createReportState, reportMarkup, reportView, sendReport, viewReport } from "./report-logic.js";

const report = createReportState();

function element(id) {
  return document.getElementById(id);
}

export function renderReportScreen() {
  return reportMarkup(report);
}

// The field may be gone (another screen is shown); then only the toast tells.
function announceSent() {
  const description = element("report-description");
  if (description) description.value = "";
  if (state.currentScreen !== "report") showToast(mainText("reportSent"));
}

function readFields() {
  report.reportUsernameDraft = element("report-username").value;
  report.reportDescriptionDraft = element("report-description").value;
  updateReportScreen();
}

// The web view's own validation (required, length, no white space in the ID)
// has already stopped an invalid submission before this runs.
function submit(event) {
  event.preventDefault();
  sendReport(report, {
    isDesktop: state.isDesktop,
    call: invoke,
    log: appendUiLog,
    uiLog: uiLogText,
    update: updateReportScreen,
    sent: announceSent,
  });
}

export function bindReportScreen() {
  const form = element("report-form");
  if (!form) return;
  form.addEventListener("input", readFields);
  form.addEventListener("submit", submit);
  element("view-report").addEventListener("click", () => viewReport(report, { call: invoke, fail: showFailure }));
}

export function updateReportScreen() {
  const form = element("report-form");
  if (!form) return;
  const view = reportView(report, state.isDesktop);
  form.setAttribute("aria-busy", String(view.busy));
  element("report-username").disabled = view.fieldsDisabled;
  element("report-description").disabled = view.fieldsDisabled;
  element("send-report").disabled = view.sendDisabled;
  setText("send-report", mainText(view.sendLabelKey));
  // The back end's text, which may hold anything, goes in as plain text.
  setText("report-error-detail", report.reportFailure);
  element("report-error").hidden = !view.showError;
  element("report-success").hidden = !view.showSuccess;
  element("report-reference").hidden = !view.showReference;
}
