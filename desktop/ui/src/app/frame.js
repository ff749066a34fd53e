// The application frame: the page around the screens (top bar, heading,
// notice, toast), the moves between them, and start-up. It alone knows every
// screen; screens reach it through core/page.js. Every render rebuilds the
// markup from state; status events only update it in place.
import { invoke, listen } from "../core/bridge.js";
import { loadCountries } from "../core/countries.js";
import { icon } from "../core/icons.js";
import { showFailure, updateNotice } from "../core/notice.js";
import { providePage } from "../core/page.js";
import { isVpnActive, makeDraft, state } from "../core/state.js";
import { currentLanguage, currentLocale, escapeHtml, mainText } from "../core/text.js";
import { appendUiLog } from "../core/uilog.js";
import { bindApplicationsPanel, renderApplicationsPanel, setApplicationsContext } from "../screens/applications.js";
import { bindAuditScreen, renderAuditScreen } from "../screens/audit.js";
import {
  bindConnectionScreen,
  renderConnectionScreen,
  updateConnectionView,
  updateCountryPanel,
  updateRoutingSummary,
} from "../screens/connection.js";
import { bindReportScreen, renderReportScreen, updateReportScreen } from "../screens/report.js";
import { bindSettingsScreen, renderSettingsScreen, updateSettingsForm } from "../screens/settings.js";

const headings = {
  connection: ["homeTitle", "homeText"],
  settings: ["settings", "preferences"],
  audit: ["auditTitle", "auditIntro"],
  report: ["problemReport", "reportIntro"],
};

const screens = {
  // The connection screen hosts the launch panel.
  connection: () => renderConnectionScreen(renderApplicationsPanel(currentLanguage())),
  settings: () => renderSettingsScreen(),
  audit: () => renderAuditScreen(currentLanguage()),
  report: () => renderReportScreen(),
};

// The screens ask for moves and redraws through core/page.js.
providePage({ navigate, renderPage, updateView });

function navButton(screen) {
  // The audit viewer is reached from the settings, and counts as them.
  const shown = state.currentScreen === screen || (screen === "settings" && state.currentScreen === "audit");
  const marks = shown ? ' class="nav selected" aria-current="page"' : ' class="nav"';
  const dot = screen === "settings" ? '<span id="draft-indicator" class="draft-dot" hidden></span>' : "";
  return `<button type="button"${marks} data-page="${screen}">${icon(screen)}<span>${mainText(screen)}</span>${dot}</button>`;
}

function topBar() {
  const version = `<span class="version">${escapeHtml(state.appVersion)}</span>`;
  const brand = `<a class="brand" href="#" aria-label="Zandro"><img src="/logo.png" alt="" /><strong>Zandro</strong>${version}</a>`;
  const nav = `<nav aria-label="${mainText("navigation")}">${navButton("connection")}${navButton("settings")}${navButton("report")}</nav>`;
  return `<header class="topbar"><div class="topbar-inner">${brand}${nav}</div></header>`;
}

// Filled and shown by updateNotice; its texts are set as plain text.
function noticeBlock() {
  const details = `<details><summary>${mainText("technicalDetails")}</summary><p id="notice-detail" class="notice-detail"></p></details>`;
  const dismiss = `<button type="button" id="dismiss-notice" class="icon-button" aria-label="${mainText("close")}">${icon("close")}</button>`;
  return `<div id="notice" role="alert" hidden>${icon("alert")}<div class="notice-body"><strong id="notice-title"></strong>${details}</div>${dismiss}</div>`;
}

function frameMarkup() {
  const [title, intro] = headings[state.currentScreen];
  const preview = state.isDesktop ? "" : `<div class="preview">${icon("info")}<span>${mainText("preview")}</span></div>`;
  const heading = `<section class="page-heading"><h1 tabindex="-1">${mainText(title)}</h1><p>${mainText(intro)}</p></section>`;
  return `${topBar()}<main>${preview}${heading}${noticeBlock()}${screens[state.currentScreen]()}</main>` +
    '<div id="toast" role="status" aria-live="polite"></div>';
}

