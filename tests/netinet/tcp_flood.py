#!/usr/bin/python3
"""Floods for the manager (192.0.2.2) from the test's namespace, written below Linux's own stack
onto the TAP through a packet socket (fast enough to pace thousands of frames a second), and a
real client that measures how often it still gets through:

    synflood IFACE N SECS PORT     N SYNs to PORT from N distinct (address, port) pairs of
                                   198.51.100.0/24 and 203.0.113.0/24, spread over SECS seconds
    client HOST PORT SECS          Linux's own connects to HOST:PORT, one line echoed each, one
                                   every 0.1 s for SECS seconds: "tries N ok M slowest S"
    oooflood IFACE PORT N SPORT    a connection from SPORT opened by hand, then N one-byte
                                   segments each after a one-byte gap (the first byte missing),
                                   then the stream's first 8000 bytes in order and FIN: the
                                   reader must get exactly them ("sha256 H" of what was meant)
"""
import hashlib
import random
import socket
import struct
import sys
import time

US = "192.0.2.1"
MGR = "192.0.2.2"
MGR_MAC = bytes.fromhex("020000000002")


def mac_of(iface):
    with open("/sys/class/net/%s/address" % iface) as f:
        return bytes.fromhex(f.read().strip().replace(":", ""))


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def frame(src_mac, src, dst, sport, dport, seq, ack, flags, data=b"", opts=b"", win=65535):
    """An Ethernet frame with an IPv4 header and a TCP segment, checksums filled in."""
    thl = 20 + len(opts)
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, (thl // 4) << 4, flags, win, 0,
                      0) + opts + data
    s, d = socket.inet_aton(src), socket.inet_aton(dst)
    tsum = csum(s + d + struct.pack("!BBH", 0, 6, len(tcp)) + tcp)
    tcp = tcp[:16] + struct.pack("!H", tsum) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), random.randrange(65536), 0x4000, 64, 6, 0, s, d)
    ip = ip[:10] + struct.pack("!H", csum(ip)) + ip[12:]
    return MGR_MAC + src_mac + b"\x08\x00" + ip + tcp


def packet_socket(iface):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((iface, 0))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    return s


def send_paced(s, frames, secs):
    """Sends the frames spread evenly over secs seconds, in bursts every 10 ms."""
    start = time.monotonic()
    n = len(frames)
    done = 0
    while done < n:
        due = min(n, int(n * (time.monotonic() - start) / secs) + 1)
        while done < due:
            try:
                s.send(frames[done])
                done += 1
            except BlockingIOError:
                time.sleep(0.001)
            except OSError:
                time.sleep(0.001)
        time.sleep(0.01)
    return time.monotonic() - start


def synflood(iface, n, secs, port):
    mac = mac_of(iface)
    hosts = ["198.51.100.%d" % h for h in range(1, 255)] + ["203.0.113.%d" % h for h in range(1, 255)]
    mss = b"\x02\x04\x05\xb4"
    frames = [frame(mac, hosts[i % len(hosts)], MGR, 1024 + i // len(hosts), port, random.randrange(1 << 32), 0, 0x02,
                    opts=mss) for i in range(n)]
    print("ready", flush=True)
    took = send_paced(packet_socket(iface), frames, secs)
    print("sent %d in %.1f s" % (n, took), flush=True)


def client(host, port, secs):
    tries = ok = 0
    slowest = 0.0
    failures = []
    end = time.monotonic() + secs
    while time.monotonic() < end:
        tries += 1
        t0 = time.monotonic()
        try:
            c = socket.create_connection((host, port), timeout=5)
            c.settimeout(5)
            line = b"hello %d\n" % tries
            c.sendall(line)
            got = b""
            while not got.endswith(b"\n"):
                d = c.recv(100)
                if not d:
                    break
                got += d
            c.close()
            if got == line:
                ok += 1
                slowest = max(slowest, time.monotonic() - t0)
            else:
                failures.append("answer %r" % got)
        except OSError as e:
            failures.append(repr(e))
        time.sleep(0.1)
    print("tries %d ok %d slowest %.2f" % (tries, ok, slowest), flush=True)
    for f in failures[:5]:
        print("failed", f, flush=True)


def data_stream(n):
    return (hashlib.sha256(b"ooo").digest() * (n // 32 + 1))[:n]


def oooflood(iface, port, n, sport):
    from scapy.all import IP, TCP, Ether, AsyncSniffer, conf, sendp
    conf.verb = 0
    mac = mac_of(iface)
    isn = 5000
    sn = AsyncSniffer(iface=iface, filter="tcp and ether src 02:00:00:00:00:02 and dst port %d" % sport)
    sn.start()
    time.sleep(0.2)
    sendp(Ether(src=mac, dst="02:00:00:00:00:02") / IP(src=US, dst=MGR) /
          TCP(sport=sport, dport=port, flags="S", seq=isn, window=65535, options=[("MSS", 1460)]), iface=iface)
    time.sleep(0.5)
    got = [p[TCP] for p in (sn.stop() or []) if TCP in p and int(p[TCP].flags) & 0x12 == 0x12]
    if not got:
        raise SystemExit("no SYN+ACK")
    rcv = got[0].seq + 1
    win = got[0].window
    s = packet_socket(iface)
    base = isn + 1
    s.send(frame(mac, US, MGR, sport, port, base, rcv, 0x10))
    total = 8000
    stream = data_stream(1 << 17)
    # Odd offsets within the offered window, round and round when n asks for more.
    span = max(2, (min(win, 65535) - 2) & ~1)
    frames = []
    for k in range(n):
        off = (2 * k + 1) % span
        frames.append(frame(mac, US, MGR, sport, port, base + off, rcv, 0x10, stream[off:off + 1]))
    print("ready", flush=True)
    took = send_paced(s, frames, max(1.0, n / 8000))
    print("flooded %d in %.1f s" % (n, took), flush=True)
    time.sleep(0.5)
    # The whole first part in order, as a peer resends it, then FIN.
    for off in range(0, total, 1000):
        s.send(frame(mac, US, MGR, sport, port, base + off, rcv, 0x18, stream[off:off + 1000]))
        time.sleep(0.02)
    time.sleep(0.2)
    s.send(frame(mac, US, MGR, sport, port, base + total, rcv, 0x11))
    print("sha256 %s" % hashlib.sha256(stream[:total]).hexdigest(), flush=True)


def main(a):
    if a[0] == "synflood":
        synflood(a[1], int(a[2]), float(a[3]), int(a[4]))
    elif a[0] == "client":
        client(a[1], int(a[2]), float(a[3]))
    elif a[0] == "oooflood":
        oooflood(a[1], int(a[2]), int(a[3]), int(a[4]))
    else:
        raise SystemExit("no command " + a[0])


if __name__ == "__main__":
    main(sys.argv[1:])
