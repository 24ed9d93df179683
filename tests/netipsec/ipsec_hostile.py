#!/usr/bin/python3
"""Crafted IPsec packets for the manager (192.0.2.2, 2001:db8::2) from the test's namespace
(192.0.2.1, 2001:db8::1), sent with scapy over the TAP. The SAs are the ones
ipsec_hostile_test.cpp gives the manager, the same in either family:

    ESP  0x1001 in, 0x1002 out: AES-128-CBC + HMAC-SHA1-96, transport, replay window 32
    ESP  0x3001 in: the same algorithms, tunnel mode
    AH   0x2001 in: HMAC-SHA1-96
    IPComp CPI 0x1234 in: deflate

usage: ipsec_hostile.py [-6] ROW    one row of the table, over IPv4 or (-6) IPv6; prints what
                                    the row saw ("sent" when it expects no answer)
       ipsec_hostile.py ecn OUTER INNER SEQ    the ECN codepoint a tunnel packet's inner datagram
                                    is forwarded with, from those of its two headers
"""
import logging
import struct
import sys
import threading
import time
import zlib

# (scapy's warnings about routes to the groups neighbour discovery uses are not the row's output)
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import (AH, ESP, ICMP, IP, UDP, AsyncSniffer, ICMPv6PacketTooBig, IPv6, IPv6ExtHdrDestOpt,
                       PadN, Raw, conf, send)
from scapy.layers.ipsec import SecurityAssociation
from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

conf.verb = 0
V6 = len(sys.argv) > 2 and sys.argv[1] == "-6"
US, THEM = ("2001:db8::1", "2001:db8::2") if V6 else ("192.0.2.1", "192.0.2.2")
EK = bytes.fromhex("00112233445566778899aabbccddeeff")
AK = bytes.fromhex("0123456789abcdef0123456789abcdef01234567")


def ip(proto=None, src=US, dst=THEM):
    """The outer header of a row in the row's family; proto names the header behind it."""
    if V6:
        return IPv6(src=src, dst=dst) if proto is None else IPv6(src=src, dst=dst, nh=proto)
    return IP(src=src, dst=dst) if proto is None else IP(src=src, dst=dst, proto=proto)


def esp_sa(spi, tunnel=False):
    header = ip() if tunnel else None
    return SecurityAssociation(ESP, spi=spi, crypt_algo="AES-CBC", crypt_key=EK, auth_algo="HMAC-SHA1-96",
                               auth_key=AK, tunnel_header=header)


def ah_sa():
    return SecurityAssociation(AH, spi=0x2001, auth_algo="HMAC-SHA1-96", auth_key=AK)


def ping(seq=1):
    return IP(src=US, dst=THEM) / ICMP(id=0x4b4b, seq=seq) / Raw(b"ipsec-hostile" * 4)


def esp_by_hand(spi, seq, inner, nxt, pad_len=None, pad_byte=None, outer_tos=0):
    """ESP built here rather than by scapy, so that its trailer can be wrong and its ICV right."""
    iv = bytes(range(16))
    padding = (-(len(inner) + 2)) % 16
    pad = bytes(range(1, padding + 1))
    if pad_byte is not None and padding:
        pad = pad[:-1] + bytes([pad_byte])
    plain = inner + pad + bytes([padding if pad_len is None else pad_len, nxt])
    enc = Cipher(algorithms.AES(EK), modes.CBC(iv)).encryptor()
    body = struct.pack("!II", spi, seq) + iv + enc.update(plain) + enc.finalize()
    mac = hmac.HMAC(AK, hashes.SHA1())
    mac.update(body)
    outer = ip(50)
    if outer_tos:
        outer.tos = outer_tos
    return outer / Raw(body + mac.finalize()[:12])


def ipcomp(payload, nxt=17):
    return ip(108) / Raw(struct.pack("!BBH", nxt, 0, 0x1234) + payload)


def raw_deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -12)
    return c.compress(data) + c.flush()


def frag_needed(spi, mtu=1200):
    """ "Fragmentation needed" (IPv4) or "packet too big" (IPv6) quoting ESP the manager sent."""
    if V6:
        quoted = IPv6(src=THEM, dst=US, nh=50, plen=1400) / Raw(struct.pack("!II", spi, 1) + bytes(64))
        return ip() / ICMPv6PacketTooBig(mtu=mtu) / Raw(bytes(quoted))
    quoted = IP(src=THEM, dst=US, proto=50, len=1400) / Raw(struct.pack("!II", spi, 1))
    return ip() / ICMP(type=3, code=4, nexthopmtu=mtu) / Raw(bytes(quoted))


