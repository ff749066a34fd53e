"""The VPN on Internet-like paths against wireguard-go between the same hosts,
in vpn_lab's namespaces, one run:

  - the impaired link's own check: Linux's TCP (BBR, which does not leave
    slow start early on the lab's delay jitter as CUBIC's HyStart may)
    straight through it at a 40 ms round trip and no loss, which must reach
    2 Gbit/s with no packet dropped of the link's own accord, or the figures
    below would be the link's;
  - TCP goodput each way (download: server to client host; upload: client
    host to server) through the VPN and through wireguard-go, over a matrix
    of round trips (0, 20, 40, 80 ms) and random loss both ways (0, 0.1, 1 %)
    on the client host's side of the path, where both VPNs' outer packets
    cross the impaired link (e2e_bench's impaired path), with the server and
    the client host both on CUBIC or both on BBR; the better of two runs a
    cell, and the packets the link dropped of its own accord in that cell;
  - fairness: a download through the VPN and one kernel CUBIC download
    outside it at once, through one rate-limited bottleneck (tbf on the
    client router's LAN, a buffer of one bandwidth-delay product) at a 40 ms
    round trip. The exit's own TCP stack is the sender over that bottleneck;
  - queueing: the round trip of a small TCP echo outside the VPN over the
    same path with a deep buffer (four bandwidth-delay products), idle and
    while one VPN download fills it;
  - the seconds until traffic through the VPN resumes after a 15 s blackout
    of the client host's path, one way and both (blackout.py's).

Usage (as root): paths_bench.py ZANDRO_ENGINE IMPAIRER [SECONDS [PART...]],
SECONDS the length of each matrix transfer, doubled for CUBIC uploads under
loss (4 keeps the whole run under 20 minutes), PARTs those of PARTS to run
(all when none is named)."""

import contextlib
import os
import signal
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing left behind in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import blackout  # noqa: E402
import e2e_bench  # noqa: E402
import lab  # noqa: E402
import relay_bench  # noqa: E402
import vpn_lab  # noqa: E402
from e2e_bench import STRAIGHT_TABLE, WG_CLIENT, WireGuard, connect_time, impaired, path  # noqa: E402
from relay_bench import download, echo_round_trip, say, upload  # noqa: E402
from vpn_lab import CLIENT_LAN, CLIENT_ROUTER, EXITS, MTU, VpnLab  # noqa: E402

ROUND_TRIPS_MS = (0, 20, 40, 80)
LOSSES = (0.0, 0.001, 0.01)
CONGESTION_CONTROLS = ("cubic", "bbr")
RUNS = 2
VPN_SOURCE = "0.0.0.0"  # routing picks the VPN's tunnel (mode "all")

# Kernel TCP must not be window-bound at the longest round trip: 64 MiB
# holds 80 ms at over 6 Gbit/s.
TCP_BUFFER = 64 << 20
# A transfer's every wait; a cell that waits longer has stalled.
TRANSFER_TIMEOUT = 30
# An upload's unsent bytes: enough that the sender keeps a fast path busy
# between its writes, few enough that a slow path's drain after the
# transfer's time (counted in its rate) is short.
UPLOAD_UNSENT = 1 << 20

LINK_CHECK_RTT_MS = 40
LINK_CHECK_MBITS = 2000
BOTTLENECK_MBITS = 100
BOTTLENECK_RTT_MS = 40
BDP_BYTES = BOTTLENECK_MBITS * 1_000_000 // 8 * BOTTLENECK_RTT_MS // 1000
DEEP_BUFFER_BDPS = 4
SHARED_SECONDS = 12
ECHOES = 20
FAIRNESS_GOAL = 2.0
QUEUEING_GOAL = 2.0
BLACKOUT_SECONDS = 15
BLACKOUT_GOAL = 2.0

FAILED = float("nan")
PARTS = ("link", "matrix", "fairness", "queueing", "blackout")


def failed(x):
    return x != x


def mbits(x):
    return "failed" if failed(x) else f"{x:.1f}"


def best_of(values):
    return max((x for x in values if not failed(x)), default=FAILED)


def ratio_text(r):
    return "  -  " if failed(r) else f"{r:5.2f}"


# The namespaces' TCP.

