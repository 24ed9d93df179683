#!/usr/bin/env python3
"""Neighbour-discovery messages a hostile or made-up peer sends the manager across the TAP.

    nd_peer.py row NAME IFACE           one crafted message of the table below; prints
                                        "answered" when the manager sent a neighbour
                                        advertisement within a second, else "silent"
    nd_peer.py advert IFACE MAC O       an unsolicited advertisement for 2001:db8::1 from MAC
                                        (override flag O: 0 or 1), as a spoofer would send it
    nd_peer.py flood IFACE COUNT        COUNT solicitations for 2001:db8::2, each from another
                                        made-up sender of 2001:db8::/64; prints "sent N"
    nd_peer.py ra NAME IFACE            one router advertisement of the table below (from
                                        fe80::66 with the interface's address); prints "sent"
    nd_peer.py router IFACE SRC MAC LIFETIME PREFIX
                                        a router advertisement from SRC (link-local) and MAC with
                                        that router lifetime and PREFIX/64 (on-link, autonomous,
                                        lifetimes 20 and 10 s); prints "sent"
    nd_peer.py raflood IFACE COUNT PREFIXES LIFETIME
                                        COUNT advertisements, each from another made-up router
                                        with PREFIXES prefixes of its own, router and prefix
                                        lifetimes LIFETIME; prints "sent N"

The manager is 02:00:00:00:00:02 with 2001:db8::2; the namespace's own address is 2001:db8::1.
"""
import random
import struct
import socket
import sys
import threading
import time

from scapy.all import (AsyncSniffer, Ether, ICMPv6ND_NA, ICMPv6ND_NS, ICMPv6ND_RA, ICMPv6NDOptDstLLAddr,
                       ICMPv6NDOptMTU, ICMPv6NDOptPrefixInfo, ICMPv6NDOptSrcLLAddr, IPv6, Raw, get_if_hwaddr,
                       raw, sendp)

OURS = "2001:db8::2"
SOLICITED = "ff02::1:ff00:2"
SOLICITED_MAC = "33:33:ff:00:00:02"
MANAGER_MAC = "02:00:00:00:00:02"
LINUX = "2001:db8::1"


def rows(mac):
    slla = bytes(ICMPv6NDOptSrcLLAddr(lladdr=mac))
    to_group = Ether(dst=SOLICITED_MAC, src=mac)
    unknown = b"".join(bytes([200, 1, 0, 0, 0, 0, 0, 0]) for _ in range(11))
    return {
        # A well-formed solicitation: the control row.
        "good": to_group / IPv6(src=LINUX, dst=SOLICITED, hlim=255) / ICMPv6ND_NS(tgt=OURS) /
        ICMPv6NDOptSrcLLAddr(lladdr=mac),
        "hop_limit_64": to_group / IPv6(src=LINUX, dst=SOLICITED, hlim=64) / ICMPv6ND_NS(tgt=OURS) /
        ICMPv6NDOptSrcLLAddr(lladdr=mac),
        "bad_checksum": to_group / IPv6(src=LINUX, dst=SOLICITED, hlim=255) / ICMPv6ND_NS(tgt=OURS, cksum=0x1234) /
        ICMPv6NDOptSrcLLAddr(lladdr=mac),
        # An option of length 0, and one that claims more than the message holds.
        "option_length_0": to_group / IPv6(src=LINUX, dst=SOLICITED, hlim=255) / ICMPv6ND_NS(tgt=OURS) /
        Raw(bytes([1, 0]) + slla[2:]),
        "short_option": to_group / IPv6(src=LINUX, dst=SOLICITED, hlim=255) / ICMPv6ND_NS(tgt=OURS) /
        Raw(bytes([1, 2]) + slla[2:]),
        # Twelve options: past the parse limit, still taken.
        "too_many_options": to_group / IPv6(src=LINUX, dst=SOLICITED, hlim=255) / ICMPv6ND_NS(tgt=OURS) /
        Raw(slla + unknown),
        "multicast_target": to_group / IPv6(src=LINUX, dst=SOLICITED, hlim=255) / ICMPv6ND_NS(tgt="ff02::1") /
        ICMPv6NDOptSrcLLAddr(lladdr=mac),
        "probe_with_link_option": to_group / IPv6(src="::", dst=SOLICITED, hlim=255) / ICMPv6ND_NS(tgt=OURS) /
        ICMPv6NDOptSrcLLAddr(lladdr=mac),
        "advert_hop_limit_64": Ether(dst="33:33:00:00:00:01", src=mac) / IPv6(src=LINUX, dst="ff02::1", hlim=64) /
        ICMPv6ND_NA(tgt=LINUX, R=0, S=0, O=1) / ICMPv6NDOptDstLLAddr(lladdr=mac),
        "solicited_advert_to_a_group": Ether(dst="33:33:00:00:00:01", src=mac) /
        IPv6(src=LINUX, dst="ff02::1", hlim=255) / ICMPv6ND_NA(tgt=LINUX, R=0, S=1, O=1) /
        ICMPv6NDOptDstLLAddr(lladdr=mac),
        # Link-layer addresses that name a group (IPv4's, IPv6's, the broadcast address): no
        # neighbour has one.
        "solicit_with_a_group_address": to_group / IPv6(src=LINUX, dst=SOLICITED, hlim=255) / ICMPv6ND_NS(tgt=OURS) /
        ICMPv6NDOptSrcLLAddr(lladdr="01:00:5e:00:00:01"),
        "solicit_with_the_broadcast_address": to_group / IPv6(src=LINUX, dst=SOLICITED, hlim=255) /
        ICMPv6ND_NS(tgt=OURS) / ICMPv6NDOptSrcLLAddr(lladdr="ff:ff:ff:ff:ff:ff"),
        "advert_of_a_group_address": Ether(dst="33:33:00:00:00:01", src=mac) /
        IPv6(src=LINUX, dst="ff02::1", hlim=255) / ICMPv6ND_NA(tgt=LINUX, R=0, S=0, O=1) /
        ICMPv6NDOptDstLLAddr(lladdr="33:33:00:00:00:01"),
        "advert_of_our_address": Ether(dst="33:33:00:00:00:01", src=mac) / IPv6(src=LINUX, dst="ff02::1", hlim=255) /
        ICMPv6ND_NA(tgt=OURS, R=0, S=0, O=1) / ICMPv6NDOptDstLLAddr(lladdr=mac),
    }


