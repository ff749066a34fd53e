// The shared failure notice of the connection and settings screens, and the
// toast. Both are set as plain text: their details come from the back end.
import { errorText } from "./bridge.js";
import { state } from "./state.js";
import { mainText, setText } from "./text.js";
import { appendUiLog } from "./uilog.js";

const toastMilliseconds = 3500;

export function showFailure(key, error) {
  const detail = errorText(error);
  appendUiLog(`${key}: ${detail}`);
  state.notice = { key, detail };
  updateNotice();
}

export function updateNotice() {
  const element = document.getElementById("notice");
  if (!element) return;
  if (state.notice) {
    setText("notice-title", mainText(state.notice.key));
    setText("notice-detail", state.notice.detail);
  }
  element.hidden = !state.notice;
}

// A second toast replaces the first and gets its own full time.
export function showToast(text) {
  clearTimeout(state.toastTimer);
  setText("toast", text);
  state.toastTimer = setTimeout(() => {
    state.toastTimer = null;
    setText("toast", "");
  }, toastMilliseconds);
}
