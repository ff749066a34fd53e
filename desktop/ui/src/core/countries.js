// The destination list: fetched from the broker into the shared state whenever start-up, the
// refresh button or a newly saved broker asks for it. Which reply of several may change the list
// is settled here; the connection screen, which shows the list, says how it is drawn.
import { errorText, invoke } from "./bridge.js";
import { state } from "./state.js";
import { appendUiLog } from "./uilog.js";

// The broker's "no preference": the page offers it as its own choice, never as a country.
export const automaticCountry = "NN";
export const countryCodePattern = /^[A-Z]{2}$/;

let listView = { progress() {}, arrived() {} };

export function cleanCountryCodes(reply) {
  const codes = Array.isArray(reply) ? reply : [];
  const kept = codes.filter((code) => typeof code === "string" && countryCodePattern.test(code) && code !== automaticCountry);
  return [...new Set(kept)];
}

// Starts a request; the number it returns identifies it among later ones.
export function beginCountriesRequest(page) {
  page.countriesRequestSeq += 1;
  page.countriesLoading = true;
  return page.countriesRequestSeq;
}

// Applies the outcome ({codes} or {error}) of request `number` unless a newer one was started
// since; only the newest request ends the loading state. Returns whether it was applied.
export function settleCountriesRequest(page, number, outcome) {
  if (number !== page.countriesRequestSeq) return false;
  if ("error" in outcome) {
    page.countriesError = outcome.error;
  } else {
    page.countryCodes = cleanCountryCodes(outcome.codes);
    page.countriesLoaded = true;
    page.countriesError = "";
  }
  page.countriesLoading = false;
  return true;
}

// `progress` when a request starts, `arrived` when the newest one has been applied.
export function drawCountriesWith(view) {
  listView = view;
}

export async function loadCountries() {
  if (!state.isDesktop || !state.bootstrapped) return;
  const number = beginCountriesRequest(state);
  listView.progress();
  let outcome;
  try {
    outcome = { codes: await invoke("countries", { apiUrl: state.savedSettings.apiUrl }) };
  } catch (error) {
    outcome = { error: errorText(error) };
  }
  if (!settleCountriesRequest(state, number, outcome)) return;
  if ("error" in outcome) appendUiLog(`Countries failed: ${outcome.error}`);
  listView.arrived();
}
