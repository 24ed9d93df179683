#!/usr/bin/python3
# Hostile and bulk PPPoE clients of the manager's concentrator, crafted with scapy on an
# interface of the test's bridge. Prints one JSON line with what it saw.
#
#   pppoe_ac_peer.py IFACE sessions N         N clients from N addresses each open a session
#                                             (PADI, PADO, PADR, PADS) and hang up (PADT)
#   pppoe_ac_peer.py IFACE flood N            PADI from N addresses as fast as they go out
#   pppoe_ac_peer.py IFACE unsolicited pap|chap NAME SECRET
#                                             a session whose client answers the authenticator
#                                             with a success of its own instead of credentials,
#                                             then with its real credentials
import hashlib
import json
import os
import socket
import struct
import sys
import time

from scapy.all import Ether, Raw
from scapy.layers.ppp import PPPoED, PPPoED_Tags, PPPoETag

ETH_P_ALL = 0x0003
DISC, SESS = 0x8863, 0x8864
PADI, PADO, PADR, PADS, PADT = 0x09, 0x07, 0x19, 0x65, 0xa7
LCP, PAP, CHAP, IPCP = 0xc021, 0xc023, 0xc223, 0x8021


class Link:
    def __init__(self, iface):
        self.s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.s.bind((iface, 0))
        idx = socket.if_nametoindex(iface)
        # Promiscuous: the answers go to the made-up addresses of the clients.
        mreq = struct.pack("iHH8s", idx, 1, 0, b"")
        self.s.setsockopt(263, 1, mreq)  # SOL_PACKET, PACKET_ADD_MEMBERSHIP (PACKET_MR_PROMISC)
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)

    def send(self, frame):
        self.s.send(bytes(frame))

    # The first frame within `timeout` seconds for which pred(bytes) holds, or None.
    def wait(self, pred, timeout):
        end = time.time() + timeout
        while True:
            left = end - time.time()
            if left <= 0:
                return None
            self.s.settimeout(left)
            try:
                f, addr = self.s.recvfrom(2048)
            except socket.timeout:
                return None
            if addr[2] == socket.PACKET_OUTGOING:
                continue
            if pred(f):
                return f


def mac_text(b):
    return ":".join("%02x" % x for x in b)


