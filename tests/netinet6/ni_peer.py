#!/usr/bin/env python3
"""Node-information queries a peer sends the manager across the TAP, crafted with scapy.

    ni_peer.py QUERY IFACE    sends the query QUERY of the table below to 2001:db8::2 and
                              prints the reply's query type, flags and data in hex
                              ("reply QTYPE FLAGS HEX"), or "silent" when none came within
                              three seconds

The manager is 02:00:00:00:00:02 with 2001:db8::2; the namespace's own address is 2001:db8::1.
"""
import sys
import threading
import time

from scapy.all import AsyncSniffer, Ether, IPv6, Raw, get_if_hwaddr, raw, sendp
from scapy.layers.inet6 import ICMPv6NIQueryIPv6, ICMPv6NIQueryName

OURS = "2001:db8::2"
LINUX = "2001:db8::1"
MANAGER_MAC = "02:00:00:00:00:02"
NONCE = b"\x11\x22\x33\x44\x55\x66\x77\x88"


def icmp(qtype, code, flags, subject):
    """A query of any type, built by hand (scapy knows the named types only)."""
    body = bytes([139, code, 0, 0, qtype >> 8, qtype & 0xff, flags >> 8, flags & 0xff]) + NONCE + subject
    return IPv6(src=LINUX, dst=OURS, nh=58) / Raw(body)


def queries():
    return {
        # No subject: the no-op names it as an empty name.
        "noop": icmp(0, 1, 0, b""),
        "name": IPv6(src=LINUX, dst=OURS) / ICMPv6NIQueryName(nonce=NONCE, data=OURS),
        "addresses": IPv6(src=LINUX, dst=OURS) / ICMPv6NIQueryIPv6(nonce=NONCE, data=OURS, flags=0x28),
        # A query type no one knows (answered as a name query, so only as names are).
        "unknown": icmp(9, 0, 0, b""),
    }


def checksum(src, dst, body):
    """The ICMPv6 checksum of body over the pseudo-header of src and dst."""
    import socket
    pseudo = (socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst) +
              len(body).to_bytes(4, "big") + b"\0\0\0\x3a")
    data = pseudo + body + (b"\0" if len(body) % 2 else b"")
    s = sum(int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def fix_checksum(p):
    """A hand-built query gets its ICMPv6 checksum."""
    if Raw in p and p[IPv6].nh == 58:
        body = bytearray(p[Raw].load)
        s = checksum(p[IPv6].src, p[IPv6].dst, bytes(body))
        body[2], body[3] = s >> 8, s & 0xff
        p[Raw].load = bytes(body)
    return p


def main():
    name, iface = sys.argv[1], sys.argv[2]
    pkt = fix_checksum(queries()[name])
    # The query goes once the sniffer listens: a reply sent before would go unseen.
    listening = threading.Event()
    sniffer = AsyncSniffer(iface=iface, store=True, started_callback=listening.set,
                           lfilter=lambda f: IPv6 in f and f[IPv6].nh == 58 and raw(f[IPv6].payload)[:1] == b"\x8c"
                           and raw(f[IPv6].payload)[8:16] == NONCE)
    sniffer.start()
    listening.wait(10)
    sendp(Ether(src=get_if_hwaddr(iface), dst=MANAGER_MAC) / pkt, iface=iface, verbose=False)
    deadline = time.time() + 3
    while time.time() < deadline and not sniffer.results:
        time.sleep(0.1)
    replies = sniffer.stop() or []
    if not replies:
        print("silent")
        return
    body = raw(replies[0][IPv6].payload)
    print("reply %d %#x %s" % (int.from_bytes(body[4:6], "big"), int.from_bytes(body[6:8], "big"),
                               body[16:].hex()))


if __name__ == "__main__":
    main()
