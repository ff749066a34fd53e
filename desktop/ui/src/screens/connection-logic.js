// What the connection card, the traffic figures, the details and the sharing panel show for a
// given state. Every function takes the values it reads and the `main` texts, and touches no
// page, so the rules can be checked without one.
import { routingModeKey } from "../core/routing.js";

const inProgressPhases = ["starting", "connecting", "retrying"];
const inactivePhases = ["stopped", "error", "unavailable"];
const sharingOnPhases = ["listening", "connected"];
const byteUnits = ["B", "KB", "MB", "GB"];

const emDash = "—";

// Phase names come from the service: only a text the section itself holds counts, so a phase
// named like an object property ("constructor", "__proto__") shows its own name.
function ownText(texts, key) {
  return Object.hasOwn(texts, key) && typeof texts[key] === "string" ? texts[key] : undefined;
}

export function phaseLabel(status, texts) {
  const phase = String(status.phase ?? "");
  return ownText(texts, phase === "stopped" ? "disconnected" : phase) ?? phase;
}

// The unit is chosen by exact thresholds before rounding, so 1048575 stays "1024.0 KB";
// toFixed rounds an exact half up, and every quotient here is exact in binary.
export function formatBytes(value) {
  const bytes = Number.isFinite(value) && value > 0 ? Math.floor(value) : 0;
  if (bytes < 1024) return `${bytes} B`;
  let index = 1;
  while (index < 3 && bytes >= 1024 ** (index + 1)) index += 1;
  return `${(bytes / 1024 ** index).toFixed(1)} ${byteUnits[index]}`;
}

function count(value) {
  return Number.isFinite(value) && value > 0 ? Math.floor(value) : 0;
}

function orDash(value) {
  return value === null || value === undefined || value === "" ? emDash : String(value);
}

// The conditions every row of the card is chosen by. `page` holds the shared state's fields
// isDesktop, bootstrapped, startupFailed, pendingAction, savingCountry, savingSettings, vpnStatus.
function connectionConditions(page) {
  const phase = page.vpnStatus.phase;
  const loading = page.isDesktop && !page.bootstrapped && !page.startupFailed;
  const inProgress = inProgressPhases.includes(phase);
  return {
    phase,
    loading,
    failed: phase === "error" || phase === "unavailable" || page.startupFailed,
    connected: phase === "connected",
    inProgress,
    active: !inactivePhases.includes(phase),
    busy: inProgress || phase === "stopping" || Boolean(page.pendingAction) || loading,
    unready: page.isDesktop && !page.bootstrapped,
  };
}

// The connect button's disabled state; its click handler refuses in exactly the same cases.
export function connectBlocked(page) {
  const phase = page.vpnStatus.phase;
  return (
    !page.isDesktop ||
    !page.bootstrapped ||
    phase === "unavailable" ||
    phase === "stopping" ||
    Boolean(page.pendingAction) ||
    page.savingCountry ||
    page.savingSettings
  );
}

function hintKey(page, phase) {
  if (page.startupFailed) return "initializationHint";
  if (page.isDesktop && !page.bootstrapped) return "loading";
  const byPhase = {
    unavailable: "unavailableHint",
    error: "errorHint",
    retrying: "retryingHint",
    stopping: "stoppingHint",
    connected: "connectedHint",
    starting: "connectingHint",
    connecting: "connectingHint",
  };
  return Object.hasOwn(byPhase, phase) ? byPhase[phase] : "ready";
}

function labelKey(page, c) {
  if (c.loading) return "loading";
  if (page.pendingAction === "disconnect" || c.phase === "stopping") return "stopping";
  if (page.pendingAction === "connect") return "starting";
  if (c.inProgress) return "cancel";
  if (c.active) return "disconnect";
  if (c.phase === "error") return "retry";
  return "connect";
}

function badgeKey(c) {
  if (c.failed) return "needsAttention";
  if (c.connected) return "on";
  if (c.busy) return "inProgress";
  return "off";
}

function cardState(c) {
  if (c.failed) return "error";
  if (c.connected) return "connected";
  if (c.busy) return "connecting";
  return "idle";
}