def mac_of(i):
    return "02:00:%02x:%02x:%02x:%02x" % (0x5a, (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff)


def tags_of(f):
    return {t.tag_type: bytes(t.tag_value) for t in Ether(f)[PPPoED_Tags].tag_list}


def disc_to(mac, code):
    want = bytes.fromhex(mac.replace(":", ""))
    return lambda f: f[0:6] == want and f[12:14] == struct.pack(">H", DISC) and f[15] == code


def padi(mac, hunique):
    return Ether(dst="ff:ff:ff:ff:ff:ff", src=mac, type=DISC) / PPPoED(code=PADI, sessionid=0) / PPPoED_Tags(
        tag_list=[PPPoETag(tag_type=0x0101, tag_value=b""), PPPoETag(tag_type=0x0103, tag_value=hunique)])


# Discovery from one address: the concentrator's address and the session id, or None. The
# PADI is repeated every 3 s, as clients do, while no offer comes.
def discover(link, mac, hunique, timeout=30):
    end = time.time() + timeout
    f = None
    while f is None and time.time() < end:
        link.send(padi(mac, hunique))
        f = link.wait(disc_to(mac, PADO), min(3, max(0.1, end - time.time())))
    if f is None:
        return None
    tags = tags_of(f)
    if tags.get(0x0103) != hunique or 0x0104 not in tags:
        return None
    ac = mac_text(f[6:12])
    link.send(Ether(dst=ac, src=mac, type=DISC) / PPPoED(code=PADR, sessionid=0) / PPPoED_Tags(tag_list=[
        PPPoETag(tag_type=0x0101, tag_value=b""),
        PPPoETag(tag_type=0x0104, tag_value=tags[0x0104]),
        PPPoETag(tag_type=0x0103, tag_value=hunique)
    ]))
    f = link.wait(disc_to(mac, PADS), timeout)
    if f is None or tags_of(f).get(0x0103) != hunique:
        return None
    return ac, struct.unpack(">H", f[16:18])[0]


def padt(mac, ac, session):
    return Ether(dst=ac, src=mac, type=DISC) / PPPoED(code=PADT, sessionid=session) / PPPoED_Tags(tag_list=[])


def session_frame(mac, ac, session, proto, code, ident, data):
    ppp = struct.pack(">HBBH", proto, code, ident, 4 + len(data)) + data
    return Ether(dst=ac, src=mac, type=SESS) / Raw(struct.pack(">BBHH", 0x11, 0, session, len(ppp)) + ppp)


# A session frame of ours: (PPP protocol, code, identifier, data) or None.
def ppp_of(f, mac, session):
    if f[0:6] != bytes.fromhex(mac.replace(":", "")) or f[12:14] != struct.pack(">H", SESS):
        return None
    if struct.unpack(">H", f[16:18])[0] != session or len(f) < 26:
        return None
    proto, code, ident, length = struct.unpack(">HBBH", f[20:26])
    return proto, code, ident, f[26:20 + 2 + length]


def sessions(link, n):
    got, failed = [], 0
    for i in range(n):
        mac = mac_of(i)
        r = discover(link, mac, struct.pack(">I", 0x10000 + i))
        if r is None:
            failed += 1
            continue
        got.append((mac, r[0], r[1]))
    ids = [s for _, _, s in got]
    for mac, ac, s in got:
        link.send(padt(mac, ac, s))
    print(json.dumps({"sessions": ids, "failed": failed}))


def flood(link, n):
    sent = 0
    for i in range(n):
        link.send(padi(mac_of(0x100000 + i), struct.pack(">I", i)))
        sent += 1
    print(json.dumps({"sent": sent}))


# LCP brought up by hand (every option of the concentrator's request acknowledged, a request
# of ours with just a magic number), then a success sent to the authenticator where the
# credentials belong. Reports whether the concentrator went on to IPCP, and whether it does
# once the real credentials follow (PAP's name and password, CHAP's MD5 over the identifier,
# the secret and the challenge).
def unsolicited(link, how, name, secret):
    mac = mac_of(0xfffff)
    r = discover(link, mac, b"unso")
    if r is None:
        print(json.dumps({"discovered": False}))
        return
    ac, sid = r
    ours_acked = theirs_acked = False
    challenge_id, challenge = None, b""
    asked_auth = None
    end = time.time() + 40
    link.send(session_frame(mac, ac, sid, LCP, 1, 0x42, bytes([5, 6, 0x12, 0x34, 0x56, 0x78])))
    while time.time() < end and not (ours_acked and theirs_acked):
        f = link.wait(lambda f: ppp_of(f, mac, sid) is not None, end - time.time())
        if f is None:
            break
        proto, code, ident, data = ppp_of(f, mac, sid)
        if proto == LCP and code == 1:
            i = 0
            while i + 2 <= len(data) and data[i + 1] >= 2:
                if data[i] == 3:
                    asked_auth = struct.unpack(">H", data[i + 2:i + 4])[0]
                i += data[i + 1]
            link.send(session_frame(mac, ac, sid, LCP, 2, ident, data))
            theirs_acked = True
        elif proto == LCP and code == 2 and ident == 0x42:
            ours_acked = True
        elif proto == CHAP and code == 1:
            challenge_id, challenge = ident, data[1:1 + data[0]]
    result = {"discovered": True, "lcp_opened": ours_acked and theirs_acked, "asked_auth": asked_auth}
    if how == "chap" and challenge_id is None:
        f = link.wait(lambda f: (ppp_of(f, mac, sid) or (0, 0))[0:2] == (CHAP, 1), 20)
        if f is not None:
            _, _, challenge_id, data = ppp_of(f, mac, sid)
            challenge = data[1:1 + data[0]]
    result["challenge"] = challenge_id is not None
    # The forged success, several times: with the identifier a real answer would carry.
    for _ in range(3):
        if how == "pap":
            link.send(session_frame(mac, ac, sid, PAP, 2, 1, bytes([0])))
        else:
            link.send(session_frame(mac, ac, sid, CHAP, 3, challenge_id or 1, b""))
        time.sleep(0.3)
    # A network phase would start with our IPCP request at once; the wait stays well within
    # the authenticator's patience (ten restarts of a second each), for the answer below.
    f = link.wait(lambda f: (ppp_of(f, mac, sid) or (0, ))[0] == IPCP, 5)
    result["ipcp"] = f is not None
    # Now the credentials: PAP's request (repeated until it is answered), or an answer to each
    # challenge that comes (the authenticator repeats its challenge every second, each time
    # with a new identifier and value, while no answer comes).
    n, k = name.encode(), secret.encode()
    pap_request = bytes([len(n)]) + n + bytes([len(k)]) + k
    if how == "pap":
        link.send(session_frame(mac, ac, sid, PAP, 1, 7, pap_request))
    elif challenge_id is not None:
        digest = hashlib.md5(bytes([challenge_id]) + k + challenge).digest()
        link.send(session_frame(mac, ac, sid, CHAP, 2, challenge_id, bytes([16]) + digest + n))
    want = (PAP, 2) if how == "pap" else (CHAP, 3)
    result["authenticated"] = False
    end = time.time() + 15
    while time.time() < end and not result["authenticated"]:
        f = link.wait(lambda f: ppp_of(f, mac, sid) is not None, min(1.5, max(0.1, end - time.time())))
        if f is None:
            if how == "pap":
                link.send(session_frame(mac, ac, sid, PAP, 1, 7, pap_request))
            continue
        proto, code, ident, data = ppp_of(f, mac, sid)
        if (proto, code) == want:
            result["authenticated"] = True
        elif how == "chap" and (proto, code) == (CHAP, 1):
            digest = hashlib.md5(bytes([ident]) + k + data[1:1 + data[0]]).digest()
            link.send(session_frame(mac, ac, sid, CHAP, 2, ident, bytes([16]) + digest + n))
    f = link.wait(lambda f: (ppp_of(f, mac, sid) or (0, ))[0] == IPCP, 10)
    result["ipcp_after"] = f is not None
    link.send(padt(mac, ac, sid))
    print(json.dumps(result))


def main():
    iface, what = sys.argv[1], sys.argv[2]
    link = Link(iface)
    if what == "sessions":
        sessions(link, int(sys.argv[3]))
    elif what == "flood":
        flood(link, int(sys.argv[3]))
    elif what == "unsolicited":
        unsolicited(link, sys.argv[3], sys.argv[4], sys.argv[5])
    else:
        sys.exit("unknown request " + what)


if __name__ == "__main__":
    main()
