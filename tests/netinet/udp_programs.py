#!/usr/bin/env python3
"""Small UDP programs for the peer tests, run either through korvan-run (the manager's
sockets) or inside the test's namespace (Linux's). Each prints what it saw, one fact a line.

    echo PORT                  answer every datagram with itself until one says "quit"
    ask HOST PORT TEXT         send TEXT, print the answer
    refused HOST PORT          a connected socket sends to a closed port: print the error
    shared PORT COUNT          COUNT sockets with SO_REUSEPORT on PORT: print what each got
    send HOST PORT TEXT [bc | mc IFADDR]
                               one datagram (bc: with SO_BROADCAST; mc: out of the interface
                               of IFADDR)
    pktinfo PORT GROUP GPORT   receive one datagram with IP_PKTINFO and SO_TIMESTAMP, then send
                               one to GROUP:GPORT out of the interface whose index it gave
    ttlrecv PORT [GROUP IFADDR]
                               receive one datagram (on GROUP joined on IFADDR's interface) with
                               its TTL and TOS
    sendopts HOST PORT TEXT TTL TOS [IFADDR]
                               one datagram with IP_TTL and IP_TOS (to a group: the multicast TTL,
                               out of the interface of IFADDR)
    groups PORT GROUP IFADDR OTHER
                               sockets with and without GROUP's membership, on PORT, on another
                               port and bound to GROUP and to OTHER: print what each got, leave
                               the group, print what each got until a datagram says "end"
    connected HOST PORT        a connected socket: print its local address, send, print the answer
    connectback PORT           receive one datagram, connect to its sender, answer
"""
import errno
import select
import socket
import struct
import sys

# The host's option numbers (the socket module may lack the names).
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)
IP_RECVTOS = getattr(socket, "IP_RECVTOS", 13)
IP_RECVTTL = getattr(socket, "IP_RECVTTL", 12)
IP_TOS = socket.IP_TOS
IP_TTL = socket.IP_TTL
SO_TIMESTAMP = getattr(socket, "SO_TIMESTAMP", 29)


def echo(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    print("ready", flush=True)
    while True:
        data, peer = s.recvfrom(65535)
        s.sendto(data, peer)
        if data == b"quit":
            return


def ask(host, port, text):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    for _ in range(5):
        s.sendto(text.encode(), (host, port))
        try:
            data, peer = s.recvfrom(65535)
        except socket.timeout:
            continue
        print("answer %s from %s:%d" % (data.decode(), peer[0], peer[1]), flush=True)
        return
    print("no answer", flush=True)


def refused(host, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((host, port))
    s.send(b"anyone?")
    s.settimeout(5)
    try:
        s.recv(100)
        print("got an answer", flush=True)
    except ConnectionRefusedError:
        print("refused", flush=True)
    except socket.timeout:
        print("timed out", flush=True)


def shared(port, count):
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind(("0.0.0.0", port))
        socks.append(s)
    print("ready", flush=True)
    got = [None] * count
    for _ in range(50):
        ready, _, _ = select.select(socks, [], [], 0.2)
        for s in ready:
            got[socks.index(s)] = s.recv(100).decode()
        if all(g is not None for g in got):
            break
    for i, g in enumerate(got):
        print("socket %d got %s" % (i, g), flush=True)


def send(host, port, text, how=None, ifaddr=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if how == "bc":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    if how == "mc":
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
    s.sendto(text.encode(), (host, port))
    print("sent", flush=True)


def join(s, group, ifaddr, option=socket.IP_ADD_MEMBERSHIP):
    s.setsockopt(socket.IPPROTO_IP, option, socket.inet_aton(group) + socket.inet_aton(ifaddr))


def pktinfo(port, group, gport):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMP, 1)
    print("option %d" % s.getsockopt(socket.IPPROTO_IP, IP_PKTINFO), flush=True)
    s.bind(("0.0.0.0", port))
    print("ready", flush=True)
    data, anc, flags, peer = s.recvmsg(100, 256)
    ifindex = 0
    for level, kind, value in anc:
        if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
            ifindex, spec, addr = struct.unpack("I4s4s", value)
            print("pktinfo %s spec %s index %s" % (socket.inet_ntoa(addr), socket.inet_ntoa(spec),
                                                   "set" if ifindex else "0"), flush=True)
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMP:
            sec, usec = struct.unpack("qq", value)
            print("timestamp %s" % ("set" if sec > 0 and 0 <= usec < 1000000 else "wrong"), flush=True)
    print("data %s from %s" % (data.decode(), peer[0]), flush=True)
    # The index names the receiving interface: a datagram sent out of it (ip_mreqn) reaches the peer.
    mreqn = socket.inet_aton(group) + socket.inet_aton("0.0.0.0") + struct.pack("i", ifindex)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, mreqn)
    s.sendto(b"by-index", (group, gport))
    print("sent by index", flush=True)


def ttlrecv(port, group=None, ifaddr=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
    s.setsockopt(socket.IPPROTO_IP, IP_RECVTOS, 1)
    s.bind(("0.0.0.0", port))
    if group:
        join(s, group, ifaddr)
    print("ready", flush=True)
    data, anc, flags, peer = s.recvmsg(100, 256)
    ttl = tos = -1
    for level, kind, value in anc:
        if level == socket.IPPROTO_IP and kind == IP_TTL:
            ttl = struct.unpack("i", value)[0]
        if level == socket.IPPROTO_IP and kind == IP_TOS:
            tos = value[0]
    print("got %s ttl %d tos %d from %s" % (data.decode(), ttl, tos, peer[0]), flush=True)


def sendopts(host, port, text, ttl, tos, ifaddr=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, IP_TTL, ttl)
    s.setsockopt(socket.IPPROTO_IP, IP_TOS, tos)
    if ifaddr:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, ttl)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
        print("multicast ttl %d" % s.getsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL), flush=True)
    print("ttl %d tos %d" % (s.getsockopt(socket.IPPROTO_IP, IP_TTL), s.getsockopt(socket.IPPROTO_IP, IP_TOS)),
          flush=True)
    s.sendto(text.encode(), (host, port))
    print("sent", flush=True)


