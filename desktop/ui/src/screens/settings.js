// The settings screen: a draft of the language, routing, server and MTU that lives
// in state until it is saved whole. The browser's constraint validation checks the
// fields; the routing list carries its own message as the text area's validity.

import { invoke } from "../core/bridge.js";
import { loadCountries } from "../core/countries.js";
import { icon } from "../core/icons.js";
import { showFailure, showToast } from "../core/notice.js";
import { navigate, renderPage, updateView } from "../core/page.js";
import { routingModeKey } from "../core/routing.js";
import { defaultSettings, makeDraft, mtuRange, state } from "../core/state.js";
import { escapeHtml, fillPlaceholders, mainText, setText } from "../core/text.js";
import { languages } from "../i18n/languages.js";
import {
  hasUnsavedChanges,
  listApplies,
  parseCidrs,
  routingDescriptionKey,
  routingMessage,
  routingPreview,
  saveStatusKey,
  settingsFromDraft,
} from "./settings-logic.js";

const routingModes = ["all", "include", "exclude", "apps"];

function byId(id) {
  return document.getElementById(id);
}

function locked() {
  return state.savingSettings || !state.bootstrapped || !state.isDesktop;
}

function languageOptions(chosen) {
  return languages
    .map(
      (language) =>
        `<option value="${escapeHtml(language.code)}" lang="${escapeHtml(language.locale)}"${language.code === chosen ? " selected" : ""}>${escapeHtml(language.label)}</option>`,
    )
    .join("");
}

function routingOptions(chosen) {
  const available = state.applicationRoutingAvailable;
  return routingModes
    .filter((mode) => mode !== "apps" || available || chosen === "apps")
    .map((mode) => {
      const marks = (mode === chosen ? " selected" : "") + (mode === "apps" && !available ? " disabled" : "");
      return `<option value="${mode}"${marks}>${mainText(routingModeKey(mode))}</option>`;
    })
    .join("");
}

function settingRow(label, hint, control, className = "setting-row") {
  return `<div class="${className}"><div>${label}${hint}</div>${control}</div>`;
}

function hintParagraph(id, key, values = {}) {
  return `<p id="${id}" class="field-hint">${fillPlaceholders(mainText(key), values)}</p>`;
}

function languageRow(draft) {
  return settingRow(
    `<label for="language">${mainText("language")}</label>`,
    hintParagraph("language-hint", "languageHint"),
    `<select id="language" aria-describedby="language-hint">${languageOptions(draft.language)}</select>`,
    "setting-row language-row",
  );
}

// The parser drops one line feed right after <textarea>; writing one keeps a draft
// that starts with an empty line exactly as typed.
function routingSection(draft) {
  const modeRow = settingRow(
    `<label id="routing-title" for="routing-mode">${mainText("routingTitle")}</label>`,
    `<p class="field-hint">${mainText("routingHint")}</p>`,
    `<select id="routing-mode" aria-describedby="routing-description">${routingOptions(draft.routingMode)}</select>`,
  );
  const list = `<div id="routing-list"${listApplies(draft.routingMode) ? "" : " hidden"}>
<label for="routing-addresses">${mainText("routingAddresses")}</label>
<textarea id="routing-addresses" rows="4" maxlength="4096" placeholder="203.0.113.7&#10;198.51.100.0/24" spellcheck="false" autocapitalize="off" autocomplete="off" aria-describedby="routing-addresses-hint routing-error routing-preview">
${escapeHtml(draft.routingAddresses)}</textarea>
<p id="routing-addresses-hint" class="field-hint">${mainText("routingAddressesHint")}</p>
<p id="routing-error" class="routing-error" aria-live="polite" hidden></p>
<p id="routing-preview" class="field-hint" hidden></p>
<p class="field-hint routing-note">${mainText("routingScopeNote")}</p>
</div>`;
  return `<section class="routing-settings" aria-labelledby="routing-title">${modeRow}
<div class="routing-content"><p id="routing-description" class="field-hint"></p>${list}</div></section>`;
}

function advancedSection(draft) {
  const apiRow = settingRow(
    `<label for="api-url">${mainText("apiUrl")}</label>`,
    hintParagraph("api-hint", "apiHint"),
    `<input id="api-url" type="url" required value="${escapeHtml(draft.apiUrl)}" spellcheck="false" autocomplete="off" aria-describedby="api-hint">`,
  );
  const mtuRow = settingRow(
    `<label for="mtu">${mainText("mtu")}</label>`,
    hintParagraph("mtu-hint", "mtuHint", { default: defaultSettings.mtu, ...mtuRange }),
    `<input id="mtu" type="number" required min="${mtuRange.min}" max="${mtuRange.max}" step="1" value="${escapeHtml(draft.mtu)}" aria-describedby="mtu-hint">`,
  );
  const auditRow = settingRow(
    `<span class="settings-section-title">${mainText("auditTitle")}</span>`,
    `<p class="field-hint">${mainText("auditHint")}</p>`,
    `<button type="button" id="open-audit" class="text-button">${mainText("auditOpen")}${icon("chevron")}</button>`,
  );
  return `<details id="advanced-settings" class="advanced-panel"${state.advancedOpen ? " open" : ""}>
<summary><span><span class="settings-section-title">${mainText("advanced")}</span><span class="field-hint">${mainText("advancedHint")}</span></span>${icon("chevron")}</summary>
<div class="advanced-content">${apiRow}${mtuRow}${auditRow}
<div class="settings-reset"><button type="button" id="restore-defaults" class="text-button">${icon("refresh")}${mainText("restore")}</button></div>
</div></details>`;
}

