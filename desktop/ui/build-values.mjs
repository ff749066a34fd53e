// The values the page shares with the back end, read where the back end keeps
// them: the version from the project's top-level CMakeLists.txt, the default
// broker and the MTU's default and range from engine/src/api/build_values.h.
// Keyed by the names the page's source uses for them: the build writes each
// value in place of its name (build.mjs), and node's unit tests, which run the
// source unbuilt, put them on the global scope (tests/unit/build-values.js).
import { readFileSync } from "node:fs";

const root = new URL("../../", import.meta.url);
const project = new URL("CMakeLists.txt", root);
const header = new URL("engine/src/api/build_values.h", root);

function find(file, pattern, what) {
  const match = readFileSync(file, "utf8").match(pattern);
  if (!match) throw new Error(`no ${what} in ${file.pathname}`);
  return match[1];
}

function number(name) {
  return Number(find(header, new RegExp(`\\b${name}\\s*=\\s*(\\d+);`), name));
}

export function readBuildValues() {
  return {
    __APP_VERSION__: find(project, /^project\(zandro\s+VERSION\s+([\d.]+)/m, "project version"),
    __DEFAULT_BROKER_URL__: find(header, /\bdefault_broker_url\[\]\s*=\s*"([^"\\]*)"/, "default_broker_url"),
    __DEFAULT_MTU__: number("default_mtu"),
    __MIN_MTU__: number("min_mtu"),
    __MAX_MTU__: number("max_mtu"),
  };
}
