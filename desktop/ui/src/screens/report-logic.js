// The problem-report screen without the document: its state, its markup, what
// each control shows, and the two actions. The screen module wires these to
// the page; the calls, the UI log and the page's reactions come in as `env`.
import { errorText } from "../core/bridge.js";
import { icon } from "../core/icons.js";
import { escapeHtml, mainText } from "../core/text.js";

export function createReportState() {
  return {
    reportUsernameDraft: "",
    reportDescriptionDraft: "",
    reportBusy: false,
    reportFailure: "",
    sentReport: null,
  };
}

function hasText(text) {
  return text.trim() !== "";
}

export function canSubmit(report) {
  return hasText(report.reportUsernameDraft) && hasText(report.reportDescriptionDraft);
}

// Numbers past 2^53 arrive rounded, and would open someone else's topic: such
// a reference counts as missing, like a zero or a null.
function isTopicNumber(value) {
  return Number.isSafeInteger(value) && value > 0;
}

export function hasReference(sent) {
  return Boolean(sent) && isTopicNumber(sent.forumId) && isTopicNumber(sent.topicId);
}

// A reply without an object still means the report was filed, just without a link.
function reportReference(reply) {
  return { forumId: reply?.forumId ?? null, topicId: reply?.topicId ?? null };
}

export function reportView(report, isDesktop) {
  const fieldsDisabled = !isDesktop || report.reportBusy;
  return {
    busy: report.reportBusy,
    fieldsDisabled,
    sendDisabled: fieldsDisabled || !canSubmit(report),
    sendLabelKey: report.reportBusy ? "sendingReport" : "sendReport",
    showError: report.reportFailure !== "",
    showSuccess: report.sentReport !== null,
    showReference: hasReference(report.sentReport),
  };
}

// The parser drops one line feed right after <textarea>; writing one keeps a
// draft that starts with an empty line as it was typed.
export function reportMarkup(report) {
  return `<form id="report-form">
<div class="panel report-panel">
<div class="setting-row"><div><label for="report-username">${mainText("reportUsername")}</label><p id="report-username-hint" class="field-hint">${mainText("reportUsernameHint")}</p></div>
<input id="report-username" name="username" type="text" value="${escapeHtml(report.reportUsernameDraft)}" required maxlength="128" pattern="\\S+" autocomplete="username" autocapitalize="off" spellcheck="false" aria-describedby="report-username-hint"></div>
<div class="report-description"><label for="report-description">${mainText("reportDescription")}</label>
<textarea id="report-description" name="description" rows="5" required maxlength="8000" placeholder="${mainText("reportPlaceholder")}" aria-describedby="report-includes">
${escapeHtml(report.reportDescriptionDraft)}</textarea>
<p id="report-includes" class="field-hint">${mainText("reportIncludes")}</p></div>
</div>
<div id="report-error" class="report-error" role="alert" hidden><p>${mainText("reportFailed")}</p><details><summary>${mainText("technicalDetails")}</summary><p id="report-error-detail"></p></details></div>
<div id="report-success" class="report-success" role="status" hidden><p>${mainText("reportSent")}</p>
<div id="report-reference" hidden><button type="button" id="view-report" class="text-button">${mainText("reportView")}${icon("chevron")}</button><p class="field-hint">${mainText("reportViewHint")}</p></div></div>
<div class="report-actions"><button type="submit" id="send-report" class="primary">${mainText("sendReport")}</button></div>
</form>`;
}

// env: isDesktop, call(name, args), log(text), uiLog() → text, update(), sent().
export async function sendReport(report, env) {
  if (!env.isDesktop || report.reportBusy || !canSubmit(report)) return;
  report.reportBusy = true;
  report.reportFailure = "";
  report.sentReport = null;
  env.update();
  // Logged before the log is taken, so the report ends with its own entry.
  env.log("Sending problem report");
  const outcome = await env
    .call("submit_problem_report", {
      username: report.reportUsernameDraft.trim(),
      description: report.reportDescriptionDraft.trim(),
      uiLog: env.uiLog(),
    })
    .then(
      (reply) => ({ reply }),
      (error) => ({ failure: errorText(error) }),
    );
  report.reportBusy = false;
  if ("failure" in outcome) {
    report.reportFailure = outcome.failure;
    env.log(`Report failed: ${outcome.failure}`);
  } else {
    report.sentReport = reportReference(outcome.reply);
    report.reportDescriptionDraft = "";
    env.log("Problem report sent");
    env.sent();
  }
  env.update();
}

// env: call(name, args), fail(key, error). No busy state: each click opens the page again.
export async function viewReport(report, env) {
  const sent = report.sentReport;
  if (!hasReference(sent)) return;
  try {
    await env.call("open_problem_report", { forumId: sent.forumId, topicId: sent.topicId });
  } catch (error) {
    env.fail("reportOpenFailed", error);
  }
}
