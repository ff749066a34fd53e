// Runs the built page in headless Chromium, with a scripted stand-in for the
// desktop shell's bridge: each page gets the answers its test wants, records
// every command it calls, and lets the test hold a call open or fire events.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const UI_DIR = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
// Bounds every wait, so that a page that never gets there fails instead of hanging.
const PATIENCE = 30_000;
// The desktop shell's policy for its page: what breaks it here breaks in the window.
const POLICY = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self'; "
  + "connect-src 'none'; object-src 'none'; base-uri 'self'; frame-src 'none'";
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png",
  ".svg": "image/svg+xml" };

let playwright = null;
try {
  playwright = await import("playwright-core");
} catch {
  // Left null: the tests skip themselves.
}

/** Why the browser tests cannot run here, or null when they can. */
export const missing = !playwright ? "playwright-core is not installed (npm ci in desktop/ui)"
  : !existsSync(CHROMIUM) ? `no browser at ${CHROMIUM}` : null;

/** The page's build output: ZANDRO_UI_DIST when given, else a fresh build. */
function buildPage() {
  if (process.env.ZANDRO_UI_DIST) return { dir: process.env.ZANDRO_UI_DIST, temporary: false };
  const dir = mkdtempSync(join(tmpdir(), "zandro-ui-"));
  execFileSync(process.execPath, [join(UI_DIR, "build.mjs"), dir], { stdio: ["ignore", "ignore", "inherit"] });
  return { dir, temporary: true };
}

/** Serves `dir` on a free loopback port; unknown paths get index.html, as the shell's scheme does. */
async function serve(dir, requests) {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    requests.push(path);
    let file = join(dir, path);
    if (!file.startsWith(dir) || !existsSync(file) || !statSync(file).isFile()) file = join(dir, "index.html");
    const type = TYPES[extname(file)] || "application/octet-stream";
    res.writeHead(200, { "Content-Type": type, ...(type === "text/html" && { "Content-Security-Policy": POLICY }) });
    res.end(readFileSync(file));
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return server;
}

/**
 * One browser and one server for a test file; close() ends both. Screenshots
 * go to SCREENSHOT_DIR when set, else to a directory removed at close().
 */
export async function startBrowser() {
  const build = buildPage();
  const requests = [];
  const server = await serve(build.dir, requests);
  const shots = process.env.SCREENSHOT_DIR || mkdtempSync(join(tmpdir(), "zandro-shots-"));
  mkdirSync(shots, { recursive: true });
  const cleanUp = async () => {
    await new Promise((done) => server.close(done));
    if (build.temporary) rmSync(build.dir, { recursive: true, force: true });
    if (!process.env.SCREENSHOT_DIR) rmSync(shots, { recursive: true, force: true });
  };
  let browser;
  try {
    // playwright gives the browser a fresh profile of its own.
    browser = await playwright.chromium.launch({
      executablePath: CHROMIUM,
      args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync"],
    });
  } catch (error) {
    await cleanUp();
    throw error;
  }
  const context = await browser.newContext({ viewport: { width: 900, height: 640 } });
  context.setDefaultTimeout(PATIENCE);
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    context,
    requests,
    /** Writes a PNG of the whole page named `name`; its path. */
    async screenshot(page, name) {
      const path = join(shots, `${name}.png`);
      await page.screenshot({ path, fullPage: true });
      return path;
    },
    async close() {
      await browser.close();
      await cleanUp();
    },
  };
}

