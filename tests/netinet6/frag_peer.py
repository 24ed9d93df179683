#!/usr/bin/env python3
"""Fragment sets a peer sends the manager across the TAP, each an echo request cut in pieces.

    frag_peer.py NAME IFACE     sends the set NAME of the table below and prints "answered"
                                when an echo reply of its identification came back within
                                three seconds (with the data whole), else "silent"
    frag_peer.py udpecho PORT   a UDP echo server on [::]:PORT for datagrams up to 65527
                                bytes; prints "ready"; ends on "quit"
    frag_peer.py udpask ADDR PORT SIZE...   one datagram of each SIZE; prints "ok SIZE" for
                                each answered whole within five seconds, else "lost SIZE"

The manager is 02:00:00:00:00:02 with 2001:db8::2; the namespace's own address is 2001:db8::1.
"""
import os
import random
import socket
import sys
import threading
import time

if len(sys.argv) > 1 and sys.argv[1] not in ("udpecho", "udpask"):
    # (Only the crafted sets need scapy: the UDP programs also run through the manager.)
    from scapy.all import (AsyncSniffer, Ether, ICMPv6EchoReply, ICMPv6EchoRequest, IPv6,
                           IPv6ExtHdrDestOpt, IPv6ExtHdrFragment, ICMPv6ParamProblem, Raw, get_if_hwaddr, raw, sendp)

OURS = "2001:db8::2"
LINUX = "2001:db8::1"
MANAGER_MAC = "02:00:00:00:00:02"
DATA = bytes(range(200)) * 6  # 1200 bytes: the reply fits one frame


def pieces(ident, body, cuts, nh=58, unfrag=None):
    """The fragments of body (the bytes behind the fragment header) at the (offset, length,
    more-fragments) cuts, in the order given."""
    out = []
    for off, length, more in cuts:
        p = IPv6(src=LINUX, dst=OURS)
        if unfrag is not None:
            p = p / unfrag
        p = p / IPv6ExtHdrFragment(nh=nh, offset=off // 8, m=int(more), id=ident) / Raw(body[off:off + length])
        out.append(p)
    return out


def sets(ident):
    # (Built under its IPv6 header, for the checksum.)
    echo = raw(IPv6(src=LINUX, dst=OURS) / ICMPv6EchoRequest(id=ident & 0xffff, seq=1, data=DATA))[40:]
    n = len(echo)  # 1208
    whole = [(0, 400, True), (400, 400, True), (800, n - 800, False)]
    opts = raw(IPv6ExtHdrDestOpt(nh=58)) + echo
    return {
        "in_order": pieces(ident, echo, whole),
        "reversed": pieces(ident, echo, whole[::-1]),
        "shuffled": pieces(ident, echo, [whole[1], whole[2], whole[0]]),
        "duplicate": pieces(ident, echo, [whole[0], whole[0], whole[1], whole[2]]),
        # A piece that lays other bytes over the first one's tail: the whole datagram goes.
        "overlap": pieces(ident, echo, [whole[0], (392, 408, True), whole[1], whole[2]]),
        "tiny_first": pieces(ident, echo, [(0, 8, True), (8, 392, True), (400, n - 400, False)]),
        # The destination options alone in the first fragment: the chain is incomplete.
        "destopts_first": pieces(ident, opts, [(0, 8, True), (8, len(opts) - 8, False)], nh=60),
        "destopts_and_echo_first": pieces(ident, opts, [(0, 16, True), (16, len(opts) - 16, False)], nh=60),
        "unfragmentable_destopts": pieces(ident, echo, whole, unfrag=IPv6ExtHdrDestOpt(nh=44)),
        "atomic": pieces(ident, echo, [(0, n, False)]),
    }


def big_udp():
    """A UDP socket whose buffers hold the largest datagram (the defaults may be smaller)."""
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 17)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 17)
    return s


def udpecho(port):
    s = big_udp()
    s.bind(("::", int(port)))
    print("ready", flush=True)
    while True:
        data, peer = s.recvfrom(65535)
        if data == b"quit":
            return
        s.sendto(data, peer)


def udpask(addr, port, sizes):
    s = big_udp()
    s.settimeout(5)
    for size in sizes:
        data = bytes((i * 7 + int(size)) & 0xff for i in range(int(size)))
        s.sendto(data, (addr, int(port)))
        try:
            back, _ = s.recvfrom(65535)
        except socket.timeout:
            back = b""
        print(("ok " if back == data else "lost ") + size, flush=True)


def main():
    if sys.argv[1] == "udpecho":
        return udpecho(sys.argv[2])
    if sys.argv[1] == "udpask":
        return udpask(sys.argv[2], sys.argv[3], sys.argv[4:])
    name, iface = sys.argv[1], sys.argv[2]
    ident = random.randrange(1 << 16, 1 << 31) ^ os.getpid()
    frags = sets(ident)[name]
    mac = get_if_hwaddr(iface)
    def ours(f):
        if f.haslayer(ICMPv6EchoReply):
            return f[ICMPv6EchoReply].id == (ident & 0xffff)
        # A parameter problem quoting one of our fragments.
        return (f.haslayer(ICMPv6ParamProblem) and f.haslayer(IPv6ExtHdrFragment)
                and f[IPv6ExtHdrFragment].id == ident)

    # The fragments go once the sniffer listens (a minute at most): an answer before would go unseen.
    listening = threading.Event()
    sniffer = AsyncSniffer(iface=iface, store=True, lfilter=ours, started_callback=listening.set)
    sniffer.start()
    if not listening.wait(60):
        sys.exit("the capture did not start")
    sendp([Ether(dst=MANAGER_MAC, src=mac) / f for f in frags], iface=iface, verbose=False)
    deadline = time.time() + 3
    while time.time() < deadline and not sniffer.results:
        time.sleep(0.1)
    replies = sniffer.stop() or []
    ok = any(r.haslayer(ICMPv6EchoReply) and bytes(r[ICMPv6EchoReply].data) == DATA for r in replies)
    problems = [r[ICMPv6ParamProblem].code for r in replies if r.haslayer(ICMPv6ParamProblem)]
    print("answered" if ok else "problem %d" % problems[0] if problems else "silent")


if __name__ == "__main__":
    main()
