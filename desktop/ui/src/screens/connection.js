// The home screen on the page: the connection card, the destination and sharing panels, the
// launch panel, the details and the protocol note. It keeps no state of its own; everything it
// shows is drawn from the shared state, and status events only update it in place.
import { invoke } from "../core/bridge.js";
import { drawCountriesWith, loadCountries } from "../core/countries.js";
import { icon } from "../core/icons.js";
import { showFailure, showToast } from "../core/notice.js";
import { navigate, updateView } from "../core/page.js";
import { defaultSettings, isVpnActive, state } from "../core/state.js";
import { currentLocale, escapeHtml, fillPlaceholders, mainText, setText } from "../core/text.js";
import { dictionary } from "../i18n/catalogue.js";
import { connectBlocked, connectionCard, routingSummary, sharingPanel } from "./connection-logic.js";
import { countryFlag, countryOptions, countryPanel, countrySaveBlocked, formatCount } from "./connection-country-logic.js";

function texts() {
  return dictionary(state.savedSettings.language).main;
}

function element(id) {
  return document.getElementById(id);
}

function text(key) {
  return escapeHtml(mainText(key));
}

function optionsMarkup() {
  return countryOptions(state.countryCodes, state.savedSettings.country, currentLocale(), mainText("automatic"));
}

function connectionCardMarkup() {
  return `
    <section class="connection-card" aria-label="${text("client")}" data-state="idle">
      <div class="card-heading">
        <span>${icon("connection")}<span>${text("client")}</span></span>
        <span id="state-badge" class="state-badge"></span>
      </div>
      <div class="connection-state">
        <div class="connection-orbit" aria-hidden="true"><div class="power-symbol">${icon("globe")}</div></div>
        <div class="state-copy">
          <h2 id="phase" aria-live="polite"></h2>
          <p id="connection-attempt" aria-live="polite" aria-atomic="true" hidden></p>
          <p id="connection-hint"></p>
        </div>
      </div>
      <button id="connect" class="primary connect-button" type="button"
        aria-describedby="connection-attempt connection-hint connection-note">
        <span id="connect-icon" data-icon="power">${icon("power")}</span><span id="connect-label"></span>
      </button>
      <p id="connection-note" class="connection-note"></p>
      <div class="stats" role="group" aria-label="${text("session")}">
        <div><span>${icon("down")}${text("received")}</span><strong id="received">0 B</strong></div>
        <div><span>${icon("up")}${text("sent")}</span><strong id="sent">0 B</strong></div>
      </div>
    </section>`;
}

function destinationMarkup() {
  return `
    <section class="panel destination" aria-labelledby="destination-title">
      <div class="panel-heading"><h2 id="destination-title">${text("country")}</h2>${icon("globe")}</div>
      <div class="country-control">
        <span id="country-flag" class="country-flag" aria-hidden="true">${countryFlag(state.savedSettings.country)}</span>
        <select id="country" aria-labelledby="destination-title" aria-describedby="country-message">${optionsMarkup()}</select>
      </div>
      <p id="country-message" class="field-hint" role="status"></p>
      <div class="country-footer">
        <span id="country-count"></span>
        <button id="refresh" class="text-button" type="button">${icon("refresh")}<span id="refresh-label">${text("refresh")}</span></button>
      </div>
      <details id="country-error-details" class="error-details" hidden>
        <summary>${text("technicalDetails")}</summary>
        <p id="country-error"></p>
      </details>
      <div class="routing-summary">
        <div><span id="routing-summary-label" class="field-hint"></span> <strong id="routing-summary"></strong></div>
        <button id="edit-routing" class="text-button" type="button">${text("routingEdit")}</button>
      </div>
      <p id="routing-pending" class="field-hint field-warning" hidden>${text("routingPending")}</p>
    </section>`;
}

function sharingMarkup() {
  return `
    <section class="panel sharing-panel" aria-labelledby="sharing-title" data-state="idle">
      <div class="panel-heading">
        <h2 id="sharing-title">${icon("share")}<span>${text("server")}</span></h2>
        <span class="auto-badge">${text("automaticSharing")}</span>
      </div>
      <div class="sharing-status">
        <span id="sharing-phase" class="sharing-phase" aria-live="polite"></span>
        <span class="sharing-users"><strong id="sharing-peers">0</strong><span>${text("peers")}</span></span>
      </div>
      <p id="sharing-hint" class="field-hint"></p>
      <details class="sharing-details">
        <summary><span>${text("details")}</span>${icon("chevron")}</summary>
        <p>${text("serverText")}</p>
        <dl>
          <div><dt>${text("sent")}</dt><dd id="sharing-sent">0 B</dd></div>
          <div><dt>${text("received")}</dt><dd id="sharing-received">0 B</dd></div>
        </dl>
        <p id="sharing-message" class="technical-message"></p>
      </details>
    </section>`;
}

function detailsMarkup() {
  return `
    <details class="connection-details">
      <summary>${icon("info")}<span>${text("details")}</span><span id="details-summary"></span>${icon("chevron")}</summary>
      <div class="details-content">
        <dl>
          <div><dt>${text("localIp")}</dt><dd id="local-ip">—</dd></div>
          <div><dt>${text("peer")}</dt><dd id="peer">—</dd></div>
        </dl>
        <p id="vpn-message" class="technical-message"></p>
      </div>
    </details>`;
}

