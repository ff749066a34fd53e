"""The VPN end to end: the real service connects a client host behind a NAT
router through real exit peers, and the internet's servers report by source
address which traffic went through the tunnel (see vpn_lab.py).

Usage: vpn_lab_test.py ZANDRO_ENGINE HOSTILE_EXIT [TestClass...]. Needs root (skipped
otherwise). It runs itself again in a private mount namespace; every test
class builds a lab of its own, and the classes run at once."""

import contextlib
import hashlib
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # nothing left behind in the source tree

import lab
import vpn_lab
from fake_broker import in_namespace
from nat_lab import STUN_IP, TURN_IP, fields
from vpn_lab import CLIENT_PUBLIC, EXITS, SERVERS, App, Foreground, HostilePeer, VpnLab, state_difference

ENGINE = None
HOSTILE_EXIT = None
# Every lab built so far, for the signal handler.
LABS = []
TABLE = "15555"
PRIORITIES = ("15550", "15551", "15552", "15553")
# The phases of a service without a session: before the first, after one.
IDLE = ("stopped", "error")
# Sources a hostile exit peer might forge to reach the client's programs as
# if from its own network: private, shared and link-local ranges.
FORGED_SOURCES = ("10.1.2.3", "172.16.0.1", "192.168.1.1", "100.64.0.1", "169.254.1.1")
FORGED_PORT = 4053
DOWNLOAD = 4 << 20


class LabCase(unittest.TestCase):
    """A test class with one lab for all its tests, torn down by name and
    process group whatever happens."""

    @classmethod
    def setUpClass(cls):
        cls.lab = VpnLab(ENGINE).__enter__()
        LABS.append(cls.lab)
        cls.addClassCleanup(cls.lab.__exit__, None, None, None)
        cls.service = cls.lab.client_service

    def setUp(self):
        # Every test starts without a session, from the routing it must get
        # back, and leaves none behind, whatever its outcome.
        self.assertIn(self.service.status()["phase"], IDLE, self.service.status())
        self.addCleanup(self.leave_no_session)
        for name in EXITS:
            self.lab.wait_exit_listening(name, timeout=120)
        self.before = self.lab.routing_state()
        self.main_before = self.lab.client.routes("main")

    def leave_no_session(self):
        if self.service.proc.poll() is not None:
            self.service.restart()
        self.service.send("disconnect")
        self.service.wait_vpn(lambda s: s["phase"] in IDLE, 60, "the session did not end")

    def tearDown(self):
        self.lab.check_logs()

    def connect(self, mode="all", cidrs=(), command=None):
        command = command or ("connect" if mode == "all" else "connectSplit")
        return self.service.connect_vpn(self.lab.config(mode, cidrs), command)

    def connect_apps(self, app):
        request = {"command": "connectApps", "config": self.lab.config("apps")}
        return self.service.connect_vpn(None, send=lambda: app.request(request))

    def disconnect(self):
        self.assertEqual(self.service.send("disconnect"), {"type": "accepted"}, self.service.log()[-4000:])
        self.service.stopped()

    def assert_restored(self, when):
        difference = state_difference(self.before, self.lab.routing_state())
        self.assertEqual(difference, "", f"routing not restored {when}")

    def paths(self):
        """For each server: the exit whose address it saw (by HTTP and by
        UDP), or None for the client's own path."""
        seen = {}
        for address in SERVERS:
            over_tcp = self.lab.exit_of(self.lab.source_seen(address))
            udp = self.lab.udp_source_seen(address)
            self.assertIsNotNone(udp, f"no UDP answer from {address}")
            self.assertEqual(self.lab.exit_of(udp), over_tcp, f"TCP and UDP to {address} took different paths")
            seen[address] = over_tcp
        return seen


def tun_of(lab_, address):
    """The name of the client host's interface that holds `address`."""
    for line in lab_.client.sh("ip", "-o", "-4", "addr", "show").stdout.splitlines():
        if f" {address} " in line or f" {address}/" in line:
            return line.split()[1]
    raise AssertionError(f"no interface holds {address}")


def service_rules(state):
    return [line for line in state["rules"].splitlines() if line.split(":")[0] in PRIORITIES]


