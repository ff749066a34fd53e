import assert from "node:assert/strict";
import { test } from "node:test";

import { formatCidrList, routingModeKey } from "../../src/core/routing.js";

test("routing list, one entry a line", () => {
  const cases = [
    [[], ""],
    [["10.0.0.1/32"], "10.0.0.1"],
    [["10.0.0.0/8", "10.0.0.32/32", "10.0.0.0/31"], "10.0.0.0/8\n10.0.0.32\n10.0.0.0/31"],
  ];
  for (const [cidrs, expected] of cases) assert.equal(formatCidrList(cidrs), expected, cidrs.join(","));
});

test("an unknown routing mode reads as all traffic", () => {
  for (const [mode, key] of [["include", "routingInclude"], ["apps", "routingApps"], ["split", "routingAll"], ["constructor", "routingAll"], [undefined, "routingAll"]]) {
    assert.equal(routingModeKey(mode), key, String(mode));
  }
});
