"""The VPN end to end against wireguard-go and the direct path, in
vpn_lab's namespaces, one run:

  - TCP goodput each way from the client host to a server in the internet
    namespace: through the VPN (the client's service connected in mode
    `all`, an exit peer relaying), through wireguard-go between the same
    client host and exit host (keys made on the fly, the exit host
    masquerading), and straight (the client's NAT router only);
  - the round trip of one byte on an open TCP flow through each;
  - the time from a `connect` request to the status "connected";
  - the goodput of both VPNs again with a 40 ms round trip between the
    client host and the rest of the lab (the impaired path on the client
    host, 20 ms each way, which both VPNs' outer packets take).

All three paths run at the tunnel's MTU, 1350. Usage (as root):
e2e_bench.py ZANDRO_ENGINE IMPAIRER [SECONDS], SECONDS the length of each
transfer."""

import contextlib
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing left behind in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import exit_lab  # noqa: E402
import lab  # noqa: E402
import relay_bench  # noqa: E402
import vpn_lab  # noqa: E402
from impaired_path import LINK as IMPAIR_LINK, ImpairedPath  # noqa: E402
from relay_bench import download, echo_round_trip, say, upload  # noqa: E402
from vpn_lab import CLIENT_LAN, CLIENT_ROUTER, EXITS, MTU, VpnLab  # noqa: E402

SERVER = exit_lab.SERVER
WG_CLIENT = "198.18.100.1"
WG_EXIT = "198.18.100.2"
WG_PORT = 51820
# wireguard-go's control sockets live in one directory for every namespace.
WG_CLIENT_LINK = "zwgc0"
WG_EXIT_LINK = "zwge0"
WG_MARK = "0x5a1"
OUTER_IMPAIR_TABLE = "202"
WG_TABLE = "203"
STRAIGHT_TABLE = "204"
CONNECT_RUNS = 3
SLOW_ECHOES = 20


def wg_key(*args, data=None):
    return subprocess.run(["wg", *args], input=data, capture_output=True, text=True, check=True).stdout.strip()


