#!/usr/bin/python3
"""Crafted TCP segments for the manager (192.0.2.2, or 2001:db8::2 over IPv6; a listener on
7200, nothing on 7299), sent from the test's namespace onto the TAP with scapy. Frames go out
below Linux's own stack (so its firewall does not see them); the test's firewall keeps Linux's
resets for our ports (41000 and up) from reaching the manager. One row of the table per command
line (row6 and flood6: the same over IPv6):

    row IFACE NAME [PORT]
                     run one row from PORT (else a random one); print what the manager
                     answered: "reply FLAGS CHECKS...", "reply none", and for rows on a
                     connection whether it lives after
    flood IFACE N    N SYNs to 7200 from N ports of one address, no handshake completed
"""
import random
import sys
import threading
import time

from scapy.all import IP, IPv6, TCP, Ether, Raw, AsyncSniffer, conf, get_if_hwaddr, sendp

conf.verb = 0
US = "192.0.2.1"
MGR = "192.0.2.2"
MGR_MAC = "02:00:00:00:00:02"
LISTEN, CLOSED = 7200, 7299
# The addresses the rows aim at beyond the manager's own, by family: a broadcast (IPv4 only)
# and a multicast destination with its link-layer address, and a source no answer may go to.
V6 = False
BROADCAST, BROADCAST_MAC = "192.0.2.255", "ff:ff:ff:ff:ff:ff"
MULTICAST, MULTICAST_MAC = "224.0.0.1", "01:00:5e:00:00:01"


def use_ipv6():
    global V6, US, MGR, BROADCAST, MULTICAST, MULTICAST_MAC
    V6, US, MGR = True, "2001:db8::1", "2001:db8::2"
    BROADCAST = None
    MULTICAST, MULTICAST_MAC = "ff02::1", "33:33:00:00:00:01"


def ip(src, dst, **kw):
    """The network header of either family (proto names the next header)."""
    if V6:
        if "proto" in kw:
            kw["nh"] = kw.pop("proto")
        return IPv6(src=src, dst=dst, **kw)
    return IP(src=src, dst=dst, **kw)


def sniffer(iface, flt):
    """A capture that is open when this returns: scapy starts it on a thread of its own, which
    on a loaded machine may take longer than any fixed pause."""
    ready = threading.Event()
    sn = AsyncSniffer(iface=iface, filter=flt, started_callback=ready.set)
    sn.start()
    if not ready.wait(15):
        sys.exit("the capture did not start")
    return sn


class Wire:
    def __init__(self, iface):
        self.iface = iface
        self.mac = get_if_hwaddr(iface)

    def frame(self, ip, dst_mac=MGR_MAC):
        return Ether(src=self.mac, dst=dst_mac) / ip

    def exchange(self, ip, sport, wait=0.8, dst_mac=MGR_MAC):
        """Sends one packet; the manager's segments to sport within `wait` seconds."""
        sn = sniffer(self.iface, "tcp and ether src %s and dst port %d" % (MGR_MAC, sport))
        sendp(self.frame(ip, dst_mac), iface=self.iface)
        time.sleep(wait)
        got = sn.stop() or []
        return [p[TCP] for p in got if TCP in p]


def flags(t):
    return "".join(c for c, bit in (("F", 0x01), ("S", 0x02), ("R", 0x04), ("P", 0x08), ("A", 0x10), ("U", 0x20))
                   if int(t.flags) & bit)


def seg(sport, dport=LISTEN, **kw):
    return ip(US, MGR) / TCP(sport=sport, dport=dport, **kw)


class Conn:
    """A connection to the listener, opened by hand: our sequence numbers, the manager's."""

    def __init__(self, wire, sport, ts=False):
        self.w, self.sport, self.ts = wire, sport, ts
        self.seq, self.tsval = 1000, 100
        opts = [("MSS", 1460)] + ([("Timestamp", (self.tsval, 0))] if ts else [])
        got = wire.exchange(seg(sport, flags="S", seq=self.seq, window=65535, options=opts), sport)
        sa = [t for t in got if flags(t) == "SA"]
        if not sa:
            raise SystemExit("reply no-synack " + " ".join(flags(t) for t in got))
        self.seq += 1
        self.rcv = sa[0].seq + 1
        self.their_ts = self.ts_of(sa[0])
        wire.exchange(self.pkt("A"), sport, wait=0.2)

    @staticmethod
    def ts_of(t):
        for o in t.options:
            if o[0] == "Timestamp":
                return o[1][0]
        return 0

    def pkt(self, fl, data=b"", seq=None, ack=None, tsval=None, **kw):
        opts = []
        if self.ts:
            opts = [("Timestamp", (self.tsval if tsval is None else tsval, self.their_ts))]
        p = seg(self.sport, flags=fl, seq=self.seq if seq is None else seq, ack=self.rcv if ack is None else ack,
                window=65535, options=opts, **kw)
        return p / Raw(data) if data else p

    def send(self, p, wait=0.8):
        return self.w.exchange(p, self.sport, wait)

    def alive(self):
        """Data at the next sequence number: acknowledged while the connection lives."""
        got = self.send(self.pkt("PA", b"ping\n"))
        if any(flags(t) == "R" or flags(t) == "RA" for t in got):
            return "gone"
        if any("A" in flags(t) and t.ack == self.seq + 5 for t in got):
            self.seq += 5
            return "alive"
        return "silent"


