"""The exit peer end to end: the real local service shares in a namespace of
its own, behind it an "internet" namespace with servers, and in front of it
relay_client, a Linux client whose curl and Python sockets travel through a
TUN interface and an ICE link (see exit_lab.py).

Usage: exit_lab_test.py ZANDRO_ENGINE RELAY_CLIENT [TestClass...]. Needs root
(skipped otherwise). Every test class builds a lab of its own, and the
classes run at once."""

import json
import os
import resource
import signal
import socket
import sys
import time
import unittest

sys.dont_write_bytecode = True  # nothing left behind in the source tree

import lab
from nat_lab import TURN_PASSWORD
from exit_lab import (CUT_BODY, CUT_HEAD, CUT_PORT, EDGE_ADDRESSES, ECHO_PORT, EXIT_SECOND, MORE_FRAGMENTS, MTU,
                      SERVER, TCP, TRAP_PORT, UDP, ExitLab, Files, tcp_syn, udp_packet, wait_until)

ENGINE = None
RELAY_CLIENT = None
FILES = None
MiB = 1 << 20
FILE_SIZES = {"big.bin": 64 * MiB, "upload.bin": 16 * MiB, "small.bin": 1 * MiB}

# The exit peer's refused destinations, one of each range, and the exit
# host's own addresses; and what lies just outside them.
REFUSED = ["0.1.2.3", "10.1.2.3", "100.64.0.1", "127.0.0.1", "169.254.1.1", "172.16.0.1", "192.168.1.1",
           "224.0.0.1", "240.0.0.1", EXIT_SECOND]
PASSING = list(EDGE_ADDRESSES) + [SERVER]

SESSION_TCP_LIMIT = 256
# Not in Python's socket module.
IP_MTU_DISCOVER = 10
IP_PMTUDISC_DONT = 0


class LabCase(unittest.TestCase):
    """A test class with one lab for all its tests, torn down by name and
    process group whatever happens."""

    variant = "cone"

    @classmethod
    def setUpClass(cls):
        cls.lab = ExitLab(ENGINE, RELAY_CLIENT, FILES, cls.variant).__enter__()
        cls.addClassCleanup(cls.lab.__exit__, None, None, None)

    def tearDown(self):
        self.lab.check_logs()

    def records(self, **filters):
        return self.lab.audit(**filters)


def flow_records(records, client, event=None, outcome=None):
    return [r for r in records if r["event"].startswith("flow_") and r["client_tunnel_ip"] == client.address
            and (event is None or r["event"] == event) and (outcome is None or r["outcome"] == outcome)]


def udp_round_trip(lab, client, payload, attempts=10):
    """The echo of `payload` from the UDP echo server, sent without the
    don't-fragment flag and repeated while datagrams are lost."""
    with lab.socket(socket.SOCK_DGRAM, client, timeout=2) as s:
        s.setsockopt(socket.IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DONT)
        for _ in range(attempts):
            s.sendto(payload, (SERVER, ECHO_PORT))
            try:
                while True:
                    answer = s.recv(65535)
                    if answer == payload:
                        return answer
            except socket.timeout:
                continue
    raise AssertionError(f"no echo of {len(payload)} bytes after {attempts} attempts")


