// The audit viewer: one UTC day of the exit peer's journal, a page at a time. Its
// state lives here for the page's life, so leaving and coming back shows the same
// filters, page and error, and a query still running finishes in the background.

import { errorText, invoke, isDesktop } from "../core/bridge.js";
import { escapeHtml, setText } from "../core/text.js";
import { dictionary } from "../i18n/catalogue.js";
import {
  changeFilters,
  createAuditState,
  filtersMarkup,
  nextRequest,
  previousRequest,
  progressText,
  resultsMarkup,
  runQuery,
} from "./audit-logic.js";

// The date filter starts at the day the page loaded, not the day the viewer opened.
const viewer = createAuditState(new Date());
let renderedResults = { element: null, page: null, language: null };

function auditSection() {
  return dictionary(viewer.auditLanguage).audit;
}

function auditText(key) {
  return auditSection()[key];
}

function byId(id) {
  return document.getElementById(id);
}

export function renderAuditScreen(language) {
  viewer.auditLanguage = language;
  return `<button type="button" id="audit-back" class="text-button">← ${auditText("back")}</button>
<form id="audit-form" class="panel audit-form">
  <div class="audit-filters">
${filtersMarkup(viewer.auditFilters, auditText)}
  </div>
  <div class="audit-actions">
    <p class="field-hint">${auditText("hint")}</p>
    <button type="submit" id="audit-search" class="primary">${auditText("search")}</button>
  </div>
</form>
<div id="audit-error" class="report-error" role="alert" hidden></div>
<p id="audit-progress" class="field-hint" role="status" aria-live="polite"></p>
<div id="audit-results"></div>
<div class="audit-pagination" hidden>
  <button type="button" id="audit-previous" class="text-button">${auditText("previous")}</button>
  <span id="audit-page-number" class="field-hint"></span>
  <button type="button" id="audit-next" class="text-button">${auditText("next")}</button>
</div>
<p class="field-hint audit-note">${auditText("note")}</p>`;
}

function readAuditFilters(event) {
  const form = event.currentTarget;
  changeFilters(viewer, Object.fromEntries(new FormData(form)));
  updateAuditScreen();
}

function queryAudit(query) {
  return invoke("query_audit", { query }).catch((error) => Promise.reject(errorText(error)));
}

async function runAuditQuery(cursor, index) {
  if (!isDesktop) return;
  const moved = await runQuery(viewer, cursor, index, queryAudit, updateAuditScreen);
  if (moved) byId("audit-progress")?.scrollIntoView({ block: "start", behavior: "instant" });
}

function goTo(request) {
  if (request) runAuditQuery(request.cursor, request.index);
}

export function bindAuditScreen(onBack) {
  const form = byId("audit-form");
  if (!form) return;
  byId("audit-back").addEventListener("click", () => onBack());
  form.addEventListener("input", readAuditFilters);
  form.addEventListener("change", readAuditFilters);
  // The browser checks the date and port first and only then submits.
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    runAuditQuery(null, 0);
  });
  byId("audit-next").addEventListener("click", () => goTo(nextRequest(viewer)));
  byId("audit-previous").addEventListener("click", () => goTo(previousRequest(viewer)));
  updateAuditScreen();
}

function updateErrorBox() {
  const box = byId("audit-error");
  box.hidden = viewer.auditError === "";
  box.innerHTML = box.hidden
    ? ""
    : `<p>${auditText("failed")}</p><p class="technical-message">${escapeHtml(viewer.auditError)}</p>`;
}

// Rebuilt only when another page arrives, so a record's opened details stay open
// while the screen updates around them.
function updateResults() {
  const element = byId("audit-results");
  const current = { element, page: viewer.shownPage, language: viewer.auditLanguage };
  if (Object.keys(current).every((key) => current[key] === renderedResults[key])) return;
  element.innerHTML = resultsMarkup(viewer.shownPage, auditText, auditSection().events);
  renderedResults = current;
}

function updatePaging() {
  const shown = viewer.shownPage !== null;
  document.querySelector(".audit-pagination").hidden = !shown;
  byId("audit-previous").disabled = viewer.auditBusy || viewer.pageIndex === 0;
  byId("audit-next").disabled = viewer.auditBusy || !viewer.shownPage?.nextCursor;
  setText("audit-page-number", `${auditText("page")} ${viewer.pageIndex + 1}`);
}

function updateAuditScreen() {
  const form = byId("audit-form");
  if (!form) return;
  form.setAttribute("aria-busy", String(viewer.auditBusy));
  for (const control of form.elements) control.disabled = viewer.auditBusy || !isDesktop;
  setText("audit-search", auditText(viewer.auditBusy ? "searching" : "search"));
  updateErrorBox();
  setText("audit-progress", progressText(viewer, isDesktop, auditText));
  updateResults();
  updatePaging();
}
