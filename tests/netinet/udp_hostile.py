#!/usr/bin/python3
"""Crafted datagrams and packets for the manager (192.0.2.2), sent from the test's namespace
over the TAP with scapy. One row of the table per command line:

    row NAME      send one crafted packet of the table
    flood PORT N  N datagrams of 1000 bytes at one port
    protounreach DF|NODF   protocol 253; print the ICMP answer's type, code and the quoted header check
"""
import socket
import struct
import sys

from scapy.all import IP, UDP, ICMP, Raw, conf, send, sr1
from scapy.utils import checksum

conf.verb = 0
DST = "192.0.2.2"
SRC = "192.0.2.1"


def short_length():
    """A datagram of 2 bytes (its UDP length 10, its checksum over those) with 5 more bytes behind it."""
    data = b"sh"
    pseudo = socket.inet_aton(SRC) + socket.inet_aton(DST) + struct.pack("!BBH", 0, 17, 10)
    s = checksum(pseudo + struct.pack("!HHHH", 4000, 7100, 10, 0) + data)
    return IP(src=SRC, dst=DST, proto=17) / Raw(struct.pack("!HHHH", 4000, 7100, 10, s) + data + b"extra")


def udp_bytes(sport, dport, payload, ulen=None, chksum=None):
    u = UDP(sport=sport, dport=dport, len=ulen, chksum=chksum) / Raw(payload)
    return u


ROWS = {
    # a good datagram to the listening port 7100
    "good": lambda: IP(src=SRC, dst=DST) / udp_bytes(4000, 7100, b"good"),
    # checksum 0: no checksum was computed; accepted over IPv4
    "zerosum": lambda: IP(src=SRC, dst=DST) / udp_bytes(4000, 7100, b"zero", chksum=0),
    "badsum": lambda: IP(src=SRC, dst=DST) / udp_bytes(4000, 7100, b"bad!", chksum=0x1234),
    # the UDP length says more than the IP payload holds
    "longlen": lambda: IP(src=SRC, dst=DST) / udp_bytes(4000, 7100, b"long", ulen=8 + 40),
    # the UDP length says less than the IP payload: trimmed to it
    "shortlen": lambda: short_length(),
    # only four bytes of UDP header
    "truncated": lambda: IP(src=SRC, dst=DST, proto=17) / Raw(b"\x0f\xa0\x1b\xbc"),
    # a UDP length below the header's own
    "tinylen": lambda: IP(src=SRC, dst=DST) / udp_bytes(4000, 7100, b"tiny", ulen=4),
}


def main():
    a = sys.argv[1:]
    if a[0] == "row":
        send(ROWS[a[1]]())
        print("sent")
    elif a[0] == "flood":
        port, n = int(a[1]), int(a[2])
        send(IP(src=SRC, dst=DST) / udp_bytes(4000, port, b"f" * 1000), count=n, inter=0)
        print("sent")
    elif a[0] == "protounreach":
        flags = "DF" if a[1] == "DF" else 0
        q = IP(src=SRC, dst=DST, proto=253, flags=flags, id=0x4242) / Raw(b"12345678")
        r = sr1(q, timeout=3)
        if r is None or ICMP not in r:
            print("no answer")
            return
        quoted = bytes(r[ICMP].payload)[:20]
        sent = bytes(IP(bytes(q)))[:20]
        print("icmp %d %d quoted %s" % (r[ICMP].type, r[ICMP].code, "same" if quoted == sent else "changed"))


if __name__ == "__main__":
    main()
