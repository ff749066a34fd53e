"""The user-space stack against Linux's own TCP: the stack harness stands in
for every host of the far networks behind a TUN interface, and clients in the
same namespace (or one router hop away, over an impaired link) use it.

Usage: stack_lab_test.py STACK_HARNESS IMPAIRER (as root; skipped otherwise)."""

import contextlib
import hashlib
import os
import re
import resource
import selectors
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing left behind in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
import stack_lab  # noqa: E402
from stack_lab import TUN, TUN_ADDRESS, connect, sh  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CRAFTED_NETWORK = "198.18.99.0/24"  # the hand-made peer's; see stack_craft.py
IMPAIRED_BYTES = 64 << 20
IMPAIRED_LINK = "zs-imp"
IMPAIRMENT = (20, 0.03, 0.01, 0.10)  # delay in ms, loss, duplicate, reorder
CASE_TIMEOUT = 1000  # the impaired transfer runs for minutes
STALL_LIMIT = 120  # seconds without progress that fail a transfer


def echo_transfer(s, data, timeout=60):
    """Sends `data`, then FIN, while reading the echo to the harness's FIN."""
    failure = []

    def send():
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        except OSError as e:
            failure.append(e)

    s.settimeout(timeout)
    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    got = stack_lab.receive_all(s)
    sender.join(timeout)
    assert not failure, f"sending failed: {failure[0]}"
    return got


def exchange(ns, address, port, data):
    with connect(ns, address, port) as s:
        return echo_transfer(s, data)


def reset_seen(s):
    """Whether the connection ends in a reset (not a FIN) within its timeout."""
    try:
        while s.recv(65536):
            pass
    except ConnectionResetError:
        return True
    return False


