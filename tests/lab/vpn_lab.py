"""The whole VPN in network namespaces: the real service connecting a client
host behind a NAT router, two real services sharing as exit peers, coturn,
the broker stand-in, and an "internet" whose servers tell every client the
address it came from.

    client --lan-- crouter --+
                             |  bridge 203.0.113.0/24; its gateway .254 routes
    exit-a (service) --------+  198.19.0.0/16 to the internet namespace
    exit-b (service) --------+
    turn (coturn) -----------+

Unlike exit_lab's, this internet takes traffic from everyone, so a server
sees each request's path in its source address: an exit peer's public address
for traffic that went through the tunnel, the client router's (CLIENT_PUBLIC)
for traffic that did not.

The client's service runs in this process's mount namespace (nsenter), which
own_mounts() gives cgroup v2 at /sys/fs/cgroup (nft resolves application
slices there) and a TUN node that the service account may open, as a
packaged service's device permissions would. Its sharing side offers itself
to a broker of its own, so that the lab's never pairs the client with itself.

Run as a program inside a namespace, this file is the internet's servers:
    vpn_lab.py serve ADDRESS...
HTTP on port 80 of every address (GET /source answers the client's address,
GET /bytes/N sends N bytes) and UDP on port 7 of each ADDRESS (every datagram
is answered with its sender's address). It prints "ready" once it listens."""

import contextlib
import hashlib
import http.server
import json
import os
import pwd
import re
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

import exit_lab
import fake_broker
import lab
from exit_lab import Servers, wait_until
from fake_broker import in_namespace
from nat_lab import GATEWAY, STUN_IP, TURN_IP, TURN_PASSWORD, TURN_USER, Coturn, NatLab, Probe

EXITS = {"a": "203.0.113.10", "b": "203.0.113.11"}
CLIENT_PUBLIC = "203.0.113.2"
CLIENT_ROUTER = "198.18.1.1"
CLIENT_LAN = "198.18.1.2"
# A TURN server on a private network behind the client's router, relaying
# from an address on the bridge (see VpnLab.private_turn).
PRIVATE_TURN = "10.77.0.2"
PRIVATE_TURN_ROUTER = "10.77.0.1"
PRIVATE_TURN_RELAY = "203.0.113.102"
# Internet hosts, one a /24 so that split lists can take some and not others.
# The first is exit_lab's server address, where relay_bench's servers listen.
SERVERS = (exit_lab.SERVER, "198.19.2.1", "198.19.3.1")
HTTP_PORT = 80
UDP_PORT = 7
OWN_BROKER_PORT = 8081
MTU = 1350
COUNTRY = "NN"
APP_USER = "zandro-lab-vpnapp"
# A local user outside the service's group.
STRANGER = "zandro-lab-stranger"
CGROUP_ROOT = "/sys/fs/cgroup"
OWN_MOUNTS = "ZANDRO_LAB_OWN_MOUNTS"


def own_mounts(argv):
    """Runs this process again in a private mount namespace (unless it is in
    one already) with cgroup v2 at /sys/fs/cgroup and a TUN node of mode 0666
    over /dev/net/tun; both vanish with the namespace."""
    if os.environ.get(OWN_MOUNTS) != "1":
        os.environ[OWN_MOUNTS] = "1"
        os.execvp("unshare", ["unshare", "--mount", sys.executable] + argv)
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["mount", "-t", "cgroup2", "none", CGROUP_ROOT], check=True)
    node_dir = tempfile.mkdtemp(prefix="zandro-tun-")
    node = os.path.join(node_dir, "tun")
    subprocess.run(["mknod", "-m", "0666", node, "c", "10", "200"], check=True)
    subprocess.run(["mount", "--bind", node, "/dev/net/tun"], check=True)
    # The mount holds the node; nothing needs to stay behind in /tmp.
    os.unlink(node)
    os.rmdir(node_dir)


