"""A small Internet in network namespaces, for ICE between a client and an
exit peer: a public bridge (203.0.113.0/24), a TURN server on it (coturn),
the client on a private LAN behind a NAT router, and the exit peer either on
the bridge itself or behind a NAT router of its own.

Variants:
  cone        client behind an endpoint-independent masquerade, exit peer
              public: a direct pair is expected.
  symmetric   both behind a masquerade that picks a random port for every
              new destination: only a relayed pair can work.
  relay-only  as cone, but the client's router drops all UDP except to the
              TURN server (and to port 9000, for a plain-socket comparison).
  no-path     as cone, but the client's router drops all UDP to the exit peer
              and no TURN server is offered: checks can only fail.

A broker (fake_broker.Broker) answers on 127.0.0.1:8080 inside the client's
and the exit peer's namespaces."""

import contextlib
import os
import queue
import signal
import subprocess
import tempfile
import threading
import time

import fake_broker
from lab import Namespace, SERVICE_USER, ensure_service_account, run

TURN_IP = "203.0.113.100"
STUN_IP = "203.0.113.101"
TURN_USER = "zl"
TURN_PASSWORD = "lab-turn-7c1e9a"
EXIT_PUBLIC = "203.0.113.10"
# The bridge's own address: every default route ends there, where packets to
# private addresses vanish without an answer, as on the Internet. (coturn
# without a default route stops relaying for an allocation once a send to a
# peer's private host candidate fails.)
GATEWAY = "203.0.113.254"
PLAIN_UDP_PORT = 9000


class NatLab:
    def __init__(self, variant):
        assert variant in ("cone", "symmetric", "relay-only", "no-path"), variant
        self.variant = variant
        self.dir = tempfile.mkdtemp(prefix="zandro-nat-")
        os.chmod(self.dir, 0o755)
        self._stack = contextlib.ExitStack()
        self._links = 0

    def __enter__(self):
        try:
            self._build()
        except BaseException:
            self._stack.close()
            raise
        return self

    def __exit__(self, *exc):
        self._stack.close()
        subprocess.run(["rm", "-rf", self.dir], check=False)

    def _namespace(self, label):
        return self._stack.enter_context(Namespace(label))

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
        self.client_public = "203.0.113.2"
        self._attach(self.client_router, [self.client_public])
        self._lan(self.client_router, self.client, "198.18.1")
        random_ports = self.variant == "symmetric"
        self._masquerade(self.client_router, random_ports)

        self.exit = self._namespace("exit")
        if self.variant == "symmetric":
            self.exit_router = self._namespace("srouter")
            self.exit_public = "203.0.113.3"
            self._attach(self.exit_router, [self.exit_public])
            self._lan(self.exit_router, self.exit, "198.18.2")
            self._masquerade(self.exit_router, random_ports)
        else:
            self.exit_public = EXIT_PUBLIC
            self._attach(self.exit, [EXIT_PUBLIC])

        if self.variant == "relay-only":
            self._nft(self.client_router, f"""
                table ip filter {{
                  chain forward {{
                    type filter hook forward priority filter; policy accept;
                    iifname "lan0" meta l4proto udp ip daddr != {TURN_IP} udp dport != {PLAIN_UDP_PORT} drop
                  }}
                }}""")
        if self.variant == "no-path":
            self._nft(self.client_router, f"""
                table ip filter {{
                  chain forward {{
                    type filter hook forward priority filter; policy accept;
                    iifname "lan0" meta l4proto udp ip daddr {self.exit_public} drop
                  }}
                }}""")

        servers = fake_broker.NO_SERVERS if self.variant == "no-path" else {
            "stun_server": {"host": STUN_IP, "port": 3478},
            "turn_server": {"host": TURN_IP, "port": 3478, "username": TURN_USER, "password": TURN_PASSWORD},
        }
        self.broker = self._stack.enter_context(fake_broker.Broker(
            {self.client.name: self.client_public, self.exit.name: self.exit_public}, agent_config=servers))

    # One end on the public bridge, with `addresses`.
    def _attach(self, ns, addresses):
        self._links += 1
        port = f"p{self._links}"
        run("ip", "link", "add", "pub0", "netns", ns.name, "type", "veth",
            "peer", "name", port, "netns", self.net.name)
        self.net.sh("ip", "link", "set", port, "master", "br0")
        self.net.sh("ip", "link", "set", port, "up")
        for address in addresses:
            ns.sh("ip", "addr", "add", f"{address}/24", "dev", "pub0")
        ns.sh("ip", "link", "set", "pub0", "up")
        ns.sh("ip", "route", "add", "default", "via", GATEWAY)

    # A LAN between a router (.1) and a host (.2) on `prefix`.0/24.
    @staticmethod
    def _lan(router, host, prefix):
        run("ip", "link", "add", "lan0", "netns", router.name, "type", "veth",
            "peer", "name", "lan0", "netns", host.name)
        router.sh("ip", "addr", "add", f"{prefix}.1/24", "dev", "lan0")
        router.sh("ip", "link", "set", "lan0", "up")
        host.sh("ip", "addr", "add", f"{prefix}.2/24", "dev", "lan0")
        host.sh("ip", "link", "set", "lan0", "up")
        host.sh("ip", "route", "add", "default", "via", f"{prefix}.1")
        router.sh("sysctl", "-qw", "net.ipv4.ip_forward=1")

    def _masquerade(self, router, random_ports):
        flags = " random" if random_ports else ""
        self._nft(router, f"""
            table ip nat {{
              chain postrouting {{
                type nat hook postrouting priority srcnat; policy accept;
                oifname "pub0" masquerade{flags}
              }}
            }}""")

    def _nft(self, ns, ruleset):
        path = os.path.join(self.dir, f"rules-{ns.name}.nft")
        with open(path, "w") as f:
            f.write(ruleset)
        ns.sh("nft", "-f", path)

    def probe(self, binary, ns, *args):
        return self._stack.enter_context(Probe(binary, ns, self.dir, *args))


