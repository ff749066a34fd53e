"""Hand-made TCP segments straight into the stack harness: the kernel would
never forward a packet with a bad IP checksum, so the segments are sent on the
TUN interface itself (a packet sent there goes to the harness's reader) and
the stack's answers are read off it. The peer's addresses are in a network the
caller blackholes, so the kernel leaves the answers alone.

Runs inside the exit namespace with a Python that has scapy (Debian's
python3-scapy): stack_craft.py TUN FAR_ADDRESS. One line per case, "ok NAME"
or "FAIL NAME: WHY"; exit status 1 when a case failed."""

import ctypes
import hashlib
import random
import socket
import struct
import sys
import time

from scapy.layers.inet import IP, TCP

ETH_P_ALL = 0x0003
ETH_P_IP = 0x0800
SO_ATTACH_FILTER = 26
CRAFTED_NETWORK = "198.18.99."
ECHO, SINK = 7, 9
# The cases share the interface with bulk transfers and connection floods, so
# any segment may be dropped on the way in or out: the peer resends what is
# unacknowledged after this long without hearing from the stack, as a real
# TCP would.
RESEND_AFTER = 1.0


class Reset(Exception):
    pass


def only_to(address):
    """A socket filter that passes IPv4 packets (no link header) for
    `address` only, so other traffic on the interface cannot crowd them out."""
    (dst,) = struct.unpack("!I", socket.inet_aton(address))
    code = [(0x20, 0, 0, 16), (0x15, 0, 1, dst), (0x06, 0, 0, 0xFFFF), (0x06, 0, 0, 0)]
    program = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *op) for op in code))
    return program, struct.pack("HL", len(code), ctypes.addressof(program))


def after(a, b):
    """Sequence number `a` lies after `b` (modulo 2**32)."""
    return 0 < (a - b) % (1 << 32) < (1 << 31)