def udp_to_7100(data):
    return ip() / UDP(sport=4000, dport=7100) / Raw(data)


def inner_ping(src):
    """An echo request from src to the manager, of the row's family, for a tunnel's inside."""
    if V6:
        return bytes(IPv6(src=src, dst=THEM, nh=58, hlim=64) / Raw(b"\x80\x00\x00\x00\x00\x02\x00\x01"))
    return bytes(IP(src=src, dst=THEM) / ICMP(id=2, seq=1))


def good_ping(seq=1):
    """An echo request in ESP; the answer must come back in ESP under SA 0x1002 and decrypt."""
    # The request goes once the sniffer listens (a minute at most): an answer before would go unseen.
    listening = threading.Event()
    sniffer = AsyncSniffer(iface=conf.route.route(THEM)[0], filter="ip proto 50 and src host " + THEM, count=1, timeout=10,
                           started_callback=listening.set, lfilter=lambda p: p.haslayer(ESP) and p[ESP].spi == 0x1002)
    sniffer.start()
    if not listening.wait(60):
        return "no sniffer"
    send(esp_sa(0x1001).encrypt(ping(), seq_num=seq))
    sniffer.join()
    if not sniffer.results:
        return "no answer"
    plain = esp_sa(0x1002).decrypt(sniffer.results[0][IP])
    return "echo reply" if plain.haslayer(ICMP) and plain[ICMP].type == 0 else "answer: " + plain.summary()


def replay():
    p = esp_sa(0x1001).encrypt(some_packet(2), seq_num=50)
    send(p)
    send(p)
    return "sent"


def some_packet(seq):
    """A packet for the manager to carry in a transform: an echo request over IPv4; over IPv6 a
    UDP datagram to a port nobody serves (ICMPv6 would need neighbour discovery under policy)."""
    if V6:
        return ip() / UDP(sport=4000, dport=7199) / Raw(b"ipsec-hostile-%d" % seq)
    return ping(seq)


def ah_behind_dstopts(bad_icv):
    """AH over IPv6 behind destination options holding PadN and an option of type 0x3e (its
    data may change en route, so it counts as zeros in the ICV)."""
    opts = IPv6ExtHdrDestOpt(options=[PadN(optdata=b"\x00\x00"), PadN(otype=0x3e, optdata=b"\xab\xcd")])
    datagram = UDP(sport=4000, dport=7200) / Raw(b"ah dstopts")
    p = ah_sa().encrypt(IPv6(src=US, dst=THEM) / opts / datagram, seq_num=3 if bad_icv else 2)
    b = bytearray(bytes(p))
    if bad_icv:
        b[-1] ^= 0x01
    return IPv6(bytes(b))


def bad_icv():
    p = esp_sa(0x1001).encrypt(some_packet(3), seq_num=60)
    b = bytearray(bytes(p))
    b[-1] ^= 0x5a
    send(IPv6(b) if V6 else IP(b))
    return "sent"


def ecn(outer, inner, seq):
    """A tunnel-mode ESP packet whose outer and inner ECN codepoints are given, the inner one a UDP
    datagram from a far address to another behind the namespace: the manager decapsulates it and
    forwards it back here, and the codepoint it arrives with is printed ("dropped" if none)."""
    datagram = IP(src="203.0.113.77", dst="203.0.113.1", tos=0x20 | inner) / UDP(sport=4000, dport=7500) / Raw(b"ecn")
    listening = threading.Event()
    sniffer = AsyncSniffer(iface=conf.route.route(THEM)[0], count=1, timeout=8, started_callback=listening.set,
                           filter="udp and src host 203.0.113.77 and dst port 7500")
    sniffer.start()
    listening.wait(20)
    send(esp_by_hand(0x3001, seq, bytes(datagram), 4, outer_tos=0x20 | outer))
    sniffer.join()
    if not sniffer.results:
        return "dropped"
    got = sniffer.results[0][IP]
    return "ecn %d" % (got.tos & 3) if got.tos >> 2 == 0x20 >> 2 else "tos changed: 0x%02x" % got.tos


TRUNCATED_INNER = b"\x60\x00\x00\x00\x00\x08" if V6 else b"\x45\x00\x00\x54\x00\x00"

