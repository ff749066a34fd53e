// The audit viewer's rules without the DOM: its state, the query a search sends,
// paging over the cursors the service hands out, and the filters and results as
// markup. Every value of a record comes from the journal, and every filter from the
// user: both are treated as hostile text.

import { escapeHtml } from "../core/text.js";

const filterKeys = ["date", "clientIp", "destinationIp", "port", "protocol", "sessionId"];

export function utcDateText(now) {
  return now.toISOString().slice(0, 10);
}

export function createAuditState(now) {
  const auditFilters = Object.fromEntries(filterKeys.map((key) => [key, ""]));
  auditFilters.date = utcDateText(now);
  return {
    auditFilters,
    shownPage: null,
    auditError: "",
    auditBusy: false,
    cursorStack: [null],
    pageIndex: 0,
    auditLanguage: "ko",
  };
}

// A cursor belongs to the search that produced it, so any change of a filter throws
// away the page and the way back to earlier pages.
export function changeFilters(viewer, values) {
  for (const key of filterKeys) {
    if (typeof values[key] === "string") viewer.auditFilters[key] = values[key];
  }
  viewer.shownPage = null;
  viewer.auditError = "";
  viewer.cursorStack = [null];
  viewer.pageIndex = 0;
}

function trimmedOrNull(text) {
  const trimmed = text.trim();
  return trimmed === "" ? null : trimmed;
}

export function buildAuditQuery(filters, cursor) {
  return {
    date: filters.date,
    clientIp: trimmedOrNull(filters.clientIp),
    destinationIp: trimmedOrNull(filters.destinationIp),
    port: filters.port === "" ? null : Number(filters.port),
    protocol: filters.protocol === "" ? null : filters.protocol,
    sessionId: trimmedOrNull(filters.sessionId),
    cursor: cursor ?? null,
  };
}

export function nextRequest(viewer) {
  const cursor = viewer.shownPage?.nextCursor;
  return cursor ? { cursor, index: viewer.pageIndex + 1 } : null;
}

export function previousRequest(viewer) {
  if (viewer.pageIndex === 0) return null;
  return { cursor: viewer.cursorStack[viewer.pageIndex - 1], index: viewer.pageIndex - 1 };
}

// One query at a time. `call` sends the query and rejects with the error's text;
// `update` redraws. Resolves true when the shown page moved to another index, which is
// when the viewer scrolls back to the top of the results.
export async function runQuery(viewer, cursor, index, call, update) {
  if (viewer.auditBusy) return false;
  const moved = index !== viewer.pageIndex;
  viewer.auditBusy = true;
  viewer.auditError = "";
  update();
  let succeeded = false;
  try {
    const page = await call(buildAuditQuery(viewer.auditFilters, cursor));
    viewer.shownPage = page;
    viewer.cursorStack = [...viewer.cursorStack.slice(0, index), cursor ?? null];
    viewer.pageIndex = index;
    succeeded = true;
  } catch (error) {
    viewer.auditError = String(error);
  } finally {
    viewer.auditBusy = false;
    update();
  }
  return succeeded && moved;
}

export function progressText(viewer, desktop, text) {
  if (viewer.auditBusy) return text("searching");
  if (!desktop) return text("preview");
  if (viewer.shownPage) return `${text("count")}: ${viewer.shownPage.records.length}`;
  return text("prompt");
}

// Only the journal's own ISO 8601 form counts as a time: engines read other
// texts with digits in them as dates in their own ways, so a damaged field
// could otherwise show as some unrelated moment.
const isoTime = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$/;

export function formatAuditTime(timestamp) {
  if (typeof timestamp !== "string" || !isoTime.test(timestamp)) return timestamp;
  const time = new Date(timestamp);
  if (Number.isNaN(time.getTime())) return timestamp;
  return time.toISOString().replace("T", " ").replace(/Z$/, "");
}

// Own entries only: an event named "constructor" must not find Object's.
export function eventLabel(event, events) {
  if (event === undefined || event === null) return "";
  if (Object.hasOwn(events, event) && typeof events[event] === "string") return events[event];
  return event;
}