class Cases:
    def __init__(self, harness, ns):
        self.harness = harness
        self.ns = ns

    def closed_line_of(self, client_port, address, port):
        # Other cases' connections may share the client's port, not the pair.
        return self.harness.wait_for(rf"^closed {TUN_ADDRESS}:{client_port} {re.escape(address)}:{port} ", 20)

    def served(self):
        """Any far address is served, by what its port says."""
        page = sh(self.ns, "curl", "-sS", "--max-time", "20", "http://203.0.113.7/").stdout
        assert page == "served by 203.0.113.7:80\n", page
        body = subprocess.run(["ip", "netns", "exec", self.ns, "curl", "-sS", "--max-time", "60",
                               "http://198.51.100.200/3000000"], capture_output=True, timeout=90).stdout
        assert hashlib.sha256(body).hexdigest() == stack_lab.pattern_sha256(3000000), f"{len(body)} bytes"

        with connect(self.ns, "203.0.113.99", 19) as s:
            s.sendall(b"8000000\n")
            assert stack_lab.hash_stream(s) == (stack_lab.pattern_sha256(8000000), 8000000)

        data = os.urandom(8 << 20)
        with connect(self.ns, "198.51.100.9", 9) as s:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            answer = stack_lab.receive_all(s, limit=100)
        assert answer == hashlib.sha256(data).hexdigest().encode() + b"\n", answer

        data = os.urandom(1 << 20)
        assert exchange(self.ns, "203.0.113.45", 5555, data) == data

    def half_close(self):
        """After the client's FIN the echo is still written in full; after
        the stack's FIN the client's data is still taken."""
        data = os.urandom(4 << 20)
        assert exchange(self.ns, "203.0.113.20", 7, data) == data

        with connect(self.ns, "203.0.113.21", 19) as s:
            s.sendall(b"100000\n")
            assert stack_lab.receive_all(s) == stack_lab.pattern(100000)
            # Once both FINs are acknowledged the socket has no peer left to
            # name, so the pair is taken while it still has one.
            pair = (s.getsockname()[1], *s.getpeername())
            s.sendall(os.urandom(200000))
            s.shutdown(socket.SHUT_WR)
            line = self.closed_line_of(*pair)
            assert line.endswith(" source ok"), line

    def resets(self):
        """A reset from either side ends the connection as a reset."""
        # The harness must have taken each connection before the client resets
        # it: one reset in the accept queue is dropped without a trace.
        # The sink has taken it once it read more than the client's small
        # send buffer and the stack's window hold; the echo once it answered.
        with self.reset_by_client("203.0.113.30", 9) as s:
            s.sendall(os.urandom(1 << 20))
        with self.reset_by_client("203.0.113.31", 7) as s:
            s.sendall(b"taken?")
            assert s.recv(6, socket.MSG_WAITALL) == b"taken?"
            # The echo goes unread, so the stack is still writing (waiting for
            # room, once both ways fill up) when the reset comes.
            s.settimeout(2)
            with contextlib.suppress(TimeoutError):
                s.sendall(os.urandom(1 << 20))

        with connect(self.ns, "198.51.100.32", 1) as s:
            s.sendall(b"hello")
            assert reset_seen(s), "the harness's abort reached the client as a FIN"

    @contextlib.contextmanager
    def reset_by_client(self, address, port):
        s = stack_lab.tcp_socket(self.ns)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16384)
        s.settimeout(20)
        try:
            s.connect((address, port))
            yield s
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client_port = s.getsockname()[1]
        finally:
            s.close()
        line = self.closed_line_of(client_port, address, port)
        assert " error " in line, f"port {port}: a client's reset read as {line}"

    def thousand(self):
        """1,000 connections open at once, each echoing its own message."""
        count = 1000
        selector = selectors.DefaultSelector()
        pending = {}
        for i in range(count):
            s = stack_lab.tcp_socket(self.ns)
            s.setblocking(False)
            address = f"203.0.113.{1 + i % 250}" if i % 2 else f"198.51.100.{1 + i % 250}"
            port = 1024 + (i * 37) % 60000
            s.connect_ex((address, port))
            pending[s] = [f"message {i} for {address}:{port}\n".encode(), b""]
            selector.register(s, selectors.EVENT_WRITE)
        try:
            deadline = time.monotonic() + 90
            connected = 0
            while connected < count and time.monotonic() < deadline:
                for key, _ in selector.select(1):
                    s = key.fileobj
                    error = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    assert error == 0, f"connect failed: {os.strerror(error)}"
                    s.send(pending[s][0])
                    selector.unregister(s)
                    connected += 1
            assert connected == count, f"{connected} of {count} connected"
            for s in pending:
                selector.register(s, selectors.EVENT_READ)
            done = 0
            while done < count and time.monotonic() < deadline:
                for key, _ in selector.select(1):
                    s = key.fileobj
                    message, got = pending[s]
                    got += s.recv(4096)
                    pending[s][1] = got
                    if len(got) >= len(message):
                        assert got == message, f"{message!r} came back as {got!r}"
                        selector.unregister(s)
                        done += 1
            assert done == count, f"{done} of {count} echoed"
        finally:
            for s in pending:
                s.close()
            selector.close()

    def udp(self):
        """Datagrams to any address and port come back from it, intact."""
        s = stack_lab.udp_socket(self.ns)
        s.settimeout(1)
        with s:
            for i, size in enumerate((0, 1, 100, 1000, stack_lab.MTU - 28)):
                far = (f"198.51.100.{10 + i}" if i % 2 else f"203.0.113.{10 + i}", 4000 + i * 1111)
                payload = os.urandom(size)
                for _ in range(3):
                    s.sendto(payload, far)
                    try:
                        got, source = s.recvfrom(65536)
                        break
                    except socket.timeout:
                        continue
                else:
                    raise AssertionError(f"no echo of {size} bytes from {far}")
                assert (got, source) == (payload, far), f"{size} bytes to {far}: {len(got)} bytes from {source}"

    def crafted(self):
        """Malformed and misplaced segments harm neither their connection
        nor a transfer running beside them."""
        data = os.urandom(16 << 20)
        beside = {}
        transfer = threading.Thread(
            target=lambda: beside.update(got=exchange(self.ns, "203.0.113.60", 7, data)), daemon=True)
        transfer.start()
        craft = subprocess.run(["ip", "netns", "exec", self.ns, scapy_python(), os.path.join(HERE, "stack_craft.py"),
                                TUN, "203.0.113.61"], capture_output=True, text=True, timeout=240)
        transfer.join(120)
        print(craft.stdout, end="")
        assert craft.returncode == 0, f"crafted segments:\n{craft.stdout}{craft.stderr}"
        assert beside.get("got") == data, "the transfer beside them was damaged"
        assert exchange(self.ns, "203.0.113.62", 7, b"afterwards") == b"afterwards"


def scapy_python():
    """A Python that has scapy: this one, or Debian's."""
    for python in (sys.executable, "/usr/bin/python3"):
        if subprocess.run([python, "-c", "import scapy.layers.inet"], capture_output=True).returncode == 0:
            return python
    raise AssertionError("scapy is missing (Debian's python3-scapy)")


