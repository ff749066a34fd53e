import { test } from "node:test";
import assert from "node:assert/strict";
import en from "../../src/i18n/en.js";
import {
  connectBlocked,
  connectionCard,
  formatBytes,
  phaseLabel,
  routingSummary,
  sharingPanel,
} from "../../src/screens/connection-logic.js";

const t = en.main;
const allTraffic = { mode: "all", cidrs: [] };

function status(fields = {}) {
  return {
    phase: "stopped",
    message: "",
    mode: null,
    localIp: null,
    peer: null,
    peers: 0,
    bytesSent: 0,
    bytesReceived: 0,
    connectionAttempt: 0,
    connectionAttemptLimit: 0,
    routing: null,
    ...fields,
  };
}

// A bootstrapped desktop page with nothing in flight.
function page(fields = {}) {
  return {
    isDesktop: true,
    bootstrapped: true,
    startupFailed: false,
    pendingAction: null,
    savingCountry: false,
    savingSettings: false,
    vpnStatus: status(),
    sharingStatus: status(),
    savedSettings: { routing: allTraffic },
    ...fields,
  };
}

test("formatBytes picks the unit before rounding and stops at GB", () => {
  const cases = [
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1280, "1.3 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [1073741823, "1024.0 MB"],
    [1073741824, "1.0 GB"],
    [1099511627776, "1024.0 GB"],
    [undefined, "0 B"],
    [Number.NaN, "0 B"],
  ];
  for (const [bytes, expected] of cases) assert.equal(formatBytes(bytes), expected, String(bytes));
});

test("phaseLabel names known phases and shows any other phase as it came", () => {
  const cases = [
    ["stopped", "Disconnected"],
    ["listening", "Sharing"],
    ["unavailable", "Service unavailable"],
    ["paused", "paused"],
    // Names of object properties are phases the dictionary does not hold.
    ["constructor", "constructor"],
    ["__proto__", "__proto__"],
    ["toString", "toString"],
    ['<img src=x onerror=alert(1)>"', '<img src=x onerror=alert(1)>"'],
  ];
  for (const [phase, expected] of cases) assert.equal(phaseLabel({ phase }, t), expected, phase);
});

test("the card of a ready page follows the VPN phase", () => {
  const rows = [
    // phase, state, phase text, badge, hint, note, button, icon, disabled
    ["stopped", "idle", "Disconnected", "off", "ready", "idleNote", "Connect VPN", "power", false],
    ["starting", "connecting", "Preparing connection", "inProgress", "connectingHint", "activeNote", "Cancel connection", "close", false],
    ["connecting", "connecting", "Connecting", "inProgress", "connectingHint", "activeNote", "Cancel connection", "close", false],
    ["retrying", "connecting", "Reconnecting", "inProgress", "retryingHint", "activeNote", "Cancel connection", "close", false],
    ["connected", "connected", "Connected", "on", "connectedHint", "activeNote", "Disconnect", "power", false],
    ["stopping", "connecting", "Disconnecting", "inProgress", "stoppingHint", "activeNote", "Disconnecting", "power", true],
    ["error", "error", "Connection failed", "needsAttention", "errorHint", "idleNote", "Try again", "refresh", false],
    ["unavailable", "error", "Service unavailable", "needsAttention", "unavailableHint", "unknownNote", "Connect VPN", "power", true],
    ["paused", "idle", "paused", "off", "ready", "activeNote", "Disconnect", "power", false],
  ];
  for (const [phase, state, phaseText, badge, hint, note, label, icon, disabled] of rows) {
    const card = connectionCard(page({ vpnStatus: status({ phase }) }), t);
    assert.deepEqual(
      [card.state, card.phase, card.badge, card.hint, card.note, card.label, card.icon, card.disabled],
      [state, phaseText, t[badge], t[hint], t[note], label, icon, disabled],
      phase,
    );
  }
});

