"""The user-space stack's lab: namespaces, the stack harness on a TUN
interface, and clients whose sockets live in a namespace.

Everything is named with a per-run suffix and removed by name or process
group when the lab closes, at exit too. Traffic stays inside the namespaces:
203.0.113.0/24 and 198.51.100.0/24 are the far hosts the stack stands in for,
198.18.0.0/15 the links."""

import atexit
import contextlib
import ctypes
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import uuid

FAR_NETWORKS = ("203.0.113.0/24", "198.51.100.0/24")
TUN = "zs-tun"
TUN_ADDRESS = "198.18.0.1"
PATTERN_PERIOD = 1048583
MTU = 1350

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def sh(ns, *args, check=True, timeout=30):
    cmd = (["ip", "netns", "exec", ns] if ns else []) + [str(a) for a in args]
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if check and done.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} failed ({done.returncode}): {done.stderr.strip()}")
    return done


@contextlib.contextmanager
def netns(name):
    """Runs the body with this thread in namespace `name`; sockets made there
    stay in it."""
    with open(f"/run/netns/{name}") as target, open("/proc/thread-self/ns/net") as home:
        if _libc.setns(target.fileno(), _CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {name}")
        try:
            yield
        finally:
            if _libc.setns(home.fileno(), _CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")


def tcp_socket(ns):
    with netns(ns):
        return socket.socket(socket.AF_INET, socket.SOCK_STREAM)


def udp_socket(ns):
    with netns(ns):
        return socket.socket(socket.AF_INET, socket.SOCK_DGRAM)


def connect(ns, address, port, timeout=20):
    s = tcp_socket(ns)
    s.settimeout(timeout)
    try:
        s.connect((address, port))
    except OSError:
        s.close()
        raise
    return s


_pattern = None


def pattern_block():
    """One period of the harness's pattern (see harness_modes.h)."""
    global _pattern
    if _pattern is None:
        digests = (hashlib.sha256(i.to_bytes(8, "big")).digest() for i in range(PATTERN_PERIOD // 32 + 1))
        _pattern = b"".join(digests)[:PATTERN_PERIOD]
    return _pattern


def pattern(count):
    block = pattern_block()
    full, rest = divmod(count, PATTERN_PERIOD)
    return block * full + block[:rest]


def pattern_sha256(count):
    block = pattern_block()
    h = hashlib.sha256()
    full, rest = divmod(count, PATTERN_PERIOD)
    for _ in range(full):
        h.update(block)
    h.update(block[:rest])
    return h.hexdigest()


def receive_all(s, limit=None):
    """Everything up to the peer's FIN."""
    chunks = []
    total = 0
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)
        total += len(chunk)
        if limit is not None and total > limit:
            raise AssertionError(f"more than {limit} bytes")


def hash_stream(s, progress=None):
    """SHA-256 and length of everything up to the peer's FIN; the length so
    far is kept in progress["bytes"] as it grows."""
    h = hashlib.sha256()
    total = 0
    buffer = bytearray(1 << 20)
    view = memoryview(buffer)
    while True:
        n = s.recv_into(buffer)
        if n == 0:
            return h.hexdigest(), total
        h.update(view[:n])
        total += n
        if progress is not None:
            progress["bytes"] = total


def send_pattern(s, count):
    """Sends `count` bytes of the pattern; their SHA-256."""
    block = pattern_block()
    h = hashlib.sha256()
    left = count
    while left:
        piece = block[:min(left, PATTERN_PERIOD)]
        s.sendall(piece)
        h.update(piece)
        left -= len(piece)
    return h.hexdigest()


class Lab:
    """Namespaces and processes, removed by name and process group at close
    (and at exit, should the caller never get there)."""

    def __init__(self):
        self.run_id = uuid.uuid4().hex[:6]
        self.namespaces = []
        self.processes = []
        self.dir = tempfile.mkdtemp(prefix="zs-lab-")
        atexit.register(self.close)

    def namespace(self, label):
        name = f"zs-{label}-{self.run_id}"
        sh(None, "ip", "netns", "add", name)
        self.namespaces.append(name)
        sh(name, "ip", "link", "set", "lo", "up")
        return name

    def link(self, a, b, a_address, b_address, prefix=24, mtu=MTU, ends=("zs-a", "zs-b")):
        """A veth pair between namespaces `a` and `b`; the names of its ends."""
        end_a, end_b = ends
        sh(None, "ip", "link", "add", end_a, "netns", a, "mtu", mtu, "type", "veth", "peer", "name", end_b,
           "netns", b, "mtu", mtu)
        for ns, end, address in ((a, end_a, a_address), (b, end_b, b_address)):
            sh(ns, "ip", "addr", "add", f"{address}/{prefix}", "dev", end)
            sh(ns, "ip", "link", "set", end, "up")
        return end_a, end_b

    def start(self, ns, *argv):
        """A program in `ns` that prints a "ready" line once it is up."""
        p = Process(ns, argv, os.path.join(self.dir, f"process-{len(self.processes)}.out"))
        self.processes.append(p)
        return p.start()

    def close(self):
        for h in self.processes:
            h.kill()
        self.processes = []
        for name in self.namespaces:
            subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=30)
        self.namespaces = []
        shutil.rmtree(self.dir, ignore_errors=True)


class Process:
    """A program in a namespace, its output in a file."""

    def __init__(self, ns, argv, out_path):
        self.cmd = ["ip", "netns", "exec", ns] + [str(a) for a in argv]
        self.ns = ns
        self.out_path = out_path
        self.proc = None

    def start(self, timeout=30):
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "abort_on_error=1")
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen(self.cmd, stdout=out, stderr=subprocess.STDOUT, env=env,
                                         start_new_session=True)
        self.wait_for(r"^ready\b", timeout)
        return self

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def wait_for(self, pattern, timeout=20):
        """The first line matching `pattern`, waiting for it."""
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern, re.M)
        while True:
            m = regex.search(self.output())
            if m:
                return self.output()[m.start():].split("\n", 1)[0]
            if self.proc.poll() is not None:
                raise AssertionError(f"{self.cmd[4]} exited ({self.proc.returncode}):\n{self.tail()}")
            if time.monotonic() > deadline:
                raise AssertionError(f"{self.cmd[4]} never printed /{pattern}/:\n{self.tail()}")
            time.sleep(0.05)

    def tail(self, size=4000):
        # A sanitizer's report names the fault in its first lines, which the
        # stack trace after them would push out of a plain tail.
        out = self.output()
        report = out.find("ERROR: AddressSanitizer")
        if report < 0:
            report = out.find("runtime error:")
        if report >= 0:
            return out[max(0, report - 200):report + 4 * size]
        return out[-size:]

    def alive(self):
        return self.proc.poll() is None

    def rss_kib(self):
        # `ip netns exec` execs the program, so the process is the program.
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def stop(self, timeout=20):
        """SIGTERM; the exit status."""
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
                raise AssertionError(f"{self.cmd[4]} ignored SIGTERM:\n{self.tail()}")
        return self.proc.returncode

    def kill(self):
        if self.proc and self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def exit_namespace(lab, binary, label, *args, mtu=MTU, networks=FAR_NETWORKS):
    """A namespace whose routes to `networks` go into the harness's TUN
    interface; local clients connect from TUN_ADDRESS."""
    ns = lab.namespace(label)
    harness = lab.start(ns, binary, "tun", TUN, "--mtu", mtu, *args)
    sh(ns, "ip", "addr", "add", f"{TUN_ADDRESS}/32", "dev", TUN)
    for network in networks:
        sh(ns, "ip", "route", "add", network, "dev", TUN, "src", TUN_ADDRESS)
    return ns, harness


def in_threads(cases, timeout):
    """Runs each (name, function) in a thread of its own; (name, error or
    None, seconds) for each, in the order given. A case still running after
    `timeout` seconds is reported as hung."""
    results = {}

    def run(name, fn):
        start = time.monotonic()
        try:
            fn()
            results[name] = (None, time.monotonic() - start)
        except BaseException as e:  # noqa: BLE001 - reported with the case
            results[name] = (e, time.monotonic() - start)

    threads = [threading.Thread(target=run, args=case, daemon=True) for case in cases]
    for t in threads:
        t.start()
    deadline = time.monotonic() + timeout
    for t in threads:
        t.join(max(0, deadline - time.monotonic()))
    hung = (TimeoutError(f"still running after {timeout} s"), timeout)
    return [(name, *results.get(name, hung)) for name, _ in cases]