ROUTER = "fe80::66"
ALL_NODES_MAC = "33:33:00:00:00:01"


def prefix(p, plen=64, la=(1, 1)):
    return ICMPv6NDOptPrefixInfo(prefix=p, prefixlen=plen, L=la[0], A=la[1], validlifetime=20,
                                 preferredlifetime=10)


def ra_rows(mac):
    to_all = Ether(dst=ALL_NODES_MAC, src=mac)
    good = prefix("2001:db8:70::")
    slla = ICMPv6NDOptSrcLLAddr(lladdr=mac)
    pio = bytes(prefix("2001:db8:71::"))
    return {
        "ra_hop_limit_64": to_all / IPv6(src=ROUTER, dst="ff02::1", hlim=64) / ICMPv6ND_RA(chlim=7) / slla / good,
        "ra_global_source": to_all / IPv6(src=LINUX, dst="ff02::1", hlim=255) / ICMPv6ND_RA(chlim=7) / slla / good,
        "ra_option_length_0": to_all / IPv6(src=ROUTER, dst="ff02::1", hlim=255) / ICMPv6ND_RA(chlim=7) /
        Raw(bytes([3, 0]) + pio[2:]),
        "ra_option_past_the_end": to_all / IPv6(src=ROUTER, dst="ff02::1", hlim=255) / ICMPv6ND_RA(chlim=7) /
        Raw(bytes([3, 5]) + pio[2:]),
        "ra_lladdr_length_2": to_all / IPv6(src=ROUTER, dst="ff02::1", hlim=255) / ICMPv6ND_RA(routerlifetime=0) /
        Raw(bytes([1, 2]) + bytes(slla)[2:] + bytes(8)) / prefix("2001:db8:73::"),
        # A /48 for autoconfiguration on Ethernet: the prefix, but no address from it.
        "ra_prefix_48": to_all / IPv6(src=ROUTER, dst="ff02::1", hlim=255) / ICMPv6ND_RA(routerlifetime=0) / slla /
        prefix("2001:db8:72::", 48),
        "ra_mtu_1279": to_all / IPv6(src=ROUTER, dst="ff02::1", hlim=255) / ICMPv6ND_RA(routerlifetime=0) / slla /
        ICMPv6NDOptMTU(mtu=1279),
    }


def ra(name, iface):
    sendp(ra_rows(get_if_hwaddr(iface))[name], iface=iface, verbose=0)
    print("sent")


def router(iface, src, mac, lifetime, p):
    sendp(Ether(dst=ALL_NODES_MAC, src=mac) / IPv6(src=src, dst="ff02::1", hlim=255) /
          ICMPv6ND_RA(routerlifetime=int(lifetime)) / ICMPv6NDOptSrcLLAddr(lladdr=mac) /
          ICMPv6NDOptPrefixInfo(prefix=p, prefixlen=64, L=1, A=1, validlifetime=20, preferredlifetime=10),
          iface=iface, verbose=0)
    print("sent")


