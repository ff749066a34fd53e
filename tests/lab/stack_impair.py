"""An impaired link for kernels without netem: every packet the kernel routes
into TUN interface NAME comes back out of it the way netem would pass it -
lost, duplicated, delayed, or sent at once ahead of the delayed ones
(reordered). Policy routes send both directions of a path through it.

Usage: stack_impair.py NAME DELAY_MS LOSS DUPLICATE REORDER (the last three
as fractions). Prints "ready" once the interface exists; runs until killed,
and prints its counts on SIGTERM."""

import fcntl
import heapq
import os
import random
import select
import signal
import struct
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


def main():
    name = sys.argv[1]
    delay = float(sys.argv[2]) / 1000
    loss, duplicate, reorder = (float(a) for a in sys.argv[3:6])
    fd = open_tun(name)
    counts = {"packets": 0, "lost": 0, "duplicated": 0, "reordered": 0}

    def report(*_):
        print(" ".join(f"{k} {v}" for k, v in counts.items()), flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, report)
    print("ready", flush=True)
    due = []  # (time, order, packet)
    order = 0
    while True:
        wait = max(0.0, due[0][0] - time.monotonic()) if due else None
        readable, _, _ = select.select([fd], [], [], wait)
        while readable:
            try:
                packet = os.read(fd, 65536)
            except BlockingIOError:
                break
            counts["packets"] += 1
            if random.random() < loss:
                counts["lost"] += 1
                continue
            copies = 1
            if random.random() < duplicate:
                counts["duplicated"] += 1
                copies = 2
            for _ in range(copies):
                now = time.monotonic()
                if random.random() < reorder:
                    counts["reordered"] += 1
                    heapq.heappush(due, (now, order, packet))
                else:
                    heapq.heappush(due, (now + delay, order, packet))
                order += 1
        now = time.monotonic()
        while due and due[0][0] <= now:
            try:
                os.write(fd, heapq.heappop(due)[2])
            except BlockingIOError:
                counts["lost"] += 1


if __name__ == "__main__":
    main()
