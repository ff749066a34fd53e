// Texts of the saved language, and the one way values become markup.
import { dictionary, localeOf } from "../i18n/catalogue.js";
import { state } from "./state.js";

const entities = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

// One pass, so an entity written for one character is never escaped again.
export function escapeHtml(text) {
  if (text === undefined || text === null) return "";
  return String(text).replace(/[&<>"']/g, (character) => entities[character]);
}

export function currentLanguage() {
  return state.savedSettings.language;
}

export function currentLocale() {
  return localeOf(currentLanguage());
}

export function sectionText(section, key) {
  return dictionary(currentLanguage())[section][key];
}

export function mainText(key) {
  return sectionText("main", key);
}

// Fills each "{name}" by name, its first occurrence only. A replacer function,
// so that "$" in a value is taken as it stands.
export function fillPlaceholders(text, values) {
  let filled = text;
  for (const [name, value] of Object.entries(values)) {
    filled = filled.replace(`{${name}}`, () => String(value));
  }
  return filled;
}

// Writes only on change: status events keep coming, and a rewrite would
// restart screen readers and text selection for nothing.
export function setText(id, text) {
  const element = document.getElementById(id);
  if (!element || !document.getElementById("app")?.contains(element)) return;
  const value = String(text ?? "");
  if (element.textContent !== value) element.textContent = value;
}
