// The page's own recent history, sent with problem reports: at most 32 lines,
// each the UTC time and the entry cut to 240 UTF-16 code units.
import { state } from "./state.js";

const maxLines = 32;
const maxUnits = 240;

// A cut between the two halves of a surrogate pair would leave a lone half,
// which no UTF-8 text can carry to the back end; such a pair goes whole.
function cut(text) {
  if (text.length <= maxUnits) return text;
  const last = text.charCodeAt(maxUnits - 1);
  const end = last >= 0xd800 && last <= 0xdbff ? maxUnits - 1 : maxUnits;
  return text.slice(0, end);
}

export function appendUiLog(text) {
  state.uiLogLines.push(`${new Date().toISOString()} ${cut(String(text))}`);
  if (state.uiLogLines.length > maxLines) state.uiLogLines.shift();
}

export function uiLogText() {
  return state.uiLogLines.join("\n");
}