@contextlib.contextmanager
def congestion_controls_allowed(names):
    """A namespace other than the host's may choose only a congestion control
    the host allows; this adds `names` to the host's list. They stay there:
    another run may be relying on them, and allowing one takes nothing from
    anybody."""
    path_ = "/proc/sys/net/ipv4/tcp_allowed_congestion_control"
    with open(path_) as f:
        allowed = f.read().split()
    missing = [n for n in names if n not in allowed]
    if missing:
        with open(path_, "w") as f:
            f.write(" ".join(allowed + missing))
        say(f"host: allowed congestion control now also {', '.join(missing)} (namespaces may pick only those)")
    yield


def raise_tcp_buffers(namespaces):
    """Lets Linux's TCP grow its windows to TCP_BUFFER in each namespace.
    net.core.rmem_max and wmem_max bound only what a socket asks for
    explicitly; some kernels keep them host-wide and refuse them here."""
    refused = []
    for ns in namespaces:
        ns.sh("sysctl", "-qw", f"net.ipv4.tcp_rmem=4096 131072 {TCP_BUFFER}",
              f"net.ipv4.tcp_wmem=4096 16384 {TCP_BUFFER}")
        for key in ("net.core.rmem_max", "net.core.wmem_max"):
            if ns.sh("sysctl", "-qw", f"{key}={TCP_BUFFER}", check=False).returncode != 0:
                refused.append(key)
    if refused:
        say(f"note: this kernel refused {' and '.join(sorted(set(refused)))} in the namespaces (host-wide here); "
            f"TCP's own buffer tuning follows tcp_rmem and tcp_wmem, which are raised")


def set_congestion_control(namespaces, name):
    for ns in namespaces:
        ns.sh("sysctl", "-qw", f"net.ipv4.tcp_congestion_control={name}")


# Transfers and the VPN's session.

def transfer(direction, ns, source, seconds, notes):
    """Mbit/s, or FAILED with the reason in `notes`: one failed transfer is a
    finding, not a reason to lose the rest of the table."""
    try:
        if direction == "download":
            return download(ns, source, seconds, TRANSFER_TIMEOUT)
        return upload(ns, source, seconds, TRANSFER_TIMEOUT, UPLOAD_UNSENT)
    except (OSError, AssertionError, ValueError) as e:
        notes.append(f"{direction} from {source}: {str(e).splitlines()[0] if str(e) else type(e).__name__}")
        return FAILED


def ensure_connected(lab_, notes):
    """True once the VPN's session is connected, starting a new one if the
    last has ended (which is noted: a session that ends under loss is a
    finding)."""
    status = lab_.client_service.status()
    if status["phase"] == "connected":
        return True
    notes.append(f"the VPN's session was {status['phase']} ({status['message']}); connected again")
    try:
        connect_time(lab_)
        return True
    except AssertionError as e:
        notes.append(f"the VPN did not connect again: {str(e).splitlines()[0]}")
        return False


# The impaired link's own check.

def link_check(lab_, impairer, seconds):
    ns = lab_.client.name
    set_congestion_control((lab_.client, lab_.internet), "bbr")
    notes = []
    with impaired(lab_, impairer, LINK_CHECK_RTT_MS / 2) as link:
        best = {d: best_of([transfer(d, ns, CLIENT_LAN, seconds, notes) for _ in range(RUNS)])
                for d in ("download", "upload")}
    dropped = link.dropped
    ok = all(not failed(x) and x >= LINK_CHECK_MBITS for x in best.values()) and dropped == 0
    say(f"impaired link, {LINK_CHECK_RTT_MS} ms round trip, no loss: Linux's TCP (BBR) straight through it "
        f"{mbits(best['download'])} Mbit/s down, {mbits(best['upload'])} Mbit/s up (better of {RUNS}); "
        f"the link dropped {dropped if dropped is not None else 'an unknown number of'} packets of its own "
        f"(goal >= {LINK_CHECK_MBITS} Mbit/s, none dropped: {relay_bench.met(ok)})")
    for note in notes:
        say(f"  {note}")


# The matrix.