def ensure_user(name, groups=()):
    try:
        pwd.getpwnam(name)
    except KeyError:
        subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", name], check=True)
    for group in groups:
        subprocess.run(["usermod", "-aG", group, name], check=True)
    return pwd.getpwnam(name).pw_uid


def client_config(mode="all", cidrs=(), api_url=None):
    return {"mode": "client", "country": COUNTRY, "mtu": MTU, "apiUrl": api_url,
            "routing": {"mode": mode, "cidrs": list(cidrs)}}


def routing_state(ns):
    """Everything of a namespace's routing that a session may change."""
    links = ns.sh("ip", "-o", "link", "show").stdout
    return {
        "rules": ns.sh("ip", "-4", "rule", "show").stdout,
        "rules6": ns.sh("ip", "-6", "rule", "show").stdout,
        "routes": ns.sh("ip", "-4", "route", "show", "table", "all").stdout,
        "routes6": ns.sh("ip", "-6", "route", "show", "table", "all").stdout,
        "nft": ns.sh("nft", "list", "ruleset").stdout,
        "links": sorted(re.findall(r"^\d+: ([^:@]+)", links, re.M)),
    }


def state_difference(before, after):
    """What changed between two routing_state()s, as text; empty when equal."""
    lines = []
    for key in before:
        if before[key] != after[key]:
            lines.append(f"{key} before:\n{before[key]}\n{key} after:\n{after[key]}")
    return "\n".join(lines)


class ClientService(lab.Service):
    """The client host's service, with what a test asks of it."""

    def restart(self):
        assert not self.lab.closing, "the lab is closing"
        self.stderr.close()
        self.start()
        self.wait_sharing()
        return self

    def wait_sharing(self):
        def listening():
            return lab.status_of(self.request('{"command":"status"}'))["sharing"]["phase"] == "listening"

        wait_until(listening, 60, f"the client host's sharing never listened:\n{self.log()[-4000:]}")

    def status(self):
        try:
            return lab.status_of(self.request('{"command":"status"}'))["vpn"]
        except OSError as e:
            raise AssertionError(f"the client's service does not answer ({e}; exit status "
                                 f"{self.proc.poll()}):\n{self.log()[-6000:]}") from None

    def send(self, command, config=None):
        request = {"command": command}
        if config is not None:
            request["config"] = config
        return json.loads(self.request(json.dumps(request)))

    def wait_vpn(self, condition, timeout, what):
        """The first VPN status that meets `condition`."""
        seen = []

        def check():
            status = self.status()
            summary = (status["phase"], status["message"], status["connectionAttempt"])
            if not seen or seen[-1] != summary:
                seen.append(summary)
            return status if condition(status) else None

        try:
            return wait_until(check, timeout, what, interval=0.1)
        except AssertionError as e:
            raise AssertionError(f"{e}; statuses seen: {seen}\n{self.log()[-8000:]}") from None

    def connect_vpn(self, config, command="connect", send=None, timeout=120):
        """The status "connected" of the session a connect request starts,
        sent by send() when given (it returns the reply). Fails as soon as
        that session ends in anything else. The sharing side's changes repeat
        the VPN status of before the request: only a status that differs from
        it is the new session's (one that ends exactly as the last did shows
        as a time-out)."""
        deadline = time.monotonic() + timeout
        seen = []
        with self.connect() as watcher:
            watcher.sendall(b'{"command":"watch"}\n')
            lines = lab.Lines(watcher)
            before = lab.status_of(lines.next())["vpn"]
            reply = send() if send else self.send(command, config)
            assert reply == {"type": "accepted"}, reply
            while True:
                watcher.settimeout(max(0.1, deadline - time.monotonic()))
                try:
                    line = lines.next()
                except socket.timeout:
                    line = None
                if not line:
                    raise AssertionError(f"no status \"connected\" within {timeout} s; statuses {seen}\n"
                                         f"{self.log()[-8000:]}")
                status = lab.status_of(line)["vpn"]
                if status == before:
                    continue
                if not seen or seen[-1] != (status["phase"], status["message"]):
                    seen.append((status["phase"], status["message"]))
                if status["phase"] == "connected":
                    return status
                if status["phase"] in ("error", "stopped"):
                    raise AssertionError(f"the session ended without connecting; statuses {seen}\n"
                                         f"{self.log()[-8000:]}")

    def stopped(self, timeout=30):
        return self.wait_vpn(lambda s: s["phase"] == "stopped", timeout, "the VPN never stopped")


