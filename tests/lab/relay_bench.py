"""The exit peer's relay against what it stands between, on one direct ICE
pair in exit_lab's namespaces, all in one run:

  - TCP goodput, each way, from a client's kernel through relay_client, ICE
    and the service's relay to a server in the internet namespace, beside
    the same client straight to the same server (plain routing through the
    same namespaces, same 1350-byte MTU, no tunnel) and beside the rate ICE
    alone carries (ice_bench's search: 1350-byte datagrams, the highest
    rate with at most 1 % lost, between two ice_probes on this lab before
    the service starts and again after it stops; the better of the two);
  - new TCP flows a second (connect, echo 32 bytes, close, with a bounded
    number in flight), relayed and straight;
  - the service's resident memory per idle relayed TCP flow (1,000 flows
    over four sessions, as one session may hold 256);
  - one TCP flow each way with a 40 ms round trip between client and exit
    (impaired_path's link, 20 ms each way, on the client's side of the
    path), relayed and straight over the same impaired path.

Usage: relay_bench.py ZANDRO_ENGINE RELAY_CLIENT ICE_PROBE IMPAIRER [SECONDS]
(as root). SECONDS is the length of every transfer and rate run;
ICE_BENCH_SECONDS that of an ICE rate step. RELAY_BENCH_PERF=DIR records
the service and the first relay_client with perf during the relayed phases
(CPU samples; page faults while the idle flows open), a file each in DIR.

Run as a program inside a namespace, this file is also the benchmark's
servers ("serve") and its connection-rate client ("connections")."""

import asyncio
import contextlib
import ctypes
import multiprocessing
import os
import resource
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing left behind in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import exit_lab  # noqa: E402
import ice_bench  # noqa: E402
import lab  # noqa: E402
from fake_broker import in_namespace  # noqa: E402
from impaired_path import ImpairedPath  # noqa: E402
from nat_lab import Probe, fields  # noqa: E402

# The benchmark's own servers in the internet namespace, beside the lab's:
# the lab's are thread-a-connection Python and would measure themselves.
SOURCE_PORT = 5019   # a line "N\n", then N bytes (0: until the client leaves)
SINK_PORT = 5010     # everything until FIN, then its count as a line
ECHO_CLOSE_PORT = 5007  # echoes one message, then closes (the server's TIME_WAIT)
ECHO_HOLD_PORT = 5008   # echoes and stays open
MESSAGE = b"relay-bench-flow-rate-32-bytes.\n"
ECHO_WORKERS = 4

TUNNEL_MTU = exit_lab.MTU
CLIENT_LAN = "198.18.1.2"
CLIENT_ROUTER = "198.18.1.1"
# Straight connections spread over these: one (address, port) pair would
# run out of source ports at high rates.
RATE_TARGETS = (exit_lab.SERVER,) + exit_lab.EDGE_ADDRESSES

SESSIONS = 4
GOODPUT_RUNS = 2
IDLE_FLOWS = 1000
RATE_PROCESSES = 4
RATE_IN_FLIGHT = 16  # each process; 64 in all, well under a session's 256
ONE_WAY_DELAY_MS = 20

GOALS = {"ice": 0.8, "flows": 2000, "idle_kib": 16, "impaired": 0.5}

MiB = 1 << 20


def say(line=""):
    print(line, flush=True)


def met(ok):
    return "met" if ok else "MISSED"


# The client's side: sockets in the client namespace bound to an address
# that picks the path (a tunnel address, or the client's LAN address).

def open_socket(ns, source, timeout=60):
    with in_namespace(ns):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    return s


def connect(ns, source, destination, port, timeout=60):
    s = open_socket(ns, source, timeout)
    try:
        s.connect((destination, port))
    except OSError:
        s.close()
        raise
    return s


