"""The user-space stack against Linux's TCP, from the same client in the same
run: single-flow goodput both ways and new connections a second, to the
stack harness through its TUN interface and to the same serving code on kernel
sockets one veth hop away (MTU 1350 on both paths), once with Linux's
self-tuning socket buffers and once with the stack's fixed 64 KiB per
connection; then the harness's resident memory per idle established
connection.

Usage: stack_bench.py STACK_HARNESS [GOODPUT_MIB] [RATE_SECONDS] (as root)."""

import multiprocessing
import os
import resource
import socket
import sys
import time

sys.dont_write_bytecode = True  # nothing left behind in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
import stack_lab  # noqa: E402
from stack_lab import connect, sh  # noqa: E402

STACK_NETWORK = "203.0.113"
LINUX_NETWORK = "198.51.100"
LINUX_64K_NETWORK = "198.19.100"
STACK_BUFFER = 65536
RATE_CLIENTS = 4
IDLE_CONNECTIONS = 1000


def download(ns, address, size):
    """Seconds to take `size` bytes from the source port."""
    buffer = bytearray(1 << 20)
    with connect(ns, address, 19, timeout=60) as s:
        start = time.monotonic()
        s.sendall(f"{size}\n".encode())
        total = 0
        while n := s.recv_into(buffer):
            total += n
        elapsed = time.monotonic() - start
    assert total == size, f"{total} of {size} bytes"
    return elapsed


def upload(ns, address, size):
    """Seconds to give `size` bytes to the counting sink and have its count."""
    block = memoryview(stack_lab.pattern_block()[:1 << 20])
    with connect(ns, address, 10, timeout=60) as s:
        start = time.monotonic()
        left = size
        while left:
            piece = block[:min(left, len(block))]
            s.sendall(piece)
            left -= len(piece)
        s.shutdown(socket.SHUT_WR)
        answer = stack_lab.receive_all(s, limit=100)
        elapsed = time.monotonic() - start
    assert answer == f"{size}\n".encode(), answer
    return elapsed


def exchanges(ns, network, seconds, offset, results):
    """One client: connect, echo 32 bytes, close, for `seconds`."""
    with stack_lab.netns(ns):
        message = b"x" * 32
        done = failed = 0
        deadline = time.monotonic() + seconds
        i = offset
        while time.monotonic() < deadline:
            i += 1
            try:
                with socket.create_connection((f"{network}.{1 + i % 250}", 7), timeout=5) as s:
                    s.sendall(message)
                    got = b""
                    while len(got) < len(message):
                        chunk = s.recv(64)
                        if not chunk:
                            break
                        got += chunk
                done += got == message
                failed += got != message
            except OSError:
                failed += 1
        results.put((done, failed))


def connection_rate(ns, network, seconds):
    results = multiprocessing.Queue()
    clients = [multiprocessing.Process(target=exchanges, args=(ns, network, seconds, k * 100000, results))
               for k in range(RATE_CLIENTS)]
    for c in clients:
        c.start()
    counts = [results.get(timeout=seconds + 60) for _ in clients]
    for c in clients:
        c.join(10)
    done = sum(d for d, _ in counts)
    failed = sum(f for _, f in counts)
    return done / seconds, failed


def idle_kib(lab_, binary):
    """KiB of a fresh harness's resident memory per idle established
    connection."""
    ns, harness = stack_lab.exit_namespace(lab_, binary, "bi")
    with connect(ns, f"{STACK_NETWORK}.1", 7) as warm_up:
        warm_up.sendall(b"warm up")
        warm_up.recv(64)
    time.sleep(0.5)
    before = harness.rss_kib()
    sockets = []
    try:
        for i in range(IDLE_CONNECTIONS):
            sockets.append(connect(ns, f"{STACK_NETWORK}.{1 + i % 250}", 10000 + i))
        time.sleep(1)
        after = harness.rss_kib()
    finally:
        for s in sockets:
            s.close()
    harness.stop()
    return (after - before) / IDLE_CONNECTIONS


def ratio_line(name, unit, stack, linux):
    print(f"{name}: stack {stack:.0f} {unit}, linux {linux:.0f} {unit}, ratio {stack / linux:.2f}", flush=True)


def main():
    lab.require_root()
    binary = sys.argv[1]
    size = int(sys.argv[2] if len(sys.argv) > 2 else 256) << 20
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, max(8192, resource.getrlimit(resource.RLIMIT_NOFILE)[1])))
    print(f"machine: {os.cpu_count()} cores, {os.uname().release}; MTU {stack_lab.MTU}, "
          f"{size >> 20} MiB a flow, {RATE_CLIENTS} clients for {seconds:g} s", flush=True)
    lab_ = stack_lab.Lab()
    try:
        client, _ = stack_lab.exit_namespace(lab_, binary, "bc", networks=(f"{STACK_NETWORK}.0/24",))
        server = lab_.namespace("bl")
        lab_.link(client, server, "198.18.2.1", "198.18.2.2")
        sh(client, "ip", "route", "add", f"{LINUX_NETWORK}.0/24", "via", "198.18.2.2")
        sh(server, "ip", "route", "add", "local", f"{LINUX_NETWORK}.0/24", "dev", "lo")
        lab_.start(server, binary, "kernel")
        server_64k = lab_.namespace("bk")
        lab_.link(client, server_64k, "198.18.3.1", "198.18.3.2", ends=("zs-k", "zs-b"))
        sh(client, "ip", "route", "add", f"{LINUX_64K_NETWORK}.0/24", "via", "198.18.3.2")
        sh(server_64k, "ip", "route", "add", "local", f"{LINUX_64K_NETWORK}.0/24", "dev", "lo")
        lab_.start(server_64k, binary, "kernel", "--buffer", str(STACK_BUFFER))

        stack_address, linux_address = f"{STACK_NETWORK}.1", f"{LINUX_NETWORK}.1"
        linux_64k_address = f"{LINUX_64K_NETWORK}.1"
        for name, measure in (("goodput download", download), ("goodput upload", upload)):
            for address in (stack_address, linux_address, linux_64k_address):
                measure(client, address, 16 << 20)  # warm-up
            stack = size * 8 / measure(client, stack_address, size) / 1e6
            linux = size * 8 / measure(client, linux_address, size) / 1e6
            linux_64k = size * 8 / measure(client, linux_64k_address, size) / 1e6
            ratio_line(name, "Mbit/s", stack, linux)
            ratio_line(f"{name} (linux with 64 KiB socket buffers)", "Mbit/s", stack, linux_64k)

        stack_rate, stack_failed = connection_rate(client, STACK_NETWORK, seconds)
        linux_rate, linux_failed = connection_rate(client, LINUX_NETWORK, seconds)
        ratio_line("connections", "/s", stack_rate, linux_rate)
        if stack_failed or linux_failed:
            print(f"failed exchanges: stack {stack_failed}, linux {linux_failed}")

        print(f"idle connections: {idle_kib(lab_, binary):.1f} KiB each "
              f"(harness resident memory over {IDLE_CONNECTIONS}, with the echo's 4 KiB buffer)", flush=True)
    finally:
        lab_.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
