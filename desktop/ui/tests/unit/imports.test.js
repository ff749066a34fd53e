// The page's modules import one way: the texts (i18n) below the core, the core below the
// screens, the screens below the application frame (app), and the entry script on top. A screen
// imports no other screen, only its own logic modules; no import runs in a circle. The imports
// are read from the source, so a wrong one fails here, not in review.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { basename, dirname, join, normalize, relative } from "node:path";
import { describe, test } from "node:test";

const sourceDir = new URL("../../src/", import.meta.url).pathname;

// Lowest first; a file directly in src/ is the entry script, above them all.
const layers = ["i18n", "core", "screens", "app"];

const importForms = [
  // import x from "m"; import { a,\n b } from "m"; import * as n from "m"; import "m"
  /^\s*import\s+(?:[\w$*{},\s]+?\s+from\s*)?["']([^"']+)["']/gm,
  // export * from "m"; export { a } from "m"
  /^\s*export\s*(?:\*(?:\s*as\s+[\w$]+)?|\{[^}]*\})\s*from\s*["']([^"']+)["']/gm,
  // import("m")
  /\bimport\s*\(\s*["']([^"']+)["']\s*\)/g,
];

function importsOf(text) {
  return importForms.flatMap((form) => [...text.matchAll(form)].map((match) => match[1]));
}

// The layer of a module by its path under src/, or -1 for a folder that is no layer.
function layerOf(path) {
  const folder = dirname(path);
  return folder === "." ? layers.length : layers.indexOf(folder.split("/")[0]);
}

// A screen's modules share the first word of their names: connection.js, connection-logic.js.
function screenOf(path) {
  return basename(path, ".js").split("-")[0];
}

function allowedWithinScreens(from, to) {
  return screenOf(from) === screenOf(to) && to.endsWith("-logic.js");
}

// A circle for each import that closes one, as "a → b → a"; none means there is none.
function circles(graph) {
  const found = [];
  const done = new Set();
  const path = [];
  const visit = (node) => {
    if (path.includes(node)) {
      found.push([...path.slice(path.indexOf(node)), node].join(" → "));
      return;
    }
    if (done.has(node)) return;
    path.push(node);
    for (const next of graph.get(node)) visit(next);
    path.pop();
    done.add(node);
  };
  for (const node of [...graph.keys()].sort()) visit(node);
  return found;
}

// What is wrong with the imports of `modules`, a map from path under src/ to source text.
function importFaults(modules) {
  const faults = [];
  const graph = new Map();
  for (const [from, text] of modules) {
    graph.set(from, []);
    if (layerOf(from) < 0) faults.push(`${from} is in no layer`);
    for (const specifier of importsOf(text)) {
      if (!specifier.startsWith(".")) {
        faults.push(`${from} imports ${specifier}, which is not a module of the page`);
        continue;
      }
      const to = normalize(join(dirname(from), specifier));
      if (!modules.has(to)) {
        faults.push(`${from} imports ${specifier}, which is not a module of the page`);
        continue;
      }
      graph.get(from).push(to);
      if (layerOf(to) > layerOf(from)) faults.push(`${from} imports ${to}, from a layer above it`);
      const inScreens = [from, to].every((path) => layerOf(path) === layers.indexOf("screens"));
      if (inScreens && !allowedWithinScreens(from, to)) faults.push(`${from} imports ${to}, a module of another screen`);
    }
  }
  return [...faults, ...circles(graph).map((circle) => `imports in a circle: ${circle}`)];
}

function pageModules() {
  const modules = new Map();
  for (const entry of readdirSync(sourceDir, { withFileTypes: true, recursive: true })) {
    if (!entry.isFile() || !entry.name.endsWith(".js")) continue;
    const path = join(entry.parentPath ?? entry.path, entry.name);
    modules.set(relative(sourceDir, path), readFileSync(path, "utf8"));
  }
  return modules;
}

