#!/usr/bin/python3
"""Crafted IPv6 packets for the manager (2001:db8::2), sent from the test's namespace over the
TAP (the interface named first) with scapy, framed for the manager's hardware address. One row
of the table per command line:

    IFACE row NAME    send one crafted packet of the table
    IFACE flood PORT N  N datagrams at one closed port; prints how many ICMPv6 errors came back
    IFACE exthdrs PORT  a datagram behind destination options and a routing header (nothing left
                      to visit), for a socket that asked to see them
    IFACE unknownnh NXT a packet of next header NXT behind destination options; prints the
                      answer's type, code and pointer ("icmp6 T C P", or "none")
"""
import sys

from scapy.all import (Ether, IPv6, UDP, Raw, ICMPv6ParamProblem, ICMPv6DestUnreach, IPv6ExtHdrDestOpt,
                       IPv6ExtHdrRouting, PadN, AsyncSniffer, conf, get_if_hwaddr, sendp, srp1)

conf.verb = 0
DST = "2001:db8::2"
SRC = "2001:db8::1"
OUR_MAC = "02:00:00:00:00:02"
IFACE = None


def send(pkt, count=1, inter=0):
    sendp(Ether(src=get_if_hwaddr(IFACE), dst=OUR_MAC) / pkt, iface=IFACE, count=count, inter=inter)


def sr1(pkt, timeout):
    return srp1(Ether(src=get_if_hwaddr(IFACE), dst=OUR_MAC) / pkt, iface=IFACE, timeout=timeout)


def udp6(sport, dport, payload, ulen=None, chksum=None):
    return UDP(sport=sport, dport=dport, len=ulen, chksum=chksum) / Raw(payload)


ROWS = {
    "good": lambda: IPv6(src=SRC, dst=DST) / udp6(4000, 7100, b"good"),
    # checksum 0 is never valid over IPv6 (RFC 8200 8.1)
    "zerosum": lambda: IPv6(src=SRC, dst=DST) / udp6(4000, 7100, b"zero", chksum=0),
    "badsum": lambda: IPv6(src=SRC, dst=DST) / udp6(4000, 7100, b"bad!", chksum=0x1234),
    # the UDP length disagrees with the payload length, either way
    "longlen": lambda: IPv6(src=SRC, dst=DST) / udp6(4000, 7100, b"long", ulen=8 + 40),
    "shortlen": lambda: IPv6(src=SRC, dst=DST) / udp6(4000, 7100, b"shortlen", ulen=10),
    # four bytes of UDP header only
    "truncated": lambda: IPv6(src=SRC, dst=DST, nh=17) / Raw(b"\x0f\xa0\x1b\xbc"),
    # an IPv4-mapped source
    "mappedsrc": lambda: IPv6(src="::ffff:192.0.2.1", dst=DST) / udp6(4000, 7100, b"mapd"),
}


def main():
    global IFACE
    IFACE = sys.argv[1]
    a = sys.argv[2:]
    if a[0] == "row":
        send(ROWS[a[1]]())
        print("sent")
    elif a[0] == "flood":
        port, n = int(a[1]), int(a[2])
        import threading
        import time
        # The flood starts once the sniffer listens: the errors answer its first datagrams.
        listening = threading.Event()
        sn = AsyncSniffer(iface=IFACE, filter="icmp6 and src %s" % DST, started_callback=listening.set)
        sn.start()
        if not listening.wait(60):
            print("no sniffer")
            return
        send(IPv6(src=SRC, dst=DST) / udp6(4000, port, b"f" * 100), count=n, inter=0)
        time.sleep(1.0)
        got = sn.stop() or []
        print("errors %d" % sum(1 for p in got if ICMPv6DestUnreach in p))
    elif a[0] == "exthdrs":
        port = int(a[1])
        pkt = (IPv6(src=SRC, dst=DST) / IPv6ExtHdrDestOpt(options=[PadN(optdata=b"\x07\x07\x07\x07")]) /
               IPv6ExtHdrRouting(type=0, segleft=0, addresses=["2001:db8::5"]) / udp6(4000, port, b"ext"))
        send(pkt)
        print("sent")
    elif a[0] == "unknownnh":
        nxt = int(a[1])
        pkt = IPv6(src=SRC, dst=DST) / IPv6ExtHdrDestOpt(nh=nxt, options=[PadN(optdata=b"\x00\x00\x00\x00")]) / Raw(b"x" * 8)
        # Silence is waited for 3 s; an answer (to a next header nobody takes) up to 15 s.
        ans = sr1(pkt, timeout=3 if nxt == 59 else 15)
        if ans is not None and ICMPv6ParamProblem in ans:
            pp = ans[ICMPv6ParamProblem]
            print("icmp6 %d %d %d" % (pp.type, pp.code, pp.ptr))
        else:
            print("none")


if __name__ == "__main__":
    main()