function protocolNoteMarkup() {
  return `
    <div class="protocol-note">
      ${icon("info")}
      <div>
        <span>${text("compatibility")}</span>
        <details><summary>${text("protocolTitle")}</summary><p>${text("protocolDetail")}</p></details>
        <p>${text("auditNotice")}</p>
      </div>
    </div>`;
}

// `launchPanel` is the launch panel's markup, which the page places here.
export function renderConnectionScreen(launchPanel) {
  return `
    <div class="connection-layout">
      ${connectionCardMarkup()}
      <div class="side-panels">${destinationMarkup()}${sharingMarkup()}</div>
    </div>
    ${launchPanel}
    ${detailsMarkup()}
    ${protocolNoteMarkup()}`;
}

function setConnectIcon(name) {
  const holder = element("connect-icon");
  // Status events come often; redrawing an unchanged icon would only churn the page.
  if (!holder || holder.dataset.icon === name) return;
  holder.innerHTML = icon(name);
  holder.dataset.icon = name;
}

function updateCard() {
  const card = document.querySelector("#app .connection-card");
  if (!card) return;
  const shown = connectionCard(state, texts());
  card.dataset.state = shown.state;
  setText("state-badge", shown.badge);
  setText("phase", shown.phase);
  setText("connection-hint", shown.hint);
  setText("connection-note", shown.note);
  setText("connect-label", shown.label);
  setConnectIcon(shown.icon);
  const button = element("connect");
  button.disabled = shown.disabled;
  button.setAttribute("aria-busy", String(shown.busy));
  const attempt = element("connection-attempt");
  setText("connection-attempt", shown.attempt ? fillPlaceholders(mainText("attemptProgress"), shown.attempt) : "");
  attempt.hidden = !shown.attempt;
  setText("received", shown.received);
  setText("sent", shown.sent);
  setText("local-ip", shown.localIp);
  setText("peer", shown.peer);
  setText("vpn-message", shown.message);
  setText("details-summary", shown.detailsSummary);
}

function updateSharing() {
  const section = document.querySelector("#app .sharing-panel");
  if (!section) return;
  const shown = sharingPanel(state, texts());
  section.dataset.state = shown.state;
  setText("sharing-phase", shown.phase);
  setText("sharing-hint", shown.hint);
  setText("sharing-peers", shown.peers);
  setText("sharing-sent", shown.sent);
  setText("sharing-received", shown.received);
  setText("sharing-message", shown.message);
}

export function updateConnectionView() {
  updateCard();
  updateSharing();
}

export function updateRoutingSummary() {
  if (!element("routing-summary")) return;
  const shown = routingSummary(state, defaultSettings.routing, texts());
  setText("routing-summary-label", shown.label);
  setText("routing-summary", shown.mode);
  element("routing-pending").hidden = !shown.pending;
}

export function updateCountryPanel() {
  const select = element("country");
  if (!select) return;
  const shown = countryPanel(state, isVpnActive(), texts());
  select.disabled = shown.selectDisabled;
  const refresh = element("refresh");
  refresh.disabled = shown.refreshDisabled;
  refresh.classList.toggle("loading", shown.loading);
  refresh.setAttribute("aria-busy", String(shown.loading));
  setText("refresh-label", shown.refreshLabel);
  setText("country-message", shown.message);
  element("country-message").classList.toggle("field-warning", shown.warning);
  const count = shown.count === null ? null : formatCount(shown.count, currentLocale());
  setText("country-count", count === null ? "" : fillPlaceholders(mainText("countryCount"), { count }));
  element("country-error-details").hidden = !shown.error;
  setText("country-error", shown.error);
}

function redrawCountryOptions() {
  const select = element("country");
  if (select) select.innerHTML = optionsMarkup();
}

// A country save redraws the options itself when it ends, with the country it saved.
drawCountriesWith({
  progress: updateCountryPanel,
  arrived() {
    if (!state.savingCountry) redrawCountryOptions();
    updateCountryPanel();
  },
});

async function toggleConnection() {
  if (connectBlocked(state)) return;
  const disconnecting = isVpnActive();
  state.pendingAction = disconnecting ? "disconnect" : "connect";
  state.notice = null;
  updateView();
  try {
    await invoke(disconnecting ? "disconnect_vpn" : "connect_vpn");
  } catch (error) {
    showFailure("actionFailed", error);
  } finally {
    state.pendingAction = null;
    updateView();
  }
}

async function saveCountry(event) {
  if (countrySaveBlocked(state, isVpnActive())) return;
  const country = event.target.value;
  state.savingCountry = true;
  state.notice = null;
  updateView();
  try {
    state.savedSettings = await invoke("save_settings", { settings: { ...state.savedSettings, country } });
    showToast(mainText("countrySaved"));
  } catch (error) {
    showFailure("countrySaveFailed", error);
  } finally {
    state.savingCountry = false;
    redrawCountryOptions();
    const flag = element("country-flag");
    if (flag) flag.innerHTML = countryFlag(state.savedSettings.country);
    updateView();
  }
}

function editRouting() {
  navigate("settings");
  element("routing-mode")?.focus();
}

export function bindConnectionScreen() {
  element("connect")?.addEventListener("click", toggleConnection);
  element("refresh")?.addEventListener("click", loadCountries);
  element("country")?.addEventListener("change", saveCountry);
  element("edit-routing")?.addEventListener("click", editRouting);
}
