// The page's single script: logs what goes wrong for problem reports, then
// starts the interface.
import { startUp } from "./app/frame.js";
import { errorText } from "./core/bridge.js";
import { appendUiLog } from "./core/uilog.js";

// Neither is shown to the user; both travel with the next problem report.
window.addEventListener("error", (event) => appendUiLog(`UI error: ${event.message}`));
window.addEventListener("unhandledrejection", (event) => appendUiLog(`Unhandled error: ${errorText(event.reason)}`));

startUp();
