"""The journal reader script users are pointed to when the viewer cannot
show a record: it must read what the viewer cannot, and find the flows that
were open at a moment."""

import contextlib
import importlib.util
import io
import json
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "query-audit.py")
spec = importlib.util.spec_from_file_location("query_audit", SCRIPT)
query_audit = importlib.util.module_from_spec(spec)
spec.loader.exec_module(query_audit)


def flow(event, flow_id, started_at, duration_ms, **extra):
    record = {"event": event, "flow_id": flow_id, "started_at": started_at, "duration_ms": duration_ms,
              "protocol": "TCP", "destination_ip": "203.0.113.7", "destination_port": 443,
              "client_ip": "198.51.100.4", "session_id": "s-1"}
    record.update(extra)
    return json.dumps(record, separators=(",", ":"), sort_keys=True)


class QueryAuditTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        for name in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, name))
        os.rmdir(self.dir)

    def write(self, day, *lines, tail=""):
        with open(os.path.join(self.dir, f"{day}.jsonl"), "w") as f:
            f.write("".join(line + "\n" for line in lines) + tail)

    def run_script(self, *args):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            code = query_audit.main(["--dir", self.dir, *args])
        return code, out.getvalue().splitlines(), err.getvalue()

    def test_records_beyond_the_viewer_limit_and_damaged_lines(self):
        long_line = flow("flow_end", "f-long", "2026-12-15T03:00:00.000Z", 5, outcome="x" * 70000)
        self.write("2026-12-15", long_line, "{not json", tail='{"event":"flow_st')
        code, out, err = self.run_script()
        self.assertEqual(code, 0)
        self.assertEqual(out, [long_line])
        self.assertIn("2 damaged or incomplete lines", err)
        self.assertIn("2026-12-15.jsonl:2", err)

    def test_flows_open_at_a_moment(self):
        self.write("2026-12-14",
                   flow("flow_start", "f-overnight", "2026-12-14T23:50:00.000Z", 0),
                   flow("flow_start", "f-ended-before", "2026-12-14T10:00:00.000Z", 0),
                   flow("flow_end", "f-ended-before", "2026-12-14T10:00:00.000Z", 60000))
        self.write("2026-12-15",
                   flow("flow_start", "f-short", "2026-12-15T03:00:00.000Z", 0),
                   flow("flow_end", "f-short", "2026-12-15T03:00:00.000Z", 10000),
                   flow("flow_start", "f-later", "2026-12-15T03:00:06.000Z", 0, protocol="UDP"))
        cases = [
            ("2026-12-15T03:00:05Z", {"f-overnight", "f-short"}),
            ("2026-12-15T03:00:10Z", {"f-overnight", "f-short", "f-later"}),  # the end itself is inside
            ("2026-12-15T03:00:10.001Z", {"f-overnight", "f-later"}),
            ("2026-12-15T04:00:07+01:00", {"f-overnight", "f-short", "f-later"}),
            ("2026-12-14T10:00:30Z", {"f-ended-before"}),
        ]
        for moment, expected in cases:
            with self.subTest(moment):
                code, out, _ = self.run_script("--at", moment)
                self.assertEqual(code, 0)
                self.assertEqual({json.loads(line)["flow_id"] for line in out}, expected)
        code, out, _ = self.run_script("--at", "2026-12-15T03:00:07Z", "--protocol", "UDP")
        self.assertEqual([json.loads(line)["flow_id"] for line in out], ["f-later"])

    def test_filters_and_day_range(self):
        self.write("2026-12-14", flow("flow_start", "a", "2026-12-14T01:00:00.000Z", 0))
        self.write("2026-12-15",
                   flow("flow_start", "b", "2026-12-15T01:00:00.000Z", 0, destination_port=53, protocol="UDP"),
                   flow("flow_start", "c", "2026-12-15T01:00:00.000Z", 0, destination_ip="2001:db8::1"),
                   json.dumps({"event": "session_start", "session_id": "s-2", "client_ip": "198.51.100.9"}))
        cases = [
            ((), ["a", "b", "c", None]),
            (("--from", "2026-12-15"), ["b", "c", None]),
            (("--to", "2026-12-14"), ["a"]),
            (("--port", "53"), ["b"]),
            (("--ip", "2001:db8:0::1"), ["c"]),
            (("--ip", "198.51.100.9"), [None]),
            (("--session", "s-2"), [None]),
            (("--event", "flow_start", "--protocol", "TCP"), ["a", "c"]),
        ]
        for args, expected in cases:
            with self.subTest(args):
                code, out, _ = self.run_script(*args)
                self.assertEqual(code, 0)
                self.assertEqual([json.loads(line).get("flow_id") for line in out], expected)

    def test_a_missing_directory_is_an_error_not_an_empty_answer(self):
        code, out, _ = self.run_script("--dir", os.path.join(self.dir, "absent"))
        self.assertEqual((code, out), (1, []))


if __name__ == "__main__":
    unittest.main()