def cell(lab_, impairer, rtt_ms, loss, seconds):
    """Best Mbit/s of (vpn or wg, direction), the link's own drops, notes;
    `seconds` maps a direction to the length of its transfers."""
    ns = lab_.client.name
    notes = []
    runs = {(v, d): [] for v in ("vpn", "wg") for d in ("download", "upload")}
    with impaired(lab_, impairer, rtt_ms / 2, loss) as link:
        for _ in range(RUNS):
            for direction in ("download", "upload"):
                for vpn, source in (("vpn", VPN_SOURCE), ("wg", WG_CLIENT)):
                    if vpn == "vpn" and not ensure_connected(lab_, notes):
                        runs[vpn, direction].append(FAILED)
                        continue
                    runs[vpn, direction].append(transfer(direction, ns, source, seconds[direction], notes))
    best = {key: best_of(values) for key, values in runs.items()}
    return best, link.dropped, notes


def cell_seconds(cc, loss, seconds):
    """Transfer lengths by direction. An upload is sent by the client's own
    kernel TCP through either VPN; CUBIC's rate under random loss swings
    by a third from one short transfer to the next, so those uploads run
    twice as long for a ratio that shows the VPNs and not the draw."""
    longer = cc == "cubic" and loss > 0
    return {"download": seconds, "upload": 2 * seconds if longer else seconds}


def cell_ratio(best, direction):
    """The VPN's goodput over wireguard-go's; a VPN transfer that failed
    counts as no goodput, one of wireguard-go's leaves no ratio."""
    vpn, wg = best["vpn", direction], best["wg", direction]
    if failed(wg) or wg <= 0:
        return FAILED
    return 0.0 if failed(vpn) else vpn / wg


def matrix(lab_, impairer, seconds):
    say(f"{'rtt':>4} {'loss':>6} {'cc':<6}|{'download VPN / wg Mbit/s':>26} {'ratio':>5} |"
        f"{'upload VPN / wg Mbit/s':>26} {'ratio':>5} | link drops")
    namespaces = (lab_.client, lab_.internet)
    worst = {cc: [] for cc in CONGESTION_CONTROLS}
    for rtt_ms in ROUND_TRIPS_MS:
        for loss in LOSSES:
            for cc in CONGESTION_CONTROLS:
                set_congestion_control(namespaces, cc)
                try:
                    best, dropped, notes = cell(lab_, impairer, rtt_ms, loss, cell_seconds(cc, loss, seconds))
                except (OSError, AssertionError) as e:
                    say(f"{rtt_ms:>4} {loss:>6.1%} {cc:<6}| cell failed: {str(e).splitlines()[0]}")
                    continue
                ratios = {d: cell_ratio(best, d) for d in ("download", "upload")}
                worst[cc] += [r for r in ratios.values() if not failed(r)]
                line = f"{rtt_ms:>4} {loss:>6.1%} {cc:<6}|"
                for d in ("download", "upload"):
                    line += f"{mbits(best['vpn', d]):>12} / {mbits(best['wg', d]):>11} {ratio_text(ratios[d])} |"
                say(line + f" {dropped if dropped is not None else '?':>6}")
                for note in notes:
                    say(f"{'':>19}{note}")
    for cc, label in (("cubic", "CUBIC"), ("bbr", "BBR")):
        figure = f"{min(worst[cc]):.2f}" if worst[cc] else "n/a (no cell measured)"
        say(f"worst-cell goodput ratio to wireguard-go, {label} servers: {figure}")


# A bottleneck toward the client host.

@contextlib.contextmanager
def bottleneck(lab_, limit_bytes):
    """tbf at BOTTLENECK_MBITS on the client router's LAN, toward the client
    host, with a queue of `limit_bytes`."""
    router = lab_.client_router
    router.sh("tc", "qdisc", "replace", "dev", "lan0", "root", "tbf", "rate", f"{BOTTLENECK_MBITS}mbit",
              "burst", "32kb", "limit", str(limit_bytes))
    try:
        yield
    finally:
        router.sh("tc", "qdisc", "del", "dev", "lan0", "root", check=False)


