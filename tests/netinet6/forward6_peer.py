#!/usr/bin/python3
# Host A of the IPv6 forwarding test, towards the manager on its link:
#   forward6_peer.py redirects IFACE MAC SRC_LL DST_LL   sends the crafted redirect table, each
#                                             row from SRC_LL (or its own source) to DST_LL; prints
#                                             one "name target destination good" line a row
# The good rows name destinations in 2001:db8:5::/64 through fe80::9; the bad ones each break
# one rule of RFC 4861 (8.1) and must leave their destination's route as it was.
import sys


def redirects(iface, mac, src_ll, dst_ll):
    import logging
    logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
    from scapy.all import (Ether, ICMPv6ND_Redirect, ICMPv6NDOptDstLLAddr, ICMPv6NDOptRedirectedHdr, IPv6, Raw,
                           conf, get_if_hwaddr, sendp)
    conf.verb = 0
    mine = get_if_hwaddr(iface)
    router2 = "fe80::9"
    opt_ll = ICMPv6NDOptDstLLAddr(lladdr="02:00:00:00:00:09")
    quoted = ICMPv6NDOptRedirectedHdr(pkt=IPv6(src="2001:db8:2::1", dst="2001:db8:5::1") / Raw(b"x" * 32))
    rows = [
        # name, source, hop limit, target, destination, options, good
        ("good", src_ll, 255, router2, "2001:db8:5::1", opt_ll / quoted, True),
        ("good-no-options", src_ll, 255, router2, "2001:db8:5::2", None, True),
        ("global-source", "2001:db8:2::1", 255, router2, "2001:db8:5::3", opt_ll, False),
        ("hop-limit-64", src_ll, 64, router2, "2001:db8:5::4", opt_ll, False),
        ("not-the-first-hop", "fe80::7", 255, router2, "2001:db8:5::5", opt_ll, False),
        ("global-target", src_ll, 255, "2001:db8:2::9", "2001:db8:5::6", opt_ll, False),
        ("lladdr-length-16", src_ll, 255, router2, "2001:db8:5::7",
         ICMPv6NDOptDstLLAddr(lladdr="02:00:00:00:00:09", len=2) / Raw(b"\0" * 8), False),
        ("option-length-0", src_ll, 255, router2, "2001:db8:5::8", Raw(b"\x02\x00" + b"\0" * 6), False),
    ]
    frames = []
    for name, src, hlim, target, dst, opts, good in rows:
        rd = ICMPv6ND_Redirect(tgt=target, dst=dst)
        if opts is not None:
            rd = rd / opts
        frames.append(Ether(src=mine, dst=mac) / IPv6(src=src, dst=dst_ll, hlim=hlim) / rd)
        print(name, target, dst, int(good))
    for f in frames:
        sendp(f, iface=iface)
    sys.stdout.flush()


if __name__ == "__main__":
    if sys.argv[1] == "redirects":
        redirects(*sys.argv[2:6])
    else:
        sys.exit("unknown command " + sys.argv[1])
