import assert from "node:assert/strict";
import { test } from "node:test";

import { errorText, invoke, isDesktop, listen } from "../../src/core/bridge.js";

test("failures become texts", () => {
  const cases = [
    ["a back-end text", "Settings file is damaged", "Settings file is damaged"],
    ["a script error", new TypeError("x is undefined"), "x is undefined"],
    ["anything else", 17, "17"],
  ];
  for (const [name, error, expected] of cases) assert.equal(errorText(error), expected, name);
});

test("outside the desktop window nothing is called, and saying so is a failure", async () => {
  assert.equal(isDesktop, false);
  await assert.rejects(invoke("bootstrap"), (error) => typeof error === "string");
  await assert.rejects(listen("engine-status", () => {}), (error) => typeof error === "string");
});
