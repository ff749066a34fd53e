"""The exit peer's lab: nat_lab's small Internet with the real local service
sharing in the exit namespace, an "internet" namespace routed behind the
bridge's gateway, and relay_client in the client namespace, so that the
client's own curl and Python sockets travel through the exit peer.

    client --lan-- crouter --+
                             |  bridge 203.0.113.0/24, gateway .254 routes to
    exit (the service) ------+  the internet namespace over 198.19.255.0/24
    turn (coturn) -----------+

The internet namespace holds, on public lab addresses (198.19.1.1 and the
edge addresses around the exit peer's refused ranges): an HTTP server (files
by GET, POST /upload answers the body's SHA-256), a TCP echo server (port 7),
UDP echo servers (port 7), a server that answers half a response and then
resets the connection (port 8), and a trap (port 9, TCP and UDP) that reports
everything reaching it. Refused addresses that can be routed are routed there
too, and the exit namespace has a trap of its own, so that a relay that let a
refused packet through would be seen. Only the exit host may reach the
internet namespace: the client gets there through its tunnel or not at all.

Run as a program, this file is those servers:
    exit_lab.py serve [--http-root DIR] [--echo] [--cut] [--udp-echo ADDRESS]... [--trap]
It prints "ready" once it listens, then "trap tcp|udp LOCAL PEER" for every
connection or datagram that reaches the trap."""

import argparse
import collections
import contextlib
import datetime
import functools
import hashlib
import http.server
import json
import os
import random
import shutil
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time

import lab
from fake_broker import in_namespace
from nat_lab import NatLab, Probe, TURN_PASSWORD, fields

SERVER = "198.19.1.1"
# Just outside the refused ranges: the exit peer must relay to these.
EDGE_ADDRESSES = ("100.63.255.254", "100.128.0.1", "172.32.0.1")
# One address of every refused range that the exit host could route, all
# given to the internet namespace.
ROUTED_REFUSED = ("10.1.2.3", "100.64.0.1", "169.254.1.1", "172.16.0.1", "192.168.1.1", "240.0.0.1")
# A second address of the exit host, besides its public one.
EXIT_SECOND = "198.51.100.10"
LINK_NET = "198.19.255.1"
LINK_INTERNET = "198.19.255.2"
HTTP_PORT = 80
ECHO_PORT = 7
CUT_PORT = 8
# What the cut server sends of its response before it resets the connection.
CUT_HEAD = b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"
CUT_BODY = 256 * 1024
TRAP_PORT = 9
MTU = 1350
TUNNEL_NETWORK_ROUTES = ("198.19.0.0/16",) + EDGE_ADDRESSES


