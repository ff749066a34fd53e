"""The VPN end to end in network namespaces on this machine, narrated: what
`./dev demo` runs. Usage (as root): vpn_demo.py ZANDRO_ENGINE"""

import os
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing left behind in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
import vpn_lab  # noqa: E402
from vpn_lab import CLIENT_PUBLIC, EXITS, HTTP_PORT, SERVERS, VpnLab, state_difference  # noqa: E402

DOWNLOAD = 32 << 20


def say(line):
    print(line, flush=True)


def who(source):
    for name, address in EXITS.items():
        if source == address:
            return f"exit peer {name}'s address: through the VPN"
    return "the client's own address: not through the VPN" if source == CLIENT_PUBLIC else "an unknown address"


def seen(lab_, address):
    source = lab_.source_seen(address)
    say(f"   {address} sees the client as {source} ({who(source)})")


def connect(lab_, command, mode, cidrs=()):
    started = time.monotonic()
    status = lab_.client_service.connect_vpn(lab_.config(mode, cidrs), command)
    tun = lab_.client.sh("ip", "-o", "-4", "addr", "show", "to", status["localIp"]).stdout.split()[1]
    say(f"   connected in {time.monotonic() - started:.1f} s: tunnel {tun} with {status['localIp']}, "
        f"exit peer at {status['peer']}")


def disconnect(lab_):
    assert lab_.client_service.send("disconnect") == {"type": "accepted"}
    lab_.client_service.stopped()


def download(lab_):
    done = lab_.client.sh("curl", "-sS", "--max-time", "60", "-o", "/dev/null", "-w",
                          "%{size_download} %{time_total}", f"http://{SERVERS[0]}:{HTTP_PORT}/bytes/{DOWNLOAD}")
    size, seconds = done.stdout.split()
    size, seconds = int(size), float(seconds)
    say(f"   downloaded {size >> 20} MiB from {SERVERS[0]} in {seconds:.2f} s "
        f"({size * 8 / seconds / 1e6:.0f} Mbit/s)")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    lab.require_root()
    vpn_lab.own_mounts(sys.argv)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    engine = os.path.abspath(sys.argv[1])
    started = time.monotonic()
    say("1. Building a small Internet in network namespaces: a web server on 198.19.1.1-3.1, two exit peers "
        f"({EXITS['a']}, {EXITS['b']}) sharing their connection through the real service, a TURN server, a "
        f"broker stand-in, and a client host behind a NAT router ({CLIENT_PUBLIC}).")
    with VpnLab(engine) as lab_:
        service = lab_.client_service
        say(f"   the client's service runs as {lab.SERVICE_USER} with CAP_NET_ADMIN, not root; its control socket "
            f"is {service.socket}")
        say("2. Before connecting:")
        seen(lab_, SERVERS[0])
        before = lab_.routing_state()

        say('3. Connecting with {"command":"connect"}, routing mode "all":')
        connect(lab_, "connect", "all")
        download(lab_)
        for address in SERVERS[:2]:
            seen(lab_, address)
        rules = [line.split("\t", 1)[1] for line in lab_.routing_state()["rules"].splitlines()
                 if line.split(":")[0] in ("15550", "15551", "15552", "15553")]
        say(f"   policy rules it added: {'; '.join(rules)}")
        disconnect(lab_)

        say('4. Split tunnelling with {"command":"connectSplit"}, routing mode "include" 198.19.1.0/24:')
        connect(lab_, "connectSplit", "include", ["198.19.1.0/24"])
        for address in SERVERS[:2]:
            seen(lab_, address)

        say('5. Disconnecting with {"command":"disconnect"}:')
        disconnect(lab_)
        difference = state_difference(before, lab_.routing_state())
        if difference:
            say("   routing was NOT restored:\n" + difference)
            raise SystemExit(1)
        say("   ip rule, ip route show table all, nft list ruleset and the links are as they were before connecting")
        seen(lab_, SERVERS[0])
        say("6. Cleaning up: stopping the services and deleting the namespaces.")
    say(f"Done in {time.monotonic() - started:.0f} s.")


if __name__ == "__main__":
    try:
        main()
    except subprocess.CalledProcessError as e:
        sys.exit(f"demo failed: {' '.join(e.cmd)}: {e.stderr}")
