#!/usr/bin/python3
# The Linux hosts on both sides of the manager acting as a router:
#   forward_peer.py script IFACE ROUTER_MAC   a fixed list of IPv4 packets, sent twice from this
#                                             side (the first pass makes the manager's flows,
#                                             the second may leave by them): sizes, TOS, DF,
#                                             TTLs, options, fragments, a bad checksum, a
#                                             network without a route
#   forward_peer.py udp-send DST PORT N [GAP] N numbered datagrams of 1000 bytes, paced (GAP:
#                                             seconds after each one)
#   forward_peer.py udp-recv PORT N SECONDS   counts the right datagrams until N or the time
#                                             is up; prints the count
import socket
import sys
import time

A = "192.0.2.1"
B = "198.51.100.1"


def payload(n, seed):
    return bytes((i * 31 + seed) & 0xff for i in range(n))


def script(iface, router_mac):
    import logging
    logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
    from scapy.all import IP, UDP, Ether, IPOption_EOL, IPOption_NOP, Raw, conf, fragment, get_if_hwaddr, sendp
    conf.verb = 0
    mine = get_if_hwaddr(iface)
    pkts = []
    ident = 0x4000
    for size in (18, 100, 512, 900, 972):
        for tos in (0, 0x10, 0xb8):
            ident += 1
            pkts.append(IP(src=A, dst=B, id=ident, tos=tos, flags="DF") / UDP(sport=40000 + tos, dport=40001) /
                        Raw(payload(size, ident)))
    for ttl in (1, 2, 3):
        ident += 1
        pkts.append(IP(src=A, dst=B, id=ident, ttl=ttl) / UDP(sport=40000, dport=40001) / Raw(payload(40, ident)))
    # Larger than the link to B: fragmented by the router, or refused with its MTU under DF.
    ident += 1
    pkts.append(IP(src=A, dst=B, id=ident) / UDP(sport=40000, dport=40001) / Raw(payload(1400, ident)))
    ident += 1
    pkts.append(IP(src=A, dst=B, id=ident, flags="DF") / UDP(sport=40000, dport=40001) / Raw(payload(1400, ident)))
    ident += 1
    pkts.append(IP(src=A, dst=B, id=ident, options=[IPOption_NOP()] * 3 + [IPOption_EOL()]) / UDP(sport=40000, dport=40001) /
                Raw(payload(60, ident)))
    ident += 1
    pkts.extend(fragment(IP(src=A, dst=B, id=ident) / UDP(sport=40000, dport=40001) / Raw(payload(600, ident)),
                         fragsize=256))
    ident += 1
    bad = IP(src=A, dst=B, id=ident) / UDP(sport=40000, dport=40001) / Raw(payload(60, ident))
    bad = IP(bytes(bad))
    bad.chksum ^= 0x0101
    pkts.append(bad)
    ident += 1
    pkts.append(IP(src=A, dst="203.0.113.7", id=ident) / UDP(sport=40000, dport=40001) / Raw(payload(60, ident)))
    frames = [Ether(src=mine, dst=router_mac) / p for p in pkts]
    for rnd in range(2):
        for f in frames:
            sendp(f, iface=iface)
            time.sleep(0.003)
        time.sleep(0.3)
    print(len(frames))


def udp_send(dst, port, n, gap=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for i in range(n):
        s.sendto(i.to_bytes(4, "big") + payload(996, i), (dst, port))
        if gap is not None:
            time.sleep(gap)
        elif i % 20 == 19:
            time.sleep(0.002)
    print(n)


def udp_recv(port, n, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind(("0.0.0.0", port))
    s.settimeout(0.2)
    seen = set()
    end = time.time() + seconds
    # Ready: the sender waits for this line.
    print("ready", flush=True)
    while len(seen) < n and time.time() < end:
        try:
            d = s.recv(2048)
        except socket.timeout:
            continue
        i = int.from_bytes(d[:4], "big")
        if len(d) == 1000 and d[4:] == payload(996, i):
            seen.add(i)
    print(len(seen), flush=True)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "script":
        script(sys.argv[2], sys.argv[3])
    elif mode == "udp-send":
        udp_send(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]) if len(sys.argv) > 5 else None)
    elif mode == "udp-recv":
        udp_recv(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
    else:
        sys.exit("unknown mode " + mode)
