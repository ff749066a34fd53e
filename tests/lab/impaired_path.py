"""The lab's impaired link on a host's side of its path. This kernel has no
netem, so the impairer (tests/lab/impairer.cpp) owns a TUN interface in the
host's namespace and policy routes pass every packet between the host and the
rest of the lab through it, both ways: what the host sends from its own
address and what arrives for it. Each way is delayed by the one-way delay
(the round trip gains twice that) and loses, duplicates and reorders packets
at the rates asked for. The impairer reports the packets it dropped of its
own accord (its interface's queue overflowing, a write refused); a figure
measured over a link that dropped any is the link's, not the path's."""

import contextlib
import os
import select
import signal
import subprocess

LINK = "zb-imp0"
TABLE = "201"


def parse_counts(line):
    """The impairer's counts line as a dict of ints."""
    words = line.split()
    return {words[i]: int(words[i + 1]) for i in range(0, len(words) - 1, 2)}


class ImpairedPath:
    """Every packet between `address` (the host's, on interface `lan`) and the
    rest of the lab through the impairer. The host's own packets go into the
    link and come back out of it as if from elsewhere (hence accept_local),
    then are forwarded; arriving packets take the link before they are
    delivered (hence the local table after it, and no early demultiplexing,
    which would tie an arriving segment to its socket and so have forwarding
    drop it). The kernel answers an ARP request only for an address the
    request's own route lookup finds local, and that lookup now takes the link
    too: without proxy ARP on `lan` the router loses the host's address once
    its neighbour entry ages out (15 to 45 s) and drops everything for it.

    `straight_routes` (addresses, MTU): routes through the link at that MTU,
    for flows from `address` that must not use the link's own 1500 (the
    tunnel's MTU, for comparisons with it). After the block, `line` is the
    impairer's counts line and `counts` its figures (None if it gave none)."""

    def __init__(self, ns, directory, impairer, delay_ms, loss=0.0, duplicate=0.0, reorder=0.0, *, address,
                 lan="lan0", straight_routes=((), None)):
        self.ns = ns
        self.directory = directory
        self.argv = [impairer, LINK, f"{delay_ms:g}", f"{loss:g}", f"{duplicate:g}", f"{reorder:g}"]
        self.address = address
        self.lan = lan
        self.straight_routes = straight_routes
        self.counts = None
        self.line = "no counts: the impairer ended early"
        self.proc = None

    @property
    def dropped(self):
        """Packets the impairer dropped of its own accord; None when unknown."""
        return self.counts.get("dropped") if self.counts else None

    def __enter__(self):
        self.log = open(os.path.join(self.directory, "impair.log"), "a")
        try:
            self.proc = subprocess.Popen(["ip", "netns", "exec", self.ns.name, *self.argv], stdout=subprocess.PIPE,
                                         stderr=self.log, text=True, start_new_session=True)
            self._route()
        except BaseException:
            self.__exit__()
            raise
        return self

    def _route(self):
        ns = self.ns
        started = select.select([self.proc.stdout], [], [], 20)[0]
        line = self.proc.stdout.readline() if started else ""
        assert line.strip() == "ready", f"the impairer did not start: {line!r}"
        for setting in ("net.ipv4.ip_forward=1", "net.ipv4.ip_early_demux=0", f"net.ipv4.conf.{LINK}.accept_local=1",
                        f"net.ipv4.conf.{LINK}.rp_filter=0", f"net.ipv4.conf.{self.lan}.proxy_arp=1"):
            ns.sh("sysctl", "-qw", setting)
        ns.sh("ip", "link", "set", LINK, "up")
        ns.sh("ip", "route", "add", "default", "dev", LINK, "table", TABLE)
        addresses, mtu = self.straight_routes
        for address in addresses:
            ns.sh("ip", "route", "add", f"{address}/32", "dev", LINK, "mtu", str(mtu), "table", TABLE)
        ns.sh("ip", "rule", "add", "pref", "100", "iif", self.lan, "lookup", TABLE)
        ns.sh("ip", "rule", "add", "pref", "150", "from", self.address, "iif", "lo", "lookup", TABLE)
        ns.sh("ip", "rule", "add", "pref", "200", "lookup", "local")
        ns.sh("ip", "rule", "del", "pref", "0", "lookup", "local")

    def __exit__(self, *exc):
        ns = self.ns
        for rule in (("add", "pref", "0", "lookup", "local"), ("del", "pref", "200"), ("del", "pref", "150"),
                     ("del", "pref", "100")):
            ns.sh("ip", "rule", *rule, check=False)
        ns.sh("sysctl", "-qw", "net.ipv4.ip_early_demux=1", f"net.ipv4.conf.{self.lan}.proxy_arp=0", check=False)
        if self.proc:
            self._stop()
        self.log.close()

    def _stop(self):
        # The link's routes leave with its interface.
        self.proc.send_signal(signal.SIGTERM)
        try:
            out = self.proc.communicate(timeout=10)[0]
            lines = out.strip().splitlines()
            if self.proc.returncode == 0 and lines:
                self.line = lines[-1]
                self.counts = parse_counts(self.line)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