class Coturn:
    """coturn in a namespace with one long-term user: by default on the TURN
    address and, for STUN, on a second address (libnice waits for a Binding
    time-out when STUN and TURN share an address and port), relaying from the
    TURN address. `name` keeps the files of several apart."""

    def __init__(self, ns, directory, listening=(TURN_IP, STUN_IP), relay=TURN_IP, name="turn"):
        self.ns = ns
        self.dir = directory
        self.listening = listening
        self.relay = relay
        self.name = name
        self.proc = None

    def __enter__(self):
        log = open(os.path.join(self.dir, f"co{self.name}.log"), "w")
        listening = [arg for address in self.listening for arg in ("--listening-ip", address)]
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.ns.name, "turnserver", "-n", "-v", *listening, "--relay-ip", self.relay,
             "--lt-cred-mech", "--user", f"{TURN_USER}:{TURN_PASSWORD}", "--realm", "lab.test",
             "--no-tls", "--no-dtls", "--no-cli", "--min-port", "49152", "--max-port", "49300",
             "--userdb", os.path.join(self.dir, f"{self.name}.db"),
             "--pidfile", os.path.join(self.dir, f"{self.name}.pid"), "--log-file", "stdout"],
            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            table = self.ns.sh("cat", "/proc/net/udp").stdout
            if ":0D96 " in table:
                return self
            time.sleep(0.05)
        self.__exit__()
        raise AssertionError("coturn did not start")

    def __exit__(self, *exc):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()


class Probe:
    """ice_probe in a namespace, run by the service account; its report lines
    arrive on a queue, and tell() writes a line to its standard input."""

    def __init__(self, binary, ns, directory, *args):
        ensure_service_account()
        self.stderr_path = os.path.join(directory, f"probe-{ns.name}-{args[0]}-{time.monotonic_ns()}.log")
        self.cmd = ["ip", "netns", "exec", ns.name, "setpriv", f"--reuid={SERVICE_USER}",
                    f"--regid={SERVICE_USER}", "--init-groups", binary] + [str(a) for a in args]
        self.lines = queue.Queue()
        self.seen = []
        self.proc = None

    def __enter__(self):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "ZANDRO_LOG": "zandro_engine=debug",
               "ASAN_OPTIONS": "detect_leaks=0"}
        self.stderr = open(self.stderr_path, "w")
        self.proc = subprocess.Popen(self.cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, text=True, start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()
        return self

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, prefix, timeout):
        """The next report line, which must start with `prefix`."""
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no '{prefix}' line within {timeout} s; so far {self.seen}\n{self.log()}")
        if line is None:
            raise AssertionError(f"probe ended before '{prefix}'; so far {self.seen}\n{self.log()}")
        self.seen.append(line)
        if not line.startswith(prefix):
            raise AssertionError(f"expected '{prefix}', got '{line}'\n{self.log()}")
        return line

    def tell(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def kill(self):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()

    def log(self, tail=6000):
        self.stderr.flush()
        with open(self.stderr_path) as f:
            return f.read()[-tail:] if tail else f.read()

    def __exit__(self, *exc):
        self.kill()
        with contextlib.suppress(BrokenPipeError):
            self.proc.stdin.close()
        self.stderr.close()


def fields(line):
    """The key=value words of a report line."""
    return dict(word.split("=", 1) for word in line.split() if "=" in word)