function orDash(value) {
  return value === undefined || value === null ? "—" : value;
}

// Direction controls inside a record would let a journal value reorder what the raw
// view shows around it; written as JSON escapes the record stays the same JSON.
const directionControls = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

export function rawRecordText(record) {
  return JSON.stringify(record, null, 2).replace(
    directionControls,
    (mark) => `\\u${mark.charCodeAt(0).toString(16).padStart(4, "0")}`,
  );
}

function filterField(key, label, control, text) {
  return `<div><label for="audit-${key}">${text(label)}</label>${control}</div>`;
}

function textInput(key, maxLength, filters, text) {
  return `<input id="audit-${key}" name="${key}" type="text" maxlength="${maxLength}" value="${escapeHtml(filters[key])}" placeholder="${text("optional")}" autocomplete="off" spellcheck="false">`;
}

function protocolSelect(chosen, text) {
  const options = [
    ["", text("all")],
    ["TCP", "TCP"],
    ["UDP", "UDP"],
  ].map(([value, label]) => `<option value="${value}"${value === chosen ? " selected" : ""}>${label}</option>`);
  return `<select id="audit-protocol" name="protocol">${options.join("")}</select>`;
}

// The filter grid; each field is named after its filter key, so the form's own data
// reads back into the filters.
export function filtersMarkup(filters, text) {
  const date = `<input id="audit-date" name="date" type="date" required value="${escapeHtml(filters.date)}" autocomplete="off" spellcheck="false">`;
  const port = `<input id="audit-port" name="port" type="number" min="1" max="65535" step="1" value="${escapeHtml(filters.port)}" placeholder="${text("optional")}" autocomplete="off" spellcheck="false">`;
  return [
    filterField("date", "date", date, text),
    filterField("clientIp", "client", textInput("clientIp", 45, filters, text), text),
    filterField("destinationIp", "destination", textInput("destinationIp", 45, filters, text), text),
    filterField("port", "port", port, text),
    filterField("protocol", "protocol", protocolSelect(filters.protocol, text), text),
    filterField("sessionId", "session", textInput("sessionId", 256, filters, text), text),
  ].join("\n");
}

function recordRows(record, text, events) {
  const cells = [
    formatAuditTime(record.timestamp),
    eventLabel(record.event, events),
    orDash(record.client_ip),
    orDash(record.destination),
    orDash(record.protocol),
  ];
  const summary = `${text("raw")} · <bdi>${escapeHtml(record.session_id)}</bdi> · #${escapeHtml(record.sequence)}`;
  return `<tr>${cells.map((cell) => `<td>${escapeHtml(cell)}</td>`).join("")}</tr>
<tr class="audit-detail"><td colspan="5"><details><summary>${summary}</summary><pre>${escapeHtml(rawRecordText(record))}</pre></details></td></tr>`;
}

function resultsTable(records, text, events) {
  const headers = ["time", "event", "client", "destination", "protocol"]
    .map((key) => `<th scope="col">${text(key)}</th>`)
    .join("");
  const rows = records.map((record) => recordRows(record, text, events)).join("\n");
  return `<div class="audit-table-wrap" tabindex="0" role="region" aria-label="${text("count")}">
<table class="audit-table"><thead><tr>${headers}</tr></thead><tbody>${rows}</tbody></table></div>`;
}

// The content of the results block for a shown page; empty while none is shown.
export function resultsMarkup(page, text, events) {
  if (!page) return "";
  const parts = [];
  if (page.skipped > 0) {
    parts.push(`<p class="report-error">${text("skipped")}: ${escapeHtml(page.skipped)}. ${text("skippedHint")}</p>`);
  }
  if (page.records.length > 0) {
    parts.push(resultsTable(page.records, text, events));
  } else {
    const more = page.nextCursor ? ` ${text("more")}` : "";
    parts.push(`<p class="audit-empty field-hint">${text("empty")}${more}</p>`);
  }
  return parts.join("\n");
}
