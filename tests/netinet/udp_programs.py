#!/usr/bin/env python3
"""Small UDP programs for the peer tests, run either through korvan-run (the manager's
sockets) or inside the test's namespace (Linux's). Each prints what it saw, one fact a line.

    echo PORT                  answer every datagram with itself until one says "quit"
    ask HOST PORT TEXT         send TEXT, print the answer
    refused HOST PORT          a connected socket sends to a closed port: print the error
    shared PORT COUNT          COUNT sockets with SO_REUSEPORT on PORT: print what each got
    send HOST PORT TEXT [bc]   one datagram (bc: with SO_BROADCAST)
    pktinfo PORT               receive one datagram with IP_PKTINFO and SO_TIMESTAMP
"""
import errno
import select
import socket
import struct

# The host's packet-information and time-stamp options (the socket module may lack the names).
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)
SO_TIMESTAMP = getattr(socket, "SO_TIMESTAMP", 29)
import sys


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


def send(host, port, text, bc=False):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if bc:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.sendto(text.encode(), (host, port))
    print("sent", flush=True)


def pktinfo(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMP, 1)
    s.bind(("0.0.0.0", port))
    print("ready", flush=True)
    data, anc, flags, peer = s.recvmsg(100, 256)
    for level, kind, value in anc:
        if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
            ifindex, spec, addr = struct.unpack("I4s4s", value)
            print("pktinfo %s index %s" % (socket.inet_ntoa(addr), "set" if ifindex else "0"), flush=True)
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMP:
            sec, usec = struct.unpack("qq", value)
            print("timestamp %s" % ("set" if sec > 0 else "zero"), flush=True)
    print("data %s from %s" % (data.decode(), peer[0]), flush=True)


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
        send(a[1], int(a[2]), a[3], len(a) > 4)
    elif a[0] == "pktinfo":
        pktinfo(int(a[1]))


if __name__ == "__main__":
    main()
