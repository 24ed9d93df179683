#!/usr/bin/env python3
"""Multicast listener messages a router or another listener on the link sends the manager
across the TAP (version 1, each behind a hop-by-hop header with the router alert, hop limit 1).

    mld_peer.py query IFACE GROUP DELAY [SRC]
                      a query from SRC (default: the interface's link-local address) with
                      maximum response delay DELAY ms; GROUP :: is a general query (to ff02::1),
                      any other a query for that group (to the group); prints "sent"
    mld_peer.py report IFACE GROUP
                      another listener's report for GROUP, from fe80::77 and 02:00:00:00:00:77;
                      prints "sent"
    mld_peer.py silenced IFACE GROUP DELAY
                      a query for GROUP and at once (in one burst) the other listener's report
                      for it, as a listener on the link answers before the manager; prints "sent"
"""
import socket
import sys

from scapy.all import Ether, conf, get_if_hwaddr, sendp
from scapy.layers.inet6 import ICMPv6MLQuery, ICMPv6MLReport, IPv6, IPv6ExtHdrHopByHop, RouterAlert

conf.verb = 0


def link_local(iface):
    with open("/proc/net/if_inet6") as f:
        for line in f:
            hexaddr, _, _, scope, _, name = line.split()
            if name == iface and scope == "20":
                return ":".join(hexaddr[i:i + 4] for i in range(0, 32, 4))
    sys.exit("no link-local address on " + iface)


def group_mac(group):
    b = socket.inet_pton(socket.AF_INET6, group)
    return "33:33:%02x:%02x:%02x:%02x" % (b[12], b[13], b[14], b[15])


def packet(src, mac, dst, msg):
    return (Ether(src=mac, dst=group_mac(dst)) / IPv6(src=src, dst=dst, hlim=1) /
            IPv6ExtHdrHopByHop(options=[RouterAlert(value=0)]) / msg)


def send(iface, pkts):
    sendp(pkts, iface=iface)
    print("sent", flush=True)


def query_packet(iface, group, delay, src=None):
    dst = "ff02::1" if group == "::" else group
    return packet(src or link_local(iface), get_if_hwaddr(iface), dst, ICMPv6MLQuery(mrd=int(delay), mladdr=group))


def report_packet(group):
    return packet("fe80::77", "02:00:00:00:00:77", group, ICMPv6MLReport(mladdr=group))


def query(iface, group, delay, src=None):
    send(iface, [query_packet(iface, group, delay, src)])


def report(iface, group):
    send(iface, [report_packet(group)])


def silenced(iface, group, delay):
    send(iface, [query_packet(iface, group, delay), report_packet(group)])


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    {"query": query, "report": report, "silenced": silenced}[cmd](*args)