class VpnLab(NatLab):
    """Built on entry, torn down by name and process group on exit. A third
    namespace on the bridge (HOSTILE), known to the broker, is for a peer
    that a test plays itself."""

    HOSTILE = "203.0.113.12"

    def __init__(self, engine):
        super().__init__("cone")
        self.engine = engine
        self.exit_ns = {}
        self.exit_services = {}
        self.namespaces = []
        self.closing = False

    def __exit__(self, *exc):
        self.closing = True
        super().__exit__(*exc)

    def end_processes(self):
        """Kills every process inside the lab's namespaces, whoever started
        it, and starts no service from now on."""
        self.closing = True
        for ns in self.namespaces:
            pids = lab.run("ip", "netns", "pids", ns.name, check=False).stdout.split()
            for pid in pids:
                with contextlib.suppress(ProcessLookupError, ValueError):
                    os.kill(int(pid), signal.SIGKILL)

    def enter(self, context):
        """Enters `context` until the lab closes."""
        return self._stack.enter_context(context)

    def _namespace(self, label):
        ns = super()._namespace(label)
        self.namespaces.append(ns)
        return ns

    def _build(self):
        self.net = self._namespace("net")
        self.net.sh("ip", "link", "add", "br0", "type", "bridge")
        self.net.sh("ip", "addr", "add", f"{GATEWAY}/24", "dev", "br0")
        self.net.sh("ip", "link", "set", "br0", "up")

        self.turn = self._namespace("turn")
        self._attach(self.turn, [TURN_IP, STUN_IP])
        self._stack.enter_context(Coturn(self.turn, self.dir))

        self.client = self._namespace("client")
        self.client_router = self._namespace("crouter")
        self.client_public = CLIENT_PUBLIC
        self._attach(self.client_router, [CLIENT_PUBLIC])
        self._lan(self.client_router, self.client, "198.18.1")
        self._masquerade(self.client_router, False)
        # Loose reverse-path filtering, the common distribution default.
        self.client.sh("sysctl", "-qw", "net.ipv4.conf.all.rp_filter=2", "net.ipv4.conf.default.rp_filter=2")
        # Routing snapshots must not catch the LAN's IPv6 link-local address
        # still on its way.
        wait_until(lambda: not self.client.sh("ip", "-6", "addr", "show", "tentative").stdout, 30,
                   "the client's LAN kept a tentative IPv6 address")

        for name, address in EXITS.items():
            ns = self._namespace(f"exit{name}")
            self._attach(ns, [address])
            self.exit_ns[name] = ns
        self.hostile_ns = self._namespace("hostile")
        self._attach(self.hostile_ns, [self.HOSTILE])
        self.exit = self.exit_ns["a"]
        self.exit_public = EXITS["a"]

        self._build_internet()
        places = {self.client.name: CLIENT_PUBLIC, self.hostile_ns.name: self.HOSTILE}
        places.update({self.exit_ns[name].name: address for name, address in EXITS.items()})
        self.broker = self._stack.enter_context(fake_broker.Broker(places, agent_config={
            "stun_server": {"host": STUN_IP, "port": 3478},
            "turn_server": {"host": TURN_IP, "port": 3478, "username": TURN_USER, "password": TURN_PASSWORD},
        }))
        for name in EXITS:
            self.start_exit(name, wait=False)
        for name in EXITS:
            self.wait_exit_listening(name)
        self._start_client()

    def private_turn(self):
        """Starts, once, a TURN server at PRIVATE_TURN on a network of its own
        behind the client's router, as a company's or a provider's may be,
        relaying from PRIVATE_TURN_RELAY on the bridge; the agent
        configuration that names it (and no STUN server)."""
        if not getattr(self, "_private_turn", None):
            ns = self._namespace("pturn")
            self._attach(ns, [PRIVATE_TURN_RELAY])
            lab.run("ip", "link", "add", "priv0", "netns", self.client_router.name, "type", "veth",
                    "peer", "name", "priv0", "netns", ns.name)
            self.client_router.sh("ip", "addr", "add", f"{PRIVATE_TURN_ROUTER}/24", "dev", "priv0")
            self.client_router.sh("ip", "link", "set", "priv0", "up")
            ns.sh("ip", "addr", "add", f"{PRIVATE_TURN}/24", "dev", "priv0")
            ns.sh("ip", "link", "set", "priv0", "up")
            ns.sh("ip", "route", "add", "198.18.1.0/24", "via", PRIVATE_TURN_ROUTER)
            self._stack.enter_context(Coturn(ns, self.dir, [PRIVATE_TURN], PRIVATE_TURN_RELAY, "pturn"))
            self._private_turn = {
                "stun_server": {"host": "", "port": 0},
                "turn_server": {"host": PRIVATE_TURN, "port": 3478, "username": TURN_USER,
                                "password": TURN_PASSWORD},
            }
        return self._private_turn

    def _build_internet(self):
        self.internet = self._namespace("inet")
        lab.run("ip", "link", "add", "inet0", "netns", self.net.name, "type", "veth",
                "peer", "name", "up0", "netns", self.internet.name)
        self.net.sh("ip", "addr", "add", f"{exit_lab.LINK_NET}/24", "dev", "inet0")
        self.net.sh("ip", "link", "set", "inet0", "up")
        self.net.sh("sysctl", "-qw", "net.ipv4.ip_forward=1")
        # Packets to private addresses (ICE checks to host candidates) vanish
        # without an answer here, as on the Internet (see exit_lab).
        self.net.sh("ip", "route", "add", "blackhole", "default")
        self.internet.sh("ip", "addr", "add", f"{exit_lab.LINK_INTERNET}/24", "dev", "up0")
        self.internet.sh("ip", "link", "set", "up0", "up")
        self.internet.sh("ip", "route", "add", "default", "via", exit_lab.LINK_NET)
        for address in SERVERS:
            self.internet.sh("ip", "addr", "add", f"{address}/32", "dev", "lo")
            self.net.sh("ip", "route", "add", f"{address}/32", "via", exit_lab.LINK_INTERNET)
        self.servers = self._stack.enter_context(VpnServers(self.internet, self.dir))

    # The services.

    def _service(self, ns, args, enter="ip netns exec", cls=lab.Service):
        assert not self.closing, "the lab is closing"
        service = cls(self.engine, ns, args=args, enter=enter)
        service.lab = self
        uid, gid = lab.ensure_service_account()
        audit = os.path.join(service.dir, "audit")
        os.mkdir(audit, 0o700)
        os.chown(audit, uid, gid)
        service.extra_env["ZANDRO_AUDIT_DIR"] = audit
        return self._stack.enter_context(ServiceCleanup(service))

    def start_exit(self, name, wait=True):
        """Starts (again) the exit peer `name` and waits until it listens."""
        service = self._service(self.exit_ns[name], ["--api-url", self.broker.url])
        service.start(wait=True)
        self.exit_services[name] = service
        if wait:
            self.wait_exit_listening(name)
        return service

    def sharing(self, name):
        return lab.status_of(self.exit_services[name].request('{"command":"status"}'))["sharing"]

    def wait_exit_listening(self, name, timeout=60):
        service = self.exit_services[name]
        wait_until(lambda: self.sharing(name)["phase"] == "listening", timeout,
                   f"exit peer {name} never listened:\n{service.log()[-4000:]}", interval=0.2)
        assert self.broker.wait_for_free_offer_from(EXITS[name], timeout), f"exit peer {name} offered itself to no client"

    def kill_exit(self, name):
        service = self.exit_services[name]
        with contextlib.suppress(ProcessLookupError):
            os.killpg(service.proc.pid, signal.SIGKILL)
        service.proc.wait()
        # It offered itself again as soon as its client came.
        self.broker.withdraw(EXITS[name])

    def _start_client(self):
        # The client host shares too, through a broker of its own that no
        # client asks: the lab's would pair the client with itself.
        own = fake_broker.Broker({self.client.name: CLIENT_PUBLIC}, agent_config=self.broker.agent_config)
        own.PORT = OWN_BROKER_PORT
        self._stack.enter_context(own)
        self.client_service = self._service(self.client, ["--api-url", own.url], enter="nsenter", cls=ClientService)
        self.client_service.start()
        self.client_service.wait_sharing()

    def config(self, mode="all", cidrs=()):
        return client_config(mode, cidrs, self.broker.url)

    # The client host's view.

    def source_seen(self, address, timeout=10):
        """The source address that the HTTP server at `address` saw for a
        request from the client host (root, outside every application slice)."""
        done = self.client.sh("curl", "-sS", "--max-time", str(timeout), f"http://{address}:{HTTP_PORT}/source",
                              check=False)
        if done.returncode != 0:
            raise AssertionError(f"no answer from {address}: {done.stderr.strip()}")
        return done.stdout.strip()

    def download(self, size, address=SERVERS[0]):
        """SHA-256 and length of GET /bytes/SIZE fetched from the client host."""
        done = subprocess.run(["ip", "netns", "exec", self.client.name, "curl", "-sS", "--fail", "--max-time", "120",
                               f"http://{address}:{HTTP_PORT}/bytes/{size}"], capture_output=True, timeout=150)
        assert done.returncode == 0, done.stderr.decode()
        return hashlib.sha256(done.stdout).hexdigest(), len(done.stdout)

    def udp_source_seen(self, address, attempts=10):
        """The source address the UDP server at `address` saw; None when no
        answer came."""
        with in_namespace(self.client.name):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        with s:
            s.settimeout(1)
            for _ in range(attempts):
                s.sendto(b"who", (address, UDP_PORT))
                with contextlib.suppress(socket.timeout):
                    return s.recv(256).decode()
        return None

    def exit_of(self, source):
        """The name of the exit peer whose public address is `source`, or
        None for the client's own path."""
        for name, address in EXITS.items():
            if source == address:
                return name
        assert source == CLIENT_PUBLIC, f"the server saw an unknown source {source}"
        return None

    def routing_state(self):
        return routing_state(self.client)

    def nft(self, ns, ruleset):
        self._nft(ns, ruleset)

    def block_udp(self, ns, table, allowed=None):
        """Drops the namespace's UDP on every interface but loopback, in and
        out, except with `allowed`; undone by unblock_udp."""
        keep = f"ip daddr != {allowed} " if allowed else ""
        keep_in = f"ip saddr != {allowed} " if allowed else ""
        self._nft(ns, f"""
            table ip {table} {{
              chain input {{
                type filter hook input priority filter; policy accept;
                iifname != "lo" meta l4proto udp {keep_in}drop
              }}
              chain output {{
                type filter hook output priority filter; policy accept;
                oifname != "lo" meta l4proto udp {keep}drop
              }}
              chain forward {{
                type filter hook forward priority filter; policy accept;
                meta l4proto udp {keep}{keep_in}drop
              }}
            }}""")

    @staticmethod
    def unblock(ns, table):
        ns.sh("nft", "delete", "table", "ip", table, check=False)

    def check_logs(self):
        """No secret in any service's log."""
        secrets = {TURN_PASSWORD}
        for request in self.broker.requests:
            with contextlib.suppress(ValueError, AttributeError):
                description = json.loads(request.body).get("local_description", "")
                for line in description.splitlines():
                    if line.startswith("a=ice-pwd:"):
                        secrets.add(line.split(":", 1)[1].strip())
        services = [("client", self.client_service)] + list(self.exit_services.items())
        for name, service in services:
            text = service.log()
            for secret in secrets:
                assert secret not in text, f"a secret reached the {name} service's log"


