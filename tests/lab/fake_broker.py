"""A stand-in for the broker, for the lab and the demo.

One broker serves several network namespaces at once: it listens on
127.0.0.1 inside each (plain HTTP is accepted on loopback only), with one
shared state, so that a client in one namespace is matched with an exit peer
in another. It records every request byte for byte.

Endpoints: GET /s/agent_config, POST /s/listen (held until a client is
matched), POST /c/connect/init, POST /c/connect, POST /{c,s}/candidate,
POST /{c,s}/candidate/fetch (the lines posted since the previous fetch),
GET /c/country_code.

Any endpoint can be made to fail (set_fault): an error status, a reply that
is no JSON, a hostile 100 KiB reply, or a connection closed without a reply; a held /s/listen gives
up at once when its endpoint starts failing.

For the VPN's lab: some exit peers can be handed out first (preferred), the
offers of a peer that died withdrawn (withdraw), and every new session made
to carry candidate lines that neither peer posted (forged)."""

import contextlib
import ctypes
import json
import os
import socketserver
import threading
import uuid

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


@contextlib.contextmanager
def in_namespace(name):
    """Runs the block with the calling thread inside network namespace `name`."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"cannot enter namespace {name}")
        yield
    finally:
        _libc.setns(own, CLONE_NEWNET)
        os.close(own)
        os.close(target)


NO_SERVERS = {"stun_server": {"host": "", "port": 0}, "turn_server": {"host": "", "port": 0}}

# How a failing endpoint answers: the status line and body bytes, or nothing
# (the connection is closed without a reply).
FAULTS = {
    "status": ("503 Service Unavailable", b'{"msg":"lab broker is down"}'),
    "garbage": ("200 OK", b"<html>this is no JSON</html>"),
    # A 100 KiB string, with a forged log line and terminal escapes in it,
    # where an object belongs.
    "oversized": ("200 OK", json.dumps("\n2026-01-01T00:00:00.000000Z ERROR forged\x1b[2J" + "x" * (100 << 10))
                  .encode()),
    "hangup": (None, None),
}


class Request:
    def __init__(self, namespace, raw, method, path, body):
        self.namespace = namespace
        self.raw = raw
        self.method = method
        self.path = path
        self.body = body


class Broker:
    """`places` maps each namespace name to the address the broker reports
    for peers in it (the address a real broker would see: the NAT's outside
    address for a peer behind one)."""

    PORT = 8080

    def __init__(self, places, agent_config=None, countries=("NN",)):
        self.places = dict(places)
        self.agent_config = agent_config or NO_SERVERS
        self.countries = list(countries)
        # Sides ("c" or "s") whose candidate lines are taken but never handed on.
        self.withheld = set()
        # Exit peers' addresses whose offers go to clients before all others.
        self.preferred = []
        # Lines every new session hands on under a side before any of its
        # own: a hostile peer's candidates, as that side's.
        self.forged = {"c": [], "s": []}
        self.requests = []
        self._faults = {}      # path -> a key of FAULTS
        self._lock = threading.Condition()
        self._offers = []      # exit peers waiting in /s/listen
        self._sessions = {}    # uuid -> Session
        self._closed = False
        self._servers = []

    @property
    def url(self):
        return f"http://127.0.0.1:{self.PORT}"

    def __enter__(self):
        broker = self
        for namespace in self.places:
            class Handler(socketserver.BaseRequestHandler):
                place = namespace

                def handle(self):
                    broker._converse(self.request, self.place)

            with in_namespace(namespace):
                server = _Server(("127.0.0.1", self.PORT), Handler)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self._servers.append(server)
        return self

    def __exit__(self, *exc):
        with self._lock:
            self._closed = True
            self._lock.notify_all()
        for server in self._servers:
            server.shutdown()
            server.server_close()

    def set_fault(self, path, fault):
        """Makes `path` fail as FAULTS[fault] says from now on, or answer
        normally again when `fault` is None."""
        assert fault is None or fault in FAULTS, fault
        with self._lock:
            if fault is None:
                self._faults.pop(path, None)
            else:
                self._faults[path] = fault
            self._lock.notify_all()

    def requests_to(self, path):
        with self._lock:
            return [r for r in self.requests if r.path == path]

    def handed_on(self, side):
        """Every candidate line fetched so far from under `side`, in order,
        all sessions."""
        with self._lock:
            return [line for s in self._sessions.values() for line in s.lines[side][:s.fetched[side]]]

    def posted(self, side):
        """Every candidate line posted under `side`, in order, all sessions."""
        with self._lock:
            return [line for s in self._sessions.values() for line in s.lines[side]]

    # The HTTP exchange: requests on one connection until the client closes it.
    def _converse(self, conn, namespace):
        buffer = b""
        while True:
            while b"\r\n\r\n" not in buffer:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                buffer += chunk
            head, _, rest = buffer.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, path, _ = lines[0].split(" ", 2)
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            while len(rest) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                rest += chunk
            body, buffer = rest[:length], rest[length:]
            request = Request(namespace, head + b"\r\n\r\n" + body, method, path, body)
            with self._lock:
                self.requests.append(request)
            status, reply = self._answer(request)
            if status is None:
                return  # the broker is closing, or hangs up on purpose
            payload = reply if isinstance(reply, bytes) else json.dumps(reply, separators=(",", ":")).encode()
            conn.sendall(f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\n"
                         f"Content-Length: {len(payload)}\r\n\r\n".encode() + payload)

    def _answer(self, request):
        try:
            body = json.loads(request.body) if request.body else {}
        except ValueError:
            return "400 Bad Request", {"msg": "body is not JSON"}
        with self._lock:
            fault = self._faults.get(request.path)
        if fault:
            return FAULTS[fault]
        route = (request.method, request.path)
        if route == ("GET", "/s/agent_config"):
            return "200 OK", self.agent_config
        if route == ("GET", "/c/country_code"):
            return "200 OK", {"country_codes": self.countries}
        if route == ("POST", "/s/listen"):
            return self._listen(request.namespace, body)
        if route == ("POST", "/c/connect/init"):
            return self._connect_init(body)
        if route == ("POST", "/c/connect"):
            return self._connect(request.namespace, body)
        if request.method == "POST" and request.path in ("/c/candidate", "/s/candidate"):
            return self._post_candidate(request.path[1], body)
        if request.method == "POST" and request.path in ("/c/candidate/fetch", "/s/candidate/fetch"):
            return self._fetch_candidates(request.path[1], body)
        return "404 Not Found", {"msg": "no such endpoint"}

    def _listen(self, namespace, body):
        offer = Offer(body.get("local_description", ""), self.places[namespace])
        with self._lock:
            self._offers.append(offer)
            self._lock.notify_all()
            while (offer.client is None and not self._closed and not offer.withdrawn
                   and "/s/listen" not in self._faults):
                self._lock.wait()
            if offer.client is None:
                self._offers.remove(offer)
                self._lock.notify_all()
                if self._closed or offer.withdrawn:
                    return None, None
                return FAULTS[self._faults["/s/listen"]]
            return "200 OK", {"client": offer.client}

    def _connect_init(self, body):
        country = body.get("country_code", "")
        excluded = body.get("exclude_ips", [])
        with self._lock:
            ordered = sorted(self._offers, key=lambda o: o.ip not in self.preferred)
            for offer in ordered:
                if offer.session is None and offer.ip not in excluded:
                    session = Session(offer)
                    for side, lines in self.forged.items():
                        session.lines[side] += lines
                    offer.session = session.uuid
                    self._sessions[session.uuid] = session
                    return "200 OK", {"server": {"local_description": offer.description,
                                                 "uuid": session.uuid, "ip": offer.ip}}
        untried = "untried " if excluded else ""
        return "400 Bad Request", {"msg": f"No {untried}server available for country_code {country}."}

    def _connect(self, namespace, body):
        with self._lock:
            session = self._sessions.get(body.get("uuid"))
            if session is None:
                return "404 Not Found", {"msg": "unknown uuid"}
            session.offer.client = {"local_description": body.get("local_description", ""),
                                    "uuid": session.uuid, "ip": self.places[namespace],
                                    "origin_ip": self.places[namespace], "local_ip": body.get("local_ip", "")}
            if session.offer in self._offers:  # not when its listen call has given up
                self._offers.remove(session.offer)
            self._lock.notify_all()
        return "200 OK", {}

    def _post_candidate(self, side, body):
        with self._lock:
            session = self._sessions.get(body.get("uuid"))
            if session is None:
                return "404 Not Found", {"msg": "unknown uuid"}
            session.lines[side].append(body.get("sdp", ""))
        return "200 OK", {}

    def _fetch_candidates(self, side, body):
        with self._lock:
            session = self._sessions.get(body.get("uuid"))
            if session is None:
                return "404 Not Found", {"msg": "unknown uuid"}
            if side in self.withheld:
                return "200 OK", []
            lines = session.lines[side][session.fetched[side]:]
            session.fetched[side] += len(lines)
            return "200 OK", lines

    def play_client(self, namespace, description, local_ip="10.155.0.9"):
        """Takes an exit peer as a client would, without ever posting a
        candidate; the session's uuid."""
        status, reply = self._connect_init({"country_code": "NN"})
        assert status.startswith("200"), reply
        session = reply["server"]["uuid"]
        status, reply = self._connect(namespace, {"uuid": session, "local_description": description,
                                                  "local_ip": local_ip, "country_code": "NN"})
        assert status.startswith("200"), reply
        return session

    def play_exit_peer(self, namespace, description):
        """Offers an exit peer that is only the test: the offer, whose
        `session` names the uuid once a client has taken it."""
        offer = Offer(description, self.places[namespace])
        with self._lock:
            self._offers.append(offer)
            self._lock.notify_all()
        return offer

    def post(self, side, session, line):
        """Posts a candidate line as if side `side` had."""
        with self._lock:
            self._sessions[session].lines[side].append(line)

    def wait_for_offers(self, count, timeout):
        with self._lock:
            return self._lock.wait_for(lambda: len(self._offers) >= count, timeout)

    def withdraw(self, ip):
        """Drops the untaken offers of the exit peer at `ip`, as a broker
        does once that peer's held listen call breaks (its process died):
        they would otherwise go to clients."""
        with self._lock:
            for offer in self._offers:
                if offer.ip == ip and offer.session is None:
                    offer.withdrawn = True
            self._lock.notify_all()
            self._lock.wait_for(lambda: not any(o.withdrawn for o in self._offers), 10)

    def wait_for_free_offer_from(self, ip, timeout):
        """Whether the exit peer at `ip` is offered and not yet taken."""
        with self._lock:
            return self._lock.wait_for(lambda: any(o.ip == ip and o.session is None for o in self._offers), timeout)

    def wait_for_free_offer(self, timeout):
        """Whether an exit peer is offered that no client has taken yet."""
        with self._lock:
            return self._lock.wait_for(lambda: any(o.session is None for o in self._offers), timeout)


class Offer:
    def __init__(self, description, ip):
        self.description = description
        self.ip = ip
        self.session = None
        self.client = None
        self.withdrawn = False


class Session:
    def __init__(self, offer):
        self.uuid = str(uuid.uuid4())
        self.offer = offer
        self.lines = {"c": [], "s": []}
        self.fetched = {"c": 0, "s": 0}


class _Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True

