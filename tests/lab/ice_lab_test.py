"""ICE between a client and an exit peer through NAT routers, a real TURN
server and the broker, as the peer sessions negotiate it: which pair each NAT
gives, datagrams intact both ways, the negotiation deadlines and their
messages, and a lost peer noticed.

Usage: ice_lab_test.py ICE_PROBE. Needs root (skipped otherwise). The cases
run at once, each in a lab of its own."""

import concurrent.futures
import contextlib
import json
import sys
import time
import traceback

from lab import require_root
from nat_lab import NatLab, TURN_PASSWORD, fields

ECHOED = 10000
PROBE = None
# A peer's description text, for a peer that is only the test.
FAKE_DESCRIPTION = "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\n"


def start_sides(lab, *client_args):
    """The exit peer, listening, then the client that takes it."""
    exit_peer = lab.probe(PROBE, lab.exit, "exit", lab.broker.url)
    assert lab.broker.wait_for_offers(1, 30), "the exit peer never listened"
    client = lab.probe(PROBE, lab.client, "client", lab.broker.url, *client_args)
    return client, exit_peer


def connected_pair(client, exit_peer):
    """Both sides' "connected" lines, as field maps."""
    exit_peer.expect("matched", 60)
    return fields(client.expect("connected", 60)), fields(exit_peer.expect("connected", 60))


def check_logs(*probes):
    for probe in probes:
        log = probe.log(tail=None)
        assert TURN_PASSWORD not in log, "the TURN password reached the log"
        assert "ice-pwd" not in log, "an ICE password reached the log"


def direct_pair_through_cone_nat():
    with NatLab("cone") as lab:
        client, exit_peer = start_sides(lab, "--echo", ECHOED, "--wait-lost")
        mine, theirs = connected_pair(client, exit_peer)
        assert "Relay" not in (mine["local_kind"], mine["remote_kind"]), mine
        assert mine["remote"].startswith(lab.exit_public + ":"), mine
        # The exit peer sees the client as its router's outside address.
        assert theirs["remote"].startswith(lab.client_public + ":"), theirs
        assert client.expect("echoed", 60) == f"echoed {ECHOED} resent 0", client.seen

        exit_peer.kill()
        lost = client.expect("lost", 60)
        assert lost.startswith("lost Peer connection lost "), lost
        # Consent freshness expires 30 s after the last answer.
        assert int(fields(lost)["after_ms"]) <= 45000, lost
        check_logs(client, exit_peer)

        # What the broker was told, byte for byte where the bytes are ours.
        init = lab.broker.requests_to("/c/connect/init")
        assert [r.body for r in init] == [b'{"country_code":"NN"}'], init
        connect = json.loads(lab.broker.requests_to("/c/connect")[0].body)
        assert sorted(connect) == ["country_code", "local_description", "local_ip", "uuid"], connect
        assert connect["local_ip"] == "10.155.0.2"
        # Publishing stops once connected, so "done" may not have gone out.
        for side in "cs":
            lines = lab.broker.posted(side)
            assert lines, side
            assert all(line.startswith("a=candidate:") or line == "done" for line in lines), lines
        # The client's host candidate is its LAN address; its router's
        # mapping arrives as server reflexive.
        client_lines = " ".join(lab.broker.posted("c"))
        assert " 198.18.1.2 " in client_lines and f" {lab.client_public} " in client_lines, client_lines


def relayed_pair_through_symmetric_nat():
    with NatLab("symmetric") as lab:
        client, exit_peer = start_sides(lab, "--echo", ECHOED)
        mine, theirs = connected_pair(client, exit_peer)
        assert "Relay" in (mine["local_kind"], mine["remote_kind"]), mine
        assert "Relay" in (theirs["local_kind"], theirs["remote_kind"]), theirs
        assert client.expect("echoed", 120).startswith(f"echoed {ECHOED} "), client.seen

        # The other way round: the client goes, the exit peer notices.
        client.kill()
        lost = exit_peer.expect("lost", 60)
        assert lost == "lost Peer connection lost", lost
        check_logs(client, exit_peer)