class Transfers:
    """Downloads, uploads and UDP through one connected client."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.client = cls.lab.client()

    def test_download_arrives_intact(self):
        sha256, length = self.lab.download(self.client, "big.bin")
        self.assertEqual(length, FILE_SIZES["big.bin"])
        self.assertEqual(sha256, FILES.sha256["big.bin"])
        # The sharing status counts what went to the client over ICE.
        self.lab.wait_sharing(lambda s: s["bytesSent"] >= FILE_SIZES["big.bin"], 10, "bytes sent not counted")

    def test_upload_arrives_intact_from_the_exit_host(self):
        answer = self.lab.upload(self.client, FILES.path("upload.bin"))
        self.assertEqual(answer["length"], FILE_SIZES["upload.bin"])
        self.assertEqual(answer["sha256"], FILES.sha256["upload.bin"])
        self.assertEqual(answer["peer"], self.lab.nat.exit_public)

    def test_download_cut_by_the_server_ends_in_a_reset(self):
        # The response has no length: only a reset tells the client that
        # it is incomplete, where end of file would pass for the whole.
        received = 0
        with self.lab.socket(socket.SOCK_STREAM, self.client) as s:
            s.connect((SERVER, CUT_PORT))
            s.sendall(b"GET /big HTTP/1.0\r\n\r\n")
            with self.assertRaises(ConnectionResetError, msg="the cut download ended in end of file"):
                while chunk := s.recv(65536):
                    received += len(chunk)
        self.assertLessEqual(received, len(CUT_HEAD) + CUT_BODY)

        def recorded():
            ends = [r for r in self.records(protocol="TCP") if r["event"] == "flow_end"
                    and r["destination"] == f"{SERVER}:{CUT_PORT}" and r["client_tunnel_ip"] == self.client.address]
            return ends or None

        ends = wait_until(recorded, 30, "the cut flow's end was not recorded", interval=0.5)
        self.assertEqual({r["outcome"] for r in ends}, {"error_or_timeout"}, ends)

    def test_udp_echo_whole_and_fragmented_both_ways(self):
        tun = self.lab.packet_socket(self.client)
        self.addCleanup(tun.close)
        # 1322 bytes fill one 1350-byte packet; 1323 and 3000 are fragmented
        # by the client's kernel and, on the way back, by the exit peer.
        for size in (0, 1, 1322, 1323, 3000):
            with self.subTest(size=size):
                payload = os.urandom(size)
                self.assertEqual(udp_round_trip(self.lab, self.client, payload), payload)
        back = [p for p in tun.arrived() if p.protocol == UDP and p.source == SERVER]
        self.assertTrue(all(p.length <= MTU for p in back), back)
        self.assertTrue(any(p.fragment & MORE_FRAGMENTS for p in back), back)
        records = self.records(protocol="UDP")
        flows = flow_records(records, self.client, "flow_connected")
        self.assertTrue(any(r["destination"] == f"{SERVER}:{ECHO_PORT}" for r in flows), records)


class DirectPair(Transfers, LabCase):
    variant = "cone"

    def test_pair_is_direct(self):
        self.assertNotIn("Relay", self.client.kind(), self.client.connected)


class RelayedPair(Transfers, LabCase):
    variant = "relay-only"

    def test_pair_is_relayed(self):
        self.assertEqual(self.client.connected["local_kind"], "Relay", self.client.connected)


class DestinationPolicy(LabCase):
    """Packets to refused destinations reach nothing: no trap hears them, the
    stack never answers and the journal has no flow for them; the same
    probes to the addresses just outside the ranges arrive."""

    def test_refused_destinations_reach_nothing_and_edges_pass(self):
        client = self.lab.client()
        tun = self.lab.packet_socket(client)
        self.addCleanup(tun.close)
        refused = REFUSED + [self.lab.nat.exit_public]
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        port = 40000
        for destination in refused + PASSING:
            port += 1
            tun.send(udp_packet(client.address, port, destination, TRAP_PORT, b"probe"))
            tun.send(tcp_syn(client.address, port, destination, TRAP_PORT))
        # Kernel connections too, where the client's kernel can route them
        # into the tunnel.
        for destination in PASSING:
            s = self.lab.socket(socket.SOCK_STREAM, client)
            s.connect((destination, TRAP_PORT))
            held.append(s)

        # The passing probes went into the tunnel after the refused ones.
        traps = self.lab.servers
        for destination in PASSING:
            with self.subTest(passing=destination):
                for protocol in ("tcp", "udp"):
                    traps.wait_for(lambda line: line.startswith(f"trap {protocol} {destination}:{TRAP_PORT} "), 30)
        for protocol, local, peer in traps.traps():
            self.assertTrue(peer.startswith(self.lab.nat.exit_public + ":"), (protocol, local, peer))

        # The stack answers every SYN it lets through, at once.
        answered = set()

        def all_passing_answered():
            answered.update(p.source for p in tun.arrived() if p.protocol == TCP)
            return answered >= set(PASSING)

        wait_until(all_passing_answered, 30, f"the exit peer's stack did not answer {set(PASSING) - answered}")
        records = self.records()
        destinations = {r.get("destination_ip") for r in records if r["event"].startswith("flow_")}
        self.assertLessEqual(set(PASSING), destinations)
        for destination in refused:
            with self.subTest(refused=destination):
                self.assertNotIn(destination, answered)
                self.assertNotIn(destination, destinations)
                self.assertFalse([t for t in traps.traps() if t[1].split(":")[0] == destination])
        self.assertEqual(self.lab.exit_trap.traps(), [])
        self.assertEqual(self.lab.sharing()["phase"], "listening")


class LostClient(LabCase):
    """A client that vanishes mid-transfer ends its session on the exit
    peer, which goes on serving."""

    def test_killed_client_ends_its_session_and_the_next_is_served(self):
        first = self.lab.client()
        download = self.lab.curl(first, f"http://{SERVER}/big.bin")
        self.addCleanup(lambda: download.poll() is None and os.killpg(download.pid, signal.SIGKILL))
        received = 0
        while received < 4 * MiB:
            chunk = download.stdout.read(MiB)
            self.assertTrue(chunk, "the download ended early")
            received += len(chunk)
        self.assertEqual(self.lab.sharing()["peers"], 1)
        first.kill()
        os.killpg(download.pid, signal.SIGKILL)
        download.wait()
        download.stdout.close()
        download.stderr.close()

        killed = time.monotonic()
        self.lab.wait_sharing(lambda s: s["peers"] == 0, 90, "the exit peer never noticed the lost client")
        print(f"  session ended {time.monotonic() - killed:.1f} s after the client was killed", flush=True)
        self.assertIsNone(self.lab.service.proc.poll(), self.lab.service_log())
        self.assertEqual(self.lab.sharing()["phase"], "listening")

        records = self.records()
        ends = [r for r in records if r["event"] == "session_end"]
        self.assertEqual([r["outcome"] for r in ends], ["error"], ends)
        self.assertEqual(ends[0]["client_tunnel_ip"], first.address)
        flow_ends = flow_records(records, first, "flow_end")
        self.assertTrue(flow_ends, records)
        self.assertIn("interrupted", {r["outcome"] for r in flow_ends}, flow_ends)
        self.assertIn("Peer connection lost", self.lab.service.log())

        second = self.lab.client(address="10.155.0.4")
        self.assertEqual(self.lab.download(second, "small.bin"), (FILES.sha256["small.bin"], FILE_SIZES["small.bin"]))
        self.lab.wait_sharing(lambda s: s["peers"] == 1, 10, "the second client is not counted")


class FlowLimits(LabCase):
    """Hundreds of TCP flows at once across two sessions, the per-session
    limit, and the journal's account of it all."""

    def open_flows(self, client, count):
        flows = []
        try:
            for _ in range(count):
                s = self.lab.socket(socket.SOCK_STREAM, client)
                flows.append(s)
                s.connect((SERVER, ECHO_PORT))
                s.sendall(b"x")
            for s in flows:
                self.assertEqual(s.recv(1), b"x")
        except BaseException:
            for s in flows:
                s.close()
            raise
        return flows

    def test_five_hundred_flows_and_the_session_limit(self):
        a = self.lab.client(address="10.155.0.2", tun="zx0")
        b = self.lab.client(address="10.155.0.3", tun="zx1", main_routes=False)
        flows = []

        def close_all():
            for s in flows:
                s.close()

        self.addCleanup(close_all)
        flows += self.open_flows(a, SESSION_TCP_LIMIT)
        flows += self.open_flows(b, 500 - SESSION_TCP_LIMIT)

        # One more of a's is taken by the stack, then closed unrelayed.
        over = self.lab.socket(socket.SOCK_STREAM, a)
        flows.append(over)
        try:
            over.connect((SERVER, ECHO_PORT))
            over_source = "%s:%d" % over.getsockname()
            over.sendall(b"x")
            answer = over.recv(1)
        except (ConnectionResetError, BrokenPipeError):
            answer = b""
        self.assertEqual(answer, b"", "the flow over the session's limit was relayed")
        # b's session has permits of its own.
        flows += self.open_flows(b, 1)

        records = self.records(protocol="TCP")
        rejected = flow_records(records, a, "flow_end", "limit_rejected")
        self.assertEqual([r["source"] for r in rejected], [over_source], rejected)
        self.assertEqual(flow_records(records, b, "flow_end", "limit_rejected"), [])
        self.assertEqual(len(flow_records(records, a, "flow_connected")), SESSION_TCP_LIMIT)
        self.assertEqual(len(flow_records(records, b, "flow_connected")), 500 - SESSION_TCP_LIMIT + 1)
        self.assertEqual(len(flow_records(records, a, "flow_start")), SESSION_TCP_LIMIT + 1)
        for r in flow_records(records, a, "flow_connected") + flow_records(records, b, "flow_connected"):
            self.assertEqual(r["destination"], f"{SERVER}:{ECHO_PORT}", r)
            self.assertTrue(r["egress_local"].startswith(self.lab.nat.exit_public + ":"), r)

        close_all()
        flows.clear()

        def all_closed():
            records = self.records(protocol="TCP")
            closed = [r for r in records if r["event"] == "flow_end" and r["outcome"] == "closed"]
            return records if len(closed) == 501 else None

        records = wait_until(all_closed, 120, "not every flow was recorded closed", interval=1)
        for r in [r for r in records if r["event"] == "flow_end" and r["outcome"] == "closed"]:
            self.assertEqual((r["bytes_sent"], r["bytes_received"]), (1, 1), r)
        self.assertEqual(self.lab.sharing()["peers"], 2)