def report(got, *checks):
    if not got:
        print("reply none", *checks, flush=True)
    else:
        print("reply", flags(got[0]), *checks, flush=True)


def run(wire, name, sport=None):
    # Rows leave connections and syn cache entries behind: a table gives each row its own port.
    sport = sport if sport is not None else 41000 + random.randrange(900)
    w = wire
    if name == "closed_syn":
        got = w.exchange(seg(sport, CLOSED, flags="S", seq=5000), sport)
        report(got, *(["ack_ok"] if got and got[0].ack == 5001 else []))
    elif name == "closed_ack":
        got = w.exchange(seg(sport, CLOSED, flags="A", seq=5000, ack=777777), sport)
        report(got, *(["seq_ok"] if got and got[0].seq == 777777 else []))
    elif name == "closed_rst":
        report(w.exchange(seg(sport, CLOSED, flags="R", seq=5000), sport))
    elif name == "badsum":
        report(w.exchange(seg(sport, flags="S", seq=5000, chksum=0x1234), sport))
    elif name == "badoff":
        report(w.exchange(seg(sport, flags="S", seq=5000, dataofs=4), sport))
    elif name == "offbeyond":
        # the data offset says 60 bytes of header; the segment has 20
        report(w.exchange(seg(sport, flags="S", seq=5000, dataofs=15), sport))
    elif name == "short":
        # 12 bytes of header only
        report(w.exchange(ip(US, MGR, proto=6) / Raw(bytes(TCP(sport=sport, dport=LISTEN, flags="S"))[:12]), sport))
    elif name == "to_broadcast":
        report(w.exchange(ip(US, BROADCAST) / TCP(sport=sport, dport=LISTEN, flags="S", seq=5000), sport,
                          dst_mac=BROADCAST_MAC))
    elif name == "to_multicast":
        report(w.exchange(ip(US, MULTICAST) / TCP(sport=sport, dport=LISTEN, flags="S", seq=5000), sport,
                          dst_mac=MULTICAST_MAC))
    elif name in ("from_broadcast", "from_multicast"):
        # an answer would go to every host of the link
        sn = sniffer(w.iface, "tcp and ether src %s" % MGR_MAC)
        src = BROADCAST if name == "from_broadcast" else MULTICAST
        sendp(w.frame(ip(src, MGR) / TCP(sport=sport, dport=LISTEN, flags="S", seq=5000)), iface=w.iface)
        time.sleep(0.8)
        report([p[TCP] for p in (sn.stop() or []) if TCP in p])
    elif name == "land":
        # from the manager's own address and port to itself
        sn = sniffer(w.iface, "tcp and ether src %s" % MGR_MAC)
        sendp(w.frame(ip(MGR, MGR) / TCP(sport=LISTEN, dport=LISTEN, flags="S", seq=5000)), iface=w.iface)
        time.sleep(0.8)
        report([p[TCP] for p in (sn.stop() or []) if TCP in p])
    elif name == "listener_ack":
        got = w.exchange(seg(sport, flags="A", seq=5000, ack=888888), sport)
        report(got, *(["seq_ok"] if got and got[0].seq == 888888 else []))
    elif name == "listener_rst":
        report(w.exchange(seg(sport, flags="R", seq=5000), sport))
    elif name == "listener_synfin":
        report(w.exchange(seg(sport, flags="SF", seq=5000), sport))
    elif name == "zero_length_option":
        # kind 2 with length 0, then more: the walk stops, the SYN is still answered
        report(w.exchange(seg(sport, flags="S", seq=5000, options=[(2, b""), ("NOP", None)] * 2), sport))
    elif name == "option_overrun":
        # a timestamp option whose length runs past the header
        report(w.exchange(seg(sport, flags="S", seq=5000, dataofs=6) / Raw(b"\x08\x28\x00\x00"), sport))
    elif name == "listener_syn_data":
        # data on a SYN is not taken before the handshake ends: the SYN+ACK acknowledges the SYN only
        got = w.exchange(seg(sport, flags="S", seq=5000, options=[("MSS", 1460)]) / Raw(b"early data"), sport)
        report(got, *(["ack_ok"] if got and got[0].ack == 5001 else []))
    elif name == "mss_zero":
        got = w.exchange(seg(sport, flags="S", seq=5000, options=[("MSS", 0)]), sport)
        report(got)
    elif name.startswith("est_"):
        ts = name == "est_paws"
        c = Conn(w, sport, ts=ts)
        if name == "est_rst_in_window":
            got = c.send(c.pkt("R", seq=c.seq + 100, ack=0))
            report(got, *(["ack_ok"] if got and got[0].ack == c.seq else []), c.alive())
        elif name == "est_rst_out_of_window":
            got = c.send(c.pkt("R", seq=c.seq + 10000000, ack=0))
            report(got, c.alive())
        elif name == "est_syn_out_of_window":
            got = c.send(c.pkt("S", seq=c.seq + 10000000, ack=0))
            report(got, *(["ack_ok"] if got and got[0].ack == c.seq else []), c.alive())
        elif name == "est_rst_storm":
            # a burst of RSTs in the window: each may earn a challenge ACK, within the budget a second
            sn = sniffer(w.iface, "tcp and ether src %s and dst port %d" % (MGR_MAC, c.sport))
            sendp([w.frame(c.pkt("R", seq=c.seq + 100 + i, ack=0)) for i in range(300)], iface=w.iface)
            time.sleep(0.5)
            got = [p[TCP] for p in (sn.stop() or []) if TCP in p]
            acks = sum(1 for t in got if flags(t) == "A")
            checks = ["limited"] if 1 <= acks <= 101 else ["challenges %d" % acks]
            report(got, *checks, c.alive())
        elif name == "est_rst_exact":
            got = c.send(c.pkt("R", ack=0))
            report(got, c.alive())
        elif name == "est_syn_in_window":
            got = c.send(c.pkt("S", seq=c.seq + 10, ack=0))
            report(got, c.alive())
        elif name == "est_ack_too_much":
            got = c.send(c.pkt("A", b"zz", ack=c.rcv + 100000))
            report(got, *(["ack_ok"] if got and got[0].ack == c.seq else []), c.alive())
        elif name == "est_after_window":
            got = c.send(c.pkt("PA", b"far", seq=c.seq + 10000000))
            report(got, *(["ack_ok"] if got and got[0].ack == c.seq else []), c.alive())
        elif name == "est_old_duplicate":
            got = c.send(c.pkt("PA", b"x" * 50, seq=c.seq - 200))
            report(got, *(["ack_ok"] if got and got[0].ack == c.seq else []), c.alive())
        elif name == "est_paws":
            c.tsval = 200
            c.alive()
            got = c.send(c.pkt("PA", b"old", tsval=150))
            report(got, *(["ack_ok"] if got and got[0].ack == c.seq else []), c.alive())
        elif name == "est_no_ack_flag":
            got = c.send(c.pkt("P", b"noack"))
            report(got, c.alive())
        elif name == "est_urgent_beyond":
            got = c.send(c.pkt("PAU", b"u", urgptr=65535))
            c.seq += 1
            report(got, *(["ack_ok"] if got and got[0].ack == c.seq else []), c.alive())
        else:
            raise SystemExit("no row " + name)
    else:
        raise SystemExit("no row " + name)


def flood(wire, n):
    frames = [wire.frame(seg(sp, flags="S", seq=random.randrange(1 << 32), window=65535, options=[("MSS", 1460)]))
              for sp in range(42000, 42000 + n)]
    sendp(frames, iface=wire.iface)
    print("sent", flush=True)


def main():
    a = sys.argv[1:]
    if a[0] in ("row6", "flood6"):
        use_ipv6()
        a[0] = a[0][:-1]
    wire = Wire(a[1])
    if a[0] == "row":
        run(wire, a[2], int(a[3]) if len(a) > 3 else None)
    elif a[0] == "flood":
        flood(wire, int(a[2]))


if __name__ == "__main__":
    main()
