#!/usr/bin/python3
# Crafted IPv4 traffic for the stack across the TAP, sent from the Linux side by scapy:
#   tap_peer.py frags IFACE    fragment sets, each with the answer it must get
#   tap_peer.py burst IFACE N  N datagrams to a closed port at once; counts the errors back
#   tap_peer.py errors IFACE   protocol and port unreachable, with what they quote
#   tap_peer.py arpbad IFACE   malformed ARP requests, none of which may be answered
#   tap_peer.py probe IFACE    address probes from 0.0.0.0 (RFC 5227) for ours and a free one
# Prints one JSON object with the outcome of each case; the test judges it.
import json
import socket
import sys
import threading
import time

from scapy.all import (ARP, ICMP, IP, UDP, Ether, Raw, conf, fragment, get_if_hwaddr, sendp,
                       sniff, AsyncSniffer)

conf.verb = 0
OURS = "192.0.2.2"
PEER = "192.0.2.1"
OUR_MAC = "02:00:00:00:00:01"


def l2(iface, pkt):
    return Ether(dst=OUR_MAC, src=get_if_hwaddr(iface)) / pkt


def collect(iface, send, flt, wait=1.5, enough=None):
    """What matches flt after send(): for wait seconds, or with enough(packets) given, until it
    holds (at most 8 s: a loaded machine may answer late, and an answer that must come is
    waited for rather than taken as missing) and wait seconds after that."""
    ready = threading.Event()
    got = []
    sn = AsyncSniffer(iface=iface, filter=flt, store=False, prn=got.append, started_callback=ready.set)
    sn.start()
    # The capture must be open before anything is sent; starting it can take a while.
    ready.wait(10)
    send()
    end = time.monotonic() + (8 if enough else wait)
    while time.monotonic() < end:
        if enough and enough(list(got)):
            # Then as long again as without it, so that an answer too many is still seen.
            enough = None
            end = time.monotonic() + wait
        time.sleep(0.05)
    sn.stop()
    return list(got)


def echo_replies(pkts, ident):
    out = []
    for p in pkts:
        if p.haslayer(ICMP) and p[ICMP].type == 0 and p[ICMP].id == ident:
            out.append(p)
    return out


def frags(iface):
    payload = bytes((i * 7 + 3) & 0xff for i in range(2400))
    results = {}

    def one(name, ident, frames, want):
        got = collect(iface, lambda: sendp([l2(iface, f) for f in frames], iface=iface),
                      "icmp and src host %s" % OURS,
                      enough=(lambda pkts: len(echo_replies(pkts, ident)) >= want) if want else None)
        replies = echo_replies(got, ident)
        data = b""
        if replies:
            # The answer may come fragmented: Linux reassembles for the sniffer only if asked;
            # take the ICMP payload of the reassembled reply from the first complete one.
            r = replies[0]
            data = bytes(r[ICMP].payload) if r[IP].flags.MF == 0 and r[IP].frag == 0 else b"frag"
        results[name] = {"replies": len(replies), "want": want, "len": len(data)}

    def base(ident, n=1200, pid=0x100):
        return IP(src=PEER, dst=OURS, id=pid + ident) / ICMP(type=8, id=ident, seq=1) / Raw(payload[:n])

    # In order, reversed, shuffled.
    f = fragment(base(1), fragsize=400)
    one("in order", 1, f, 1)
    f = fragment(base(2), fragsize=400)
    one("reversed", 2, list(reversed(f)), 1)
    f = fragment(base(3), fragsize=400)
    one("shuffled", 3, [f[1], f[3], f[0], f[2]], 1)
    f = fragment(base(4), fragsize=400)
    one("duplicates", 4, [f[0], f[0], f[1], f[2], f[1], f[3]], 1)
    # A tiny fragment: more follow, but 12 bytes are no multiple of 8.
    p = bytes(base(5))
    ip = IP(p)
    tiny = IP(src=PEER, dst=OURS, id=ip.id, flags="MF", frag=0, proto=1) / Raw(bytes(ip[ICMP])[:12])
    one("tiny first fragment", 5, [tiny], 0)
    # The last fragment never comes.
    f = fragment(base(6), fragsize=400)
    one("last missing", 6, f[:-1], 0)
    # Overlapping: a second copy of the middle with the same bytes over the seams.
    f = fragment(base(7), fragsize=400)
    raw = bytes(IP(bytes(base(7)))[ICMP])
    over = IP(src=PEER, dst=OURS, id=0x107, flags="MF", frag=40, proto=1) / Raw(raw[320:720])
    one("overlapping", 7, [f[0], over, f[1], f[2], f[3]], 1)
    # A datagram that would pass 65535 bytes.
    # 44 pieces of 1480 bytes, one up to the highest offset, and 16 bytes there: 65544 in all.
    big = []
    for k in range(44):
        big.append(IP(src=PEER, dst=OURS, id=0x1ff, flags="MF", frag=k * 185, proto=1) / Raw(b"\0" * 1480))
    big.append(IP(src=PEER, dst=OURS, id=0x1ff, flags="MF", frag=44 * 185, proto=1) / Raw(b"\0" * 408))
    big.append(IP(src=PEER, dst=OURS, id=0x1ff, flags=0, frag=8191, proto=1) / Raw(b"\0" * 16))
    one("over 65535", 9, big, 0)
    # A whole packet afterwards is still answered.
    one("plain afterwards", 10, [base(10, 64)], 1)
    print(json.dumps(results))