function noteKey(c) {
  if (c.phase === "unavailable" || c.unready) return "unknownNote";
  return c.active ? "activeNote" : "idleNote";
}

function phaseText(page, texts) {
  if (page.startupFailed) return texts.error;
  if (page.isDesktop && !page.bootstrapped) return texts.loading;
  return phaseLabel(page.vpnStatus, texts);
}

// The attempt line's numbers, or null while it is hidden (a missing counter counts as 0).
function attemptNumbers(page, c) {
  const attempt = count(page.vpnStatus.connectionAttempt);
  const limit = count(page.vpnStatus.connectionAttemptLimit);
  const shown = page.bootstrapped && !page.startupFailed && c.inProgress && attempt > 0 && limit >= attempt;
  return shown ? { attempt: String(attempt), limit: String(limit) } : null;
}

function iconName(c) {
  if (c.inProgress) return "close";
  return c.phase === "error" ? "refresh" : "power";
}

export function connectionCard(page, texts) {
  const c = connectionConditions(page);
  const status = page.vpnStatus;
  return {
    state: cardState(c),
    badge: texts[badgeKey(c)],
    phase: phaseText(page, texts),
    hint: texts[hintKey(page, c.phase)],
    note: texts[noteKey(c)],
    label: texts[labelKey(page, c)],
    icon: iconName(c),
    disabled: connectBlocked(page),
    busy: Boolean(page.pendingAction) || c.phase === "stopping",
    attempt: attemptNumbers(page, c),
    received: formatBytes(status.bytesReceived),
    sent: formatBytes(status.bytesSent),
    localIp: orDash(status.localIp),
    peer: orDash(status.peer),
    message: String(status.message ?? ""),
    detailsSummary: c.failed ? texts.technicalDetails : "IPv4 · P2P",
  };
}

function sharingHintKey(page, phase, peers) {
  if (!page.isDesktop || !page.bootstrapped || phase === "unavailable") return "sharingUnavailable";
  if (sharingOnPhases.includes(phase)) return peers > 0 ? "sharingActive" : "sharingWaiting";
  if (inProgressPhases.includes(phase)) return "sharingRetrying";
  return phase === "error" ? "sharingFailed" : "sharingStopped";
}

function sharingState(phase) {
  if (sharingOnPhases.includes(phase)) return "connected";
  return inProgressPhases.includes(phase) ? "connecting" : "idle";
}

function sharingPhaseText(page, texts) {
  if (!page.isDesktop) return texts.previewLabel;
  if (!page.bootstrapped) return texts.loading;
  return phaseLabel(page.sharingStatus, texts);
}

// `page` holds isDesktop, bootstrapped and sharingStatus.
export function sharingPanel(page, texts) {
  const status = page.sharingStatus;
  const peers = count(status.peers);
  return {
    state: sharingState(status.phase),
    phase: sharingPhaseText(page, texts),
    hint: texts[sharingHintKey(page, status.phase, peers)],
    peers: String(peers),
    sent: formatBytes(status.bytesSent),
    received: formatBytes(status.bytesReceived),
    message: String(status.message ?? ""),
  };
}

function sameList(a, b) {
  return a.length === b.length && a.every((entry, index) => entry === b[index]);
}

function routingDiffers(saved, shown) {
  if (saved.mode !== shown.mode) return true;
  const listed = saved.mode === "include" || saved.mode === "exclude";
  return listed && !sameList(saved.cidrs ?? [], shown.cidrs ?? []);
}

// `page` holds vpnStatus and savedSettings; `fallback` is the routing of the default settings,
// shown while a running session reports none.
export function routingSummary(page, fallback, texts) {
  const active = !inactivePhases.includes(page.vpnStatus.phase);
  const saved = page.savedSettings.routing;
  const shown = active ? (page.vpnStatus.routing ?? fallback) : saved;
  const listed = shown.mode !== "all" && shown.mode !== "apps";
  const mode = texts[routingModeKey(shown.mode)];
  return {
    label: active ? texts.routingCurrent : texts.routingNext,
    mode: listed ? `${mode} (${(shown.cidrs ?? []).length})` : mode,
    pending: active && routingDiffers(saved, shown),
  };
}
