#!/usr/bin/env python3
"""A group's listener and sender in a Linux namespace, for the multicast-routing test.

    mcast6_peer.py listen IFACE GROUP PORT          joins GROUP on IFACE (the kernel reports it
                                                    with MLD), prints "joined", then each
                                                    datagram's text on a line of its own
    mcast6_peer.py send IFACE GROUP PORT HOPS WORD COUNT
                                                    sends WORD1 .. WORDCOUNT to GROUP out of
                                                    IFACE with hop limit HOPS, 0.3 s apart
    mcast6_peer.py register FROM TO SOURCE GROUP PORT WORD COUNT
                                                    as a rendezvous point's neighbour would:
                                                    PIM registers from FROM to TO, each around
                                                    a datagram WORDn from SOURCE to GROUP
                                                    (hop limit 9), 0.3 s apart; with WORD "v4"
                                                    one register around an IPv4 header instead
"""
import socket
import struct
import sys
import time


def listen(iface, group, port):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::", int(port)))
    mreq = socket.inet_pton(socket.AF_INET6, group) + struct.pack("@I", socket.if_nametoindex(iface))
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP, mreq)
    print("joined", flush=True)
    while True:
        data, _ = s.recvfrom(2048)
        print(data.decode(errors="replace"), flush=True)


def send(iface, group, port, hops, word, count):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, socket.if_nametoindex(iface))
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, int(hops))
    for i in range(1, int(count) + 1):
        s.sendto(("%s%d" % (word, i)).encode(), (group, int(port)))
        time.sleep(0.3)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def pseudo(src, dst, length, nxt):
    return (socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst) +
            struct.pack("!IxxxB", length, nxt))


def register(frm, to, source, group, port, word, count):
    s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, 103)
    s.bind((frm, 0))
    for i in range(1, int(count) + 1):
        if word == "v4":
            inner = bytes([0x45, 0, 0, 28, 0, 0, 0, 0, 9, 17, 0, 0, 192, 0, 2, 1, 233, 252, 0, 1]) + bytes(20)
        else:
            data = ("%s%d" % (word, i)).encode()
            udp = struct.pack("!HHHH", 5000, int(port), 8 + len(data), 0) + data
            sum_ = checksum(pseudo(source, group, len(udp), 17) + udp) or 0xffff
            udp = udp[:6] + struct.pack("!H", sum_) + udp[8:]
            inner = (struct.pack("!IHBB", 0x60000000, len(udp), 17, 9) + socket.inet_pton(socket.AF_INET6, source) +
                     socket.inet_pton(socket.AF_INET6, group) + udp)
        head = bytes([0x21, 0, 0, 0, 0, 0, 0, 0])
        sum_ = checksum(pseudo(frm, to, 8, 103) + head)
        s.sendto(head[:2] + struct.pack("!H", sum_) + head[4:] + inner, (to, 0))
        time.sleep(0.3)


if __name__ == "__main__":
    if sys.argv[1] == "listen":
        listen(*sys.argv[2:5])
    elif sys.argv[1] == "register":
        register(*sys.argv[2:9])
    else:
        send(*sys.argv[2:8])
