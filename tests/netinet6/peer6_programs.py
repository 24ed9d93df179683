#!/usr/bin/python3
"""Small IPv6 programs for the peer tests, run unmodified either through korvan-run (their
sockets are the manager's) or inside the test's namespace (Linux's). One subcommand each:

    listen PORT V6ONLY    a TCP listener on [::]:PORT with IPV6_V6ONLY set as given; prints
                          "ready", then "peer ADDR PORT" for the one connection it accepts
    recvopts PORT N       a UDP socket on [::]:PORT asking for packet information, hop limit,
                          traffic class, destination options and routing headers; prints each of
                          N datagrams' control messages, decoded: "pktinfo ADDR IFINDEX",
                          "hoplimit H", "tclass T", "dstopts HEX", "rthdr HEX"
    sendopts ADDR PORT HOPS TCLASS   one datagram with those as socket options
    cmsgsend ADDR PORT HOPS TCLASS   one datagram with those as control messages
    linklocal ADDR IFNAME PORT       a UDP exchange with a link-local peer through the zone of
                          IFNAME (its index from if_nametoindex); prints "answer TEXT from ADDR"
    echo PORT             a UDP echo server on [::]:PORT; prints "ready"; ends on "quit"
    send6 ADDR PORT TEXT  one datagram from an unbound socket
    member IFNAME GROUP...  joins the groups on IFNAME (IPV6_JOIN_GROUP); prints "joined", then
                          for each input line "leave GROUP" leaves it (IPV6_LEAVE_GROUP) and
                          prints "left GROUP" or "error TEXT", "sleep SECONDS" waits; ends on
                          "quit" or the input's end
"""
import socket
import struct
import sys
import time

V6 = socket.IPPROTO_IPV6


def listen(port, v6only):
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(V6, socket.IPV6_V6ONLY, int(v6only))
    s.bind(("::", int(port)))
    s.listen(5)
    s.settimeout(20)
    print("ready", flush=True)
    c, peer = s.accept()
    print("peer %s %d" % (peer[0], peer[1]), flush=True)
    c.sendall(b"hello from the listener\n")
    c.close()


def recvopts(port, n):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    for opt in (socket.IPV6_RECVPKTINFO, socket.IPV6_RECVHOPLIMIT, socket.IPV6_RECVTCLASS,
                socket.IPV6_RECVDSTOPTS, socket.IPV6_RECVRTHDR):
        s.setsockopt(V6, opt, 1)
    s.bind(("::", int(port)))
    s.settimeout(20)
    print("ready", flush=True)
    for _ in range(int(n)):
        data, anc, flags, addr = s.recvmsg(2048, 1024)
        out = ["data %s from %s" % (data.decode(errors="replace"), addr[0])]
        for level, typ, d in anc:
            if level != V6:
                continue
            if typ == socket.IPV6_PKTINFO:
                out.append("pktinfo %s %d" % (socket.inet_ntop(socket.AF_INET6, d[:16]), struct.unpack("I", d[16:20])[0]))
            elif typ == socket.IPV6_HOPLIMIT:
                out.append("hoplimit %d" % struct.unpack("i", d[:4]))
            elif typ == socket.IPV6_TCLASS:
                out.append("tclass 0x%02x" % struct.unpack("i", d[:4]))
            elif typ == socket.IPV6_DSTOPTS:
                out.append("dstopts " + d.hex())
            elif typ == socket.IPV6_RTHDR:
                out.append("rthdr " + d.hex())
        print(" | ".join(out), flush=True)


def sendopts(addr, port, hops, tclass):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(V6, socket.IPV6_UNICAST_HOPS, int(hops))
    s.setsockopt(V6, socket.IPV6_TCLASS, int(tclass, 0))
    s.sendto(b"opts", (addr, int(port)))


def cmsgsend(addr, port, hops, tclass):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    anc = [(V6, socket.IPV6_HOPLIMIT, struct.pack("i", int(hops))),
           (V6, socket.IPV6_TCLASS, struct.pack("i", int(tclass, 0)))]
    s.sendmsg([b"cmsg"], anc, 0, (addr, int(port)))


def linklocal(addr, ifname, port):
    idx = socket.if_nametoindex(ifname)
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.settimeout(10)
    s.sendto(b"link-local", (addr, int(port), 0, idx))
    data, peer = s.recvfrom(100)
    print("answer %s from %s%%%d (zone of %s: %d)" % (data.decode(), peer[0], peer[3], ifname, idx), flush=True)


def echo(port):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.bind(("::", int(port)))
    print("ready", flush=True)
    while True:
        data, peer = s.recvfrom(2048)
        if data == b"quit":
            return
        s.sendto(data, peer)


def send6(addr, port, text):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.sendto(text.encode(), (addr, int(port)))


def member(ifname, *groups):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    idx = socket.if_nametoindex(ifname)

    def mreq(group):
        return socket.inet_pton(socket.AF_INET6, group) + struct.pack("@I", idx)

    for g in groups:
        s.setsockopt(V6, socket.IPV6_JOIN_GROUP, mreq(g))
    print("joined", flush=True)
    for line in sys.stdin:
        words = line.split()
        if words[:1] == ["quit"]:
            return
        if words[:1] == ["sleep"]:
            time.sleep(float(words[1]))
        if words[:1] == ["leave"]:
            try:
                s.setsockopt(V6, socket.IPV6_LEAVE_GROUP, mreq(words[1]))
                print("left " + words[1], flush=True)
            except OSError as e:
                print("error " + str(e), flush=True)


COMMANDS = {"listen": listen, "recvopts": recvopts, "sendopts": sendopts, "cmsgsend": cmsgsend,
            "linklocal": linklocal, "echo": echo, "send6": send6, "member": member}

if __name__ == "__main__":
    COMMANDS[sys.argv[1]](*sys.argv[2:])
