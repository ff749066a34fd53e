// The page's whole state, one object for the life of the page: every screen
// reads and writes the same fields, and every render draws from them.
import { isDesktop } from "./bridge.js";
import { formatCidrList } from "./routing.js";

// The names in capitals are the back end's values, which the build writes in
// (build-values.mjs).
export const defaultSettings = Object.freeze({
  language: "ko",
  country: "NN",
  mtu: __DEFAULT_MTU__,
  apiUrl: __DEFAULT_BROKER_URL__,
  routing: Object.freeze({ mode: "all", cidrs: Object.freeze([]) }),
});

// The MTUs the back end accepts, both included.
export const mtuRange = Object.freeze({ min: __MIN_MTU__, max: __MAX_MTU__ });

export const idleStatus = Object.freeze({
  phase: "stopped",
  message: "",
  mode: null,
  localIp: null,
  peer: null,
  peers: 0,
  bytesSent: 0,
  bytesReceived: 0,
});

// The settings form's values as the user types them: all texts.
export function makeDraft(settings) {
  return {
    language: settings.language,
    mtu: String(settings.mtu),
    apiUrl: settings.apiUrl,
    routingMode: settings.routing.mode,
    routingAddresses: formatCidrList(settings.routing.cidrs),
  };
}

export const state = {
  isDesktop,
  bootstrapped: false,
  startupFailed: false,
  currentScreen: "connection",
  savedSettings: defaultSettings,
  settingsDraft: makeDraft(defaultSettings),
  vpnStatus: idleStatus,
  sharingStatus: idleStatus,
  appVersion: __APP_VERSION__,
  applicationRoutingAvailable: true,
  pendingAction: null,
  savingCountry: false,
  countryCodes: [],
  countriesLoaded: false,
  countriesLoading: false,
  countriesError: "",
  countriesRequestSeq: 0,
  savingSettings: false,
  advancedOpen: false,
  notice: null,
  toastTimer: null,
  uiLogLines: [],
  // Status events seen since subscribing; tells start-up whether the
  // bootstrap reply's statuses are already older than an event.
  statusEventCount: 0,
};

const inactivePhases = ["stopped", "error", "unavailable"];

export function isVpnActive() {
  return !inactivePhases.includes(state.vpnStatus.phase);
}