// Validation is run by the save itself (reportValidity), after the draft is read, so
// the routing list's message is current when the form is checked.
export function renderSettingsScreen() {
  const draft = state.settingsDraft;
  return `<form id="settings-form" class="settings-form" novalidate>
<div class="panel settings-panel">${languageRow(draft)}
${routingSection(draft)}
${advancedSection(draft)}</div>
<div class="settings-actions"><div><p id="save-status" role="status"></p><p id="draft-hint" class="field-hint" hidden>${mainText("draftKept")}</p></div>
<button type="submit" id="save-settings" class="primary">${mainText("save")}</button></div>
</form>`;
}

// A number field that holds no valid number reads as the empty text.
function readSettingsForm() {
  state.settingsDraft = {
    language: byId("language").value,
    mtu: byId("mtu").value,
    apiUrl: byId("api-url").value,
    routingMode: byId("routing-mode").value,
    routingAddresses: byId("routing-addresses").value,
  };
  updateSettingsForm();
}

function restoreDefaults() {
  byId("mtu").value = String(defaultSettings.mtu);
  byId("api-url").value = defaultSettings.apiUrl;
  readSettingsForm();
}

function openRecords() {
  readSettingsForm();
  state.advancedOpen = true;
  navigate("audit");
}

async function saveSettings(event) {
  event.preventDefault();
  if (!state.isDesktop || !state.bootstrapped || state.savingCountry || state.savingSettings) return;
  readSettingsForm();
  if (!event.currentTarget.reportValidity()) return;
  const settings = settingsFromDraft(state.settingsDraft, state.savedSettings);
  const previousApiUrl = state.savedSettings.apiUrl;
  state.savingSettings = true;
  state.notice = null;
  updateView();
  try {
    const saved = await invoke("save_settings", { settings });
    state.savedSettings = saved;
    state.settingsDraft = makeDraft(saved);
    if (saved.apiUrl !== previousApiUrl) {
      state.countryCodes = [];
      state.countriesLoaded = false;
      state.countriesError = "";
      loadCountries();
    }
    renderPage(true);
    showToast(mainText("saved"));
  } catch (error) {
    showFailure("saveFailed", error);
  } finally {
    state.savingSettings = false;
    updateView();
  }
}

export function bindSettingsScreen() {
  const form = byId("settings-form");
  if (!form) return;
  const advanced = byId("advanced-settings");
  form.addEventListener("input", readSettingsForm);
  form.addEventListener("change", readSettingsForm);
  // A field the browser cannot show cannot carry its message: open its section first.
  form.addEventListener(
    "invalid",
    (event) => {
      if (!advanced.contains(event.target)) return;
      advanced.open = true;
      state.advancedOpen = true;
    },
    true,
  );
  advanced.addEventListener("toggle", () => {
    state.advancedOpen = advanced.open;
  });
  byId("restore-defaults").addEventListener("click", restoreDefaults);
  byId("open-audit").addEventListener("click", openRecords);
  form.addEventListener("submit", saveSettings);
}

function updateDraftIndicator(changed) {
  const indicator = byId("draft-indicator");
  if (!indicator) return;
  indicator.hidden = !changed;
  indicator.setAttribute("aria-label", mainText("unsaved"));
}

function updateRoutingList() {
  const area = byId("routing-addresses");
  if (!area) return;
  const { routingMode, routingAddresses } = state.settingsDraft;
  const applies = listApplies(routingMode);
  byId("routing-list").hidden = !applies;
  area.disabled = !applies || locked();
  setText("routing-description", mainText(routingDescriptionKey(routingMode)));
  const parsed = parseCidrs(routingAddresses);
  const message = routingMessage(routingMode, parsed, mainText);
  area.setCustomValidity(message);
  area.setAttribute("aria-invalid", message ? "true" : "false");
  byId("routing-error").hidden = !message;
  setText("routing-error", message);
  const previewShown = applies && Boolean(parsed.cidrs);
  byId("routing-preview").hidden = !previewShown;
  setText("routing-preview", previewShown ? routingPreview(parsed.cidrs, mainText) : "");
}

export function updateSettingsForm() {
  const changed = hasUnsavedChanges(state.settingsDraft, state.savedSettings);
  updateDraftIndicator(changed);
  const form = byId("settings-form");
  if (!form) return;
  form.classList.toggle("has-changes", changed);
  byId("draft-hint").hidden = !changed;
  setText("save-status", mainText(saveStatusKey(state.savingSettings, changed)));
  const save = byId("save-settings");
  setText("save-settings", mainText(state.savingSettings ? "saving" : "save"));
  save.disabled = locked() || state.savingCountry || !changed;
  // The address list has rules of its own, in updateRoutingList.
  for (const field of form.querySelectorAll("input, select")) field.disabled = locked();
  byId("restore-defaults").disabled = locked();
  updateRoutingList();
}