class RoutingModes(LabCase):
    """Which destinations each routing mode sends through the exit peer, and
    routing exactly as it was after each disconnect."""

    # Command, routing mode, split list, and which SERVERS go through the exit.
    MODES = [
        ("connect", "all", [], (True, True, True)),
        ("connectSplit", "include", ["198.19.1.0/24", "198.19.3.1"], (True, False, True)),
        ("connectSplit", "exclude", ["198.19.2.0/24"], (True, False, True)),
        ("connectSplit", "exclude", ["198.19.1.1/32", "198.19.3.0/24"], (False, True, False)),
    ]

    def test_each_mode_routes_its_destinations_and_disconnect_restores_routing(self):
        self.assertEqual(set(self.paths().values()), {None}, "traffic took the tunnel before any connect")
        for command, mode, cidrs, through in self.MODES:
            with self.subTest(mode=mode, cidrs=cidrs):
                try:
                    status = self.connect(mode, cidrs, command)
                    self.assertRegex(status["localIp"], r"^10\.155\.\d+\.\d+$")
                    self.assertEqual(status["routing"], {"mode": mode, "cidrs": cidrs})
                    self.assertEqual(status["peers"], 1)
                    state = self.lab.routing_state()
                    self.assertEqual([line.split(":")[0] for line in service_rules(state)], list(PRIORITIES), state)
                    # Under the service the main table gets nothing but the
                    # kernel's route to the tunnel's peer address.
                    tun = tun_of(self.lab, status["localIp"])
                    main = [line for line in self.lab.client.routes("main").splitlines()
                            if not line.endswith(f"dev {tun} proto kernel scope link src {status['localIp']} ")]
                    self.assertEqual(main, self.main_before.splitlines())
                    paths = self.paths()
                    exits = {e for e in paths.values() if e}
                    self.assertLessEqual(len(exits), 1, paths)
                    self.assertEqual(tuple(paths[a] is not None for a in SERVERS), through, paths)
                    if mode == "all":
                        expected = vpn_lab.body(DOWNLOAD)
                        self.assertEqual(self.lab.download(DOWNLOAD),
                                         (hashlib.sha256(expected).hexdigest(), DOWNLOAD))
                    self.disconnect()
                    self.assert_restored(f"after disconnecting mode {mode}")
                    self.assertEqual(set(self.paths().values()), {None})
                finally:
                    self.leave_no_session()

    def test_application_mode_routes_only_launched_programs(self):
        with App(self.lab) as app:
            # Before connecting, the launcher is turned away.
            refused = app.launch("/bin/true")
            self.assertEqual(refused.returncode, 1)
            self.assertIn("Connect the VPN in application mode before launching an app", refused.stderr)

            self.connect_apps(app)
            self.assertIn("zandro_apps", self.lab.client.sh("nft", "list", "tables").stdout)
            for address in SERVERS:
                with self.subTest(address=address):
                    self.assertIn(app.source_seen(address), EXITS.values())
                    self.assertEqual(app.source_seen(address, inside=False), CLIENT_PUBLIC)
                    self.assertEqual(self.lab.source_seen(address), CLIENT_PUBLIC)
            self.disconnect()
            self.assert_restored("after disconnecting application mode")
            self.assertEqual(app.source_seen(SERVERS[0], inside=False), CLIENT_PUBLIC)

    def test_user_outside_the_group_is_refused_at_the_socket(self):
        vpn_lab.ensure_user(vpn_lab.STRANGER)
        attempt = ("import json,socket,sys\n"
                   "s=socket.socket(socket.AF_UNIX)\n"
                   "try:\n"
                   f"    s.connect({self.service.socket!r})\n"
                   "except PermissionError:\n"
                   "    print('refused'); sys.exit(0)\n"
                   f"s.sendall(json.dumps({{'command':'connect','config':{self.lab.config()!r}}}).encode()+b'\\n')\n"
                   "print('answered', s.recv(4096).decode().strip())\n")
        done = subprocess.run(["nsenter", f"--net=/run/netns/{self.lab.client.name}", "setpriv",
                               f"--reuid={vpn_lab.STRANGER}", f"--regid={vpn_lab.STRANGER}", "--init-groups",
                               sys.executable, "-c", attempt], capture_output=True, text=True, timeout=30)
        self.assertEqual(done.stdout.strip(), "refused", done.stderr)
        self.assertIn(self.service.status()["phase"], IDLE)
        self.assert_restored("after a refused stranger")