def impaired(lab_, exit_ns, impairer):
    """64 MiB each way at once, one router hop from the stack, over a link
    that delays, loses, reorders and duplicates both ways. This kernel has
    no netem, so the link is the impairer on a TUN interface of its own
    that policy routes pass both directions through."""
    client = lab_.namespace("cl")
    lab_.link(exit_ns, client, "198.18.1.1", "198.18.1.2")
    link = lab_.start(exit_ns, impairer, IMPAIRED_LINK, *IMPAIRMENT)
    sh(exit_ns, "ip", "link", "set", IMPAIRED_LINK, "up", "mtu", stack_lab.MTU)
    for setting in ("net.ipv4.ip_forward=1", "net.ipv4.conf.all.rp_filter=0",
                    f"net.ipv4.conf.{IMPAIRED_LINK}.rp_filter=0"):
        sh(exit_ns, "sysctl", "-qw", setting)
    sh(exit_ns, "ip", "route", "add", "default", "dev", IMPAIRED_LINK, "table", 101)
    sh(exit_ns, "ip", "rule", "add", "iif", "zs-a", "lookup", 101, "pref", 100)
    sh(exit_ns, "ip", "rule", "add", "iif", TUN, "to", "198.18.1.0/24", "lookup", 101, "pref", 101)
    sh(client, "ip", "route", "add", "default", "via", "198.18.1.1")

    results = {}

    def up():
        data = os.urandom(IMPAIRED_BYTES)
        with connect(client, "203.0.113.50", 9, timeout=STALL_LIMIT) as s:
            try:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
                answer = stack_lab.receive_all(s, limit=100)
            except TimeoutError:
                raise AssertionError(f"up: no progress for {STALL_LIMIT} s") from None
            results["up"] = answer == hashlib.sha256(data).hexdigest().encode() + b"\n"

    def down():
        progress = {"bytes": 0}
        with connect(client, "198.51.100.50", 19, timeout=STALL_LIMIT) as s:
            s.sendall(f"{IMPAIRED_BYTES}\n".encode())
            try:
                digest = stack_lab.hash_stream(s, progress)
            except TimeoutError:
                raise AssertionError(f"down: nothing for {STALL_LIMIT} s after {progress['bytes']} of "
                                     f"{IMPAIRED_BYTES} bytes") from None
            results["down"] = digest == (stack_lab.pattern_sha256(IMPAIRED_BYTES), IMPAIRED_BYTES)

    outcomes = stack_lab.in_threads([("up", up), ("down", down)], CASE_TIMEOUT)
    link.stop()
    print(f"impaired link: {link.output().split(chr(10))[-2]}")
    for name, error, seconds in outcomes:
        print(f"impaired {name}: {seconds:.1f} s")
        if error:
            raise error
    assert results == {"up": True, "down": True}, f"digests differ: {results}"


def main():
    lab.require_root()
    # A timeout's SIGTERM still removes the namespaces on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    harness_binary, impairer = sys.argv[1:3]
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, max(8192, resource.getrlimit(resource.RLIMIT_NOFILE)[1])))
    lab_ = stack_lab.Lab()
    failures = []
    try:
        exit_ns, harness = stack_lab.exit_namespace(lab_, harness_binary, "ex")
        sh(exit_ns, "ip", "route", "add", "blackhole", CRAFTED_NETWORK)
        cases = Cases(harness, exit_ns)
        started = time.monotonic()
        outcomes = stack_lab.in_threads([
            ("impaired link, 64 MiB each way", lambda: impaired(lab_, exit_ns, impairer)),
            ("served data at any address", cases.served),
            ("half-close", cases.half_close),
            ("resets", cases.resets),
            ("1,000 concurrent connections", cases.thousand),
            ("UDP echo", cases.udp),
            ("crafted segments", cases.crafted),
        ], CASE_TIMEOUT)
        for name, error, seconds in outcomes:
            print(f"{'FAIL' if error else 'ok'} {name} ({seconds:.1f} s){': ' + repr(error) if error else ''}")
            if error:
                failures.append(name)
        print(f"all cases: {time.monotonic() - started:.1f} s")
        assert harness.alive(), f"the harness died:\n{harness.tail()}"
        status = harness.stop()
        if status != 0 or "Sanitizer" in harness.output():
            failures.append(f"harness exit ({status})")
        if failures:
            print(f"the harness's last lines:\n{harness.tail()}")
    finally:
        lab_.close()
    if failures:
        print("failed: " + ", ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