def wait_until(condition, timeout, what, interval=0.1):
    """The first true value of condition() within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what} (waited {timeout} s)")
        time.sleep(interval)


def make_file(path, size):
    """A file of `size` random bytes; its SHA-256."""
    h = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = os.urandom(min(left, 1 << 20))
            h.update(chunk)
            f.write(chunk)
            left -= len(chunk)
    return h.hexdigest()


def audit_records(service, since, **filters):
    """Every record of `service`'s journal from UTC day `since` on that
    matches `filters` (the audit viewer's query keys), read page by page
    through its control socket."""
    today = datetime.datetime.now(datetime.timezone.utc).date()
    day = since
    records = []
    while day <= today:
        cursor = None
        while True:
            query = dict(filters, date=day.isoformat())
            if cursor:
                query["cursor"] = cursor
            page = _audit_page(service, query)
            records += page["records"]
            cursor = page.get("nextCursor")
            if not cursor:
                break
        day += datetime.timedelta(days=1)
    return records


def _audit_page(service, query):
    request = json.dumps({"command": "auditQuery", "query": query})

    def answer():
        reply = json.loads(service.request(request))
        if reply["type"] == "error" and "busy" in reply["message"]:
            return None
        return reply

    reply = wait_until(answer, 30, "the audit viewer stayed busy", interval=0.05)
    assert reply["type"] == "auditPage", reply
    return reply["page"]


class Files:
    """Files for the HTTP server, made once and shared by every lab of a run."""

    def __init__(self, sizes):
        self.dir = None
        self.sizes = dict(sizes)
        self.sha256 = {}

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="zandro-exit-files-")
        os.chmod(self.dir, 0o755)
        for name, size in self.sizes.items():
            self.sha256[name] = make_file(os.path.join(self.dir, name), size)
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)


class Servers:
    """This file run as the servers inside a namespace, as root; its report
    lines are kept and can be waited for."""

    def __init__(self, ns, directory, *args):
        self.ns = ns
        self.stderr_path = os.path.join(directory, f"servers-{ns.name}.log")
        self.cmd = ["ip", "netns", "exec", ns.name, sys.executable, os.path.abspath(__file__), "serve"] + list(args)
        self.lines = []
        self._changed = threading.Condition()
        self.proc = None

    def __enter__(self):
        self.stderr = open(self.stderr_path, "w")
        self.proc = subprocess.Popen(self.cmd, stdout=subprocess.PIPE, stderr=self.stderr, text=True,
                                     start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()
        try:
            self.wait_for(lambda line: line == "ready", 20)
        except BaseException:
            self.__exit__()
            raise
        return self

    def _read(self):
        for line in self.proc.stdout:
            with self._changed:
                self.lines.append(line.rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self.lines.append(None)
            self._changed.notify_all()

    def wait_for(self, match, timeout):
        """The first line for which match(line) is true."""
        with self._changed:
            found = self._changed.wait_for(
                lambda: None in self.lines or any(line and match(line) for line in self.lines), timeout)
            hits = [line for line in self.lines if line and match(line)]
            if hits:
                return hits[0]
        ended = "the servers ended; " if found else ""
        raise AssertionError(f"{ended}no such line within {timeout} s in {self.ns.name}: {self.lines[-20:]}\n"
                             f"{self.log()}")

    def traps(self):
        """(protocol, local address, peer address) of everything that reached the trap."""
        with self._changed:
            return [tuple(line.split()[1:4]) for line in self.lines if line and line.startswith("trap ")]

    def log(self):
        self.stderr.flush()
        with open(self.stderr_path) as f:
            return f.read()[-4000:]

    def __exit__(self, *exc):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.stderr.close()


class RelayClient(Probe):
    """relay_client in the client namespace, as root for its TUN interface."""

    def __init__(self, binary, ns, directory, broker_url, tun, address):
        super().__init__(binary, ns, directory, "--tun", tun, "--address", address, broker_url)
        self.cmd = ["ip", "netns", "exec", ns.name, binary, "--tun", tun, "--address", address, broker_url]
        self.tun = tun
        self.address = address
        self.connected = None

    def kind(self):
        return self.connected["local_kind"], self.connected["remote_kind"]


class ExitLab:
    """`variant` as nat_lab's: "cone" gives a direct pair, "relay-only" a
    relayed one. `files` (a Files) are served over HTTP."""

    def __init__(self, engine, relay_client, files, variant="cone"):
        self.engine = engine
        self.relay_client = relay_client
        self.files = files
        self.variant = variant
        self.started = datetime.datetime.now(datetime.timezone.utc)
        self._stack = contextlib.ExitStack()
        self._tables = {}
        self.clients = []

    def __enter__(self):
        try:
            self.nat = self._stack.enter_context(NatLab(self.variant))
            self.dir = self.nat.dir
            self._build_internet()
            self.nat.client.sh("sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0")
            self.nat.exit.sh("ip", "addr", "add", f"{EXIT_SECOND}/32", "dev", "lo")
            self.exit_trap = self._stack.enter_context(Servers(self.nat.exit, self.dir, "--trap"))
            self._start_service()
        except BaseException:
            self._stack.close()
            raise
        return self

    def __exit__(self, *exc):
        self._stack.close()

    def _build_internet(self):
        net = self.nat.net
        self.internet = self._stack.enter_context(lab.Namespace("inet"))
        lab.run("ip", "link", "add", "inet0", "netns", net.name, "type", "veth",
                "peer", "name", "up0", "netns", self.internet.name)
        net.sh("ip", "addr", "add", f"{LINK_NET}/24", "dev", "inet0")
        net.sh("ip", "link", "set", "inet0", "up")
        net.sh("sysctl", "-qw", "net.ipv4.ip_forward=1")
        # With forwarding on, a packet without a route would draw an ICMP
        # error; packets to private addresses (ICE checks to host
        # candidates) must go on vanishing silently here, see nat_lab.
        net.sh("ip", "route", "add", "blackhole", "default")
        self.internet.sh("ip", "addr", "add", f"{LINK_INTERNET}/24", "dev", "up0")
        self.internet.sh("ip", "link", "set", "up0", "up")
        self.internet.sh("ip", "route", "add", "default", "via", LINK_NET)
        for address in (SERVER,) + EDGE_ADDRESSES + ROUTED_REFUSED:
            self.internet.sh("ip", "addr", "add", f"{address}/32", "dev", "lo")
            net.sh("ip", "route", "add", f"{address}/32", "via", LINK_INTERNET)
        self.nat._nft(net, f"""
            table ip exitlab {{
              chain forward {{
                type filter hook forward priority filter; policy accept;
                oifname "inet0" ip saddr != {self.nat.exit_public} drop
              }}
            }}""")
        udp = [arg for address in (SERVER,) + EDGE_ADDRESSES for arg in ("--udp-echo", address)]
        self.servers = self._stack.enter_context(Servers(
            self.internet, self.dir, "--http-root", self.files.dir, "--echo", "--cut", "--trap", *udp))

    def _start_service(self):
        service = lab.Service(self.engine, self.nat.exit, args=["--api-url", self.nat.broker.url])
        self._stack.callback(shutil.rmtree, service.dir, ignore_errors=True)
        uid, gid = lab.ensure_service_account()
        self.audit_dir = os.path.join(service.dir, "audit")
        os.mkdir(self.audit_dir, 0o700)
        os.chown(self.audit_dir, uid, gid)
        service.extra_env["ZANDRO_AUDIT_DIR"] = self.audit_dir
        self.service = self._stack.enter_context(service)
        self.wait_sharing(lambda s: s["phase"] == "listening", 60, "the service never listened")

    # The service.

    def sharing(self):
        try:
            return lab.status_of(self.service.request('{"command":"status"}'))["sharing"]
        except OSError as e:
            code = self.service.proc.poll()
            raise AssertionError(f"the service does not answer ({e}; exit status {code}):\n"
                                 f"{self.service_log()}") from None

    def wait_sharing(self, condition, timeout, what):
        """The first sharing status that meets `condition`."""
        seen = []

        def check():
            status = self.sharing()
            if not seen or seen[-1] != (status["phase"], status["message"], status["peers"]):
                seen.append((status["phase"], status["message"], status["peers"]))
            return status if condition(status) else None

        try:
            return wait_until(check, timeout, what, interval=0.2)
        except AssertionError as e:
            raise AssertionError(f"{e}; statuses seen: {seen}\n{self.service_log()}") from None

    def service_log(self, tail=6000):
        return self.service.log()[-tail:]

    def audit(self, **filters):
        """Every journal record since the lab started that matches `filters`
        (see audit_records)."""
        return audit_records(self.service, self.started.date(), **filters)

    # Clients.

    def client(self, address="10.155.0.2", tun="zx0", main_routes=True):
        """A relay_client connected through the exit peer, its TUN interface
        routed: everything from `address` goes into it, and with
        `main_routes` also everything to the internet namespace."""
        assert self.nat.broker.wait_for_free_offer(60), "the exit peer offered itself to no new client"
        client = self._stack.enter_context(
            RelayClient(self.relay_client, self.nat.client, self.dir, self.nat.broker.url, tun, address))
        client.connected = fields(client.expect("connected", 120))
        table = self._tables.setdefault(tun, str(100 + len(self._tables)))
        ns = self.nat.client
        ns.sh("ip", "route", "replace", "default", "dev", tun, "table", table)
        while ns.sh("ip", "rule", "del", "from", address, "lookup", table, check=False).returncode == 0:
            pass
        ns.sh("ip", "rule", "add", "from", address, "lookup", table, "pref", "1000")
        if main_routes:
            for network in TUNNEL_NETWORK_ROUTES:
                ns.sh("ip", "route", "replace", network, "dev", tun)
        self.clients.append(client)
        return client

    def socket(self, kind, client, timeout=30):
        """A socket in the client namespace, bound to the client's tunnel
        address so that it travels through that client's tunnel."""
        with in_namespace(self.nat.client.name):
            s = socket.socket(socket.AF_INET, kind)
        s.settimeout(timeout)
        s.bind((client.address, 0))
        return s

    def curl(self, client, *args, timeout=600):
        # A transfer that stops moving fails within a minute rather than at
        # its time limit, so that a stall costs little of the run.
        cmd = ["ip", "netns", "exec", self.nat.client.name, "curl", "-sS", "--fail", "--interface", client.address,
               "--max-time", str(timeout), "--speed-limit", "1", "--speed-time", "60"] + list(args)
        return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)

    def download(self, client, name, timeout=600):
        """SHA-256 and length of file `name` fetched through `client`."""
        proc = self.curl(client, f"http://{SERVER}:{HTTP_PORT}/{name}", timeout=timeout)
        with finishing(proc):
            h = hashlib.sha256()
            length = 0
            for chunk in iter(lambda: proc.stdout.read(1 << 20), b""):
                h.update(chunk)
                length += len(chunk)
            assert proc.wait(timeout=30) == 0, proc.stderr.read().decode() + self.tails(client)
        return h.hexdigest(), length

    def upload(self, client, path, timeout=600):
        """The server's answer to `path` posted through `client`."""
        proc = self.curl(client, "-H", "Expect:", "--data-binary", f"@{path}",
                         f"http://{SERVER}:{HTTP_PORT}/upload", timeout=timeout)
        with finishing(proc):
            out, err = proc.communicate(timeout=timeout + 30)
            assert proc.returncode == 0, err.decode() + self.tails(client)
        return json.loads(out)

    def tails(self, client):
        """The last lines of the client's and the service's logs, for a failure."""
        return f"\n--- relay_client {client.tun} ---\n{client.log(tail=3000)}\n--- service ---\n{self.service_log(3000)}"

    def packet_socket(self, client):
        """A packet socket on the client's TUN interface: crafted packets go
        into the tunnel as they are, and what the exit peer sends back can
        be read before the kernel judges it."""
        with in_namespace(self.nat.client.name):
            s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
            s.bind((client.tun, ETH_P_IP))
        return TunPackets(s, client.tun)

    # Logs.

    def ice_passwords(self):
        """The ICE passwords both sides sent through the broker."""
        found = set()
        for request in self.nat.broker.requests:
            with contextlib.suppress(ValueError, AttributeError):
                description = json.loads(request.body).get("local_description", "")
                for line in description.splitlines():
                    if line.startswith("a=ice-pwd:"):
                        found.add(line.split(":", 1)[1].strip())
        return found

    def check_logs(self):
        """No secret and no libnice chatter in the service's or the clients' logs."""
        logs = {"service": self.service.log()}
        for client in self.clients:
            logs[f"relay_client {client.tun}"] = client.log(tail=None)
        secrets = {TURN_PASSWORD} | self.ice_passwords()
        for name, text in logs.items():
            for secret in secrets:
                assert secret not in text, f"a secret reached the {name} log"
            assert "ice-pwd" not in text, f"an ICE password line reached the {name} log"
            assert "libnice-DEBUG" not in text and "(libnice)" not in text, f"libnice output reached the {name} log"