class RawPeer:
    """One TCP connection whose every segment is written here."""

    def __init__(self, tun, far, port):
        self.far, self.port = far, port
        self.local = CRAFTED_NETWORK + str(random.randint(2, 250))
        self.sport = random.randint(20000, 60000)
        self.isn = random.getrandbits(32)
        self.snd_nxt = self.isn
        self.unacked = []  # (seq, flags, payload) sent by write and shut
        self.rcv_nxt = 0
        self.received = b""
        self.fin = False
        self.tx = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_IP))
        self.tx.bind((tun, ETH_P_IP))
        self.rx = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self._program, fprog = only_to(self.local)
        self.rx.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, fprog)
        self.rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.rx.bind((tun, ETH_P_ALL))

    def close(self):
        self.tx.close()
        self.rx.close()

    def send(self, flags, payload=b"", seq=None, corrupt=None):
        """One segment; `corrupt` names a checksum to spoil ("ip" or "tcp")."""
        segment = TCP(sport=self.sport, dport=self.port, flags=flags, window=65535,
                      seq=self.snd_nxt if seq is None else seq, ack=self.rcv_nxt if "A" in flags else 0)
        if "S" in flags:
            segment.options = [("MSS", 1310)]
        raw = bytearray(bytes(IP(src=self.local, dst=self.far, ttl=64) / segment / payload))
        if corrupt == "ip":
            raw[10] ^= 0x55
        elif corrupt == "tcp":
            raw[(raw[0] & 15) * 4 + 16] ^= 0x55
        self.tx.send(bytes(raw))

    def segments(self, seconds):
        """The stack's segments to this peer for up to `seconds`."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            self.rx.settimeout(min(left, RESEND_AFTER))
            try:
                raw = self.rx.recv(65536)
            except socket.timeout:
                if deadline - time.monotonic() > 0:
                    self.resend()
                continue
            packet = IP(raw)
            if packet.dst != self.local or TCP not in packet:
                continue
            segment = packet[TCP]
            if segment.sport == self.port and segment.dport == self.sport:
                yield segment

    def take(self, segment):
        """Counts in what follows on in order and acknowledges it."""
        if "R" in segment.flags:
            raise Reset()
        if "A" in segment.flags:
            self.acknowledged(segment.ack)
        data = bytes(segment.payload)
        if segment.seq == self.rcv_nxt and (data or "F" in segment.flags):
            self.received += data
            self.rcv_nxt = (self.rcv_nxt + len(data)) % (1 << 32)
            if "F" in segment.flags:
                self.rcv_nxt = (self.rcv_nxt + 1) % (1 << 32)
                self.fin = True
        if data or "F" in segment.flags:
            self.send("A")

    def open(self):
        self.snd_nxt = (self.isn + 1) % (1 << 32)
        self.unacked = [(self.isn, "S", b"")]
        self.send("S", seq=self.isn)
        for segment in self.segments(10):
            if segment.flags == "SA" and segment.ack == self.snd_nxt:
                self.unacked = []
                self.rcv_nxt = (segment.seq + 1) % (1 << 32)
                self.send("A")
                return self
        raise AssertionError("no SYN-ACK")

    def write(self, data):
        self.send("PA", data)
        self.unacked.append((self.snd_nxt, "PA", data))
        self.snd_nxt = (self.snd_nxt + len(data)) % (1 << 32)

    def shut(self):
        self.send("FA")
        self.unacked.append((self.snd_nxt, "FA", b""))
        self.snd_nxt = (self.snd_nxt + 1) % (1 << 32)

    def resend(self):
        for seq, flags, payload in self.unacked:
            self.send(flags, payload, seq=seq)

    def acknowledged(self, ack):
        self.unacked = [(seq, flags, payload) for seq, flags, payload in self.unacked
                        if after((seq + len(payload) + ("F" in flags)) % (1 << 32), ack)]

    def read(self, count, seconds=5):
        """The next `count` bytes, or fewer when they do not come."""
        if len(self.received) < count:
            for segment in self.segments(seconds):
                self.take(segment)
                if len(self.received) >= count:
                    break
        got, self.received = self.received[:count], self.received[count:]
        return got

    def read_to_fin(self, seconds=10):
        for segment in self.segments(seconds):
            self.take(segment)
            if self.fin:
                break
        got, self.received = self.received, b""
        return got

    def quiet(self, seconds=0.3):
        """Takes what arrives for a moment; the data among it."""
        for segment in self.segments(seconds):
            self.take(segment)
        got, self.received = self.received, b""
        return got


def echoed(peer, data):
    peer.write(data)
    back = peer.read(len(data))
    if back != data:
        raise AssertionError(f"sent {data!r}, echoed {back!r}")


def spoiled_then_good(corrupt):
    """A segment with a spoiled checksum is dropped: the good one sent after
    it at the same sequence number is echoed, and nothing of the spoiled."""

    def case(peer):
        echoed(peer, b"first")
        peer.send("PA", b"SPOILED!", corrupt=corrupt)
        if extra := peer.quiet():
            raise AssertionError(f"echoed {extra!r} from a segment with a bad {corrupt} checksum")
        echoed(peer, b"second")

    return case


def rst_out_of_window(peer):
    echoed(peer, b"first")
    peer.send("R", seq=(peer.snd_nxt + (1 << 30)) % (1 << 32))
    peer.quiet()
    echoed(peer, b"still here")


def syn_repeated(peer):
    echoed(peer, b"first")
    peer.send("S", seq=peer.isn)
    peer.quiet()
    echoed(peer, b"still here")


def syn_out_of_window(peer):
    echoed(peer, b"first")
    peer.send("S", seq=(peer.snd_nxt + (1 << 30)) % (1 << 32))
    peer.quiet()
    echoed(peer, b"still here")


def syn_in_window(peer):
    """Either answer is sound (a reset, or a challenge acknowledgement that
    keeps the connection); what matters is that the stack stays up and
    decides one way."""
    echoed(peer, b"first")
    peer.send("S", seq=peer.snd_nxt)
    try:
        peer.quiet()
        peer.write(b"after")
        back = peer.read(5)
    except Reset:
        return
    if back != b"after":
        raise AssertionError(f"neither reset nor echoed after an in-window SYN: {back!r}")


def data_after_fin(peer):
    """Bytes beyond the FIN are not the stream's: the sink's digest covers
    only what came before it."""
    body = b"A" * 1000
    peer.write(body)
    fin_seq = peer.snd_nxt
    peer.shut()
    peer.send("PA", b"LATE" * 50, seq=peer.snd_nxt)
    peer.send("PA", b"LATER" * 20, seq=(fin_seq - 10) % (1 << 32))
    answer = peer.read_to_fin()
    if answer != hashlib.sha256(body).hexdigest().encode() + b"\n":
        raise AssertionError(f"the sink answered {answer!r}")


CASES = [
    ("bad TCP checksum", ECHO, spoiled_then_good("tcp")),
    ("bad IP checksum", ECHO, spoiled_then_good("ip")),
    ("RST out of window", ECHO, rst_out_of_window),
    ("SYN repeated in an established connection", ECHO, syn_repeated),
    ("SYN out of window in an established connection", ECHO, syn_out_of_window),
    ("SYN in window in an established connection", ECHO, syn_in_window),
    ("data after FIN", SINK, data_after_fin),
]


def main():
    tun, far = sys.argv[1], sys.argv[2]
    failed = 0
    for name, port, case in CASES + [("a fresh connection afterwards", ECHO, lambda p: echoed(p, b"fresh"))]:
        peer = RawPeer(tun, far, port)
        try:
            case(peer.open())
            print(f"ok {name}", flush=True)
        except (AssertionError, Reset) as e:
            failed += 1
            print(f"FAIL {name}: {'reset' if isinstance(e, Reset) else e}", flush=True)
        finally:
            peer.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
