#!/usr/bin/env python3
"""A group's listener and sender in a Linux namespace, for the multicast-routing test.

    mcast6_peer.py listen IFACE GROUP PORT          joins GROUP on IFACE (the kernel reports it
                                                    with MLD), prints "joined", then each
                                                    datagram's text on a line of its own
    mcast6_peer.py send IFACE GROUP PORT HOPS WORD COUNT
                                                    sends WORD1 .. WORDCOUNT to GROUP out of
                                                    IFACE with hop limit HOPS, 0.3 s apart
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


if __name__ == "__main__":
    if sys.argv[1] == "listen":
        listen(*sys.argv[2:5])
    else:
        send(*sys.argv[2:8])
