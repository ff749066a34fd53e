import { describe, test } from "node:test";
import assert from "node:assert/strict";

import en from "../../src/i18n/en.js";
import {
  hasUnsavedChanges,
  parseCidrs,
  routingMessage,
  routingPreview,
  settingsFromDraft,
  saveStatusKey,
} from "../../src/screens/settings-logic.js";
import { formatCidrList } from "../../src/core/routing.js";

const text = (key) => en.main[key];
const hostile = `<img src=x onerror=alert(1)>`;

const saved = {
  language: "en",
  country: "DE",
  mtu: 1350,
  apiUrl: "https://broker.example.net",
  routing: { mode: "include", cidrs: ["203.0.113.7/32", "198.51.100.0/24"] },
};
const unchangedDraft = {
  language: "en",
  mtu: "1350",
  apiUrl: "https://broker.example.net",
  routingMode: "include",
  routingAddresses: "203.0.113.7\n198.51.100.0/24",
};

describe("parseCidrs: accepted lists, written as the back end stores them", () => {
  const cases = [
    ["single address gets /32", "203.0.113.7", ["203.0.113.7/32"]],
    ["host bits cleared", "203.0.113.7/24", ["203.0.113.0/24"]],
    ["same network twice after masking", "10.0.0.1/24, 10.0.0.2/24", ["10.0.0.0/24"]],
    ["first occurrence keeps its place", "10.0.0.1/8, 192.168.1.1, 10.0.0.0/8", ["10.0.0.0/8", "192.168.1.1/32"]],
    ["not sorted", "198.51.100.1 10.0.0.1", ["198.51.100.1/32", "10.0.0.1/32"]],
    ["prefix 0 clears everything", "0.0.0.0/0", ["0.0.0.0/0"]],
    ["prefix 0 on any address", "255.255.255.255/0", ["0.0.0.0/0"]],
    ["high octets survive the 32-bit arithmetic", "255.255.255.255/31", ["255.255.255.254/31"]],
    ["prefix 1 on a high address", "200.1.2.3/1", ["128.0.0.0/1"]],
    ["explicit /32 equals the bare address", "1.2.3.4/32 1.2.3.4", ["1.2.3.4/32"]],
    ["single zero groups", "0.0.0.0", ["0.0.0.0/32"]],
    ["mixed separators", " 1.1.1.1,\t2.2.2.2;3.3.3.3\r\n4.4.4.4 ,; 5.5.5.5 ", ["1.1.1.1/32", "2.2.2.2/32", "3.3.3.3/32", "4.4.4.4/32", "5.5.5.5/32"]],
    ["ideographic space", "1.1.1.1\u30002.2.2.2", ["1.1.1.1/32", "2.2.2.2/32"]],
    ["no-break space, byte order mark, line and paragraph separators",
      "\ufeff1.1.1.1\u00a02.2.2.2\u20283.3.3.3\u20294.4.4.4\u000b5.5.5.5\f6.6.6.6",
      ["1.1.1.1/32", "2.2.2.2/32", "3.3.3.3/32", "4.4.4.4/32", "5.5.5.5/32", "6.6.6.6/32"]],
  ];
  for (const [name, input, cidrs] of cases) {
    test(name, () => assert.deepEqual(parseCidrs(input), { cidrs }));
  }

  test("128 entries pass, repeats included", () => {
    const result = parseCidrs(Array(128).fill("10.1.1.1").join("\n"));
    assert.deepEqual(result, { cidrs: ["10.1.1.1/32"] });
  });

  test("what the form shows back parses to the same list", () => {
    const { cidrs } = parseCidrs("203.0.113.7, 198.51.100.9/24 10.0.0.0/8");
    assert.deepEqual(parseCidrs(formatCidrList(cidrs)), { cidrs });
  });
});

describe("parseCidrs: refused lists", () => {
  const invalid = [
    ["leading zero in a group", "010.0.0.1"],
    ["group above 255", "256.0.0.1"],
    ["prefix above 32", "1.2.3.4/33"],
    ["prefix with a leading zero", "1.2.3.4/08"],
    ["three groups", "1.2.3"],
    ["five groups", "1.2.3.4.5"],
    ["slash without a prefix", "1.2.3.4/"],
    ["four-digit group", "1.2.3.1000"],
    ["Arabic-Indic digits", "١.٢.٣.٤"],
    ["full-width digit", "１.2.3.4"],
    ["IPv6", "2001:db8::1"],
    ["host name", "example.com"],
    ["markup", hostile.replaceAll(" ", "")],
    ["right-to-left override inside", "1.2.3.4\u202e"],
    ["plus sign", "+1.2.3.4"],
  ];
  for (const [name, entry] of invalid) {
    test(name, () => assert.deepEqual(parseCidrs(`10.0.0.1 ${entry}`), { error: "invalid", value: entry }));
  }

  test("the first invalid entry is the one echoed", () => {
    assert.deepEqual(parseCidrs("1.2.3.4 bad1 bad2"), { error: "invalid", value: "bad1" });
  });

  test("a long invalid entry is echoed with its first 80 code units", () => {
    const entry = "x".repeat(100);
    assert.deepEqual(parseCidrs(entry), { error: "invalid", value: "x".repeat(80) });
  });

  test("nothing but separators is empty", () => {
    for (const input of ["", "  \n\t", ",;,", "\u3000\u00a0", undefined]) {
      assert.deepEqual(parseCidrs(input), { error: "empty" });
    }
  });

  test("129 copies of one address are over the limit before any check", () => {
    assert.deepEqual(parseCidrs(Array(129).fill("10.1.1.1").join(",")), { error: "limit" });
    assert.deepEqual(parseCidrs(Array(129).fill("not-an-address").join(" ")), { error: "limit" });
  });
});