@contextlib.contextmanager
def finishing(proc):
    """Kills the process group of `proc` if the block leaves it running."""
    try:
        yield proc
    finally:
        if proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        for stream in (proc.stdout, proc.stderr):
            if stream:
                stream.close()


# Crafted packets.

ETH_P_IP = 0x0800
PACKET_OUTGOING = 4
TCP = 6
UDP = 17


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ipv4(source, destination, protocol, payload):
    """A whole IPv4 packet, without the don't-fragment flag."""
    src, dst = socket.inet_aton(source), socket.inet_aton(destination)
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), random.getrandbits(16), 0, 64, protocol,
                         0, src, dst)
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + payload


def _pseudo(source, destination, protocol, length):
    return socket.inet_aton(source) + socket.inet_aton(destination) + struct.pack("!BBH", 0, protocol, length)


def udp_packet(source, sport, destination, dport, payload):
    header = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0)
    total = checksum(_pseudo(source, destination, UDP, 8 + len(payload)) + header + payload) or 0xFFFF
    return ipv4(source, destination, UDP, header[:6] + struct.pack("!H", total) + payload)


def tcp_syn(source, sport, destination, dport):
    header = struct.pack("!HHIIBBHHH", sport, dport, random.getrandbits(32), 0, 5 << 4, 0x02, 65535, 0, 0)
    total = checksum(_pseudo(source, destination, TCP, len(header)) + header)
    return ipv4(source, destination, TCP, header[:16] + struct.pack("!H", total) + header[18:])


