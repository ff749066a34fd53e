// The page's only way to the back end: the shell's command and event channel.
// Outside the desktop window (a browser preview) there is no channel, and the
// page calls nothing.

const shell = typeof window !== "undefined" ? window.__ZANDRO_DESKTOP__ : undefined;

// Read once: the shell marks the page before any script of it runs.
export const isDesktop = Boolean(shell);

// The back end fails with texts already; anything else thrown on the way
// (a script error, a refused module command) is made a text too, so that every
// failure can be shown and logged as it is.
export function errorText(error) {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// Resolves with the command's result, or rejects with the failure as text.
export async function invoke(name, args = {}) {
  if (!shell) throw "The desktop app is needed for this action";
  try {
    return await shell.invoke(name, args);
  } catch (error) {
    throw errorText(error);
  }
}

// The shell hands each listener {event, id, payload}; the page's listeners
// want only the payload. Resolves with the function that ends the subscription.
export async function listen(event, handler) {
  if (!shell) throw "The desktop app is needed for this action";
  try {
    return await shell.listen(event, (message) => handler(message.payload));
  } catch (error) {
    throw errorText(error);
  }
}