describe("routing list message and preview", () => {
  const cases = [
    ["include", "", "Add at least one IP address or range."],
    ["exclude", Array(129).fill("1.1.1.1").join(" "), "Enter no more than 128 IP addresses or ranges."],
    ["include", `1.1.1.1 ${hostile}`, "Enter a valid IPv4 address or CIDR. Invalid entry: <img"],
    ["exclude", "1.1.1.1", ""],
    ["all", "", ""],
    ["apps", "garbage", ""],
  ];
  for (const [mode, input, message] of cases) {
    test(`${mode} with ${JSON.stringify(input.slice(0, 20))}`, () => {
      assert.equal(routingMessage(mode, parseCidrs(input), text), message);
    });
  }

  test("preview shows entries as the form writes them", () => {
    const { cidrs } = parseCidrs("203.0.113.7\n198.51.100.0/24");
    assert.equal(routingPreview(cidrs, text), "Addresses and ranges to apply (2): 203.0.113.7, 198.51.100.0/24");
    assert.equal(
      routingPreview(parseCidrs("10.0.0.1/24, 10.0.0.2/24").cidrs, text),
      "Addresses and ranges to apply (1): 10.0.0.0/24",
    );
  });

  test("preview names the first four and marks the rest", () => {
    const { cidrs } = parseCidrs("1.1.1.1 2.2.2.2 3.3.3.3 4.4.4.4/30 5.5.5.5");
    assert.equal(routingPreview(cidrs, text), "Addresses and ranges to apply (5): 1.1.1.1, 2.2.2.2, 3.3.3.3, 4.4.4.4/30, …");
  });
});

describe("hasUnsavedChanges compares texts exactly", () => {
  const cases = [
    ["nothing edited", {}, false],
    ["trailing space in the server", { apiUrl: "https://broker.example.net " }, true],
    ["same addresses in another order", { routingAddresses: "198.51.100.0/24\n203.0.113.7" }, true],
    ["extra empty line", { routingAddresses: "203.0.113.7\n198.51.100.0/24\n" }, true],
    ["explicit /32 the form would not write", { routingAddresses: "203.0.113.7/32\n198.51.100.0/24" }, true],
    ["MTU with a fraction", { mtu: "1350.0" }, true],
    ["MTU emptied", { mtu: "" }, true],
    ["language", { language: "de" }, true],
    ["routing mode", { routingMode: "all" }, true],
  ];
  for (const [name, edit, expected] of cases) {
    test(name, () => assert.equal(hasUnsavedChanges({ ...unchangedDraft, ...edit }, saved), expected));
  }

  test("the country never counts", () => {
    assert.equal(hasUnsavedChanges(unchangedDraft, { ...saved, country: "JP" }), false);
  });
});

describe("settingsFromDraft", () => {
  test("sends the five keys in order, the saved country, a number and a trimmed server", () => {
    const draft = { ...unchangedDraft, mtu: "1400", apiUrl: " \thttps://other.example.org/\u00a0", language: "de" };
    const settings = settingsFromDraft(draft, { ...saved, extra: "not sent" });
    assert.deepEqual(settings, {
      language: "de",
      country: "DE",
      mtu: 1400,
      apiUrl: "https://other.example.org/",
      routing: { mode: "include", cidrs: ["203.0.113.7/32", "198.51.100.0/24"] },
    });
    assert.deepEqual(Object.keys(settings), ["language", "country", "mtu", "apiUrl", "routing"]);
  });

  test("a hidden list that parses goes along in every mode", () => {
    for (const mode of ["all", "apps"]) {
      const settings = settingsFromDraft({ ...unchangedDraft, routingMode: mode }, saved);
      assert.deepEqual(settings.routing, { mode, cidrs: ["203.0.113.7/32", "198.51.100.0/24"] });
    }
  });

  test("a hidden list that does not parse is sent empty", () => {
    const settings = settingsFromDraft({ ...unchangedDraft, routingMode: "all", routingAddresses: "1.2.3" }, saved);
    assert.deepEqual(settings.routing, { mode: "all", cidrs: [] });
  });

  test("hostile server text is passed on as it stands, for the back end to refuse", () => {
    const apiUrl = `https://x.example/"'${hostile}\u202e`;
    assert.equal(settingsFromDraft({ ...unchangedDraft, apiUrl }, saved).apiUrl, apiUrl);
  });
});

test("save status follows saving before changes", () => {
  assert.deepEqual(
    [saveStatusKey(true, true), saveStatusKey(true, false), saveStatusKey(false, true), saveStatusKey(false, false)],
    ["saving", "saving", "unsaved", "noChanges"],
  );
});
