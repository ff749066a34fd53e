// The destination list's requests: which reply may change the list, and when its view is told.
import assert from "node:assert/strict";
import { afterEach, test } from "node:test";

// The shell's command channel, answering only when the test says so.
const calls = [];
globalThis.window = {
  __ZANDRO_DESKTOP__: {
    invoke: (name, args) => new Promise((resolve, reject) => calls.push({ name, args, resolve, reject })),
    listen: async () => () => {},
  },
};

const { beginCountriesRequest, cleanCountryCodes, drawCountriesWith, loadCountries, settleCountriesRequest } =
  await import("../../src/core/countries.js");
const { defaultSettings, state } = await import("../../src/core/state.js");

const initial = { ...state, uiLogLines: [] };
afterEach(() => {
  Object.assign(state, initial, { uiLogLines: [] });
  calls.length = 0;
});

// What the view was told, in order, with the list as it stood then.
function watchView() {
  const told = [];
  drawCountriesWith({
    progress: () => told.push(["progress", state.countriesLoading]),
    arrived: () => told.push(["arrived", state.countryCodes, state.countriesError]),
  });
  return told;
}

test("the broker's codes keep two upper-case letters, once each, in the order received", () => {
  assert.deepEqual(cleanCountryCodes(["DE", "de", "NN", "DE", "FRA", "JP"]), ["DE", "JP"]);
  assert.deepEqual(cleanCountryCodes(["US", null, 7, "", "K R", "\u{1F1E9}\u{1F1EA}", "KR"]), ["US", "KR"]);
  assert.deepEqual(cleanCountryCodes(null), []);
});

test("only the newest countries request changes the list or ends the loading", () => {
  const page = { countryCodes: [], countriesLoaded: false, countriesLoading: false, countriesError: "", countriesRequestSeq: 0 };
  const first = beginCountriesRequest(page);
  const second = beginCountriesRequest(page);

  assert.equal(settleCountriesRequest(page, first, { codes: ["FR"] }), false);
  assert.deepEqual([page.countryCodes, page.countriesLoaded, page.countriesLoading], [[], false, true]);

  assert.equal(settleCountriesRequest(page, second, { codes: ["JP", "DE"] }), true);
  assert.deepEqual([page.countryCodes, page.countriesLoaded, page.countriesLoading], [["JP", "DE"], true, false]);

  // A failure after a success keeps the list; a later success clears the error.
  const third = beginCountriesRequest(page);
  const fourth = beginCountriesRequest(page);
  assert.equal(settleCountriesRequest(page, third, { error: "stale failure" }), false);
  assert.equal(page.countriesError, "");
  assert.equal(settleCountriesRequest(page, fourth, { error: "Invalid broker response" }), true);
  assert.deepEqual([page.countryCodes, page.countriesLoaded, page.countriesError], [["JP", "DE"], true, "Invalid broker response"]);
  const fifth = beginCountriesRequest(page);
  settleCountriesRequest(page, fifth, { codes: [] });
  assert.deepEqual([page.countryCodes, page.countriesError, page.countriesLoading], [[], "", false]);
});

test("nothing is asked before bootstrap", async () => {
  const told = watchView();
  await loadCountries();
  assert.deepEqual([calls, told], [[], []]);
});

test("each request asks the saved broker; only the newest reply is drawn, and a failure is logged", async () => {
  Object.assign(state, { bootstrapped: true, savedSettings: { ...defaultSettings, apiUrl: "https://broker.example" } });
  const told = watchView();
  const first = loadCountries();
  const second = loadCountries();
  assert.deepEqual(calls.map((call) => [call.name, call.args]), [
    ["countries", { apiUrl: "https://broker.example" }],
    ["countries", { apiUrl: "https://broker.example" }],
  ]);
  calls[1].resolve(["JP", "jp"]);
  calls[0].reject("stale failure");
  await Promise.all([first, second]);
  assert.deepEqual(told, [["progress", true], ["progress", true], ["arrived", ["JP"], ""]]);

  const third = loadCountries();
  calls[2].reject("HTTP status server error");
  await third;
  assert.deepEqual(told.at(-1), ["arrived", ["JP"], "HTTP status server error"]);
  assert.deepEqual(state.uiLogLines.map((line) => line.slice(25)), ["Countries failed: HTTP status server error"]);
});
