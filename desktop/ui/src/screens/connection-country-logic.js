// The destination panel: how country codes are named and drawn, and what the panel shows. No
// page access.
import { automaticCountry, countryCodePattern } from "../core/countries.js";
import { escapeHtml } from "../core/text.js";
import { icon } from "../core/icons.js";

// "A" is U+0041; its regional indicator symbol is U+1F1E6.
const regionalIndicatorOffset = 127397;

const regionNames = new Map();

function regionNamesOf(locale) {
  if (!regionNames.has(locale)) regionNames.set(locale, new Intl.DisplayNames([locale], { type: "region" }));
  return regionNames.get(locale);
}

export function countryName(code, locale, automaticText) {
  if (code === automaticCountry) return automaticText;
  try {
    return regionNamesOf(locale).of(code) || code;
  } catch {
    // An unknown locale or a code that is no region: the code is all there is to show.
    return code;
  }
}

// A code that is not two letters A to Z has no flag; mapping its characters anyway could run
// past the last code point and throw.
export function countryFlag(code) {
  if (code === automaticCountry) return icon("globe");
  if (!countryCodePattern.test(code)) return "";
  const symbols = String.fromCodePoint(...[...code].map((letter) => letter.codePointAt(0) + regionalIndicatorOffset));
  return `<span class="flag" aria-hidden="true">${symbols}</span>`;
}

// The automatic choice first, then the loaded codes and the saved one, each once, by code; the
// saved country stays offered when the broker no longer lists it.
function countryOptionCodes(codes, saved) {
  const others = new Set([...codes, saved].filter((code) => code !== automaticCountry));
  return [automaticCountry, ...[...others].sort()];
}

export function countryOptions(codes, saved, locale, automaticText) {
  return countryOptionCodes(codes, saved)
    .map((code) => {
      const name = countryName(code, locale, automaticText);
      const text = code === automaticCountry ? name : `${name} · ${code}`;
      const selected = code === saved ? " selected" : "";
      return `<option value="${escapeHtml(code)}"${selected}>${escapeHtml(text)}</option>`;
    })
    .join("");
}

export function formatCount(value, locale) {
  try {
    return new Intl.NumberFormat(locale).format(value);
  } catch {
    return String(value);
  }
}

// The destination selector's disabled state; the change handler refuses in the same cases.
export function countrySaveBlocked(page, active) {
  return (
    !page.isDesktop ||
    !page.bootstrapped ||
    page.savingCountry ||
    page.savingSettings ||
    Boolean(page.pendingAction) ||
    active
  );
}

function messageKey(page, active, missing) {
  if (page.savingCountry) return "saving";
  if (active) return "countryLocked";
  if (page.countriesLoading) return "loading";
  if (page.countriesError) return "failedCountries";
  if (missing) return "missingCountry";
  if (page.countriesLoaded && page.countryCodes.length === 0) return "emptyCountries";
  return page.savedSettings.country === automaticCountry ? "automaticHint" : "countryHint";
}

// `page` is the shared state; `active` whether the VPN is active. `count` is the number of
// loaded codes to show, or null when nothing is shown.
export function countryPanel(page, active, texts) {
  const saved = page.savedSettings.country;
  const missing = page.countriesLoaded && saved !== automaticCountry && !page.countryCodes.includes(saved);
  const listed = page.countriesLoaded && page.countryCodes.length > 0;
  return {
    selectDisabled: countrySaveBlocked(page, active),
    refreshDisabled: page.countriesLoading || !page.isDesktop || !page.bootstrapped,
    loading: page.countriesLoading,
    refreshLabel: page.countriesLoading ? texts.loading : texts.refresh,
    message: texts[messageKey(page, active, missing)],
    warning: Boolean(page.countriesError) || missing,
    count: listed ? page.countryCodes.length : null,
    error: page.countriesError,
  };
}