test("the card before bootstrap, in the preview and after a failed start-up", () => {
  const loading = connectionCard(page({ bootstrapped: false }), t);
  assert.deepEqual(
    [loading.state, loading.phase, loading.hint, loading.label, loading.note, loading.disabled],
    ["connecting", "Loading…", "Loading…", "Loading…", t.unknownNote, true],
  );

  const preview = connectionCard(page({ isDesktop: false, bootstrapped: false }), t);
  assert.deepEqual(
    [preview.state, preview.phase, preview.label, preview.note, preview.disabled],
    ["idle", "Disconnected", "Connect VPN", t.idleNote, true],
  );

  // Later events still move the button and the figures, never the card's own texts.
  const failed = connectionCard(
    page({ bootstrapped: false, startupFailed: true, vpnStatus: status({ phase: "connecting", bytesSent: 2048 }) }),
    t,
  );
  assert.deepEqual(
    [failed.state, failed.badge, failed.phase, failed.hint, failed.note, failed.label, failed.icon, failed.disabled],
    ["error", t.needsAttention, t.error, t.initializationHint, t.unknownNote, "Cancel connection", "close", true],
  );
  assert.equal(failed.sent, "2.0 KB");
});

test("while a call is pending the label follows it and the button stays disabled", () => {
  const cases = [
    ["error", "connect", "error", "Preparing connection"],
    ["stopped", "connect", "connecting", "Preparing connection"],
    ["connecting", "disconnect", "connecting", "Disconnecting"],
    ["connected", "disconnect", "connected", "Disconnecting"],
  ];
  for (const [phase, pendingAction, state, label] of cases) {
    const card = connectionCard(page({ pendingAction, vpnStatus: status({ phase }) }), t);
    assert.deepEqual([card.state, card.label, card.disabled, card.busy], [state, label, true, true], `${phase} ${pendingAction}`);
  }
});

test("connectBlocked refuses whenever another action or the phase forbids it", () => {
  const cases = [
    [{}, false],
    [{ isDesktop: false }, true],
    [{ bootstrapped: false }, true],
    [{ pendingAction: "connect" }, true],
    [{ savingCountry: true }, true],
    [{ savingSettings: true }, true],
    [{ vpnStatus: status({ phase: "stopping" }) }, true],
    [{ vpnStatus: status({ phase: "unavailable" }) }, true],
    [{ vpnStatus: status({ phase: "error" }) }, false],
  ];
  for (const [fields, blocked] of cases) assert.equal(connectBlocked(page(fields)), blocked, JSON.stringify(fields));
});

test("the attempt line shows only for a sensible attempt of a running try", () => {
  const cases = [
    [{ phase: "retrying", connectionAttempt: 3, connectionAttemptLimit: 10 }, {}, { attempt: "3", limit: "10" }],
    [{ phase: "connecting", connectionAttempt: 1, connectionAttemptLimit: 1 }, {}, { attempt: "1", limit: "1" }],
    [{ phase: "retrying", connectionAttempt: 0, connectionAttemptLimit: 10 }, {}, null],
    [{ phase: "retrying", connectionAttempt: 4, connectionAttemptLimit: 3 }, {}, null],
    [{ phase: "retrying", connectionAttempt: 2, connectionAttemptLimit: undefined }, {}, null],
    [{ phase: "connected", connectionAttempt: 2, connectionAttemptLimit: 10 }, {}, null],
    [{ phase: "retrying", connectionAttempt: 3, connectionAttemptLimit: 10 }, { startupFailed: true }, null],
    [{ phase: "retrying", connectionAttempt: 3, connectionAttemptLimit: 10 }, { bootstrapped: false }, null],
  ];
  for (const [fields, pageFields, expected] of cases) {
    const card = connectionCard(page({ ...pageFields, vpnStatus: status(fields) }), t);
    assert.deepEqual(card.attempt, expected, JSON.stringify({ fields, pageFields }));
  }
});

