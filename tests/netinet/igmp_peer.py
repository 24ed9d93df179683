# IGMP messages from the Linux side of a TAP, sent back to back in one burst (so that the gap
# between a query and a report that follows it is far below one of the manager's fast ticks).
# usage: igmp_peer.py IFACE MESSAGE [MESSAGE...]
#   query SRC DST CODE GROUP   a membership query (code 0: version 1)
#   report SRC GROUP           a version-2 report of another host, to the group
#   msg SRC DST HEX            an IGMP message of those bytes, its checksum filled in
#   raw SRC DST HEX            the bytes as they are (short ones, wrong checksums)
# A destination that is no group goes to the manager's MAC address (--mac, first).
# Run with /usr/bin/python3 (Debian's scapy).
import sys

from scapy.all import Ether, IP, Raw, checksum, sendp


def group_mac(addr):
    o = [int(x) for x in addr.split(".")]
    return "01:00:5e:%02x:%02x:%02x" % (o[1] & 0x7F, o[2], o[3])


def igmp(kind, code, group):
    g = bytes(int(x) for x in group.split("."))
    body = bytes([kind, code, 0, 0]) + g
    c = checksum(body)
    return body[:2] + bytes([c >> 8, c & 0xFF]) + body[4:]


unicast_mac = "ff:ff:ff:ff:ff:ff"


def link_dst(dst):
    return group_mac(dst) if 224 <= int(dst.split(".")[0]) <= 239 else unicast_mac


def frame(src, dst, kind, code, group):
    return Ether(dst=link_dst(dst)) / IP(src=src, dst=dst, ttl=1, proto=2) / Raw(igmp(kind, code, group))


def bytes_frame(src, dst, body, fix):
    if fix and len(body) >= 4:
        body = body[:2] + b"\0\0" + body[4:]
        c = checksum(body)
        body = body[:2] + bytes([c >> 8, c & 0xFF]) + body[4:]
    return Ether(dst=link_dst(dst)) / IP(src=src, dst=dst, ttl=1, proto=2) / Raw(body)


def main():
    global unicast_mac
    iface, words = sys.argv[1], sys.argv[2:]
    if iface == "--mac":
        unicast_mac, iface, words = words[0], words[1], words[2:]
    frames = []
    while words:
        if words[0] == "query":
            src, dst, code, group = words[1:5]
            frames.append(frame(src, dst, 0x11, int(code), group))
            words = words[5:]
        elif words[0] == "report":
            src, group = words[1:3]
            frames.append(frame(src, group, 0x16, 0, group))
            words = words[3:]
        elif words[0] in ("msg", "raw"):
            src, dst, hexbytes = words[1:4]
            frames.append(bytes_frame(src, dst, bytes.fromhex(hexbytes), words[0] == "msg"))
            words = words[4:]
        else:
            sys.exit("unknown message " + words[0])
    sendp(frames, iface=iface, verbose=False)
    print("sent", len(frames))


main()