# What a packet socket saw come out of the tunnel: the IPv4 header's
# protocol, addresses, total length and flags-and-offset word.
Packet = collections.namedtuple("Packet", "protocol source destination length fragment")
MORE_FRAGMENTS = 0x2000


class TunPackets:
    def __init__(self, sock, tun):
        self.sock = sock
        self.tun = tun
        self.sock.setblocking(False)

    def send(self, packet):
        self.sock.sendto(packet, (self.tun, ETH_P_IP))

    def arrived(self):
        """Every Packet that came out of the tunnel since the last call."""
        seen = []
        while True:
            try:
                data, address = self.sock.recvfrom(65535)
            except BlockingIOError:
                return seen
            if address[2] == PACKET_OUTGOING or len(data) < 20:
                continue
            length, fragment = struct.unpack("!H2xH", data[2:8])
            seen.append(Packet(data[9], socket.inet_ntoa(data[12:16]), socket.inet_ntoa(data[16:20]), length,
                               fragment))

    def close(self):
        self.sock.close()


# The servers, run as a program inside a namespace.

def _say(line, lock=threading.Lock()):
    with lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class _HttpHandler(http.server.SimpleHTTPRequestHandler):
    def do_POST(self):
        if self.path != "/upload":
            self.send_error(404)
            return
        left = int(self.headers.get("Content-Length", "0"))
        h = hashlib.sha256()
        length = 0
        while left:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            h.update(chunk)
            length += len(chunk)
            left -= len(chunk)
        body = json.dumps({"sha256": h.hexdigest(), "length": length, "peer": self.client_address[0]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class _Threading(socketserver.ThreadingMixIn):
    daemon_threads = True
    allow_reuse_address = True
    # Hundreds of flows may open at once through the exit peer.
    request_queue_size = 1024


class _HttpServer(_Threading, http.server.HTTPServer):
    pass


class _TcpServer(_Threading, socketserver.TCPServer):
    pass


class _Echo(socketserver.BaseRequestHandler):
    def handle(self):
        with contextlib.suppress(OSError):
            while data := self.request.recv(65536):
                self.request.sendall(data)


class _Cut(socketserver.BaseRequestHandler):
    """Half a download over a protocol that ends at the close (HTTP/1.0 with
    no length), then a reset in place of the rest."""

    def handle(self):
        with contextlib.suppress(OSError):
            self.request.recv(65536)
            self.request.sendall(CUT_HEAD + bytes(CUT_BODY))
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.request.close()


class _Trap(socketserver.BaseRequestHandler):
    def handle(self):
        local = "%s:%d" % self.request.getsockname()
        _say(f"trap tcp {local} {self.client_address[0]}:{self.client_address[1]}")


IP_PKTINFO = 8


def _udp_echo(address):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, ECHO_PORT))

    def serve():
        while True:
            data, peer = s.recvfrom(65535)
            s.sendto(data, peer)

    return serve


