import { describe, test } from "node:test";
import assert from "node:assert/strict";

import en from "../../src/i18n/en.js";
import {
  buildAuditQuery,
  changeFilters,
  createAuditState,
  eventLabel,
  filtersMarkup,
  formatAuditTime,
  nextRequest,
  previousRequest,
  progressText,
  rawRecordText,
  resultsMarkup,
  runQuery,
  utcDateText,
} from "../../src/screens/audit-logic.js";

const text = (key) => en.audit[key];
const events = en.audit.events;
const hostile = `<img src=x onerror=alert(1)>`;

function viewerOn(date = "2024-05-01") {
  return createAuditState(new Date(`${date}T12:00:00Z`));
}

const sessionRecord = {
  client_ip: "198.51.100.7",
  event: "session_start",
  recording_id: "0123456789abcdef0123456789abcdef",
  sequence: 1,
  session_id: "s-1",
  timestamp: "2024-05-01T12:34:56.789Z",
};
const flowRecord = {
  client_ip: "198.51.100.7",
  destination: "203.0.113.9:443",
  destination_ip: "203.0.113.9",
  destination_port: 443,
  event: "flow_connected",
  protocol: "TCP",
  recording_id: "0123456789abcdef0123456789abcdef",
  sequence: 2,
  session_id: "s-1",
  timestamp: "2024-05-01T12:35:00.000Z",
};

// A stand-in for the back end: answers each query with the page it is given and
// records what was sent. Pages are keyed by the cursor's offset (0 for none).
function journal(pages) {
  const sent = [];
  const call = async (query) => {
    sent.push(query);
    const page = pages[query.cursor?.offset ?? 0];
    if (typeof page === "string") throw page;
    return page;
  };
  return { sent, call };
}

const cursorAt = (offset) => ({ date: "2024-05-01", offset, head: "h" });
const pageAt = (offset, next) => ({ records: [{ ...sessionRecord, sequence: offset + 1 }], nextCursor: next === null ? null : cursorAt(next), skipped: 0 });
const threePages = { 0: pageAt(0, 10), 10: pageAt(10, 20), 20: pageAt(20, null) };
const noUpdate = () => {};

describe("the starting state", () => {
  test("the date is the UTC day, not the local one", () => {
    assert.equal(utcDateText(new Date("2024-05-01T23:30:00-05:00")), "2024-05-02");
    assert.equal(utcDateText(new Date("2024-12-31T23:59:59.999Z")), "2024-12-31");
  });

  test("other filters are empty and paging is at the start", () => {
    const viewer = viewerOn();
    assert.deepEqual(viewer.auditFilters, {
      date: "2024-05-01",
      clientIp: "",
      destinationIp: "",
      port: "",
      protocol: "",
      sessionId: "",
    });
    assert.deepEqual([viewer.cursorStack, viewer.pageIndex, viewer.shownPage], [[null], 0, null]);
  });
});

describe("buildAuditQuery", () => {
  const filters = { date: "2024-05-01", clientIp: "", destinationIp: "", port: "", protocol: "", sessionId: "" };

  test("only the date set sends the six others as null, in the command's key order", () => {
    const query = buildAuditQuery(filters, null);
    assert.deepEqual(query, {
      date: "2024-05-01",
      clientIp: null,
      destinationIp: null,
      port: null,
      protocol: null,
      sessionId: null,
      cursor: null,
    });
    assert.deepEqual(Object.keys(query), ["date", "clientIp", "destinationIp", "port", "protocol", "sessionId", "cursor"]);
  });

  test("texts are trimmed, white space alone is null, the port is a number", () => {
    const cursor = cursorAt(99);
    const query = buildAuditQuery(
      { ...filters, clientIp: " 2001:DB8::1\t", destinationIp: "\u3000 ", port: "443", protocol: "UDP", sessionId: "\n s-1 " },
      cursor,
    );
    assert.deepEqual(query, {
      date: "2024-05-01",
      clientIp: "2001:DB8::1",
      destinationIp: null,
      port: 443,
      protocol: "UDP",
      sessionId: "s-1",
      cursor,
    });
    assert.equal(query.cursor, cursor, "the cursor goes back as it came");
  });

  test("hostile filter texts are sent as they stand, for the service to refuse", () => {
    const query = buildAuditQuery({ ...filters, sessionId: ` ${hostile}"'\u202e ` }, null);
    assert.equal(query.sessionId, `${hostile}"'\u202e`);
  });
});

