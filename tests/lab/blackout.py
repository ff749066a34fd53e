"""Blackouts of the client host's path in vpn_lab: its NAT router drops
everything it forwards one way or both (nft rules in the router's namespace)
for a while, as a Wi-Fi roam or a router's hiccup would; and the time until
traffic through the VPN flows again once the path is back.

    resume_seconds(lab, blackout_seconds, direction)

needs a session connected in routing mode `all`; `direction` is one of
DIRECTIONS."""

import contextlib
import itertools
import select
import socket
import threading
import time

from fake_broker import in_namespace
from vpn_lab import SERVERS, UDP_PORT

# What each direction drops, as seen from the client host: "up" is what it
# sends, "down" what it is sent.
DIRECTIONS = {
    "up": ('iifname "lan0" drop',),
    "down": ('oifname "lan0" drop',),
    "both": ('iifname "lan0" drop', 'oifname "lan0" drop'),
}
# One echo request this often: the resolution of the figure.
ECHO_INTERVAL = 0.02
# Traffic that has not resumed this long after the path came back never will.
RESUME_LIMIT = 30

_tables = itertools.count()


@contextlib.contextmanager
def blackout(lab, direction):
    """The client's router forwards nothing in `direction` inside the block."""
    table = f"blackout{next(_tables)}"
    rules = "\n".join(DIRECTIONS[direction])
    lab.nft(lab.client_router, f"""
        table ip {table} {{
          chain forward {{
            type filter hook forward priority filter; policy accept;
            {rules}
          }}
        }}""")
    try:
        yield
    finally:
        lab.unblock(lab.client_router, table)


class Echoes:
    """UDP echo requests from the client host to an echo server of the
    internet every ECHO_INTERVAL, through whatever route the host has, and
    the times their answers arrived with what each said: the address the
    server saw them come from."""

    def __init__(self, lab, address=SERVERS[1]):
        self.lab = lab
        self.address = address
        self.answers = []
        self._changed = threading.Condition()
        self._stop = threading.Event()
        self._thread = None

    def __enter__(self):
        with in_namespace(self.lab.client.name):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setblocking(False)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.sock.close()

    def _run(self):
        next_send = time.monotonic()
        while not self._stop.is_set():
            now = time.monotonic()
            if now >= next_send:
                with contextlib.suppress(OSError):
                    self.sock.sendto(b"echo", (self.address, UDP_PORT))
                next_send = now + ECHO_INTERVAL
            readable, _, _ = select.select([self.sock], [], [], max(0.0, next_send - time.monotonic()))
            if readable:
                with contextlib.suppress(OSError):
                    while answer := self.sock.recv(256):
                        with self._changed:
                            self.answers.append((time.monotonic(), answer))
                            self._changed.notify_all()

    def first_answer_after(self, moment, timeout, source=None):
        """The arrival time and source of the first answer after `moment`
        (from `source` when given), waiting at most `timeout` seconds for
        it; None when none came."""
        def after():
            return next(((t, a) for t, a in self.answers if t > moment and source in (None, a)), None)

        with self._changed:
            self._changed.wait_for(lambda: after() is not None, timeout)
            return after()


def resume_seconds(lab, blackout_seconds, direction):
    """Seconds from the end of a blackout of `blackout_seconds` in
    `direction` until an echo is answered again through the exit peer that
    answered before; None when none is within RESUME_LIMIT seconds (the
    session ended, say). The session must be connected."""
    with Echoes(lab) as echoes:
        before = echoes.first_answer_after(time.monotonic(), 10)
        assert before, "no echo answered before the blackout"
        with blackout(lab, direction):
            time.sleep(blackout_seconds)
        back = time.monotonic()
        answered = echoes.first_answer_after(back, RESUME_LIMIT, source=before[1])
    return None if answered is None else answered[0] - back