test("details show a dash for a missing address and the service's texts as they are", () => {
  const hostile = '<img src=x onerror=alert(1)> "quoted" \u202Egnp.exe';
  const empty = connectionCard(page({ vpnStatus: status({ localIp: "", peer: null }) }), t);
  assert.deepEqual([empty.localIp, empty.peer, empty.detailsSummary], ["—", "—", "IPv4 · P2P"]);

  // Set as plain text later: escaping here would show entities to the user.
  const shown = connectionCard(page({ vpnStatus: status({ phase: "error", peer: hostile, message: hostile }) }), t);
  assert.deepEqual([shown.peer, shown.message, shown.detailsSummary], [hostile, hostile, "Error details"]);
});

test("the sharing panel follows the sharing phase and the page's readiness", () => {
  const rows = [
    // page fields, sharing status, state, phase text, hint
    [{ isDesktop: false, bootstrapped: false }, {}, "idle", "Preview", "sharingUnavailable"],
    [{ bootstrapped: false }, { phase: "listening" }, "connected", "Loading…", "sharingUnavailable"],
    [{ bootstrapped: false, startupFailed: true }, {}, "idle", "Loading…", "sharingUnavailable"],
    [{}, { phase: "unavailable" }, "idle", "Service unavailable", "sharingUnavailable"],
    [{}, { phase: "listening", peers: 0 }, "connected", "Sharing", "sharingWaiting"],
    [{}, { phase: "connected", peers: 2 }, "connected", "Connected", "sharingActive"],
    [{}, { phase: "retrying" }, "connecting", "Reconnecting", "sharingRetrying"],
    [{}, { phase: "error" }, "idle", "Connection failed", "sharingFailed"],
    [{}, { phase: "stopped" }, "idle", "Disconnected", "sharingStopped"],
  ];
  for (const [pageFields, fields, state, phaseText, hint] of rows) {
    const panel = sharingPanel(page({ ...pageFields, sharingStatus: status(fields) }), t);
    assert.deepEqual([panel.state, panel.phase, panel.hint], [state, phaseText, t[hint]], JSON.stringify([pageFields, fields]));
  }

  const figures = sharingPanel(page({ sharingStatus: status({ peers: 12, bytesSent: 1536, bytesReceived: 5 }) }), t);
  assert.deepEqual([figures.peers, figures.sent, figures.received], ["12", "1.5 KB", "5 B"]);
});

test("the routing summary shows the running routing and notes a saved change", () => {
  const include3 = { mode: "include", cidrs: ["10.0.0.0/8", "192.168.1.1/32", "172.16.0.0/12"] };
  const cases = [
    // VPN phase, running routing, saved routing, label, mode text, pending
    ["connected", allTraffic, include3, "Current VPN traffic", "Use VPN for all internet traffic", true],
    ["stopped", allTraffic, include3, "Next connection", "Use VPN only for listed addresses (3)", false],
    ["connected", null, allTraffic, "Current VPN traffic", "Use VPN for all internet traffic", false],
    ["connecting", include3, { mode: "include", cidrs: [...include3.cidrs].reverse() }, "Current VPN traffic", "Use VPN only for listed addresses (3)", true],
    ["connected", include3, include3, "Current VPN traffic", "Use VPN only for listed addresses (3)", false],
    ["connected", { mode: "exclude", cidrs: ["1.1.1.1/32"] }, { mode: "exclude", cidrs: [] }, "Current VPN traffic", "Bypass VPN for listed addresses (1)", true],
    ["connected", { mode: "apps", cidrs: [] }, { mode: "apps", cidrs: ["1.1.1.1/32"] }, "Current VPN traffic", "Only apps launched here", false],
    ["error", include3, allTraffic, "Next connection", "Use VPN for all internet traffic", false],
  ];
  for (const [phase, routing, saved, label, mode, pending] of cases) {
    const summary = routingSummary(page({ vpnStatus: status({ phase, routing }), savedSettings: { routing: saved } }), allTraffic, t);
    assert.deepEqual([summary.label, summary.mode, summary.pending], [label, mode, pending], JSON.stringify([phase, routing, saved]));
  }
});
