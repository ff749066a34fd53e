// The settings form's rules without the DOM: the draft compared with the saved
// settings, the routing list parsed as the form checks it, and the Settings a save
// sends. The back end normalises again when it saves; this side only has to agree
// with it, so a list the form accepts is one the back end accepts.

import { formatCidrList } from "../core/routing.js";

const maxRoutingEntries = 128;
const echoedLength = 80;
const previewEntries = 4;

// \s is the web platform's own white space (no-break, ideographic, line and paragraph
// separators, byte order mark), which is what users paste between entries.
const separators = /[\s,;]+/;
const octet = "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])";
const entryPattern = new RegExp(`^${octet}\\.${octet}\\.${octet}\\.${octet}(?:/(3[0-2]|[12][0-9]|[0-9]))?$`);

function networkOf(match) {
  const prefix = match[5] === undefined ? 32 : Number(match[5]);
  const address = ((Number(match[1]) << 24) | (Number(match[2]) << 16) | (Number(match[3]) << 8) | Number(match[4])) >>> 0;
  // A shift by 32 is a shift by 0 in JavaScript, so /0 needs its own mask.
  const mask = prefix === 0 ? 0 : (0xffffffff << (32 - prefix)) >>> 0;
  const network = (address & mask) >>> 0;
  const groups = [network >>> 24, (network >>> 16) & 255, (network >>> 8) & 255, network & 255];
  return `${groups.join(".")}/${prefix}`;
}

export function parseCidrs(text) {
  const pieces = String(text ?? "").split(separators).filter((piece) => piece !== "");
  if (pieces.length === 0) return { error: "empty" };
  // Counted with repeats and before any check, as the back end counts them.
  if (pieces.length > maxRoutingEntries) return { error: "limit" };
  const cidrs = [];
  for (const piece of pieces) {
    const match = entryPattern.exec(piece);
    if (!match) return { error: "invalid", value: piece.slice(0, echoedLength) };
    const network = networkOf(match);
    if (!cidrs.includes(network)) cidrs.push(network);
  }
  return { cidrs };
}

export function listApplies(mode) {
  return mode === "include" || mode === "exclude";
}

export function routingDescriptionKey(mode) {
  if (mode === "apps") return "routingAppsHint";
  if (mode === "include") return "routingIncludeHint";
  if (mode === "exclude") return "routingExcludeHint";
  return "routingAllHint";
}

// The text area's custom validity message: empty when the list is acceptable or does
// not apply in the chosen mode.
export function routingMessage(mode, parsed, text) {
  if (!listApplies(mode) || !parsed.error) return "";
  if (parsed.error === "empty") return text("routingEmpty");
  if (parsed.error === "limit") return text("routingLimit");
  return `${text("routingInvalid")} ${parsed.value}`;
}

export function routingPreview(cidrs, text) {
  const shown = formatCidrList(cidrs.slice(0, previewEntries)).split("\n").join(", ");
  const more = cidrs.length > previewEntries ? ", …" : "";
  return `${text("routingPreview")} (${cidrs.length}): ${shown}${more}`;
}

// Exact text comparison on purpose: a stray space or a reordered list is an edit the
// user has not saved yet.
export function hasUnsavedChanges(draft, saved) {
  return (
    draft.language !== saved.language ||
    draft.mtu !== String(saved.mtu) ||
    draft.apiUrl !== saved.apiUrl ||
    draft.routingMode !== saved.routing.mode ||
    draft.routingAddresses !== formatCidrList(saved.routing.cidrs)
  );
}

// Only the five known keys go out: the back end refuses any other. The country is
// not on this form, so the saved one is kept.
export function settingsFromDraft(draft, saved) {
  const parsed = parseCidrs(draft.routingAddresses);
  return {
    language: draft.language,
    country: saved.country,
    mtu: Number(draft.mtu),
    apiUrl: draft.apiUrl.trim(),
    routing: { mode: draft.routingMode, cidrs: parsed.cidrs ?? [] },
  };
}

export function saveStatusKey(saving, changed) {
  if (saving) return "saving";
  return changed ? "unsaved" : "noChanges";
}