class HostilePeer(Probe):
    """hostile_exit in the HOSTILE namespace, run by the service account: an
    exit peer that injects the packets tell() asks for (see hostile_exit.cpp)."""

    def __init__(self, binary, lab_):
        super().__init__(binary, lab_.hostile_ns, lab_.dir, lab_.broker.url)
        self.stderr_path = os.path.join(lab_.dir, f"hostile-{time.monotonic_ns()}.log")


class ServiceCleanup:
    """Ends a service's processes when the lab closes, without starting it."""

    def __init__(self, service):
        self.service = service

    def __enter__(self):
        return self.service

    def __exit__(self, *exc):
        self.service.__exit__(*exc)


class VpnServers(Servers):
    def __init__(self, ns, directory):
        super().__init__(ns, directory)
        self.stderr_path = os.path.join(directory, f"vpn-servers-{ns.name}.log")
        self.cmd = ["ip", "netns", "exec", ns.name, sys.executable, os.path.abspath(__file__), "serve", *SERVERS]


class App:
    """Application mode's side of the client host: the application user, its
    VPN slice and one launcher scope in it (made by hand: no systemd user
    manager runs here), and a session outside the slice."""

    # The slice is the user's, shared by every App of this process (labs run
    # at once): its groups are made and removed under this lock.
    _groups = threading.Lock()
    _made = 0

    def __init__(self, lab_):
        self.lab = lab_
        self.uid = ensure_user(APP_USER, [lab.SERVICE_USER])
        with App._groups:
            App._made += 1
            tag = f"{os.getpid()}-{App._made}"
        self.slice = f"user.slice/user-{self.uid}.slice/user@{self.uid}.service/rirurived.slice"
        self.scope = f"{self.slice}/zandro-app-{tag}.scope"
        self.outside = f"user.slice/user-{self.uid}.slice/session-{tag}.scope"

    def __enter__(self):
        with App._groups:
            for path in (self.scope, self.outside):
                os.makedirs(os.path.join(CGROUP_ROOT, path), exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="app-", dir=self.lab.dir)
        os.chown(self.dir, self.uid, -1)
        return self

    def __exit__(self, *exc):
        # Innermost first; a group still in use (by another App) stays.
        parts = [self.scope, self.slice, os.path.dirname(self.slice), self.outside, os.path.dirname(self.outside)]
        with App._groups:
            for path in parts:
                with contextlib.suppress(OSError):
                    os.rmdir(os.path.join(CGROUP_ROOT, path))

    def run(self, argv, cgroup=None, timeout=60):
        """argv as the application user in the client namespace, first moved
        into `cgroup`."""
        enter = f"echo $$ > {CGROUP_ROOT}/{cgroup}/cgroup.procs && " if cgroup else ""
        script = enter + 'exec setpriv --reuid="$0" --regid="$0" --init-groups "$@"'
        return subprocess.run(["nsenter", f"--net=/run/netns/{self.lab.client.name}", "sh", "-c", script, APP_USER]
                              + list(argv), capture_output=True, text=True, timeout=timeout)

    def request(self, request):
        """One request on the control socket from the application user."""
        sender = ("import socket,sys\n"
                  "s=socket.socket(socket.AF_UNIX)\n"
                  f"s.connect({self.lab.client_service.socket!r})\n"
                  f"s.sendall({json.dumps(request)!r}.encode()+b'\\n')\n"
                  "print(s.recv(4096).decode().strip())\n")
        done = self.run([sys.executable, "-c", sender])
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    def launch(self, *program):
        """The program run through the launcher from the launcher scope."""
        return self.run([self.lab.engine, "--launch-app", "--socket", self.lab.client_service.socket, "--",
                         *program], cgroup=self.scope)

    def source_seen(self, address, inside=True):
        """The source address the HTTP server saw for curl run as the
        application user, through the launcher or from the session outside."""
        # The launcher gives its program no standard output: curl writes a file.
        answer = os.path.join(self.dir, f"source-{time.monotonic_ns()}")
        curl = ["curl", "-sS", "--max-time", "10", "-o", answer, f"http://{address}:{HTTP_PORT}/source"]
        done = self.launch(*curl) if inside else self.run(curl, cgroup=self.outside)
        assert done.returncode == 0, f"curl failed ({done.returncode}): {done.stdout} {done.stderr}"
        with open(answer) as f:
            return f.read().strip()


