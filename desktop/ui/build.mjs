// Builds the front end for the program's asset table:
//   node desktop/ui/build.mjs OUTDIR
// writes OUTDIR/index.html, OUTDIR/assets/index-<hash>.js and .css, and the two
// images. The same sources always give the same bytes, so the program changes
// only when the front end does.
import { createHash } from "node:crypto";
import { existsSync } from "node:fs";
import { copyFile, mkdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { readBuildValues } from "./build-values.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const images = ["logo.png", "favicon.png"];

function fail(message) {
  console.error(`build.mjs: ${message}`);
  process.exit(1);
}

async function loadEsbuild() {
  try {
    return await import("esbuild");
  } catch {
    fail(`esbuild is not installed in ${path.join(here, "node_modules")}: run ./dev setup`);
  }
}

// The values the page shares with the back end, each written in as a literal
// in place of its name.
function sharedValues() {
  try {
    const values = readBuildValues();
    return Object.fromEntries(Object.entries(values).map(([name, value]) => [name, JSON.stringify(value)]));
  } catch (error) {
    fail(error.message);
  }
}

async function bundle(esbuild, entry, define) {
  const result = await esbuild.build({
    absWorkingDir: here,
    entryPoints: [entry],
    bundle: true,
    format: "esm",
    minify: true,
    target: ["es2020", "chrome87", "safari15"],
    charset: "utf8",
    legalComments: "none",
    define,
    write: false,
    outdir: "out",
    logLevel: "warning",
  });
  const [output] = result.outputFiles;
  return output.contents;
}

// esbuild's own hashed names would carry the source file's name (main-…);
// the page names its files index-<hash> whatever the entry is called.
function hashedName(contents, extension) {
  const hash = createHash("sha256").update(contents).digest("base64url").slice(0, 8);
  return `assets/index-${hash}.${extension}`;
}

function substitute(page, from, to) {
  if (!page.includes(from)) fail(`index.html does not reference ${from}`);
  return page.replace(from, () => to);
}

async function main() {
  const outDir = process.argv[2];
  if (!outDir) fail("usage: node build.mjs OUTDIR");
  for (const image of images) {
    if (!existsSync(path.join(here, "images", image))) {
      fail(`images/${image} is missing; the images come with the stylesheet`);
    }
  }
  const esbuild = await loadEsbuild();
  const define = sharedValues();
  const script = await bundle(esbuild, "src/main.js", define);
  const style = await bundle(esbuild, "styles/index.css", define);
  const scriptName = hashedName(script, "js");
  const styleName = hashedName(style, "css");

  let page = await readFile(path.join(here, "index.html"), "utf8");
  page = substitute(page, "/src/main.js", `/${scriptName}`);
  page = substitute(page, "/styles/index.css", `/${styleName}`);

  // Whatever an earlier build left would otherwise be packed into the program.
  await rm(outDir, { recursive: true, force: true });
  await mkdir(path.join(outDir, "assets"), { recursive: true });
  await writeFile(path.join(outDir, scriptName), script);
  await writeFile(path.join(outDir, styleName), style);
  await writeFile(path.join(outDir, "index.html"), page);
  for (const image of images) await copyFile(path.join(here, "images", image), path.join(outDir, image));
}

await main();
