"""The local service as it runs in production: a non-root account with
CAP_NET_ADMIN, inside a private network namespace. Run by ctest with the
engine binary to test as the first argument."""

import json
import os
import sys
import unittest

import lab

ENGINE = None

CLIENT_CONFIG = {"mode": "client", "country": "DE", "mtu": 1350, "apiUrl": "http://127.0.0.1:9",
                 "routing": {"mode": "all", "cidrs": []}}

# Leftovers of an earlier run (protocol 242 with our priorities and tables)
# and look-alikes that are not ours.
OURS_RULES = [
    "priority 15550 table main protocol 242 to 198.18.1.0/24",
    "priority 15551 table 15555 protocol 242 to 198.18.2.0/24",
    "priority 15552 table main protocol 242 to 198.18.3.0/24",
    "priority 15553 table 15555 protocol 242 to 198.18.4.0/24",
]
FOREIGN_RULES = [
    "priority 15550 table 15555 protocol 242 to 198.18.5.0/24",
    "priority 15553 table main protocol 242 to 198.18.6.0/24",
    "priority 15554 table 15555 protocol 242 to 198.18.7.0/24",
    "priority 15551 table 15555 protocol 17 to 198.18.8.0/24",
]


class ServiceInNamespace(unittest.TestCase):
    def setUp(self):
        self.ns = lab.Namespace("svc").__enter__()
        self.addCleanup(self.ns.__exit__, None, None, None)
        self.ns.sh("ip", "link", "add", "zlab0", "type", "bridge")
        self.ns.sh("ip", "link", "set", "zlab0", "up")
        self.ns.sh("ip", "addr", "add", "203.0.113.1/24", "dev", "zlab0")

    def plant_leftovers(self):
        for rule in OURS_RULES + FOREIGN_RULES:
            self.ns.sh("ip", "rule", "add", *rule.split())
        self.ns.sh("ip", "route", "add", "198.51.100.0/24", "dev", "zlab0", "table", "15555", "proto", "242")
        self.ns.sh("ip", "route", "add", "198.51.101.0/24", "dev", "zlab0", "table", "15555", "proto", "static")
        self.ns.sh("ip", "route", "add", "198.51.102.0/24", "dev", "zlab0", "proto", "242")
        self.ns.sh("nft", "add table ip zandro_apps { comment \"zandro app routing v1\"; }")

    def test_start_removes_only_our_leftovers_and_stop_leaves_routing_alone(self):
        self.plant_leftovers()
        with lab.Service(ENGINE, self.ns) as service:
            rules = self.ns.rules()
            for rule in OURS_RULES:
                self.assertNotIn(rule.split()[-1], rules)
            for rule in FOREIGN_RULES:
                self.assertIn(rule.split()[-1], rules)
            routes = self.ns.routes()
            self.assertNotIn("198.51.100.0/24", routes)
            self.assertIn("198.51.101.0/24", routes)
            self.assertIn("198.51.102.0/24", routes)
            self.assertNotIn("zandro_apps", self.ns.sh("nft", "list", "tables").stdout)

            rules_before = self.ns.rules()
            routes_before = self.ns.routes()
            ruleset_before = self.ns.sh("nft", "list", "ruleset").stdout
            self.assertEqual(service.stop(), 0, service.log())
            self.assertFalse(os.path.exists(service.socket))
            self.assertTrue(os.path.exists(service.run_dir + "/control.lock"))
            self.assertEqual(self.ns.rules(), rules_before)
            self.assertEqual(self.ns.routes(), routes_before)
            self.assertEqual(self.ns.sh("nft", "list", "ruleset").stdout, ruleset_before)

    def test_foreign_table_is_left_alone(self):
        self.ns.sh("nft", "add table ip zandro_apps { comment \"someone else\"; }")
        with lab.Service(ENGINE, self.ns) as service:
            self.assertIn("zandro_apps", self.ns.sh("nft", "list", "tables").stdout)
            self.assertEqual(service.stop(), 0, service.log())

    def test_socket_modes_and_control_protocol(self):
        with lab.Service(ENGINE, self.ns) as service:
            self.assertEqual(os.stat(service.socket).st_mode & 0o7777, 0o660)
            self.assertEqual(os.stat(service.run_dir + "/control.lock").st_mode & 0o077, 0)
            status = lab.status_of(service.request('{"command":"status"}'))
            self.assertEqual(set(status), {"sharing", "vpn"})
            self.assertEqual(status["vpn"]["phase"], "stopped")

            diagnostics = json.loads(service.request('{"command":"diagnostics"}'))
            self.assertEqual(diagnostics["type"], "diagnostics")
            self.assertIn("Service status changed", diagnostics["log"])

            # A bad request is dropped without a reply, and the service goes on.
            self.assertEqual(service.request('{"command":"Status"}'), b"")
            self.assertEqual(service.request('{"command":"connect","config":' + json.dumps(
                dict(CLIENT_CONFIG, mode="server")) + "}"),
                b'{"type":"error","message":"Sharing runs automatically; connect requests must use client mode"}\n')

    def test_connect_watch_and_sigterm_while_connected(self):
        with lab.Service(ENGINE, self.ns) as service:
            with service.connect() as watcher:
                watcher.sendall(b'{"command":"watch"}\n')
                lines = lab.Lines(watcher)
                first = lab.status_of(lines.next())
                self.assertEqual(first["vpn"]["phase"], "stopped")
                reply = service.request('{"command":"connect","config":' + json.dumps(CLIENT_CONFIG) + "}")
                self.assertEqual(reply, b'{"type":"accepted"}\n')
                phases = []
                while "connected" not in phases:
                    phases.append(lab.status_of(lines.next())["vpn"]["phase"])
                # Watchers see the latest value, so short phases may be skipped;
                # sharing-side changes repeat the VPN's "stopped" before that.
                while phases[0] == "stopped":
                    phases.pop(0)
                self.assertTrue(set(phases) <= {"starting", "connecting", "connected"}, phases)
            self.assertEqual(service.stop(), 0, service.log())
            self.assertFalse(os.path.exists(service.socket))


if __name__ == "__main__":
    lab.require_root()
    ENGINE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