class Foreground:
    """`zandro-engine --client` in the client namespace, run by the service
    account with CAP_NET_ADMIN; its status lines are kept."""

    def __init__(self, lab_):
        self.lab = lab_
        self.log_path = os.path.join(lab_.dir, f"foreground-{time.monotonic_ns()}.log")
        self.lines = []
        self._changed = threading.Condition()
        self.proc = None

    def __enter__(self):
        lab.ensure_service_account()
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "ZANDRO_LOG": "zandro_engine=debug",
               "ASAN_OPTIONS": "detect_leaks=0", "HOME": self.lab.dir}
        self.stderr = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            ["nsenter", f"--net=/run/netns/{self.lab.client.name}", "setpriv", f"--reuid={lab.SERVICE_USER}",
             f"--regid={lab.SERVICE_USER}", "--init-groups", "--inh-caps=+net_admin", "--ambient-caps=+net_admin",
             self.lab.engine, "--client", "--country", COUNTRY, "--mtu", str(MTU), "--api-url", self.lab.broker.url],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.stderr, text=True,
            start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()
        return self

    def _read(self):
        for line in self.proc.stdout:
            with self._changed:
                self.lines.append(json.loads(line))
                self._changed.notify_all()
        with self._changed:
            self.lines.append(None)
            self._changed.notify_all()

    def wait_phase(self, phase, timeout):
        with self._changed:
            self._changed.wait_for(lambda: None in self.lines or any(s and s["phase"] == phase for s in self.lines),
                                   timeout)
            for status in self.lines:
                if status and status["phase"] == phase:
                    return status
        raise AssertionError(f"no {phase!r} status within {timeout} s: "
                             f"{[(s['phase'], s['message']) for s in self.lines if s]}\n{self.log()}")

    def stop(self, timeout=30):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout)

    def log(self):
        self.stderr.flush()
        with open(self.log_path) as f:
            return f.read()[-8000:]

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.proc.stdout.close()
        self.stderr.close()