def at_once(jobs):
    """Runs each (name, function) in a thread; their results by name, an
    exception's text in place of a failed one's."""
    results = {}

    def run(name, fn):
        try:
            results[name] = fn()
        except Exception as e:  # noqa: BLE001 - reported with the figure
            results[name] = e

    threads = [threading.Thread(target=run, args=job, daemon=True) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join(SHARED_SECONDS + 3 * TRANSFER_TIMEOUT)
    return results


def bottleneck_ready(lab_, part):
    """CUBIC on both ends and a session up, as both bottleneck parts need; False
    (and the part said not measured) when the session cannot be had."""
    set_congestion_control((lab_.client, lab_.internet), "cubic")
    notes = []
    if ensure_connected(lab_, notes):
        return True
    say(f"{part}: not measured ({'; '.join(notes)})")
    return False


def fairness(lab_, impairer):
    ns = lab_.client.name
    if not bottleneck_ready(lab_, "fairness"):
        return
    with impaired(lab_, impairer, BOTTLENECK_RTT_MS / 2), bottleneck(lab_, BDP_BYTES):
        rates = at_once([("vpn", lambda: download(ns, VPN_SOURCE, SHARED_SECONDS, TRANSFER_TIMEOUT)),
                         ("kernel", lambda: download(ns, CLIENT_LAN, SHARED_SECONDS, TRANSFER_TIMEOUT))])
    vpn, kernel = rates.get("vpn"), rates.get("kernel")
    if not isinstance(vpn, float) or not isinstance(kernel, float) or kernel <= 0:
        say(f"fairness: failed (VPN {vpn!r}, kernel CUBIC {kernel!r})")
        return
    r = vpn / kernel
    ok = 1 / FAIRNESS_GOAL <= r <= FAIRNESS_GOAL
    say(f"fairness, two downloads sharing a {BOTTLENECK_MBITS} Mbit/s bottleneck ({BOTTLENECK_RTT_MS} ms round trip, "
        f"one BDP of buffer) for {SHARED_SECONDS} s: VPN {vpn:.1f} Mbit/s, kernel CUBIC outside the VPN "
        f"{kernel:.1f} Mbit/s, ratio {r:.2f} (goal within {FAIRNESS_GOAL:g}:1 either way: {relay_bench.met(ok)})")


def queueing(lab_, impairer):
    ns = lab_.client.name
    if not bottleneck_ready(lab_, "queueing"):
        return
    limit = DEEP_BUFFER_BDPS * BDP_BYTES
    with impaired(lab_, impairer, BOTTLENECK_RTT_MS / 2), bottleneck(lab_, limit):
        idle = echo_round_trip(ns, CLIENT_LAN, ECHOES) / 1000

        def loaded():
            time.sleep(SHARED_SECONDS / 3)  # the download's queue builds up first
            return echo_round_trip(ns, CLIENT_LAN, ECHOES) / 1000

        results = at_once([("vpn", lambda: download(ns, VPN_SOURCE, SHARED_SECONDS, TRANSFER_TIMEOUT)),
                           ("echo", loaded)])
    busy, vpn = results.get("echo"), results.get("vpn")
    if not isinstance(busy, float) or not isinstance(vpn, float):
        say(f"queueing: failed (round trip {busy!r}, VPN download {vpn!r})")
        return
    r = busy / idle
    say(f"queueing, one VPN download ({vpn:.1f} Mbit/s) through a {BOTTLENECK_MBITS} Mbit/s link with "
        f"{DEEP_BUFFER_BDPS} BDPs ({limit // 1000} kB) of buffer: round trip outside the VPN idle {idle:.1f} ms, "
        f"under load {busy:.1f} ms, ratio {r:.2f} (median of {ECHOES}; goal under {QUEUEING_GOAL:g}: "
        f"{relay_bench.met(r < QUEUEING_GOAL)})")


def guarded(name, measure, *args):
    """One measurement; its failure printed, not the end of the run."""
    try:
        measure(*args)
    except (OSError, AssertionError) as e:
        say(f"{name}: failed: {str(e).splitlines()[0] if str(e) else type(e).__name__}")


def blackout_resume_seconds(lab_, direction):
    """Seconds until traffic through the VPN resumes after a blackout of
    BLACKOUT_SECONDS of the client host's path in `direction` (blackout.py);
    None when it had not within blackout.RESUME_LIMIT seconds."""
    return blackout.resume_seconds(lab_, BLACKOUT_SECONDS, direction)


def blackouts(lab_):
    figures, notes, worst = [], [], 0.0
    for direction in blackout.DIRECTIONS:
        if not ensure_connected(lab_, notes):
            figures.append(f"{direction} not measured")
            worst = FAILED
            continue
        seconds = blackout_resume_seconds(lab_, direction)
        if seconds is None:
            figures.append(f"{direction} not within {blackout.RESUME_LIMIT} s")
            worst = FAILED
        else:
            figures.append(f"{direction} {seconds:.2f}")
            worst = max(worst, seconds)
    status = lab_.client_service.status()
    if status["phase"] != "connected":
        notes.append(f"the VPN's session was {status['phase']} ({status['message']}) after the last blackout")
    ok = not failed(worst) and worst <= BLACKOUT_GOAL
    say(f"blackout of {BLACKOUT_SECONDS} s, seconds until traffic through the VPN resumes: {', '.join(figures)} "
        f"(goal within {BLACKOUT_GOAL:g} s: {relay_bench.met(ok)})")
    for note in notes:
        say(f"  {note}")


def bench_main(argv):
    engine, impairer = (os.path.abspath(a) for a in argv[:2])
    seconds = float(argv[2]) if len(argv) > 2 else 4
    parts = set(argv[3:]) or set(PARTS)
    assert parts <= set(PARTS), f"parts are {', '.join(PARTS)}"
    load_before = os.getloadavg()[0]
    started = time.monotonic()
    say(f"machine: {os.cpu_count()} cores, {os.uname().release}, load average {load_before:.1f}; MTU {MTU} on "
        f"every path; matrix transfers of {seconds:g} s ({2 * seconds:g} s for CUBIC uploads under loss), "
        f"the better of {RUNS}")
    with congestion_controls_allowed(CONGESTION_CONTROLS), VpnLab(engine) as lab_:
        lab_.enter(relay_bench.BenchServers(lab_.internet, lab_.dir))
        raise_tcp_buffers([lab_.client, lab_.internet, *lab_.exit_ns.values()])
        # The straight path at the tunnel's MTU, for sockets bound to the
        # client's own address only (as e2e_bench has it).
        lab_.client.sh("ip", "route", "add", f"{e2e_bench.SERVER}/32", "via", CLIENT_ROUTER, "mtu", MTU,
                       "table", STRAIGHT_TABLE)
        lab_.client.sh("ip", "rule", "add", "pref", "310", "from", CLIENT_LAN, "lookup", STRAIGHT_TABLE)
        assert path(lab_, CLIENT_LAN) == vpn_lab.CLIENT_PUBLIC
        if "link" in parts:
            guarded("impaired link check", link_check, lab_, impairer, seconds)
        if "matrix" in parts:
            wireguard_matrix(lab_, impairer, seconds)
        elif parts & {"fairness", "queueing", "blackout"}:
            connect_time(lab_)  # the session the matrix would have left
        if "fairness" in parts:
            guarded("fairness", fairness, lab_, impairer)
        if "queueing" in parts:
            guarded("queueing", queueing, lab_, impairer)
        if "blackout" in parts:
            guarded("blackout", blackouts, lab_)
        for name in EXITS:
            if lab_.exit_services[name].proc.poll() is not None:
                say(f"exit peer {name} ended during the run:\n{lab_.exit_services[name].log()[-4000:]}")
    say(f"({time.monotonic() - started:.0f} s in all; load average {load_before:.1f} before, "
        f"{os.getloadavg()[0]:.1f} after)")
    return 0


def wireguard_matrix(lab_, impairer, seconds):
    """wireguard-go, then the VPN's session, and the matrix of both."""
    with WireGuard(lab_):
        assert path(lab_, WG_CLIENT) == EXITS["a"], "wireguard-go's measurements would not take wireguard-go"
        # wireguard-go's own packets keep off the VPN's tunnel between the
        # impaired cells too (within them, the impaired path's mark rule
        # takes them first).
        lab_.client.sh("ip", "rule", "add", "pref", "121", "fwmark", e2e_bench.WG_MARK, "lookup", "main")
        connect_time(lab_)
        assert path(lab_) in EXITS.values(), "the VPN's measurements would not take the VPN"
        assert path(lab_, WG_CLIENT) == EXITS["a"], "wireguard-go's packets took the VPN"
        matrix(lab_, impairer, seconds)


def main():
    lab.require_root()
    vpn_lab.own_mounts(sys.argv)
    # A timeout's SIGTERM still takes the namespaces down on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sys.exit(bench_main(sys.argv[1:]))


if __name__ == "__main__":
    main()