def _udp_trap():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    s.bind(("0.0.0.0", TRAP_PORT))

    def serve():
        while True:
            _, ancillary, _, peer = s.recvmsg(65535, 256)
            local = "?"
            for level, kind, data in ancillary:
                if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                    local = socket.inet_ntoa(data[8:12])
            _say(f"trap udp {local}:{TRAP_PORT} {peer[0]}:{peer[1]}")

    return serve


def serve_main(argv):
    parser = argparse.ArgumentParser(prog="exit_lab.py serve")
    parser.add_argument("--http-root")
    parser.add_argument("--echo", action="store_true")
    parser.add_argument("--cut", action="store_true")
    parser.add_argument("--udp-echo", action="append", default=[])
    parser.add_argument("--trap", action="store_true")
    options = parser.parse_args(argv)
    loops = []
    if options.http_root:
        handler = functools.partial(_HttpHandler, directory=options.http_root)
        loops.append(_HttpServer(("0.0.0.0", HTTP_PORT), handler).serve_forever)
    if options.echo:
        loops.append(_TcpServer(("0.0.0.0", ECHO_PORT), _Echo).serve_forever)
    if options.cut:
        loops.append(_TcpServer(("0.0.0.0", CUT_PORT), _Cut).serve_forever)
    for address in options.udp_echo:
        loops.append(_udp_echo(address))
    if options.trap:
        loops.append(_TcpServer(("0.0.0.0", TRAP_PORT), _Trap).serve_forever)
        loops.append(_udp_trap())
    for loop in loops:
        threading.Thread(target=loop, daemon=True).start()
    _say("ready")
    threading.Event().wait()


if __name__ == "__main__":
    if sys.argv[1:2] == ["serve"]:
        serve_main(sys.argv[2:])
    else:
        sys.exit("usage: exit_lab.py serve [--http-root DIR] [--echo] [--cut] [--udp-echo ADDRESS]... [--trap]")