class Restoration(LabCase):
    """Routing comes back when the service is stopped, when the exit peer is
    lost, and at the next start after the service was killed."""

    def test_sigterm_while_connected_restores_routing(self):
        self.connect("exclude", ["198.19.2.0/24"])
        self.assertEqual(self.service.stop(), 0, self.service.log()[-4000:])
        self.assert_restored("after SIGTERM")
        self.service.restart()
        self.assertEqual(self.service.status()["phase"], "stopped")

    def test_leftovers_of_a_killed_service_go_at_its_next_start(self):
        with App(self.lab) as app:
            for mode in ("exclude", "apps"):
                with self.subTest(mode=mode):
                    if mode == "apps":
                        self.connect_apps(app)
                    else:
                        self.connect(mode, ["198.19.2.0/24"])
                    os.killpg(self.service.proc.pid, signal.SIGKILL)
                    self.service.proc.wait()
                    left = self.lab.routing_state()
                    self.assertEqual(len(service_rules(left)), 4, left["rules"])
                    if mode == "apps":
                        self.assertIn("zandro_apps", left["nft"])
                    else:
                        self.assertIn(f"throw 198.19.2.0/24 table {TABLE}", left["routes"])
                    self.service.restart()
                    self.assert_restored(f"at the start after a kill in mode {mode}")

    def test_lost_peer_ends_the_session_with_an_error_and_restores_routing(self):
        self.connect()
        name = self.lab.exit_of(self.lab.source_seen(SERVERS[0]))
        self.assertIsNotNone(name)
        try:
            self.lab.kill_exit(name)
            killed = time.monotonic()
            status = self.service.wait_vpn(lambda s: s["phase"] == "error", 120, "the client never noticed")
            print(f"  the client noticed the lost peer after {time.monotonic() - killed:.1f} s", flush=True)
            self.assertIn("Peer", status["message"])
            self.assert_restored("after the peer was lost")
            self.assertEqual(self.lab.source_seen(SERVERS[0]), CLIENT_PUBLIC)
        finally:
            self.lab.start_exit(name)


