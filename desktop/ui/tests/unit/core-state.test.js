import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";

import { defaultSettings, idleStatus, isVpnActive, makeDraft, state } from "../../src/core/state.js";

describe("settings draft", () => {
  test("made from saved settings, all texts", () => {
    const draft = makeDraft({
      language: "de",
      country: "JP",
      mtu: 1280,
      apiUrl: "https://broker.example",
      routing: { mode: "exclude", cidrs: ["203.0.113.7/32", "198.51.100.0/24"] },
    });
    assert.deepEqual(draft, {
      language: "de",
      mtu: "1280",
      apiUrl: "https://broker.example",
      routingMode: "exclude",
      routingAddresses: "203.0.113.7\n198.51.100.0/24",
    });
  });

  test("of the defaults", () => {
    assert.deepEqual(state.settingsDraft, {
      language: "ko",
      mtu: "1350",
      apiUrl: defaultSettings.apiUrl,
      routingMode: "all",
      routingAddresses: "",
    });
  });
});

test("defaults are shared, so nobody may change them", () => {
  assert.throws(() => defaultSettings.routing.cidrs.push("10.0.0.1/32"), TypeError);
  assert.throws(() => {
    idleStatus.phase = "connected";
  }, TypeError);
});

describe("VPN phases", () => {
  afterEach(() => {
    state.vpnStatus = idleStatus;
  });

  const phases = [
    // phase, active
    ["stopped", false],
    ["error", false],
    ["unavailable", false],
    ["starting", true],
    ["connecting", true],
    ["retrying", true],
    ["connected", true],
    ["stopping", true],
  ];
  for (const [phase, active] of phases) {
    test(phase, () => {
      state.vpnStatus = { ...idleStatus, phase };
      assert.equal(isVpnActive(), active);
    });
  }
});