// Runs in the page before its own script. `answers` maps a command name to
// {ok: value}, {error: text}, {hold: true} (pending until release()), or a
// list of those taken in turn, the last one repeated.
function installBridge({ answers, listenError }) {
  const calls = [];
  const held = [];
  const listeners = [];
  const taken = {};
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const answerFor = (name) => {
    const answer = answers[name];
    if (!Array.isArray(answer)) return answer;
    taken[name] = (taken[name] ?? -1) + 1;
    return answer[Math.min(taken[name], answer.length - 1)];
  };
  const settle = (answer, resolve, reject) => ("error" in answer ? reject(answer.error) : resolve(copy(answer.ok)));

  async function invoke(name, args = {}) {
    calls.push({ name, args: copy(args), listening: listeners.map((entry) => entry.event) });
    const answer = answerFor(name) ?? { error: `No scripted answer for ${name}` };
    return new Promise((resolve, reject) => {
      if (answer.hold) held.push({ name, resolve, reject });
      else queueMicrotask(() => settle(answer, resolve, reject));
    });
  }

  async function listen(event, handler) {
    if (listenError) throw listenError;
    const entry = { event, handler };
    listeners.push(entry);
    return async () => listeners.splice(listeners.indexOf(entry), 1);
  }

  Object.defineProperty(window, "__ZANDRO_DESKTOP__", { value: Object.freeze({ invoke, listen }) });
  window.__bridge = {
    calls,
    names: () => calls.map((call) => call.name),
    heldNames: () => held.map((call) => call.name),
    listening: (event) => listeners.some((entry) => entry.event === event),
    /** Settles the oldest held call of `name` with {ok} or {error}. */
    release(name, answer) {
      const index = held.findIndex((call) => call.name === name);
      if (index < 0) throw new Error(`no held call of ${name}`);
      const [call] = held.splice(index, 1);
      settle(answer, call.resolve, call.reject);
    },
    /** Delivers an event as the shell does: {event, id, payload}. */
    emit(event, payload) {
      listeners.filter((entry) => entry.event === event)
        .forEach((entry, id) => entry.handler({ event, id: id + 1, payload: copy(payload) }));
    },
  };
}

/**
 * A new page showing the built page. With `answers` it runs inside the
 * stand-in desktop window; without, as the browser preview. Script errors and
 * breaches of the policy are collected in page.errors.
 */
export async function openPage(run, { answers, listenError } = {}) {
  const page = await run.context.newPage();
  page.errors = [];
  page.on("pageerror", (error) => page.errors.push(String(error)));
  page.on("console", (message) => {
    if (message.text().includes("Content Security Policy")) page.errors.push(message.text());
  });
  if (answers) await page.addInitScript(installBridge, { answers, listenError: listenError ?? null });
  await page.goto(run.url);
  return page;
}

/** Waits until fn(arg) is true in the page; fails naming `what`. */
export async function waitFor(page, what, fn, arg) {
  try {
    await page.waitForFunction(fn, arg, { timeout: PATIENCE });
  } catch (error) {
    throw new Error(`gave up waiting for ${what}: ${error.message.split("\n")[0]}`);
  }
}

/** The trimmed text content of the first element matching `selector`, or null. */
export function text(page, selector) {
  return page.evaluate((s) => document.querySelector(s)?.textContent.trim() ?? null, selector);
}

/** Waits until `selector`'s trimmed text equals `expected`; fails showing the text it has. */
export async function waitText(page, selector, expected) {
  try {
    await page.waitForFunction(([s, want]) => document.querySelector(s)?.textContent.trim() === want,
      [selector, expected], { timeout: PATIENCE });
  } catch {
    assert.equal(await text(page, selector), expected, `text of ${selector}`);
  }
}

/** Fires an engine-status event at the page, as the shell delivers it. */
export const emit = (page, payload) => page.evaluate((p) => window.__bridge.emit("engine-status", p), payload);

/** Settles the oldest held call of `name` with {ok} or {error}. */
export const release = (page, name, answer) =>
  page.evaluate(([n, a]) => window.__bridge.release(n, a), [name, answer]);

/** Waits until a call of `name` is held open. */
export const held = (page, name) =>
  waitFor(page, `a held ${name} call`, (n) => window.__bridge.heldNames().includes(n), name);

/** Clicks the navigation button of `screen`. */
export const navigate = (page, screen) => page.click(`nav button[data-page="${screen}"]`);