class BrokerFaults(LabCase):
    """A broker that fails or talks nonsense makes the service retry, with a
    message that says what failed, until the broker is well again; the
    service stays up throughout."""

    # The endpoint, how it fails, and what the sharing message must name.
    FAULTS = [("/s/listen", "status", "503"),
              ("/s/listen", "garbage", "Invalid broker response"),
              ("/s/listen", "oversized", "Invalid broker response"),
              ("/s/listen", "hangup", "/s/listen"),
              ("/s/agent_config", "status", "/s/agent_config")]

    def test_retrying_until_the_broker_recovers(self):
        broker = self.lab.nat.broker
        for path, fault, named in self.FAULTS:
            with self.subTest(path=path, fault=fault):
                try:
                    broker.set_fault(path, fault)
                    if path != "/s/listen":
                        # The offer in place ends first, with a failed listen
                        # call; the next pass then needs the failing endpoint.
                        broker.set_fault("/s/listen", "hangup")
                        self.lab.wait_sharing(lambda s: s["phase"] == "retrying", 30, "the listen call never failed")
                        broker.set_fault("/s/listen", None)
                    retrying = self.lab.wait_sharing(lambda s: s["phase"] == "retrying" and named in s["message"],
                                                     40, f"no retrying that names {named!r}")
                finally:
                    broker.set_fault(path, None)
                    broker.set_fault("/s/listen", None)
                self.assertNotIn(TURN_PASSWORD, retrying["message"])
                # Whatever the broker said, the status stays within its frame.
                self.assertLessEqual(len(json.dumps(retrying["message"], ensure_ascii=False).encode()), 1024)
                self.assertIsNone(self.lab.service.proc.poll(), self.lab.service_log())
                listening = self.lab.wait_sharing(lambda s: s["phase"] == "listening", 40, "no recovery")
                self.assertEqual(listening["message"], "")
        # The hostile reply reached the log as part of one escaped line.
        log = self.lab.service.log()
        self.assertNotIn("\x1b", log)
        self.assertNotRegex(log, r"(?m)^2026-01-01T")
        client = self.lab.client()
        self.assertEqual(self.lab.download(client, "small.bin"), (FILES.sha256["small.bin"], FILE_SIZES["small.bin"]))


CLASSES = [DirectPair, RelayedPair, DestinationPolicy, LostClient, FlowLimits, BrokerFaults]


def main():
    global ENGINE, RELAY_CLIENT, FILES
    ENGINE = os.path.abspath(sys.argv[1])
    RELAY_CLIENT = os.path.abspath(sys.argv[2])
    lab.require_root()
    wanted = [c for c in CLASSES if len(sys.argv) < 4 or c.__name__ in sys.argv[3:]]
    # Hundreds of sockets at once in the flow limit case.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with Files(FILE_SIZES) as FILES:
        passed = lab.run_classes(wanted)
    sys.exit(0 if passed else 1)


if __name__ == "__main__":
    main()
