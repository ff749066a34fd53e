"""The impairer against what it is asked to do: numbered UDP datagrams from one
namespace to another through the impairer in a router between them, half of
them sent one by one and half as UDP super-packets (UDP_SEGMENT), which the
link must cut where their segments meet different fates. Every datagram it
counts must be accounted for at the receiver (lost, delivered once or twice),
its rates must lie within statistical bounds of those asked for, and every
delayed datagram must arrive at least the delay late.

Usage: impairer_lab_test.py IMPAIRER (as root; skipped otherwise)."""

import math
import os
import signal
import socket
import struct
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing left behind in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
import stack_lab  # noqa: E402
from impaired_path import parse_counts  # noqa: E402
from stack_lab import sh  # noqa: E402

LINK = "zi-imp"
RECEIVER = ("198.18.61.2", 5000)
DATAGRAMS = 10000
SIZE = 1000
SUPER = 8  # datagrams a super-packet
UDP_SEGMENT = 103  # not in Python's socket module
SO_RCVBUFFORCE = 33
HEADER = struct.Struct("!IQ")  # number, send time in ns
SIGMAS = 5  # bounds a correct link leaves about once in a million checks


# (name, delay in ms, loss, duplicate, reorder)
CASES = [
    ("clean", 30, 0, 0, 0),
    ("lossy, duplicating, reordering", 10, 0.05, 0.03, 0.10),
]


def within(count, trials, p):
    """Whether `count` successes in `trials` fit probability `p`."""
    mean = trials * p
    return abs(count - mean) <= SIGMAS * math.sqrt(trials * p * (1 - p)) + 1


def path(lab_):
    """Sender and receiver namespaces, and the router between them."""
    sender, router, receiver = lab_.namespace("snd"), lab_.namespace("rt"), lab_.namespace("rcv")
    lab_.link(sender, router, "198.18.60.2", "198.18.60.1", ends=("zi-s", "zi-rs"))
    lab_.link(receiver, router, RECEIVER[0], "198.18.61.1", ends=("zi-r", "zi-rr"))
    sh(sender, "ip", "route", "add", "default", "via", "198.18.60.1")
    sh(receiver, "ip", "route", "add", "default", "via", "198.18.61.1")
    for setting in ("net.ipv4.ip_forward=1", "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0",
                    "net.ipv6.conf.default.disable_ipv6=1"):
        sh(router, "sysctl", "-qw", setting)
    return sender, router, receiver


def route_through(router):
    sh(router, "ip", "link", "set", LINK, "up")
    sh(router, "ip", "route", "add", "default", "dev", LINK, "table", 101)
    for end in ("zi-rs", "zi-rr"):
        sh(router, "ip", "rule", "add", "iif", end, "lookup", 101, "pref", 100)


def send(sender):
    s = stack_lab.udp_socket(sender)
    with s:
        s.connect(RECEIVER)
        for first in range(0, DATAGRAMS // 2):
            s.send(HEADER.pack(first, time.monotonic_ns()).ljust(SIZE, b"."))
            if first % 100 == 99:
                time.sleep(0.002)  # within the receiver's buffer
        s.setsockopt(socket.IPPROTO_UDP, UDP_SEGMENT, SIZE)
        for first in range(DATAGRAMS // 2, DATAGRAMS, SUPER):
            now = time.monotonic_ns()
            s.send(b"".join(HEADER.pack(n, now).ljust(SIZE, b".") for n in range(first, first + SUPER)))
            if first % 96 == 0:
                time.sleep(0.002)


def receive(s, arrivals, sending_done, quiet):
    """(number, one-way delay in ms) of each datagram in arrival order,
    until `quiet` seconds pass without one after sending is done."""
    s.settimeout(quiet)
    while True:
        try:
            data = s.recv(65536)
        except socket.timeout:
            if sending_done.is_set():
                return
            continue
        number, sent = HEADER.unpack_from(data)
        arrivals.append((number, (time.monotonic_ns() - sent) / 1e6))


def run_case(impairer, name, delay_ms, loss, duplicate, reorder):
    lab_ = stack_lab.Lab()
    try:
        sender, router, receiver = path(lab_)
        link = lab_.start(router, impairer, LINK, delay_ms, loss, duplicate, reorder)
        route_through(router)
        s = stack_lab.udp_socket(receiver)
        s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 64 << 20)
        s.bind(("0.0.0.0", RECEIVER[1]))
        arrivals, done = [], threading.Event()
        reader = threading.Thread(target=receive, args=(s, arrivals, done, 1 + 2 * delay_ms / 1000), daemon=True)
        reader.start()
        send(sender)
        done.set()
        reader.join(30)
        s.close()
        assert link.stop() == 0, f"the impairer failed:\n{link.tail()}"
        counts = parse_counts(link.output().strip().splitlines()[-1])
    finally:
        lab_.close()

    numbers = [n for n, _ in arrivals]
    late, highest = 0, -1
    for n in numbers:
        late += n < highest
        highest = max(highest, n)
    print(f"{name}: {counts}; {len(arrivals)} arrived, {len(set(numbers))} distinct, {late} behind a later one")
    assert counts["dropped"] == 0, "the link dropped packets of its own"
    assert counts["packets"] == DATAGRAMS, f"the link counted {counts['packets']} of {DATAGRAMS} datagrams"
    assert len(set(numbers)) == DATAGRAMS - counts["lost"], "a datagram it passed did not arrive"
    assert len(arrivals) == DATAGRAMS - counts["lost"] + counts["duplicated"], "duplicates went missing or extra"
    passed = DATAGRAMS - counts["lost"]
    copies = passed + counts["duplicated"]
    assert within(counts["lost"], DATAGRAMS, loss), f"lost {counts['lost']} of {DATAGRAMS} at {loss}"
    assert within(counts["duplicated"], passed, duplicate), f"duplicated {counts['duplicated']} of {passed}"
    assert within(counts["reordered"], copies, reorder), f"reordered {counts['reordered']} of {copies}"
    delays = sorted(d for _, d in arrivals)
    # Reordered copies leave at once; all others wait the delay.
    assert delays[counts["reordered"]] >= delay_ms, f"a delayed datagram arrived {delays[counts['reordered']]} ms late"
    if reorder:
        assert late > 0, "nothing arrived out of order"
    else:
        assert late == 0, "datagrams arrived out of order"


def main():
    lab.require_root()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    impairer = sys.argv[1]
    failures = []
    for case in CASES:
        try:
            run_case(impairer, *case)
            print(f"ok {case[0]}")
        except AssertionError as e:
            print(f"FAIL {case[0]}: {e}")
            failures.append(case[0])
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
