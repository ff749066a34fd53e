"""Throughput of 1350-byte datagrams from a client to an exit peer through a
negotiated ICE pair, direct and through TURN, beside a plain UDP socket pair
between the same namespaces in the same run.

Usage: ice_bench.py ICE_PROBE [SECONDS]. Needs root."""

import sys

from lab import require_root
from nat_lab import NatLab, PLAIN_UDP_PORT, fields


def blast_figures(line):
    """datagrams/s and Mbit/s delivered, and the share of datagrams lost."""
    words = line.split()
    sent, received, seconds, size = int(words[2]), int(words[4]), float(words[6]), int(words[8])
    rate = received / seconds
    return rate, rate * size * 8 / 1e6, 1 - received / sent if sent else 0


def measure(probe, variant, seconds):
    with NatLab(variant) as lab:
        server = lab.probe(probe, lab.exit, "udp-serve", PLAIN_UDP_PORT)
        server.expect("listening", 10)
        blaster = lab.probe(probe, lab.client, "udp-blast", lab.exit_public, PLAIN_UDP_PORT, seconds)
        plain = blast_figures(blaster.expect("blast", seconds + 30))
        server.kill()

        exit_peer = lab.probe(probe, lab.exit, "exit", lab.broker.url)
        assert lab.broker.wait_for_offers(1, 30), "the exit peer never listened"
        client = lab.probe(probe, lab.client, "client", lab.broker.url, "--blast", seconds)
        pair = fields(client.expect("connected", 60))
        ice = blast_figures(client.expect("blast", seconds + 30))
        exit_peer.kill()
        return f"{pair['local_kind']}/{pair['remote_kind']}", ice, plain


def main():
    probe = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    require_root()
    print(f"1350-byte datagrams, client to exit peer, {seconds} s per run, batches of 32")
    print(f"{'path':<12}{'pair':<24}{'ICE dgram/s':>12}{'Mbit/s':>9}{'lost':>7}"
          f"{'UDP dgram/s':>13}{'Mbit/s':>9}{'lost':>7}{'ratio':>7}")
    for name, variant in (("direct", "cone"), ("TURN relay", "relay-only")):
        pair, ice, plain = measure(probe, variant, seconds)
        print(f"{name:<12}{pair:<24}{ice[0]:>12.0f}{ice[1]:>9.0f}{ice[2]:>7.1%}"
              f"{plain[0]:>13.0f}{plain[1]:>9.0f}{plain[2]:>7.1%}{ice[0] / plain[0]:>7.2f}")


if __name__ == "__main__":
    main()