def groups(port, group, ifaddr, other):
    def sock(addr, p):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind((addr, p))
        return s
    names = ["member 0", "member 1", "no membership", "other port", "bound to the group", "bound to another group"]
    socks = [sock("0.0.0.0", port), sock("0.0.0.0", port), sock("0.0.0.0", port), sock("0.0.0.0", port + 1),
             sock(group, port), sock(other, port)]
    for i in (0, 1, 3):
        join(socks[i], group, ifaddr)
    print("ready", flush=True)

    def collect(until):
        got = [[] for _ in socks]
        for _ in range(100):
            ready, _, _ = select.select(socks, [], [], 0.2)
            for s in ready:
                got[socks.index(s)].append(s.recv(100).decode())
            if until(got):
                break
        return got

    got = collect(lambda g: all(g[i] for i in (0, 1, 2, 3, 4)))
    for name, g in zip(names, got):
        print("%s got %s" % (name, ",".join(g) or "nothing"), flush=True)
    for i in (0, 1, 3):
        join(socks[i], group, ifaddr, socket.IP_DROP_MEMBERSHIP)
    print("left", flush=True)
    # What the peer sends to the group now reaches nobody; its unicast "end" comes after it.
    got = collect(lambda g: "end" in g[0] + g[1] + g[2])
    for name, g in zip(names, got):
        print("then %s got %s" % (name, ",".join(g) or "nothing"), flush=True)


def connected(host, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((host, port))
    addr, lport = s.getsockname()
    print("local %s:%d" % (addr, lport), flush=True)
    s.settimeout(5)
    for _ in range(5):
        s.send(b"hello")
        try:
            print("answer %s" % s.recv(100).decode(), flush=True)
            break
        except socket.timeout:
            continue
    s.settimeout(60)
    try:
        s.recv(100)
    except socket.timeout:
        pass


def connectback(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    print("ready", flush=True)
    data, peer = s.recvfrom(100)
    s.connect(peer)
    print("peer %s:%d" % peer, flush=True)
    s.send(b"back")
    s.settimeout(60)
    try:
        s.recv(100)
    except socket.timeout:
        pass


def main():
    a = sys.argv[1:]
    if a[0] == "echo":
        echo(int(a[1]))
    elif a[0] == "ask":
        ask(a[1], int(a[2]), a[3])
    elif a[0] == "refused":
        refused(a[1], int(a[2]))
    elif a[0] == "shared":
        shared(int(a[1]), int(a[2]))
    elif a[0] == "send":
        send(a[1], int(a[2]), a[3], *a[4:6])
    elif a[0] == "pktinfo":
        pktinfo(int(a[1]), a[2], int(a[3]))
    elif a[0] == "ttlrecv":
        ttlrecv(int(a[1]), *a[2:4])
    elif a[0] == "sendopts":
        sendopts(a[1], int(a[2]), a[3], int(a[4]), int(a[5]), *a[6:7])
    elif a[0] == "groups":
        groups(int(a[1]), a[2], a[3], a[4])
    elif a[0] == "connected":
        connected(a[1], int(a[2]))
    elif a[0] == "connectback":
        connectback(int(a[1]))


if __name__ == "__main__":
    main()