def burst(iface, n):
    # Built beforehand and written through one packet socket, so that all leave within a few
    # milliseconds (scapy's own sending takes about as long per frame as the limit's period).
    frames = [bytes(l2(iface, IP(src=PEER, dst=OURS, id=i) / UDP(sport=40000, dport=9000 + i) / Raw(b"x")))
              for i in range(n)]
    spent = [0.0]

    def send_all():
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
        s.bind((iface, 0))
        t0 = time.monotonic()
        for f in frames:
            s.send(f)
        spent[0] = time.monotonic() - t0
        s.close()

    got = collect(iface, send_all, "icmp and src host %s" % OURS, wait=0.5)
    errs = [p for p in got if p.haslayer(ICMP) and p[ICMP].type == 3 and p[ICMP].code == 3]
    print(json.dumps({"errors": len(errs), "sent in": spent[0]}))


def errors(iface):
    out = {}
    pkt = IP(src=PEER, dst=OURS, proto=253, id=77) / Raw(bytes(range(64)))
    got = collect(iface, lambda: sendp(l2(iface, pkt), iface=iface), "icmp and src host %s" % OURS)
    for p in got:
        if p.haslayer(ICMP) and p[ICMP].type == 3:
            out["proto"] = {"code": p[ICMP].code, "quoted": bytes(p[ICMP].payload).hex(),
                            "sent": bytes(IP(bytes(pkt)))[:28].hex()}
    print(json.dumps(out))


def arpbad(iface):
    # From a sender of its own, so that what answers Linux's neighbour probes is not counted.
    mac = "02:00:00:00:00:50"
    good = ARP(op=1, hwsrc=mac, psrc="192.0.2.50", pdst=OURS)
    cases = {
        "hlen 255": bytes(good)[:4] + b"\xff" + bytes(good)[5:],
        "plen 0": bytes(good)[:5] + b"\x00" + bytes(good)[6:],
        "plen 16": bytes(good)[:5] + b"\x10" + bytes(good)[6:],
        "hlen 16": bytes(good)[:4] + b"\x10" + bytes(good)[5:] + b"\x41" * 20,
        "truncated": bytes(good)[:10],
        "well formed": bytes(good),
    }
    out = {}
    for name, body in cases.items():
        frame = Ether(dst="ff:ff:ff:ff:ff:ff", src=mac, type=0x0806) / Raw(body)
        got = collect(iface, lambda: sendp(frame, iface=iface), "arp and ether dst %s" % mac, wait=0.6)
        out[name] = len(got)
    print(json.dumps(out))


def probe(iface):
    mac = get_if_hwaddr(iface)
    out = {}
    for name, target in (("taken", OURS), ("free", "192.0.2.77")):
        frame = Ether(dst="ff:ff:ff:ff:ff:ff", src=mac) / ARP(op=1, hwsrc=mac, psrc="0.0.0.0", hwdst="00:00:00:00:00:00",
                                                               pdst=target)
        got = collect(iface, lambda: sendp(frame, iface=iface), "arp and ether src %s" % OUR_MAC, wait=0.6)
        out[name] = [{"op": a[ARP].op, "psrc": a[ARP].psrc, "pdst": a[ARP].pdst, "hwsrc": a[ARP].hwsrc,
                      "hwdst": a[ARP].hwdst, "edst": a[Ether].dst} for a in got if a.haslayer(ARP)]
    print(json.dumps(out))


if __name__ == "__main__":
    cmd, iface = sys.argv[1], sys.argv[2]
    if cmd == "frags":
        frags(iface)
    elif cmd == "burst":
        burst(iface, int(sys.argv[3]))
    elif cmd == "errors":
        errors(iface)
    elif cmd == "arpbad":
        arpbad(iface)
    elif cmd == "probe":
        probe(iface)
