import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { readBuildValues } from "../../build-values.mjs";

const build = new URL("../../build.mjs", import.meta.url).pathname;
const installed = existsSync(new URL("../../node_modules/esbuild", import.meta.url));

// Every file under dir, by its path relative to dir, with its bytes.
function files(dir, prefix = "") {
  const found = {};
  for (const entry of readdirSync(join(dir, prefix), { withFileTypes: true })) {
    const name = join(prefix, entry.name);
    if (entry.isDirectory()) Object.assign(found, files(dir, name));
    else found[name] = readFileSync(join(dir, name));
  }
  return found;
}

describe("front-end build", { skip: !installed && "esbuild is not installed (./dev setup)" }, () => {
  let first;
  let second;

  before(() => {
    first = mkdtempSync(join(tmpdir(), "zandro-build-"));
    second = mkdtempSync(join(tmpdir(), "zandro-build-"));
    // A file an earlier build left must not reach the asset table.
    writeFileSync(join(second, "stale.js"), "old");
    for (const dir of [first, second]) execFileSync(process.execPath, [build, dir], { stdio: "inherit" });
  });

  // The path of the built asset with this extension.
  const asset = (extension) => Object.keys(files(first)).find((name) => name.endsWith(`.${extension}`));

  after(() => {
    for (const dir of [first, second]) rmSync(dir, { recursive: true, force: true });
  });

  test("writes the page, the two hashed assets and the images, the same bytes every time", () => {
    const output = files(first);
    const names = Object.keys(output).sort();
    assert.equal(names.length, 5);
    assert.deepEqual(names.filter((name) => !name.startsWith("assets/")), ["favicon.png", "index.html", "logo.png"]);
    assert.match(asset("css"), /^assets\/index-[\w-]{8}\.css$/);
    assert.match(asset("js"), /^assets\/index-[\w-]{8}\.js$/);
    assert.deepEqual(files(second), output);
  });

  test("the page loads the script first, in the head, with nothing inline", () => {
    const page = readFileSync(join(first, "index.html"), "utf8");
    const head = page.slice(0, page.indexOf("</head>"));
    const scriptAt = head.indexOf(`<script type="module" crossorigin src="/${asset("js")}"></script>`);
    const styleAt = head.indexOf(`<link rel="stylesheet" crossorigin href="/${asset("css")}">`);
    assert.ok(scriptAt > 0 && styleAt > scriptAt, page);
    assert.equal(page.match(/<script/g).length, 1);
    assert.ok(!page.includes("<style"));
    assert.match(page, /<body>\s*<div id="app"><\/div>\s*<\/body>/);
  });

  test("the values shared with the back end are written in from its sources", () => {
    const source = (path) => readFileSync(new URL(`../../../../${path}`, import.meta.url), "utf8");
    const url = source("engine/src/api/build_values.h").match(/default_broker_url\[\] = "([^"]*)"/)[1];
    const version = source("CMakeLists.txt").match(/^project\(zandro VERSION ([\d.]+) /m)[1];
    const bundle = readFileSync(join(first, asset("js")), "utf8");
    assert.ok(bundle.includes(JSON.stringify(url)));
    assert.ok(bundle.includes(JSON.stringify(version)));
    for (const name of Object.keys(readBuildValues())) assert.ok(!bundle.includes(name), name);
  });
});