function bindFrame(app) {
  for (const button of app.querySelectorAll("button.nav")) {
    button.addEventListener("click", () => navigate(button.dataset.page));
  }
  app.querySelector(".brand").addEventListener("click", (event) => {
    event.preventDefault();
    navigate("connection");
  });
  app.querySelector("#dismiss-notice").addEventListener("click", () => {
    state.notice = null;
    updateNotice();
  });
}

function renderPage(focusHeading) {
  document.documentElement.lang = currentLocale();
  const app = document.getElementById("app");
  app.innerHTML = frameMarkup();
  bindFrame(app);
  bindHandlers();
  updateView();
  if (focusHeading) app.querySelector("h1").focus();
}

function navigate(screen) {
  state.currentScreen = screen;
  renderPage(true);
}

// Each screen finds its own elements or attaches nothing.
function bindHandlers() {
  bindApplicationsPanel(currentLanguage());
  bindConnectionScreen();
  bindAuditScreen(() => {
    state.advancedOpen = true;
    navigate("settings");
  });
  bindSettingsScreen();
  bindReportScreen();
}

function runsApps(status) {
  return status.routing?.mode === "apps";
}

// Each step passes over the elements of screens not shown.
function updateView() {
  setApplicationsContext({
    language: currentLanguage(),
    visible: state.savedSettings.routing.mode === "apps" || (isVpnActive() && runsApps(state.vpnStatus)),
    ready: state.vpnStatus.phase === "connected" && runsApps(state.vpnStatus),
    native: state.isDesktop && state.bootstrapped,
  });
  updateRoutingSummary();
  updateConnectionView();
  updateCountryPanel();
  updateSettingsForm();
  updateReportScreen();
  updateNotice();
}

function logChange(label, before, after) {
  if (after.phase !== before.phase || after.message !== before.message) {
    appendUiLog(`${label} ${after.phase}: ${after.message}`);
  }
}

function connectedForApps(status) {
  return status.phase === "connected" && runsApps(status);
}

function onStatus(status) {
  const wasConnectedForApps = connectedForApps(state.vpnStatus);
  state.statusEventCount += 1;
  logChange("VPN", state.vpnStatus, status.vpn);
  logChange("Sharing", state.sharingStatus, status.sharing);
  state.vpnStatus = status.vpn;
  state.sharingStatus = status.sharing;
  updateView();
  if (!wasConnectedForApps && state.currentScreen === "connection" && connectedForApps(state.vpnStatus)) {
    document.getElementById("applications-panel")?.scrollIntoView({ behavior: "smooth", block: "start" });
  }
}

// Everything is read from the reply before anything is changed, so a reply
// that cannot be applied leaves the page as it was, in the failed state.
function applyBootstrap(reply, eventCountBefore) {
  const { settings, status, version, applicationRouting } = reply;
  const { vpn, sharing } = status;
  const draft = makeDraft(settings);
  state.applicationRoutingAvailable = applicationRouting;
  state.savedSettings = settings;
  state.settingsDraft = draft;
  // An event that came while bootstrap was pending is newer than the reply.
  if (state.statusEventCount === eventCountBefore) {
    state.vpnStatus = vpn;
    state.sharingStatus = sharing;
  }
  state.appVersion = version;
  state.bootstrapped = true;
}

// Subscribes before bootstrapping, so that no status change falls between the
// bootstrap reply and the first event. Not retried: a failure stays shown
// until the page is reloaded.
export async function startUp() {
  appendUiLog("UI started");
  renderPage(false);
  if (!state.isDesktop) return;
  try {
    state.statusEventCount = 0;
    await listen("engine-status", onStatus);
    const eventCountBefore = state.statusEventCount;
    applyBootstrap(await invoke("bootstrap"), eventCountBefore);
  } catch (error) {
    state.startupFailed = true;
    showFailure("initializationHint", error);
    updateView();
    return;
  }
  renderPage(false);
  loadCountries();
}