def download(ns, source, seconds, timeout=60):
    """Mbit/s from the source port for `seconds`, counted from the first byte;
    `timeout` bounds every wait."""
    buffer = bytearray(MiB)
    with connect(ns, source, exit_lab.SERVER, SOURCE_PORT, timeout) as s:
        s.sendall(b"0\n")
        total = s.recv_into(buffer)
        assert total, "the source sent nothing"
        start = time.monotonic()
        total = 0
        while (now := time.monotonic()) - start < seconds:
            n = s.recv_into(buffer)
            assert n, "the source stopped early"
            total += n
        # Unread data makes this a reset, which ends the server's sending too.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return total * 8 / (now - start) / 1e6


def upload(ns, source, seconds, timeout=60, unsent=None):
    """Mbit/s into the sink: bytes it counted over the time from the first
    byte sent to its answer, after `seconds` of sending; `timeout` bounds
    every wait. `unsent` caps the bytes the socket holds that are not yet
    sent (TCP_NOTSENT_LOWAT), so that a slow path's answer does not wait for
    a large send buffer to drain."""
    block = memoryview(os.urandom(256 << 10))
    with connect(ns, source, exit_lab.SERVER, SINK_PORT, timeout) as s:
        if unsent:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NOTSENT_LOWAT, unsent)
        start = time.monotonic()
        sent = 0
        while time.monotonic() - start < seconds:
            s.sendall(block)
            sent += len(block)
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(64)
            assert chunk, f"the sink closed without a count: {answer!r}"
            answer += chunk
        elapsed = time.monotonic() - start
    counted = int(answer)
    assert counted == sent, f"the sink counted {counted} of {sent} bytes"
    return counted * 8 / elapsed / 1e6


def echo_round_trip(ns, source, count=200):
    """Median microseconds for one byte there and back on an open flow."""
    times = []
    with connect(ns, source, exit_lab.SERVER, ECHO_HOLD_PORT) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for _ in range(count):
            start = time.perf_counter()
            s.sendall(b"r")
            assert s.recv(1) == b"r", "no echo"
            times.append(time.perf_counter() - start)
    return sorted(times)[len(times) // 2] * 1e6


def connection_rate(ns, source, seconds, directory):
    """New flows a second and failed exchanges, from this file's
    "connections" client run in the client namespace."""
    cmd = ["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), "connections", source,
           str(seconds), str(RATE_IN_FLIGHT), str(RATE_PROCESSES)] + list(RATE_TARGETS)
    with open(os.path.join(directory, f"connections-{source}.log"), "w") as err:
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err, text=True, start_new_session=True)
        with exit_lab.finishing(proc):
            out, _ = proc.communicate(timeout=seconds + 60)
    assert proc.returncode == 0, f"the connection client failed ({proc.returncode}): {out}"
    f = fields(out.strip().splitlines()[-1])
    return int(f["done"]) / float(f["seconds"]), int(f["failed"])


def syn_retransmits(ns):
    """SYNs the namespace's kernel has sent again so far."""
    rows = [line.split() for line in ns.sh("cat", "/proc/net/netstat").stdout.splitlines()
            if line.startswith("TcpExt:")]
    return int(dict(zip(rows[0][1:], rows[1][1:]))["TCPSynRetrans"])


class BenchServers(exit_lab.Servers):
    """This file's servers, run as exit_lab's are."""

    def __init__(self, ns, directory):
        super().__init__(ns, directory)
        self.stderr_path = os.path.join(directory, f"bench-servers-{ns.name}.log")
        self.cmd = ["ip", "netns", "exec", ns.name, sys.executable, os.path.abspath(__file__), "serve"]