ROWS = {
    "good_ping": good_ping,
    "replay": replay,
    "bad_icv": bad_icv,
    # ESP holding less than an SPI and a sequence number
    "esp_short": lambda: send(ip(50) / Raw(b"\x00\x00\x10\x01\x00\x00")) or "sent",
    # the encrypted part not a whole number of blocks
    "esp_ragged": lambda: send(ip(50) / Raw(struct.pack("!II", 0x1001, 70) + bytes(16) + bytes(21) + bytes(12))) or
    "sent",
    # an SPI no SA has
    "esp_unknown_spi": lambda: send(esp_sa(0xdead).encrypt(some_packet(4), seq_num=1)) or "sent",
    # a trailer whose pad length runs past the payload, with a valid ICV
    "esp_pad_too_long": lambda: send(esp_by_hand(0x1001, 80, bytes(ICMP(id=1, seq=5) / Raw(b"p" * 20)), 1,
                                                 pad_len=200)) or "sent",
    # the last padding byte is not the pad length (sequential padding), with a valid ICV
    "esp_pad_wrong_byte": lambda: send(esp_by_hand(0x1001, 81, bytes(ICMP(id=1, seq=6) / Raw(b"p" * 21)), 1,
                                                   pad_byte=0x77)) or "sent",
    # AH whose length byte promises 24 bytes in a packet that holds 20: must not be read past
    "ah_short": lambda: send(ip(51) / Raw(struct.pack("!BBHII", 1, 4, 0, 0x2001, 1) + bytes(8))) or "sent",
    "ah_tiny": lambda: send(ip(51) / Raw(b"\x01\x04\x00\x00\x00\x00\x20")) or "sent",
    "ah_bad_icv": lambda: send((IPv6 if V6 else IP)(bytes(ah_sa().encrypt(some_packet(7), seq_num=1))[:-1] + b"\x00"))
    or "sent",
    # AH behind a destination options header (its mutable option's data zeroed in the ICV), with
    # an ICV that does not hold: the header chain is walked to the AH, which fails its check
    "ah_behind_dstopts": lambda: send(ah_behind_dstopts(bad_icv=False)) or "sent",
    "ah_behind_dstopts_bad_icv": lambda: send(ah_behind_dstopts(bad_icv=True)) or "sent",
    # 200 000 zero bytes compressed to a few hundred: more than a datagram may hold once inflated
    "ipcomp_bomb": lambda: send(ipcomp(raw_deflate(bytes(200000)))) or "sent",
    # not a deflate stream at all
    "ipcomp_garbage": lambda: send(ipcomp(b"\xff" * 64)) or "sent",
    # IPComp inside IPComp
    "ipcomp_nested": lambda: send(ipcomp(raw_deflate(struct.pack("!BBH", 17, 0, 0x1234) + b"y" * 200),
                                         nxt=108)) or "sent",
    # a tunnel-mode ESP packet whose inner header is cut short
    "ipip_truncated": lambda: send(esp_by_hand(0x3001, 1, TRUNCATED_INNER, 41 if V6 else 4)) or "sent",
    # a tunnel-mode ESP packet whose inner source is the manager's own address
    "ipip_spoofed": lambda: send(esp_by_hand(0x3001, 2, inner_ping(THEM), 41 if V6 else 4)) or "sent",
    # UDP to port 7100, where the inbound policy asks for ESP: in the clear, and in ESP
    "clear_to_protected": lambda: send(udp_to_7100(b"clear")) or "sent",
    "udp_in_esp": lambda: send(esp_sa(0x1001).encrypt(udp_to_7100(b"in esp"), seq_num=90)) or "sent",
    "udp_in_esp_first": lambda: send(esp_sa(0x1001).encrypt(udp_to_7100(b"first"), seq_num=1)) or "sent",
    "udp_in_esp_again": lambda: send(esp_sa(0x1001).encrypt(udp_to_7100(b"again"), seq_num=100)) or "sent",
    # "fragmentation needed" / "packet too big" from the namespace about ESP we sent, under a
    # live SA and under none (over IPv6 an MTU below the minimum, which only a report matched
    # to an SA of ours may bring down to it)
    "pmtu_live_sa": lambda: send(frag_needed(0x1002, 1000 if V6 else 1200)) or "sent",
    "pmtu_no_sa": lambda: send(frag_needed(0xbeef, 1000 if V6 else 1200)) or "sent",
    # a second good echo request (a fresh sequence number: the first one's is used)
    "good_ping_again": lambda: good_ping(seq=100),
}


def main():
    if sys.argv[1] == "ecn":  # ecn OUTER INNER SEQ: one row of the decapsulation table
        print(ecn(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])))
        return
    print(ROWS[sys.argv[-1]]())


if __name__ == "__main__":
    main()
