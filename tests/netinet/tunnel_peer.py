#!/usr/bin/python3
# Crafted tunnel packets for the tunnel peer test, sent on the namespace's bridge:
#   mobile IFACE OURMAC   minimal-encapsulation packets from the Linux machine's address to the
#                         manager (8 bytes, 12 bytes with the S bit, a bad checksum), each an
#                         echo request to the manager's inner address; prints the replies seen.
import struct
import sys
import time

from scapy.all import AsyncSniffer, Ether, ICMP, IP, Raw, sendp
from scapy.utils import checksum


def forwarding_header(proto, dst, src=None, bad=False):
    hdr = bytes([proto, 0x80 if src else 0, 0, 0]) + bytes(map(int, dst.split(".")))
    if src:
        hdr += bytes(map(int, src.split(".")))
    s = checksum(hdr)
    if bad:
        s ^= 0x0100
    return hdr[:2] + struct.pack("!H", s) + hdr[4:]


def mobile(iface, ourmac):
    cases = [(1, None, False), (2, "192.0.2.1", False), (3, None, True)]
    sniffer = AsyncSniffer(iface=iface, filter="icmp and src host 198.51.100.6")
    sniffer.start()
    time.sleep(1)
    for ident, src, bad in cases:
        echo = bytes(ICMP(type=8, id=ident, seq=1) / Raw(b"m" * 16))
        pkt = Ether(dst=ourmac) / IP(src="192.0.2.9", dst="192.0.2.2", proto=55) / Raw(
            forwarding_header(1, "198.51.100.6", src, bad) + echo)
        sendp(pkt, iface=iface, verbose=False)
    time.sleep(3)
    for p in sniffer.stop():
        if p.haslayer(ICMP) and p[ICMP].type == 0:
            print("reply id=%d dst=%s" % (p[ICMP].id, p[IP].dst))


if __name__ == "__main__":
    {"mobile": mobile}[sys.argv[1]](*sys.argv[2:])