class BenchLab(exit_lab.ExitLab):
    """The exit lab with the service started later, on request: ICE alone
    is measured first between two probes on the same namespaces, and with
    the service listening the broker would hand the probe's client to the
    service."""

    def _start_service(self):
        pass

    def __enter__(self):
        super().__enter__()
        if hasattr(self, "service"):
            self.__exit__(None, None, None)
            raise AssertionError("exit_lab started the service itself; relay_bench must measure ICE alone first")
        try:
            self.bench_servers = self._stack.enter_context(BenchServers(self.internet, self.dir))
            self._open_straight_path()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def start_service(self):
        exit_lab.ExitLab._start_service(self)

    def _open_straight_path(self):
        """Lets the client's own address reach the internet namespace, at the
        tunnel's MTU; the lab lets only the exit host there."""
        nat = self.nat
        nat.net.sh("nft", "insert", "rule", "ip", "exitlab", "forward", "ip", "saddr", nat.client_public,
                   "accept")
        client = nat.client
        for address in RATE_TARGETS:
            client.sh("ip", "route", "replace", f"{address}/32", "via", CLIENT_ROUTER, "mtu", str(TUNNEL_MTU))
        # Many short flows from one address.
        client.sh("sysctl", "-qw", "net.ipv4.ip_local_port_range=1024 65000")

    def service_rss_kib(self):
        with open(f"/proc/{self.service.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("the service has no VmRSS")


def ice_alone(bench, probe, seconds, label):
    """The best ice_bench step from the client to the exit namespace, and
    the pair's kinds."""
    nat = bench.nat
    with contextlib.ExitStack() as probes:
        probes.enter_context(Probe(probe, nat.exit, bench.dir, "exit", nat.broker.url))
        assert nat.broker.wait_for_offers(1, 30), "the probe's exit peer never listened"
        client = probes.enter_context(Probe(probe, nat.client, bench.dir, "client", nat.broker.url, "--steps"))
        pair = fields(client.expect("connected", 60))
        best, steps = ice_bench.search(client, nat.exit, seconds, label)
    assert best, f"ICE delivered no rate with at most {ice_bench.LOSS_LIMIT:.0%} lost"
    return best, steps, f"{pair['local_kind']}/{pair['remote_kind']}"


def stop_service(bench):
    """Stops the service and withdraws its offer, which the broker would
    otherwise keep holding for a listener that is gone."""
    bench.service.stop()
    broker = bench.nat.broker
    broker.set_fault("/s/listen", "hangup")
    time.sleep(0.5)
    broker.set_fault("/s/listen", None)


def thread_cpu_seconds(pid):
    """CPU seconds so far of each thread of process `pid`."""
    tick = os.sysconf("SC_CLK_TCK")
    seconds = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields_ = f.read().rsplit(")", 1)[1].split()
            seconds[tid] = (int(fields_[11]) + int(fields_[12])) / tick
    return seconds


class CpuUse:
    """Cores a process used over a phase, in all and on its busiest thread:
    whether it was short of CPU or waiting on something."""

    def __init__(self, pids):
        self.pids = pids
        self.used = {}

    @contextlib.contextmanager
    def phase(self, name):
        start = time.monotonic()
        before = {who: thread_cpu_seconds(pid) for who, pid in self.pids.items()}
        yield
        elapsed = time.monotonic() - start
        for who, pid in self.pids.items():
            after = thread_cpu_seconds(pid)
            spent = [after[tid] - before[who].get(tid, 0) for tid in after]
            self.used.setdefault(name, {})[who] = (sum(spent) / elapsed, max(spent, default=0) / elapsed)

    def line(self, name):
        return "; ".join(f"{who} {total:.2f} cores (busiest thread {busiest:.2f})"
                         for who, (total, busiest) in self.used[name].items())


class Perf:
    """perf record on the service and the client for one phase, when asked
    for: where the CPU goes, or with `event` where that event (page faults)
    happens."""

    def __init__(self, directory, pids):
        self.directory = directory
        self.pids = pids

    @contextlib.contextmanager
    def phase(self, name, event=None):
        if not self.directory:
            yield
            return
        sampling = ["-e", event, "-c", "1"] if event else ["-F", "999"]
        procs = [subprocess.Popen(["perf", "record", *sampling, "--call-graph", "dwarf,16384", "-o",
                                   os.path.join(self.directory, f"{name}-{who}.data"), "-p", str(pid)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
                 for who, pid in self.pids.items()]
        try:
            time.sleep(1)
            yield
        finally:
            for proc in procs:
                proc.send_signal(signal.SIGINT)
            for proc in procs:
                try:
                    proc.wait(120)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()


def open_exit_flows(bench, port):
    """The exit host's sockets to `port` that have not ended (TIME_WAIT is
    the kernel's alone)."""
    lines = bench.nat.exit.sh("ss", "-Htna", f"dport = :{port}").stdout.splitlines()
    return sum(1 for line in lines if line.split() and line.split()[0] != "TIME-WAIT")


def idle_flow_kib(bench, clients, perf):
    """KiB of the service's resident memory per idle relayed TCP flow."""
    ns = bench.nat.client.name
    # Every session carries one flow first, so that what a session sets up
    # on its first flow is not counted against the idle ones.
    for client in clients:
        with connect(ns, client.address, exit_lab.SERVER, ECHO_HOLD_PORT, timeout=30) as s:
            s.sendall(b"w")
            assert s.recv(1) == b"w"
    time.sleep(1)
    before = bench.service_rss_kib()
    flows = []
    with perf.phase("idle-flows-page-faults", "page-faults"), contextlib.ExitStack() as opened:
        opened.callback(lambda: [s.close() for s in flows])
        for i in range(IDLE_FLOWS):
            client = clients[i % len(clients)]
            s = connect(ns, client.address, exit_lab.SERVER, ECHO_HOLD_PORT, timeout=30)
            flows.append(s)
            s.sendall(b"i")
        for s in flows:
            assert s.recv(1) == b"i", "an idle flow lost its echo"
        time.sleep(1)
        after = bench.service_rss_kib()
    # The flows' ends (the exit's sockets closing, the journal's records)
    # are over before the next figure is taken.
    exit_lab.wait_until(lambda: open_exit_flows(bench, ECHO_HOLD_PORT) == 0, 60,
                        "the idle flows never ended at the exit", interval=0.2)
    return (after - before) / IDLE_FLOWS, before, after


def tun_dropped(ns, tun):
    """Packets the kernel dropped at a full TUN queue, its reader behind."""
    return int(ns.sh("cat", f"/sys/class/net/{tun}/statistics/tx_dropped").stdout)


def ice_line(best, steps, pair, seconds, when):
    say(f"ICE alone {when} ({pair} pair, client to exit): {best.rate:.0f} datagrams/s of {best.size} bytes "
        f"at {best.lost:.2%} lost = {best.mbits:.0f} Mbit/s ({steps} steps of {seconds:g} s)")


def row(name, relay, straight, unit="Mbit/s"):
    say(f"{name:<28}relay {relay:>9.1f} {unit:<7} straight {straight:>9.1f} {unit:<7} relay/straight "
        f"{relay / straight:>5.2f}")


def bench_main(argv):
    engine, relay_client, probe, impairer = (os.path.abspath(a) for a in argv[:4])
    seconds = float(argv[4]) if len(argv) > 4 else 6
    ice_seconds = float(os.environ.get("ICE_BENCH_SECONDS", "2"))
    perf_dir = os.environ.get("RELAY_BENCH_PERF")
    lab.require_root()
    # A timeout's SIGTERM still takes the namespaces down on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    load_before = os.getloadavg()[0]
    started = time.monotonic()
    say(f"machine: {os.cpu_count()} cores, {os.uname().release}, load average {load_before:.1f}; tunnel MTU "
        f"{TUNNEL_MTU}; transfers and rate runs of {seconds:g} s")
    with exit_lab.Files({"small.bin": 4096}) as files, BenchLab(engine, relay_client, files, "cone") as bench:
        ice_before = ice_alone(bench, probe, ice_seconds, "ICE alone before")
        ice_line(*ice_before, ice_seconds, "before the service")

        bench.start_service()
        clients = [bench.client(address=f"10.155.0.{2 + i}", tun=f"zb{i}", main_routes=False)
                   for i in range(SESSIONS)]
        pid = bench.service.proc.pid
        with open(f"/proc/{pid}/comm") as f:
            assert f.read().strip().startswith("zandro"), "the service's process is not the engine"
        say(f"relay: {SESSIONS} sessions, pairs {', '.join('/'.join(c.kind()) for c in clients)}")
        ns = bench.nat.client.name
        first = clients[0].address
        perf = Perf(perf_dir, {"service": pid, "relay_client": clients[0].proc.pid})
        cpu = CpuUse({"exit service": pid, "relay_client": clients[0].proc.pid})

        # Memory first: what a bulk transfer's buffers leave in the heap
        # would be taken again by the idle flows, unseen in the RSS.
        kib, before, after = idle_flow_kib(bench, clients, perf)
        idle_line = (f"idle relayed TCP flows: {kib:.1f} KiB each (service RSS {before} -> {after} KiB over "
                     f"{IDLE_FLOWS} flows in {SESSIONS} sessions)")

        # Goodput next, as close as can be to the ICE alone run before it;
        # each figure the better of two runs, as ICE alone is.
        for address in (first, CLIENT_LAN):  # warm-up: slow start, ARP, conntrack, page faults
            download(ns, address, 0.5)
            upload(ns, address, 0.5)
        runs = {"download": ([], []), "upload": ([], [])}
        for attempt in range(GOODPUT_RUNS):
            for direction, measure in (("download", download), ("upload", upload)):
                relayed, straight = runs[direction]
                with perf.phase(f"relay-{direction}-{attempt}"), cpu.phase(f"{direction} {attempt}"):
                    relayed.append(measure(ns, first, seconds))
                straight.append(measure(ns, CLIENT_LAN, seconds))

        round_trip = echo_round_trip(ns, first), echo_round_trip(ns, CLIENT_LAN)

        syns = syn_retransmits(bench.nat.client)
        with perf.phase("relay-connections"), cpu.phase("connections"):
            rate, failed = connection_rate(ns, first, seconds, bench.dir)
        syns = syn_retransmits(bench.nat.client) - syns
        straight_rate, straight_failed = connection_rate(ns, CLIENT_LAN, seconds, bench.dir)

        # The better of two runs here too: on this path a burst that overflows
        # the client's TUN queue costs Linux's TCP a loss recovery over the
        # long round trip, and one such run says little of the windows.
        with ImpairedPath(bench.nat.client, bench.dir, impairer, ONE_WAY_DELAY_MS, address=CLIENT_LAN,
                          straight_routes=(RATE_TARGETS, TUNNEL_MTU)) as link:
            download(ns, first, 0.5)
            impaired = {"download": ([], [], []), "upload": ([], [], [])}
            for _ in range(GOODPUT_RUNS):
                for direction, measure in (("download", download), ("upload", upload)):
                    relayed, straight, dropped = impaired[direction]
                    before = tun_dropped(bench.nat.client, clients[0].tun)
                    relayed.append(measure(ns, first, seconds))
                    dropped.append(tun_dropped(bench.nat.client, clients[0].tun) - before)
                    straight.append(measure(ns, CLIENT_LAN, seconds))
        say(f"  impaired link counted: {link.line}")
        impaired_ratio, impaired_which = min((max(r) / max(s), d) for d, (r, s, _) in impaired.items())

        bench.check_logs()
        assert bench.service.proc.poll() is None, bench.service_log()
        stop_service(bench)
        ice_after = ice_alone(bench, probe, ice_seconds, "ICE alone after")
        ice_line(*ice_after, ice_seconds, "after the service stopped")
        # Other work on the machine takes rate from ICE alone as it does from
        # the relay: the better of the two runs is the denominator.
        ice_mbits = max(ice_before[0].mbits, ice_after[0].mbits)

        for direction, (relayed, straight) in runs.items():
            row(f"goodput {direction}", max(relayed), max(straight))
            say(f"{'':<28}runs: relay {', '.join(f'{r:.0f}' for r in relayed)}; straight "
                f"{', '.join(f'{r:.0f}' for r in straight)} Mbit/s")
            best = relayed.index(max(relayed))
            say(f"{'':<28}CPU in the better relayed run: {cpu.line(f'{direction} {best}')}")
        down, up = max(runs["download"][0]), max(runs["upload"][0])
        say(f"{'':<28}relay/ICE alone: download {down / ice_mbits:.2f}, upload {up / ice_mbits:.2f} (ICE alone "
            f"{ice_mbits:.0f} Mbit/s, the better run; a full TCP segment carries 1310 of a 1350-byte datagram)")
        say(f"{'':<28}one byte there and back on an open flow: relay {round_trip[0]:.0f} us, straight "
            f"{round_trip[1]:.0f} us (median of 200)")
        lower, which = min((down, "download"), (up, "upload"))
        say(f"the lower direction against ICE alone is the {which}:")
        say(f"goodput ratio to ICE alone: {lower / ice_mbits:.2f}")
        say(idle_line)
        row("new TCP flows", rate, straight_rate, "/s")
        say(f"{'':<28}{RATE_PROCESSES * RATE_IN_FLIGHT} at a time; {failed} relayed and {straight_failed} "
            f"straight exchanges failed; the client sent {syns} relayed SYNs again")
        say(f"{'':<28}CPU: {cpu.line('connections')}")
        for direction, (relayed, straight, dropped) in impaired.items():
            relay, straight_best = max(relayed), max(straight)
            row(f"40 ms round trip {direction}", relay, straight_best)
            say(f"{'':<28}runs: relay {', '.join(f'{r:.0f}' for r in relayed)}; straight "
                f"{', '.join(f'{r:.0f}' for r in straight)} Mbit/s; the client's TUN dropped "
                f"{', '.join(str(d) for d in dropped)} packets in the relayed runs")
            # What a flow keeps in flight over the round trip: the window it got.
            in_flight = [mbits * 1e6 / 8 * 2 * ONE_WAY_DELAY_MS / 1000 / 1024 for mbits in (relay, straight_best)]
            say(f"{'':<28}about {in_flight[0]:.0f} KiB in flight a round trip relayed, {in_flight[1]:.0f} KiB "
                f"straight")

        say("goals:")
        say(f"  goodput >= {GOALS['ice']:.1f} of ICE alone: {lower / ice_mbits:.2f} ({which}) "
            f"{met(lower / ice_mbits >= GOALS['ice'])}")
        say(f"  >= {GOALS['flows']} new relayed flows/s: {rate:.0f} {met(rate >= GOALS['flows'])}")
        say(f"  <= {GOALS['idle_kib']} KiB per idle flow: {kib:.1f} {met(kib <= GOALS['idle_kib'])}")
        say(f"  40 ms round trip relay/straight >= {GOALS['impaired']}: {impaired_ratio:.2f} ({impaired_which}) "
            f"{met(impaired_ratio >= GOALS['impaired'])}")
    # Other work on the machine shares the cores with every hop of both paths.
    say(f"({time.monotonic() - started:.0f} s in all; load average {load_before:.1f} before, "
        f"{os.getloadavg()[0]:.1f} after, {os.cpu_count()} CPUs)")
    return 0


# The servers, run as a program in the internet namespace.

class _EchoProtocol(asyncio.Protocol):
    def __init__(self, close_after):
        self.close_after = close_after
        self.seen = 0

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.transport.write(data)
        self.seen += len(data)
        if self.close_after and self.seen >= len(MESSAGE):
            self.transport.close()


def _listener(port, reuse_port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if reuse_port:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("0.0.0.0", port))
    s.listen(4096)
    return s


def _echo_worker(ready):
    """One of the echo processes: its own listening sockets on the shared ports."""
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: ends with the server
    sockets = {port: _listener(port, True) for port in (ECHO_CLOSE_PORT, ECHO_HOLD_PORT)}
    os.write(ready, b"r")
    os.close(ready)

    async def serve():
        loop = asyncio.get_running_loop()
        for port, s in sockets.items():
            await loop.create_server(lambda close=(port == ECHO_CLOSE_PORT): _EchoProtocol(close), sock=s,
                                     backlog=4096)
        await asyncio.Event().wait()

    asyncio.run(serve())


class _Source(socketserver.BaseRequestHandler):
    block = os.urandom(MiB)

    def handle(self):
        line = b""
        while not line.endswith(b"\n"):
            chunk = self.request.recv(64)
            if not chunk:
                return
            line += chunk
        left = int(line) or None
        with contextlib.suppress(OSError):
            while left is None or left > 0:
                piece = self.block if left is None else self.block[:min(left, len(self.block))]
                self.request.sendall(piece)
                if left is not None:
                    left -= len(piece)


class _Sink(socketserver.BaseRequestHandler):
    def handle(self):
        buffer = bytearray(MiB)
        total = 0
        with contextlib.suppress(OSError):
            while n := self.request.recv_into(buffer):
                total += n
            self.request.sendall(f"{total}\n".encode())


class _Threaded(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve_main():
    for _ in range(ECHO_WORKERS):
        ready, told = os.pipe()
        if os.fork() == 0:
            os.close(ready)
            try:
                _echo_worker(told)
            finally:
                os._exit(1)
        os.close(told)
        assert os.read(ready, 1) == b"r", "an echo worker failed"
        os.close(ready)
    for port, handler in ((SOURCE_PORT, _Source), (SINK_PORT, _Sink)):
        threading.Thread(target=_Threaded(("0.0.0.0", port), handler).serve_forever, daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


# The connection-rate client, run as a program in the client namespace.

IP_BIND_ADDRESS_NO_PORT = 24  # not in Python's socket module


async def _exchange(loop, sock, target):
    await loop.sock_connect(sock, (target, ECHO_CLOSE_PORT))
    await loop.sock_sendall(sock, MESSAGE)
    got = b""
    while chunk := await loop.sock_recv(sock, 256):
        got += chunk
    if got != MESSAGE:
        raise ConnectionError(f"echoed {len(got)} of {len(MESSAGE)} bytes")


async def _flows(source, seconds, in_flight, targets, offset):
    loop = asyncio.get_running_loop()
    start = loop.time()
    deadline = start + seconds
    counts = {"done": 0, "failed": 0}

    async def one_at_a_time(k):
        i = offset + k
        while loop.time() < deadline:
            i += in_flight
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            sock.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
            try:
                sock.bind((source, 0))
                await asyncio.wait_for(_exchange(loop, sock, targets[i % len(targets)]), 10)
                counts["done"] += 1
            except (OSError, asyncio.TimeoutError):
                counts["failed"] += 1
            finally:
                sock.close()

    await asyncio.gather(*(one_at_a_time(k) for k in range(in_flight)))
    counts["seconds"] = loop.time() - start
    return counts


def _flow_process(args):
    return asyncio.run(_flows(*args))


def connections_main(argv):
    source, seconds, in_flight, processes, *targets = argv
    seconds, in_flight, processes = float(seconds), int(in_flight), int(processes)
    with multiprocessing.get_context("fork").Pool(processes) as pool:
        results = pool.map(_flow_process, [(source, seconds, in_flight, targets, k * 7919)
                                           for k in range(processes)], chunksize=1)
    # The last flows end after the deadline: the slowest process's time.
    elapsed = max(r["seconds"] for r in results)
    done = sum(r["done"] for r in results)
    failed = sum(r["failed"] for r in results)
    print(f"connections done={done} failed={failed} seconds={elapsed:.3f}", flush=True)
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["serve"]:
        serve_main()
    elif sys.argv[1:2] == ["connections"]:
        sys.exit(connections_main(sys.argv[2:]))
    elif len(sys.argv) in (5, 6):
        sys.exit(bench_main(sys.argv[1:]))
    else:
        sys.exit(__doc__)