describe("the page's imports", () => {
  test("run one way, between screens only to their own logic, and never in a circle", () => {
    const modules = pageModules();
    assert.deepEqual(importFaults(modules), []);
    // Also proves the reading: a module the entry script does not reach would be one whose
    // imports were missed (or one nothing uses).
    const reached = new Set();
    const reach = (path) => {
      if (reached.has(path)) return;
      reached.add(path);
      for (const specifier of importsOf(modules.get(path))) reach(normalize(join(dirname(path), specifier)));
    };
    reach("main.js");
    assert.deepEqual([...modules.keys()].filter((path) => !reached.has(path)), []);
  });

  // Each case: modules by path and source, and the faults expected.
  const cases = [
    [
      "every allowed direction passes",
      {
        "main.js": 'import { startUp } from "./app/frame.js";',
        "app/frame.js": 'import { a } from "../screens/audit.js";\nimport { s } from "../core/state.js";',
        "screens/audit.js":
          'import { b } from "./audit-logic.js";\nimport { c } from "./audit-table-logic.js";\nimport { t } from "../i18n/catalogue.js";',
        "screens/audit-logic.js": 'import { s } from "../core/state.js";',
        "screens/audit-table-logic.js": "",
        "core/state.js": 'import { t } from "../i18n/catalogue.js";',
        "i18n/catalogue.js": 'import en from "./en.js";',
        "i18n/en.js": "",
      },
      [],
    ],
    [
      "an import from a layer above is refused, in each form an import is written",
      {
        "core/state.js": [
          'import { renderPage } from "../app/frame.js";',
          'import {\n  bindAudit,\n  renderAudit,\n} from "../screens/audit.js";',
          'import * as settings from "../screens/settings.js";',
          'import "../screens/report.js";',
          'export { run } from "../screens/run.js";',
          'export * from "../screens/all.js";',
          'const later = await import("../screens/late.js");',
        ].join("\n"),
        "i18n/en.js": 'import { state } from "../core/state.js";',
        "app/frame.js": "",
        ...Object.fromEntries(["audit", "settings", "report", "run", "all", "late"].map((name) => [`screens/${name}.js`, ""])),
      },
      [
        "core/state.js imports app/frame.js, from a layer above it",
        "core/state.js imports screens/audit.js, from a layer above it",
        "core/state.js imports screens/settings.js, from a layer above it",
        "core/state.js imports screens/report.js, from a layer above it",
        "core/state.js imports screens/run.js, from a layer above it",
        "core/state.js imports screens/all.js, from a layer above it",
        "core/state.js imports screens/late.js, from a layer above it",
        "i18n/en.js imports core/state.js, from a layer above it",
      ],
    ],
    [
      "an import of another screen, or of its logic, is refused",
      {
        "screens/settings.js": 'import { loadCountries } from "./connection.js";\nimport { key } from "./connection-logic.js";',
        "screens/connection.js": "",
        "screens/connection-logic.js": 'import { panel } from "./applications.js";',
        "screens/applications.js": "",
      },
      [
        "screens/settings.js imports screens/connection.js, a module of another screen",
        "screens/settings.js imports screens/connection-logic.js, a module of another screen",
        "screens/connection-logic.js imports screens/applications.js, a module of another screen",
      ],
    ],
    [
      "imports in a circle are refused, within a layer as within a screen",
      {
        "core/a.js": 'import { b } from "./b.js";',
        "core/b.js": 'import { c } from "./c.js";',
        "core/c.js": 'import { a } from "./a.js";',
        "screens/audit.js": 'import { b } from "./audit-logic.js";',
        "screens/audit-logic.js": 'import { a } from "./audit-logic.js";',
      },
      ["imports in a circle: core/a.js → core/b.js → core/c.js → core/a.js", "imports in a circle: screens/audit-logic.js → screens/audit-logic.js"],
    ],
    [
      "an import of what is no module of the page, and a module outside the layers, are refused",
      {
        "core/state.js": 'import { build } from "esbuild";\nimport { gone } from "./gone.js";',
        "tools/x.js": "",
      },
      [
        "core/state.js imports esbuild, which is not a module of the page",
        "core/state.js imports ./gone.js, which is not a module of the page",
        "tools/x.js is in no layer",
      ],
    ],
  ];
  for (const [name, modules, faults] of cases) {
    test(name, () => {
      assert.deepEqual(importFaults(new Map(Object.entries(modules))), faults);
    });
  }
});