class WireGuard:
    """wireguard-go between the client host and exit host a, set up with
    plain ip and wg: the client reaches SERVER through it, the exit host
    masquerades what leaves."""

    def __init__(self, lab_):
        self.lab = lab_
        self.procs = []

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.__exit__()
            raise
        return self

    def _go(self, ns, link):
        log = open(os.path.join(self.lab.dir, f"wireguard-{link}.log"), "w")
        env = dict(os.environ, WG_PROCESS_FOREGROUND="1", LOG_LEVEL="error")
        proc = subprocess.Popen(["ip", "netns", "exec", ns.name, "wireguard-go", "-f", link], env=env,
                                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        self.procs.append(proc)
        exit_lab.wait_until(lambda: ns.sh("ip", "link", "show", link, check=False).returncode == 0 or proc.poll(),
                            10, f"wireguard-go made no {link}")
        assert proc.poll() is None, f"wireguard-go ended ({proc.returncode})"

    def _start(self):
        client, exit_ = self.lab.client, self.lab.exit_ns["a"]
        keys = {}
        for side in ("client", "exit"):
            private = wg_key("genkey")
            keys[side] = (private, wg_key("pubkey", data=private))
        self._go(client, WG_CLIENT_LINK)
        self._go(exit_, WG_EXIT_LINK)
        with tempfile.NamedTemporaryFile("w", dir=self.lab.dir, delete=False) as f:
            f.write(keys["client"][0])
            client_key = f.name
        with tempfile.NamedTemporaryFile("w", dir=self.lab.dir, delete=False) as f:
            f.write(keys["exit"][0])
            exit_key = f.name
        exit_.sh("wg", "set", WG_EXIT_LINK, "listen-port", WG_PORT, "private-key", exit_key,
                 "peer", keys["client"][1], "allowed-ips", f"{WG_CLIENT}/32")
        exit_.sh("ip", "addr", "add", f"{WG_EXIT}/32", "peer", f"{WG_CLIENT}/32", "dev", WG_EXIT_LINK)
        exit_.sh("ip", "link", "set", WG_EXIT_LINK, "mtu", MTU, "up")
        exit_.sh("sysctl", "-qw", "net.ipv4.ip_forward=1")
        self.lab.nft(exit_, f"""
            table ip wgbench {{
              chain postrouting {{
                type nat hook postrouting priority srcnat; policy accept;
                ip saddr {WG_CLIENT} oifname "pub0" masquerade
              }}
            }}""")
        client.sh("wg", "set", WG_CLIENT_LINK, "private-key", client_key, "fwmark", WG_MARK,
                  "peer", keys["exit"][1], "endpoint", f"{EXITS['a']}:{WG_PORT}", "allowed-ips", "0.0.0.0/0",
                  "persistent-keepalive", "25")
        client.sh("ip", "addr", "add", f"{WG_CLIENT}/32", "peer", f"{WG_EXIT}/32", "dev", WG_CLIENT_LINK)
        client.sh("ip", "link", "set", WG_CLIENT_LINK, "mtu", MTU, "up")
        client.sh("ip", "route", "add", f"{SERVER}/32", "dev", WG_CLIENT_LINK, "src", WG_CLIENT, "table", WG_TABLE)
        client.sh("ip", "rule", "add", "pref", "300", "from", WG_CLIENT, "lookup", WG_TABLE)

    def __exit__(self, *exc):
        client = self.lab.client
        client.sh("ip", "rule", "del", "pref", "300", check=False)
        # SIGTERM lets wireguard-go remove its control socket.
        for proc in self.procs:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        for link in (WG_CLIENT_LINK, WG_EXIT_LINK):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(f"/var/run/wireguard/{link}.sock")
        self.lab.exit_ns["a"].sh("nft", "delete", "table", "ip", "wgbench", check=False)


@contextlib.contextmanager
def impaired(lab_, impairer, delay_ms=relay_bench.ONE_WAY_DELAY_MS, loss=0.0):
    """The impaired path on the client host (`delay_ms` each way, `loss`
    both ways); the ImpairedPath, whose counts are there once the block is
    left. It takes what the client host sends from its own address; neither
    VPN's outer packets need carry that address when routed, so both are
    sent into the link by a mark as well: wireguard-go's own, and one nft
    gives the service's UDP."""
    uid = lab.ensure_service_account()[0]
    client = lab_.client
    with ImpairedPath(client, lab_.dir, impairer, delay_ms, loss, address=CLIENT_LAN,
                      straight_routes=(relay_bench.RATE_TARGETS, MTU)) as link:
        client.sh("ip", "route", "add", "default", "dev", IMPAIR_LINK, "src", CLIENT_LAN, "table", OUTER_IMPAIR_TABLE)
        client.sh("ip", "rule", "add", "pref", "120", "fwmark", WG_MARK, "lookup", OUTER_IMPAIR_TABLE)
        # The service's UDP gets the same mark: a policy rule on its user
        # did not catch its ICE sends here, a mark set on output does.
        lab_.nft(client, f"""
            table ip e2eimpair {{
              chain output {{
                type route hook output priority mangle; policy accept;
                meta skuid {uid} meta l4proto udp ip daddr != 127.0.0.0/8 meta mark set {WG_MARK}
              }}
            }}""")
        try:
            yield link
        finally:
            client.sh("nft", "delete", "table", "ip", "e2eimpair", check=False)
            client.sh("ip", "rule", "del", "pref", "120", check=False)
            client.sh("ip", "route", "flush", "table", OUTER_IMPAIR_TABLE, check=False)


def path(lab_, source=None):
    """The source address the server sees for a request from `source` (or
    from wherever routing picks)."""
    bind = ["--interface", source] if source else []
    return lab_.client.sh("curl", "-sS", "--max-time", "10", *bind, f"http://{SERVER}/source").stdout.strip()


def connect_time(lab_):
    """Seconds from the connect request to the status "connected"."""
    start = time.monotonic()
    lab_.client_service.connect_vpn(lab_.config())
    return time.monotonic() - start


def disconnect(lab_):
    assert lab_.client_service.send("disconnect") == {"type": "accepted"}
    lab_.client_service.stopped()


STALLED = float("nan")


def measure(ns, source, seconds):
    """Mbit/s each way; STALLED for a transfer that stopped moving (a
    finding to report, not a reason to lose the other figures)."""
    figures = {}
    for name, transfer in (("download", download), ("upload", upload)):
        try:
            transfer(ns, source, 0.5)  # warm-up: slow start, ARP, the exit's first flow
            figures[name] = transfer(ns, source, seconds)
        except (OSError, AssertionError) as e:
            say(f"  {name} from {source} stalled: {e!r}")
            figures[name] = STALLED
    return figures


def bench_main(argv):
    engine, impairer = (os.path.abspath(a) for a in argv[:2])
    seconds = float(argv[2]) if len(argv) > 2 else 6
    load_before = os.getloadavg()[0]
    started = time.monotonic()
    say(f"machine: {os.cpu_count()} cores, {os.uname().release}, load average {load_before:.1f}; MTU {MTU} on "
        f"every path; transfers of {seconds:g} s")
    with VpnLab(engine) as lab_:
        ns = lab_.client.name
        lab_.enter(relay_bench.BenchServers(lab_.internet, lab_.dir))
        # The straight path at the tunnel's MTU, for sockets bound to the
        # client's own address only (a route in the main table would take
        # the VPN's traffic too: policy routing keeps all but its default).
        lab_.client.sh("ip", "route", "add", f"{SERVER}/32", "via", CLIENT_ROUTER, "mtu", MTU, "table", STRAIGHT_TABLE)
        lab_.client.sh("ip", "rule", "add", "pref", "310", "from", CLIENT_LAN, "lookup", STRAIGHT_TABLE)
        assert path(lab_, CLIENT_LAN) == vpn_lab.CLIENT_PUBLIC
        direct = measure(ns, CLIENT_LAN, seconds)
        direct["rtt"] = echo_round_trip(ns, CLIENT_LAN)

        times = []
        for _ in range(CONNECT_RUNS):
            times.append(connect_time(lab_))
            disconnect(lab_)
        connect_time(lab_)
        seen = path(lab_)
        assert seen in EXITS.values(), "the VPN's measurements would not take the VPN"
        exit_service = lab_.exit_services[lab_.exit_of(seen)]
        cpu = relay_bench.CpuUse({"client service": lab_.client_service.proc.pid,
                                  "exit service": exit_service.proc.pid})
        with cpu.phase("zandro"):
            zandro = measure(ns, "0.0.0.0", seconds)
        zandro["rtt"] = echo_round_trip(ns, "0.0.0.0")
        log = lab_.client_service.log()
        pair = [line for line in log.splitlines() if "ICE connection established" in line][-1:]
        disconnect(lab_)

        with WireGuard(lab_):
            assert path(lab_, WG_CLIENT) == EXITS["a"], "wireguard-go's measurements would not take wireguard-go"
            wg = measure(ns, WG_CLIENT, seconds)
            wg["rtt"] = echo_round_trip(ns, WG_CLIENT)
            with impaired(lab_, impairer) as link:
                rtt = echo_round_trip(ns, CLIENT_LAN, SLOW_ECHOES) / 1000
                wg_slow = measure(ns, WG_CLIENT, seconds)
                wg_slow["rtt"] = echo_round_trip(ns, WG_CLIENT, SLOW_ECHOES) / 1000
                connect_time(lab_)
                assert path(lab_) in EXITS.values()
                zandro_slow = measure(ns, "0.0.0.0", seconds)
                zandro_slow["rtt"] = echo_round_trip(ns, "0.0.0.0", SLOW_ECHOES) / 1000
                disconnect(lab_)
        for name in EXITS:
            assert lab_.exit_services[name].proc.poll() is None, lab_.exit_services[name].log()[-4000:]
        lab_.check_logs()

    say(f"pair: {pair[0].split('ICE connection established', 1)[1].strip() if pair else '(not logged)'}")
    say(f"connect to connected: {', '.join(f'{t:.2f}' for t in times)} s (median {statistics.median(times):.2f} s)")
    say(f"{'':<24}{'zandro':>12}{'wireguard-go':>14}{'direct':>12}{'zandro/wg':>11}{'zandro/direct':>15}")
    for key in ("download", "upload"):
        z, w, d = zandro[key], wg[key], direct[key]
        say(f"{'goodput ' + key + ' Mbit/s':<24}{z:>12.0f}{w:>14.0f}{d:>12.0f}{z / w:>11.2f}{z / d:>15.2f}")
    say(f"{'':<24}CPU while the VPN's transfers ran: {cpu.line('zandro')}")
    z, w, d = zandro["rtt"], wg["rtt"], direct["rtt"]
    say(f"{'round trip us':<24}{z:>12.0f}{w:>14.0f}{d:>12.0f}{z / w:>11.2f}{z / d:>15.2f}")
    say(f"with the impaired link's 40 ms (straight round trip {rtt:.1f} ms, median):")
    for key in ("download", "upload"):
        z, w = zandro_slow[key], wg_slow[key]
        say(f"{'  goodput ' + key + ' Mbit/s':<24}{z:>12.0f}{w:>14.0f}{'':>12}{z / w:>11.2f}")
    z, w = zandro_slow["rtt"], wg_slow["rtt"]
    say(f"{'  round trip ms':<24}{z:>12.1f}{w:>14.1f}{rtt:>12.1f}{z / w:>11.2f}")
    say(f"  impaired link counted: {link.line}")
    # A stalled transfer counts as no goodput at all.
    ratios = {k: 0.0 if zandro[k] != zandro[k] else zandro[k] / wg[k] for k in ("download", "upload")}
    lower, which = min((r, k) for k, r in ratios.items())
    say(f"the lower direction against wireguard-go is the {which}:")
    say(f"goodput ratio to wireguard-go: {lower:.2f}")
    say(f"({time.monotonic() - started:.0f} s in all; load average {load_before:.1f} before, "
        f"{os.getloadavg()[0]:.1f} after)")
    return 0


def main():
    lab.require_root()
    vpn_lab.own_mounts(sys.argv)
    # A timeout's SIGTERM still takes the namespaces down on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    sys.exit(bench_main(sys.argv[1:]))


if __name__ == "__main__":
    main()