describe("filter fields", () => {
  test("each field is named after its filter and carries the form's constraints", () => {
    const markup = filtersMarkup(viewerOn().auditFilters, text);
    const fields = [
      '<input id="audit-date" name="date" type="date" required value="2024-05-01"',
      '<input id="audit-clientIp" name="clientIp" type="text" maxlength="45" value="" placeholder="Optional"',
      '<input id="audit-destinationIp" name="destinationIp" type="text" maxlength="45" value=""',
      '<input id="audit-port" name="port" type="number" min="1" max="65535" step="1" value="" placeholder="Optional"',
      '<select id="audit-protocol" name="protocol"><option value="" selected>All</option><option value="TCP">TCP</option><option value="UDP">UDP</option></select>',
      '<input id="audit-sessionId" name="sessionId" type="text" maxlength="256" value=""',
    ];
    for (const field of fields) assert.ok(markup.includes(field), field);
    assert.equal(markup.match(/<label for="audit-/g).length, 6);
    assert.doesNotMatch(markup.slice(0, markup.indexOf("audit-clientIp")), /placeholder/, "the date has no placeholder");
  });

  test("the chosen protocol is selected", () => {
    const markup = filtersMarkup({ ...viewerOn().auditFilters, protocol: "UDP" }, text);
    assert.ok(markup.includes('<option value="">All</option><option value="TCP">TCP</option><option value="UDP" selected>'));
  });

  test("hostile filter texts stay inside their value attributes", () => {
    const filters = {
      date: `2024-05-01" autofocus onfocus="alert(1)`,
      clientIp: hostile,
      destinationIp: `'><script>x</script>`,
      port: `" onmouseover="x`,
      protocol: `"><b>`,
      sessionId: "\u202eabc\u200f",
    };
    const markup = filtersMarkup(filters, text);
    assert.ok(markup.includes('value="2024-05-01&quot; autofocus onfocus=&quot;alert(1)"'));
    assert.ok(markup.includes('value="&lt;img src=x onerror=alert(1)&gt;"'));
    assert.ok(markup.includes('value="&#39;&gt;&lt;script&gt;x&lt;/script&gt;"'));
    assert.ok(markup.includes('value="\u202eabc\u200f"'));
    assert.doesNotMatch(markup, /<img|<script|<b>| onfocus="| onmouseover="/);
  });
});

describe("paging", () => {
  test("Next, Next, Previous, Previous walks the stack and resends earlier cursors", async () => {
    const viewer = viewerOn();
    const { sent, call } = journal(threePages);
    const steps = [];
    const step = async (request) => {
      const moved = await runQuery(viewer, request.cursor, request.index, call, noUpdate);
      steps.push({ moved, index: viewer.pageIndex, stack: viewer.cursorStack.map((c) => c?.offset ?? null) });
    };
    await step({ cursor: null, index: 0 });
    await step(nextRequest(viewer));
    await step(nextRequest(viewer));
    assert.equal(nextRequest(viewer), null, "the last page has no Next");
    await step(previousRequest(viewer));
    await step(previousRequest(viewer));
    assert.equal(previousRequest(viewer), null, "the first page has no Previous");
    assert.deepEqual(steps, [
      { moved: false, index: 0, stack: [null] },
      { moved: true, index: 1, stack: [null, 10] },
      { moved: true, index: 2, stack: [null, 10, 20] },
      { moved: true, index: 1, stack: [null, 10] },
      { moved: true, index: 0, stack: [null] },
    ]);
    assert.deepEqual(sent.map((query) => query.cursor?.offset ?? null), [null, 10, 20, 10, null]);
  });

  test("Search on page 3 goes back to page 1 with a one-entry stack and moves the view", async () => {
    const viewer = viewerOn();
    const { call } = journal(threePages);
    await runQuery(viewer, null, 0, call, noUpdate);
    await runQuery(viewer, cursorAt(10), 1, call, noUpdate);
    await runQuery(viewer, cursorAt(20), 2, call, noUpdate);
    assert.equal(await runQuery(viewer, null, 0, call, noUpdate), true);
    assert.deepEqual([viewer.pageIndex, viewer.cursorStack], [0, [null]]);
  });

  test("a failure keeps the page, its number and its stack, and shows the error", async () => {
    const viewer = viewerOn();
    const pages = { ...threePages, 20: "Audit journal changed during browsing; search again" };
    const { call } = journal(pages);
    await runQuery(viewer, null, 0, call, noUpdate);
    await runQuery(viewer, cursorAt(10), 1, call, noUpdate);
    const shown = viewer.shownPage;
    const moved = await runQuery(viewer, cursorAt(20), 2, call, noUpdate);
    assert.equal(moved, false, "a failed query does not scroll");
    assert.equal(viewer.shownPage, shown);
    assert.deepEqual([viewer.pageIndex, viewer.cursorStack.length, viewer.auditBusy], [1, 2, false]);
    assert.equal(viewer.auditError, "Audit journal changed during browsing; search again");
    assert.deepEqual(nextRequest(viewer), { cursor: cursorAt(20), index: 2 }, "the same Next can be tried again");
  });

  test("the next query clears the error as it starts", async () => {
    const viewer = viewerOn();
    viewer.auditError = "Audit viewer is busy; try again";
    const seen = [];
    await runQuery(viewer, null, 0, journal(threePages).call, () => seen.push([viewer.auditBusy, viewer.auditError]));
    assert.deepEqual(seen, [[true, ""], [false, ""]]);
  });

  test("a second query while one is in flight sends nothing", async () => {
    const viewer = viewerOn();
    let release;
    let calls = 0;
    const call = () => {
      calls += 1;
      return new Promise((resolve) => {
        release = resolve;
      });
    };
    const first = runQuery(viewer, null, 0, call, noUpdate);
    assert.equal(await runQuery(viewer, null, 0, call, noUpdate), false);
    assert.equal(calls, 1);
    release(pageAt(0, null));
    await first;
    assert.equal(viewer.auditBusy, false);
  });

  test("any filter change drops the page, the error and the paging", async () => {
    const viewer = viewerOn();
    const { call } = journal(threePages);
    await runQuery(viewer, null, 0, call, noUpdate);
    await runQuery(viewer, cursorAt(10), 1, call, noUpdate);
    viewer.auditError = "old";
    changeFilters(viewer, { ...viewer.auditFilters, clientIp: "1" });
    assert.deepEqual(
      [viewer.shownPage, viewer.auditError, viewer.cursorStack, viewer.pageIndex, viewer.auditFilters.clientIp],
      [null, "", [null], 0, "1"],
    );
    assert.equal(nextRequest(viewer), null);
  });
});

describe("progress line", () => {
  const page = { records: Array(12).fill(sessionRecord), nextCursor: null, skipped: 0 };
  const cases = [
    ["busy wins", { auditBusy: true, shownPage: page }, false, "Searching…"],
    ["browser preview", {}, false, "Use the desktop app to browse local records."],
    ["a page is shown", { shownPage: page }, true, "Events shown: 12"],
    ["nothing searched yet", {}, true, "Choose a date and filters, then select Search."],
  ];
  for (const [name, fields, desktop, expected] of cases) {
    test(name, () => assert.equal(progressText({ ...viewerOn(), ...fields }, desktop, text), expected));
  }
});

describe("record cells", () => {
  const times = [
    ["journal form", "2024-05-01T12:34:56.789Z", "2024-05-01 12:34:56.789"],
    ["offset turned into UTC", "2024-05-01T14:34:56+02:00", "2024-05-01 12:34:56.000"],
    ["not a time", "yesterday", "yesterday"],
    ["hostile text", hostile, hostile],
    ["digits that are no journal time", "week 1>", "week 1>"],
    ["a date alone", "2024-05-01", "2024-05-01"],
    ["missing", undefined, undefined],
    ["null is no epoch", null, null],
  ];
  for (const [name, input, expected] of times) {
    test(`time: ${name}`, () => assert.equal(formatAuditTime(input), expected));
  }

  const labels = [
    ["known", "flow_end", "Relay ended"],
    ["unknown shows its name", "flow_reset", "flow_reset"],
    ["an Object property name shows its name", "constructor", "constructor"],
    ["__proto__ shows its name", "__proto__", "__proto__"],
    ["missing shows nothing", undefined, ""],
  ];
  for (const [name, event, expected] of labels) {
    test(`event: ${name}`, () => assert.equal(eventLabel(event, events), expected));
  }
});

describe("results markup", () => {
  test("no page shown: nothing", () => assert.equal(resultsMarkup(null, text, events), ""));

  test("a session record: labels, dashes for flow fields, raw record with sorted keys", () => {
    const markup = resultsMarkup({ records: [sessionRecord], nextCursor: null, skipped: 0 }, text, events);
    assert.match(
      markup,
      /<tr><td>2024-05-01 12:34:56\.789<\/td><td>Session started<\/td><td>198\.51\.100\.7<\/td><td>—<\/td><td>—<\/td><\/tr>/,
    );
    assert.match(markup, /<summary>Raw record \(JSON\) · <bdi>s-1<\/bdi> · #1<\/summary>/);
    assert.ok(markup.includes(`<pre>{\n  &quot;client_ip&quot;: &quot;198.51.100.7&quot;,\n  &quot;event&quot;`));
    assert.match(markup, /aria-label="Events shown"/);
    assert.equal(markup.match(/<th scope="col">/g).length, 5);
    assert.doesNotMatch(markup, /report-error|audit-empty/);
  });

  test("a flow record shows destination and protocol", () => {
    const markup = resultsMarkup({ records: [flowRecord], nextCursor: null, skipped: 0 }, text, events);
    assert.match(markup, /<td>Relay connected<\/td><td>198\.51\.100\.7<\/td><td>203\.0\.113\.9:443<\/td><td>TCP<\/td>/);
  });

  test("hostile journal values never become markup", () => {
    const record = {
      client_ip: hostile,
      destination: `"><script>alert(1)</script>`,
      event: `<b onmouseover='x'>`,
      protocol: "'\"",
      sequence: `1<i>`,
      session_id: `</bdi><img src=x onerror=alert(1)>`,
      timestamp: `<svg onload=alert(1)>`,
    };
    const markup = resultsMarkup({ records: [record], nextCursor: null, skipped: 0 }, text, events);
    for (const raw of ["<img", "<script", "<b ", "<svg", "<i>", "'"]) {
      assert.ok(!markup.includes(raw), `unescaped ${raw}`);
    }
    assert.ok(markup.includes("&lt;img src=x onerror=alert(1)&gt;"));
    assert.ok(markup.includes("<td>&#39;&quot;</td>"));
    assert.equal(markup.match(/<bdi>/g).length, 1);
    assert.equal(markup.match(/<\/bdi>/g).length, 1, "the session id cannot close its isolation early");
  });

  test("direction marks stay inside the session id and are written out in the raw record", () => {
    const record = { ...sessionRecord, session_id: "abc\u202edef", client_ip: "\u2067198.51.100.7\u2069" };
    const markup = resultsMarkup({ records: [record], nextCursor: null, skipped: 0 }, text, events);
    assert.ok(markup.includes("<bdi>abc\u202edef</bdi> · #1"));
    const pre = markup.slice(markup.indexOf("<pre>"), markup.indexOf("</pre>"));
    assert.doesNotMatch(pre, /[\u202e\u2067\u2069]/);
    assert.ok(pre.includes("abc\\u202edef"));
    assert.deepEqual(JSON.parse(rawRecordText(record)), record, "the raw text is still the same record");
  });

  test("the raw record keeps the order in which keys arrived", () => {
    assert.deepEqual(Object.keys(JSON.parse(rawRecordText({ b: 1, a: { d: 2, c: 3 } }))), ["b", "a"]);
    assert.equal(rawRecordText({ b: 1, a: [2] }), '{\n  "b": 1,\n  "a": [\n    2\n  ]\n}');
  });

  const emptyPages = [
    ["no records, more to read", { records: [], nextCursor: cursorAt(5), skipped: 0 },
      '<p class="audit-empty field-hint">No matching records in this part of the journal. There are more records to read. Continue with Next records.</p>'],
    ["no records, end of day", { records: [], nextCursor: null, skipped: 0 },
      '<p class="audit-empty field-hint">No matching records in this part of the journal.</p>'],
    ["every record skipped", { records: [], nextCursor: null, skipped: 3 },
      '<p class="report-error">Records not displayed because they are damaged, incomplete or too large: 3. Read the local file or use query-audit.py to inspect the full journal.</p>\n' +
      '<p class="audit-empty field-hint">No matching records in this part of the journal.</p>'],
  ];
  for (const [name, page, expected] of emptyPages) {
    test(name, () => assert.equal(resultsMarkup(page, text, events), expected));
  }
});
