import { languages } from "./languages.js";
import ko from "./ko.js";
import de from "./de.js";
import en from "./en.js";
import es from "./es.js";
import pt from "./pt.js";
import ru from "./ru.js";
import ms from "./ms.js";
import ja from "./ja.js";
import vi from "./vi.js";
import zh from "./zh.js";
import th from "./th.js";
import zhHant from "./zh-Hant.js";

export const dictionaries = { ko, de, en, es, pt, ru, ms, ja, vi, zh, th, "zh-Hant": zhHant };

// Korean is the settings' default language, so it is what the page shows
// before a saved language is known.
const fallback = "ko";

function known(code) {
  return Object.hasOwn(dictionaries, code) ? code : fallback;
}

export function dictionary(code) {
  return dictionaries[known(code)];
}

export function localeOf(code) {
  const wanted = known(code);
  return languages.find((language) => language.code === wanted).locale;
}