def relay_only_when_udp_is_blocked():
    with NatLab("relay-only") as lab:
        client, exit_peer = start_sides(lab, "--echo", ECHOED)
        mine, _ = connected_pair(client, exit_peer)
        assert mine["local_kind"] == "Relay", mine
        assert client.expect("echoed", 120).startswith(f"echoed {ECHOED} "), client.seen
        assert " typ relay " in " ".join(lab.broker.posted("c"))
        check_logs(client, exit_peer)


def client_waits_ten_seconds_for_a_silent_peer():
    with NatLab("cone") as lab:
        lab.broker.withheld.add("s")
        client, _ = start_sides(lab)
        failed = client.expect("failed", 30)
        assert failed.startswith("failed Peer connection timed out after 10 seconds: "
                                 "Peer did not provide any ICE candidates "), failed
        assert 9500 <= int(fields(failed)["elapsed_ms"]) <= 12000, failed
        assert "ICE connection failed" in client.log()


def client_gives_up_when_every_check_fails():
    with NatLab("no-path") as lab:
        client, _ = start_sides(lab)
        failed = client.expect("failed", 45)
        # The agent knows every pair has failed once the peer's "done" came.
        assert failed.startswith("failed Could not establish an ICE connection to the peer "), failed
        assert int(fields(failed)["elapsed_ms"]) < 30000, failed


def client_waits_thirty_seconds_once_the_peer_answered():
    with NatLab("cone") as lab:
        # The exit peer is the test: it trickles a candidate that nothing
        # answers every few seconds, so that the agent always has a pair
        # still being checked and only the deadline can end the wait.
        offer = lab.broker.play_exit_peer(lab.exit.name, FAKE_DESCRIPTION)
        client = lab.probe(PROBE, lab.client, "client", lab.broker.url)
        deadline = time.monotonic() + 20
        while offer.session is None or offer.client is None:
            assert time.monotonic() < deadline, "the client never took the exit peer"
            time.sleep(0.05)
        failed = None
        for n in range(1, 12):
            lab.broker.post("s", offer.session, f"a=candidate:{n} 1 UDP 2015363327 192.0.2.{n} 40000 typ host")
            with contextlib.suppress(AssertionError):
                failed = client.expect("failed", 3.5)
                break
        assert failed and failed.startswith("failed Peer connection timed out after 30 seconds: "
                                            "Could not establish an ICE connection to the peer "), failed
        assert 29500 <= int(fields(failed)["elapsed_ms"]) <= 32000, failed


def exit_peer_waits_ninety_seconds():
    with NatLab("cone") as lab:
        exit_peer = lab.probe(PROBE, lab.exit, "exit", lab.broker.url)
        assert lab.broker.wait_for_offers(1, 30), "the exit peer never listened"
        # A client that takes the peer and then never sends a candidate.
        lab.broker.play_client(lab.client.name, FAKE_DESCRIPTION)
        exit_peer.expect("matched", 10)
        failed = exit_peer.expect("failed", 120)
        assert failed.startswith("failed Peer connection timed out after 90 seconds: "
                                 "Peer did not provide any ICE candidates "), failed
        assert 89500 <= int(fields(failed)["elapsed_ms"]) <= 93000, failed


CASES = [exit_peer_waits_ninety_seconds, direct_pair_through_cone_nat, relayed_pair_through_symmetric_nat,
         relay_only_when_udp_is_blocked, client_waits_ten_seconds_for_a_silent_peer,
         client_gives_up_when_every_check_fails, client_waits_thirty_seconds_once_the_peer_answered]


def run_case(case):
    start = time.monotonic()
    try:
        case()
        return case.__name__, None, time.monotonic() - start
    except Exception:
        return case.__name__, traceback.format_exc(), time.monotonic() - start


def main():
    global PROBE
    PROBE = sys.argv[1]
    require_root()
    wanted = [c for c in CASES if len(sys.argv) < 3 or c.__name__ in sys.argv[2:]]
    failures = 0
    with concurrent.futures.ThreadPoolExecutor(len(wanted)) as pool:
        for name, failure, seconds in pool.map(run_case, wanted):
            print(f"{'FAIL' if failure else 'ok  '} {name} ({seconds:.1f} s)")
            if failure:
                failures += 1
                print(failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