def raflood(iface, count, prefixes, lifetime):
    pkt = (Ether(dst=ALL_NODES_MAC, src="02:00:00:00:00:00") / IPv6(src="fe80::", dst="ff02::1", hlim=255) /
           ICMPv6ND_RA(routerlifetime=lifetime) / ICMPv6NDOptSrcLLAddr(lladdr="02:00:00:00:00:00"))
    for _ in range(prefixes):
        pkt = pkt / ICMPv6NDOptPrefixInfo(prefix="2001:db8::", prefixlen=64, L=1, A=1, validlifetime=lifetime,
                                          preferredlifetime=lifetime)
    template = bytearray(raw(pkt))
    rng = random.Random(4191)
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((iface, 0))
    dst = socket.inet_pton(socket.AF_INET6, "ff02::1")
    sent = 0
    for i in range(count):
        f = template
        mac = b"\x02" + struct.pack("!I", rng.getrandbits(32)) + bytes([rng.randrange(256)])
        src = b"\xfe\x80" + bytes(6) + struct.pack("!Q", rng.getrandbits(64) | 0x100)
        f[6:12] = mac
        f[22:38] = src
        icmp_at = 54
        f[icmp_at + 16 + 2:icmp_at + 16 + 8] = mac  # the source link-layer option
        for j in range(prefixes):
            at = icmp_at + 24 + 32 * j + 16
            f[at:at + 8] = b"\x20\x01\x0d\xb8" + struct.pack("!HH", 0x8000 + (i >> 4), ((i & 15) << 8) | j)
        icmp = bytes(f[icmp_at:])
        icmp = icmp[:2] + b"\0\0" + icmp[4:]
        pseudo = src + dst + struct.pack("!I", len(icmp)) + b"\0\0\0\x3a"
        f[icmp_at + 2:icmp_at + 4] = struct.pack("!H", checksum(pseudo + icmp))
        try:
            s.send(bytes(f))
            sent += 1
        except OSError:
            pass
    print("sent %d" % sent)


def row(name, iface):
    mac = get_if_hwaddr(iface)
    pkt = rows(mac)[name]
    # The message goes once the sniffer listens: an answer sent before would go unseen.
    listening = threading.Event()
    sniffer = AsyncSniffer(iface=iface, store=True, started_callback=listening.set,
                           lfilter=lambda p: p.haslayer(Ether) and p[Ether].src == MANAGER_MAC and
                           p.haslayer(ICMPv6ND_NA))
    sniffer.start()
    listening.wait(10)
    sendp(pkt, iface=iface, verbose=0)
    time.sleep(1.0)
    got = sniffer.stop()
    print("answered" if got else "silent")


def advert(iface, mac, override):
    sendp(Ether(dst="33:33:00:00:00:01", src=mac) / IPv6(src=LINUX, dst="ff02::1", hlim=255) /
          ICMPv6ND_NA(tgt=LINUX, R=0, S=0, O=int(override)) / ICMPv6NDOptDstLLAddr(lladdr=mac),
          iface=iface, verbose=0)
    print("sent")


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def flood(iface, count):
    template = bytearray(raw(Ether(dst=SOLICITED_MAC, src="02:00:00:00:00:00") /
                             IPv6(src="2001:db8::", dst=SOLICITED, hlim=255) / ICMPv6ND_NS(tgt=OURS) /
                             ICMPv6NDOptSrcLLAddr(lladdr="02:00:00:00:00:00")))
    rng = random.Random(4861)
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((iface, 0))
    sent = 0
    dst = socket.inet_pton(socket.AF_INET6, SOLICITED)
    for _ in range(count):
        f = template
        mac = b"\x02" + struct.pack("!I", rng.getrandbits(32)) + bytes([rng.randrange(256)])
        src = socket.inet_pton(socket.AF_INET6, "2001:db8::") [:8] + struct.pack("!Q", rng.getrandbits(64) | 0x100)
        f[6:12] = mac
        f[22:38] = src
        f[14 + 40 + 26:14 + 40 + 32] = mac          # the source link-layer option's address
        icmp = bytes(f[54:])
        icmp = icmp[:2] + b"\0\0" + icmp[4:]
        pseudo = src + dst + struct.pack("!I", len(icmp)) + b"\0\0\0\x3a"
        f[56:58] = struct.pack("!H", checksum(pseudo + icmp))
        try:
            s.send(bytes(f))
            sent += 1
        except OSError:
            pass
    print("sent %d" % sent)


def main():
    cmd = sys.argv[1]
    if cmd == "row":
        row(sys.argv[2], sys.argv[3])
    elif cmd == "advert":
        advert(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "flood":
        flood(sys.argv[2], int(sys.argv[3]))
    elif cmd == "ra":
        ra(sys.argv[2], sys.argv[3])
    elif cmd == "router":
        router(*sys.argv[2:7])
    elif cmd == "raflood":
        raflood(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