class PeerChoice(LabCase):
    """Which exit peer, and which path to it, a session ends up with."""

    def test_failed_peer_is_left_for_the_next(self):
        self.lab.block_udp(self.lab.exit_ns["a"], "failing")
        self.lab.broker.preferred = [EXITS["a"]]
        try:
            status = self.connect()
            self.assertEqual(status["connectionAttempt"], 2, status)
            self.assertEqual(self.lab.exit_of(self.lab.source_seen(SERVERS[0])), "b")
            self.assertIn("Peer connection failed; finding a new peer", self.service.log())
            self.disconnect()
            self.assert_restored("after the second peer")
        finally:
            self.lab.broker.preferred = []
            self.lab.unblock(self.lab.exit_ns["a"], "failing")
            # Its negotiation with the client that left would hold it a while.
            self.lab.kill_exit("a")
            self.lab.start_exit("a")

    def test_relay_only_path(self):
        # The client's router passes UDP to and from the TURN server only.
        self.lab.block_udp(self.lab.client_router, "relayonly", allowed=TURN_IP)
        try:
            self.connect()
            established = [line for line in self.service.log().splitlines() if "ICE connection established" in line]
            self.assertTrue(established, self.service.log()[-4000:])
            self.assertRegex(established[-1], r"local_kind\W+Relay", established[-1])
            self.assertIn(self.lab.source_seen(SERVERS[0]), EXITS.values())
            self.disconnect()
            self.assert_restored("after the relayed session")
        finally:
            self.lab.unblock(self.lab.client_router, "relayonly")

    def test_foreground_client_routes_the_main_table_and_keeps_forged_candidates_inside(self):
        # A hostile exit peer's extra candidate names an internet host: it
        # must not get a route around the tunnel.
        forged = SERVERS[1]
        line = f"a=candidate:9 1 UDP 2130706431 {forged} 9 typ host"
        self.lab.broker.forged["s"] = [line]
        try:
            with Foreground(self.lab) as client:
                status = client.wait_phase("connected", 90)
                self.assertIn(line, self.lab.broker.handed_on("s"))
                tun = tun_of(self.lab, status["localIp"])
                main = self.lab.client.routes("main")
                self.assertIn(f"0.0.0.0/1 dev {tun}", main)
                self.assertIn(f"128.0.0.0/1 dev {tun}", main)
                for address in (TURN_IP, STUN_IP):
                    self.assertIn(f"{address} via {vpn_lab.CLIENT_ROUTER} dev lan0", main)
                self.assertTrue(any(f"{a} via {vpn_lab.CLIENT_ROUTER} dev lan0" in main for a in EXITS.values()),
                                main)
                self.assertNotIn(f"{forged} ", self.lab.client.routes("all"))
                for address in SERVERS:
                    self.assertIn(self.lab.source_seen(address), EXITS.values(), address)
                self.assertEqual(client.stop(), 0, client.log())
                client.wait_phase("stopped", 10)
        finally:
            self.lab.broker.forged["s"] = []
        self.assert_restored("after SIGTERM of the foreground client")

    def test_relayed_through_a_turn_server_at_a_private_address(self):
        # The client's router passes the client's UDP only to and from a TURN
        # server on a private network behind it. Under the service the
        # service account's traffic keeps the main table; in the foreground
        # the server's bypass route must keep the session's own transport
        # out of its tunnel.
        lab_ = self.lab
        saved = lab_.broker.agent_config
        lab_.broker.agent_config = lab_.private_turn()
        lab_.block_udp(lab_.client_router, "privateturn", allowed=vpn_lab.PRIVATE_TURN)
        size = 1 << 20
        expected = (hashlib.sha256(vpn_lab.body(size)).hexdigest(), size)
        try:
            self.connect()
            self.assertIn(lab_.source_seen(SERVERS[0]), EXITS.values())
            self.assertEqual(lab_.download(size), expected)
            self.disconnect()
            self.assert_restored("after the service's session through the private TURN server")
            # Every exit peer waits for a client again, as when the test
            # began: the one of the session that ended may not have noticed
            # yet, one that a failed attempt tried holds its negotiation a
            # while, and a client that finds no peer offered to it gives up.
            for name in EXITS:
                lab_.wait_exit_listening(name, timeout=120)
            with Foreground(lab_) as client:
                client.wait_phase("connected", 90)
                self.assertIn(lab_.source_seen(SERVERS[0]), EXITS.values())
                self.assertEqual(lab_.download(size), expected)
                main = lab_.client.routes("main")
                self.assertIn(f"{vpn_lab.PRIVATE_TURN} via {vpn_lab.CLIENT_ROUTER} dev lan0", main)
                self.assertEqual(client.stop(), 0, client.log())
        finally:
            lab_.broker.agent_config = saved
            lab_.unblock(lab_.client_router, "privateturn")
        self.assert_restored("after the foreground session through the private TURN server")

    def test_hostile_peer_cannot_reach_programs_from_private_sources(self):
        lab_ = self.lab
        with HostilePeer(HOSTILE_EXIT, lab_) as peer:
            self.assertTrue(lab_.broker.wait_for_free_offer_from(lab_.HOSTILE, 60), peer.log())
            lab_.broker.preferred = [lab_.HOSTILE]
            try:
                status = self.connect()
            finally:
                lab_.broker.preferred = []
            self.assertEqual(fields(peer.expect("connected", 60))["tunnel"], status["localIp"])
            with in_namespace(lab_.client.name):
                listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(listener.close)
            listener.settimeout(30)
            listener.bind(("0.0.0.0", FORGED_PORT))
            # The forged datagrams first, then one from a public address: the
            # pump keeps their order, so once that one is read, any forged
            # one let through would have been read before it.
            for source in FORGED_SOURCES + (SERVERS[0],):
                peer.tell(f"udp {source} 53 {FORGED_PORT} from-{source}")
                peer.expect("sent", 30)
            arrived = []
            while not arrived or arrived[-1][0] != SERVERS[0]:
                data, sender = listener.recvfrom(2048)
                arrived.append((sender[0], data.decode()))
            self.assertEqual(arrived, [(SERVERS[0], f"from-{SERVERS[0]}")])
            self.disconnect()
        self.assert_restored("after the hostile peer")



CLASSES = [RoutingModes, Restoration, PeerChoice]


def end_on_signal(*_):
    """Takes every lab down at once: the classes run in worker threads,
    which a signal would otherwise leave running with their processes and
    namespaces until each finished."""
    for lab_ in LABS:
        with contextlib.suppress(Exception):
            lab_.end_processes()
            lab_.__exit__(None, None, None)
    os._exit(1)


def main():
    global ENGINE, HOSTILE_EXIT
    lab.require_root()
    vpn_lab.own_mounts(sys.argv)
    signal.signal(signal.SIGTERM, end_on_signal)
    signal.signal(signal.SIGINT, end_on_signal)
    ENGINE = os.path.abspath(sys.argv[1])
    HOSTILE_EXIT = os.path.abspath(sys.argv[2])
    wanted = [c for c in CLASSES if len(sys.argv) < 4 or c.__name__ in sys.argv[3:]]
    sys.exit(0 if lab.run_classes(wanted) else 1)


if __name__ == "__main__":
    main()
