"""Datagram rate of 1350-byte datagrams from a client to an exit peer through a
negotiated ICE pair, direct and through TURN, beside a plain UDP socket pair
between the same namespaces in the same run.

A rate is only worth comparing at a stated loss, so each side is the highest
rate delivered with at most 1 % lost: a paced sender steps its rate (doubling,
then bisecting between the highest step that held and the lowest that did
not), each step counted by the receiver. All the steps of one side run over
one link, so ICE is negotiated once per side.

Usage: ice_bench.py ICE_PROBE [SECONDS_PER_STEP]. Needs root."""

import math
import os
import sys
import time

from lab import require_root
from nat_lab import NatLab, PLAIN_UDP_PORT, fields

LOSS_LIMIT = 0.01
FIRST_RATE = 25_000
# Below this the path is broken, not slow.
LOWEST_RATE = 1_000
# The search stops when the highest rate that held and the lowest that did not
# are this close, or after this many steps.
RESOLUTION = 1.05
MOST_STEPS = 12
# A step whose sender could not keep this share of its target rate did not
# hold that rate, even when nothing was lost: the sender's core also runs the
# path's forwarding, so a sender that falls well short has found the path's
# limit. A few percent short is only the sender being descheduled.
KEPT_UP = 0.9


class Step:
    def __init__(self, line):
        f = fields(line)
        self.target = int(f["rate"])
        self.sent, self.received = int(f["sent"]), int(f["received"])
        self.seconds, self.size = float(f["seconds"]), int(f["size"])
        self.rate = self.received / self.seconds
        self.lost = 1 - self.received / self.sent if self.sent else 1.0
        self.kept_up = self.sent >= KEPT_UP * self.target * self.seconds

    @property
    def held(self):
        return self.lost <= LOSS_LIMIT and self.kept_up

    @property
    def mbits(self):
        return self.rate * self.size * 8 / 1e6


def receive_buffer_drops(ns):
    """Datagrams the namespace's UDP sockets dropped for a full receive buffer,
    so far."""
    rows = [line.split() for line in ns.sh("cat", "/proc/net/snmp").stdout.splitlines() if line.startswith("Udp:")]
    return int(dict(zip(rows[0][1:], rows[1][1:]))["RcvbufErrors"])


def search(blaster, receiver_ns, seconds, label):
    """The step that delivered the most with at most LOSS_LIMIT lost (None if
    none did), and the number of steps run."""
    steps = []
    held, failed = None, None
    rate = FIRST_RATE
    while len(steps) < MOST_STEPS and rate >= LOWEST_RATE:
        drops = receive_buffer_drops(receiver_ns)
        blaster.tell(f"{rate} {seconds}")
        step = Step(blaster.expect("blast", seconds + 30))
        drops = receive_buffer_drops(receiver_ns) - drops
        steps.append(step)
        print(f"  {label:<18}{rate:>9}/s asked {step.rate:>9.0f}/s delivered {step.lost:>7.2%} lost"
              f"{f', {drops} of them at a full receiving socket' if drops else ''}"
              f"{'' if step.kept_up else '  (sender fell short)'}", file=sys.stderr, flush=True)
        if step.held:
            held = max(held or 0, rate)
        else:
            failed = min(failed or rate, rate)
        if failed is None:
            rate *= 2
        elif held is None:
            rate //= 2
        elif failed <= held * RESOLUTION:
            break
        else:
            rate = round(math.sqrt(held * failed))
    within = [s for s in steps if s.lost <= LOSS_LIMIT]
    return max(within, key=lambda s: s.rate, default=None), len(steps)


def measure(probe, variant, seconds, name):
    with NatLab(variant) as lab:
        server = lab.probe(probe, lab.exit, "udp-serve", PLAIN_UDP_PORT)
        server.expect("listening", 10)
        blaster = lab.probe(probe, lab.client, "udp-blast", lab.exit_public, PLAIN_UDP_PORT, "--steps")
        plain = search(blaster, lab.exit, seconds, f"{name} UDP")
        blaster.kill()
        server.kill()

        exit_peer = lab.probe(probe, lab.exit, "exit", lab.broker.url)
        assert lab.broker.wait_for_offers(1, 30), "the exit peer never listened"
        client = lab.probe(probe, lab.client, "client", lab.broker.url, "--steps")
        pair = fields(client.expect("connected", 60))
        ice = search(client, lab.exit, seconds, f"{name} ICE")
        client.kill()
        exit_peer.kill()
        return f"{pair['local_kind']}/{pair['remote_kind']}", ice, plain


def rate_columns(found):
    best, steps = found
    if best is None:
        return f"{'-':>12}{'-':>9}{steps:>7}"
    return f"{best.rate:>12.0f}{best.mbits:>9.0f}{steps:>7}"


def main():
    probe = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 2
    require_root()
    load_before = os.getloadavg()[0]
    started = time.monotonic()
    rows = []
    for name, variant in (("direct", "cone"), ("TURN relay", "relay-only")):
        rows.append((name, *measure(probe, variant, seconds, name)))
    print(f"1350-byte datagrams, client to exit peer: the highest rate delivered with at most "
          f"{LOSS_LIMIT:.0%} lost, paced steps of {seconds:g} s")
    print(f"{'':<12}{'':<24}{'ICE at <=1% lost':^28}{'plain UDP at <=1% lost':^28}")
    print(f"{'path':<12}{'pair':<24}" + f"{'dgram/s':>12}{'Mbit/s':>9}{'steps':>7}" * 2 + f"{'ratio':>7}")
    for name, pair, ice, plain in rows:
        ratio = f"{ice[0].rate / plain[0].rate:>7.2f}" if ice[0] and plain[0] else f"{'-':>7}"
        print(f"{name:<12}{pair:<24}{rate_columns(ice)}{rate_columns(plain)}{ratio}")
    # The sender's core also runs the path's forwarding: other work on the
    # machine shows up as a lower rate.
    print(f"({time.monotonic() - started:.0f} s in all; load average {load_before:.1f} before, "
          f"{os.getloadavg()[0]:.1f} after, {os.cpu_count()} CPUs)")


if __name__ == "__main__":
    main()
