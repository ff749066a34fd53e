import assert from "node:assert/strict";
import { beforeEach, test } from "node:test";

import { state } from "../../src/core/state.js";
import { appendUiLog, uiLogText } from "../../src/core/uilog.js";

const stamp = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z $/;

// The entry's text after the 24-character time and its space.
function entry(line) {
  assert.match(line.slice(0, 25), stamp);
  return line.slice(25);
}

beforeEach(() => {
  state.uiLogLines = [];
});

test("a line is the UTC time, a space and the text", () => {
  appendUiLog("UI started");
  assert.equal(state.uiLogLines.length, 1);
  assert.equal(entry(state.uiLogLines[0]), "UI started");
});

test("the 33rd line drops the first, and the text has no final line feed", () => {
  for (let i = 1; i <= 33; i++) appendUiLog(`line ${i}`);
  assert.equal(state.uiLogLines.length, 32);
  assert.equal(entry(state.uiLogLines[0]), "line 2");
  assert.equal(entry(state.uiLogLines[31]), "line 33");
  const text = uiLogText();
  assert.equal(text.split("\n").length, 32);
  assert.ok(!text.endsWith("\n"));
});

test("an empty log is an empty text", () => {
  assert.equal(uiLogText(), "");
});

test("entries are cut to 240 UTF-16 code units without splitting a character", () => {
  const face = "\u{1F600}"; // two code units
  const cases = [
    ["300 characters", "x".repeat(300), "x".repeat(240)],
    ["exactly 240", "y".repeat(240), "y".repeat(240)],
    ["a pair ending at the cut stays", `${"a".repeat(238)}${face}tail`, `${"a".repeat(238)}${face}`],
    ["a pair across the cut goes whole", `${"b".repeat(239)}${face}tail`, "b".repeat(239)],
    ["a pair just after the cut goes", `${"c".repeat(240)}${face}`, "c".repeat(240)],
  ];
  for (const [name, text, expected] of cases) {
    appendUiLog(text);
    assert.equal(entry(state.uiLogLines.at(-1)), expected, name);
  }
  // Whatever is cut, the log stays well-formed text that UTF-8 can carry.
  assert.doesNotMatch(uiLogText(), /\p{Cs}/u);
});

test("a value that is not text is logged as text", () => {
  appendUiLog(404);
  assert.equal(entry(state.uiLogLines[0]), "404");
});