# The servers, run as a program in the internet namespace.

def body(size):
    """The bytes GET /bytes/SIZE answers: a fixed pattern, so that a client
    can check what arrived."""
    return (PATTERN * (size // len(PATTERN) + 1))[:size]


PATTERN = bytes((i * 7 + i // 251) % 256 for i in range(1 << 16))


class _Http(http.server.BaseHTTPRequestHandler):
    block = PATTERN

    def do_GET(self):
        if self.path == "/source":
            body = self.client_address[0].encode() + b"\n"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        match = re.fullmatch(r"/bytes/(\d{1,12})", self.path)
        if not match:
            self.send_error(404)
            return
        left = int(match.group(1))
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(left))
        self.end_headers()
        with contextlib.suppress(OSError):
            while left:
                piece = self.block[:min(left, len(self.block))]
                self.wfile.write(piece)
                left -= len(piece)

    def log_message(self, *args):
        pass


class _HttpServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def _udp_source(address):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, UDP_PORT))

    def serve():
        while True:
            _, peer = s.recvfrom(65535)
            s.sendto(peer[0].encode(), peer)

    return serve


def serve_main(addresses):
    loops = [_HttpServer(("0.0.0.0", HTTP_PORT), _Http).serve_forever]
    loops += [_udp_source(address) for address in addresses]
    for loop in loops:
        threading.Thread(target=loop, daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    if sys.argv[1:2] == ["serve"]:
        serve_main(sys.argv[2:])
    else:
        sys.exit(__doc__)
