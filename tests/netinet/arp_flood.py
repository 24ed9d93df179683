#!/usr/bin/env python3
"""ARP requests for the manager's addresses from made-up senders, as fast as the TAP takes them.

    arp_flood.py IFACE COUNT DSTMAC OURS...

Each request comes from another sender: a random locally administered hardware address and a
random host (3 to 254) of the /24 of one of OURS (the manager's addresses, taken in turn), asking
for that address. The frame is built once with scapy and only its sender words change. Prints
"sent N".
"""
import random
import socket
import struct
import sys

from scapy.all import ARP, Ether, raw


def main():
    iface, count, dstmac = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    ours = [socket.inet_aton(a) for a in sys.argv[4:]]
    template = bytearray(raw(Ether(dst=dstmac, src="02:00:00:00:00:00") /
                             ARP(op=1, hwsrc="02:00:00:00:00:00", psrc="0.0.0.0", hwdst="00:00:00:00:00:00",
                                 pdst="0.0.0.0")))
    rng = random.Random(2105)
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((iface, 0))
    sent = 0
    for i in range(count):
        target = ours[i % len(ours)]
        mac = b"\x02" + struct.pack("!I", rng.getrandbits(32)) + bytes([rng.randrange(256)])
        sender = target[:3] + bytes([rng.randrange(3, 255)])
        f = template
        f[6:12] = mac          # Ethernet source
        f[22:28] = mac         # sender hardware address
        f[28:32] = sender      # sender protocol address
        f[38:42] = target      # target protocol address
        try:
            s.send(bytes(f))
            sent += 1
        except OSError:
            pass               # the TAP's queue is full: the manager takes no more now
    print("sent", sent)


if __name__ == "__main__":
    main()
