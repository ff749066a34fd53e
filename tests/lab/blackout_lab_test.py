"""Sessions of the real service through blackouts of the client host's path
(blackout.py): a short one, one way or both, leaves the session connected
on both sides, traffic through it flows again once the path is back, and a
TCP transfer that was open arrives whole; so do short ones that follow each
other soon, each one's silence counted on its own; one that lasts past the
30 s that consent freshness allows ends the session on both sides.

Usage: blackout_lab_test.py ZANDRO_ENGINE [CASE...]. Needs root
(skipped otherwise). It runs itself again in a private mount namespace;
every case builds a lab of its own (vpn_lab), and the cases run at once."""

import contextlib
import datetime
import hashlib
import os
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing left behind in the source tree

import blackout
import lab
import vpn_lab
import vpn_lab_test
from exit_lab import audit_records, wait_until
from vpn_lab import SERVERS

# Blackout seconds (None: until the session has ended on both sides) and
# the directions of the blackouts one after another in one session, for each
# case.
CASES = {
    "ShortUp": (15, ("up",)),
    "ShortDown": (15, ("down",)),
    "ShortBoth": (15, ("both",)),
    # As paths_bench has them: each begins as soon as traffic flows again.
    "Successive": (15, ("up", "down", "both")),
    "Lasting": (None, ("both",)),
}
# A blackout that lasts ends the session within this many seconds.
LASTING_LIMIT = 60
# The transfer that spans a short blackout: about ten seconds at this rate.
DOWNLOAD = 2 << 20
DOWNLOAD_RATE = "200k"


class SlowDownload:
    """GET /bytes/DOWNLOAD from the client host, slowly, into a file."""

    def __init__(self, lab_):
        self.lab = lab_
        self.path = os.path.join(lab_.dir, f"download-{time.monotonic_ns()}")
        self.proc = None

    def __enter__(self):
        url = f"http://{SERVERS[0]}:{vpn_lab.HTTP_PORT}/bytes/{DOWNLOAD}"
        self.proc = subprocess.Popen(["ip", "netns", "exec", self.lab.client.name, "curl", "-sS", "--fail",
                                      "--max-time", "120", "--limit-rate", DOWNLOAD_RATE, "-o", self.path, url],
                                     stderr=subprocess.PIPE, text=True, start_new_session=True)
        return self

    def wait_started(self):
        wait_until(lambda: os.path.exists(self.path) and os.path.getsize(self.path) > 0, 30,
                   "the download never started")

    def result(self):
        """SHA-256 and length of what arrived, once the download is done."""
        _, errors = self.proc.communicate(timeout=150)
        assert self.proc.returncode == 0, f"curl failed ({self.proc.returncode}): {errors}"
        with open(self.path, "rb") as f:
            data = f.read()
        return hashlib.sha256(data).hexdigest(), len(data)

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.communicate()
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.path)


class Blackout(vpn_lab_test.LabCase):
    seconds = None
    directions = None

    def test_blackout(self):
        attempt = self.connect()["connectionAttempt"]
        name = self.lab.exit_of(self.lab.source_seen(SERVERS[0]))
        self.assertIsNotNone(name)
        if self.seconds is None:
            self.lasting_blackout_ends_the_session(name)
        else:
            self.short_blackout_leaves_the_session(name, attempt)

    def short_blackout_leaves_the_session(self, name, attempt):
        with SlowDownload(self.lab) as download:
            download.wait_started()
            for direction in self.directions:
                resumed = blackout.resume_seconds(self.lab, self.seconds, direction)
                self.assertIsNotNone(resumed, f"traffic never came back after the blackout {direction}")
                print(f"  traffic resumed {resumed:.2f} s after {self.seconds} s without a path {direction}",
                      flush=True)
            expected = hashlib.sha256(vpn_lab.body(DOWNLOAD)).hexdigest()
            self.assertEqual(download.result(), (expected, DOWNLOAD))
        status = self.service.status()
        self.assertEqual((status["phase"], status["connectionAttempt"]), ("connected", attempt), status)
        self.assertEqual(self.lab.sharing(name)["peers"], 1)
        self.assertEqual(self.session_ends(name), [])
        self.disconnect()
        self.assert_restored("after the session")

    def lasting_blackout_ends_the_session(self, name):
        started = time.monotonic()
        with blackout.blackout(self.lab, *self.directions):
            status = self.service.wait_vpn(lambda s: s["phase"] == "error", LASTING_LIMIT,
                                           "the client kept its session")
            client_ended = time.monotonic() - started
            wait_until(lambda: self.lab.sharing(name)["peers"] == 0, LASTING_LIMIT - client_ended,
                       f"exit peer {name} kept its session")
            print(f"  the session ended {client_ended:.1f} s (client) and {time.monotonic() - started:.1f} s "
                  "(exit peer) into the blackout", flush=True)
        self.assertEqual(status["message"], "Peer connection lost")
        self.assert_restored("after the lost session")
        self.assertEqual(self.lab.source_seen(SERVERS[0]), vpn_lab.CLIENT_PUBLIC)
        self.assertEqual([r["outcome"] for r in self.session_ends(name)], ["error"])
        self.assertIn("Peer session ended: Peer connection lost", self.lab.exit_services[name].log())

    def session_ends(self, name):
        records = audit_records(self.lab.exit_services[name], self.lab_started)
        return [r for r in records if r["event"] == "session_end"]

    @classmethod
    def setUpClass(cls):
        cls.lab_started = datetime.datetime.now(datetime.timezone.utc).date()
        super().setUpClass()


def case_classes(names):
    return [type(name, (Blackout,), {"seconds": seconds, "directions": directions})
            for name, (seconds, directions) in CASES.items() if not names or name in names]


def main():
    lab.require_root()
    vpn_lab.own_mounts(sys.argv)
    signal.signal(signal.SIGTERM, vpn_lab_test.end_on_signal)
    signal.signal(signal.SIGINT, vpn_lab_test.end_on_signal)
    vpn_lab_test.ENGINE = os.path.abspath(sys.argv[1])
    sys.exit(0 if lab.run_classes(case_classes(sys.argv[2:])) else 1)


if __name__ == "__main__":
    main()
