#!/usr/bin/env python3
"""Programs of the attack tests, run through korvan-run (the manager's sockets) as an
unprivileged attacker, as root, or inside the test's namespace (Linux's). Each prints what it
saw, one fact a line; those that hold something print "ready" and hold it until their standard
input ends.

    block KIND SOCKS PER      SOCKS sockets with PER threads each blocked in one call: KIND
                              recv (UDP sockets on 127.0.0.1) or accept (TCP listeners); prints
                              "ready threads N failed F errno E" once every thread either
                              blocks or has failed
    probe                     root's ordinary calls, each timed: a UDP socket with a datagram
                              to itself, a local socket pair with a message across
    threadserve PORT          a server with a thread per connection blocked in recv (prints
                              "conn N" for the connections taken, "recv-error E N" for the
                              threads whose recv failed, "accept-error E" for an accept that
                              failed and is tried again)
    connectmany HOST PORT N   N connections held open: "ready opened N"
    reuse PORT ADDR           binds (UDP and TCP) of the port with SO_REUSEPORT on 0.0.0.0,
                              127.0.0.1 and ADDR, and with SO_REUSEADDR on 127.0.0.1, then
                              with SO_REUSEPORT on IPv6's :: (IPv6 only), ::1 and ::/dual (::
                              taking IPv4 too): one line each, "udp 0.0.0.0 reuseport ok" or
                              "... EADDRINUSE"; then counts what reaches the sockets that were
                              bound: "got udp N tcp M"
    reuseserve PORT           a UDP socket and TCP listener on 0.0.0.0:PORT and on [::]:PORT
                              (IPv6 only) with SO_REUSEPORT: "got udp N tcp M" at the end
    sendto HOST PORT N        N datagrams and N connections (closed at once) to HOST:PORT
    unread-tcp HOST PORT N BUF
                              N connections with SO_RCVBUF BUF that never read
    unread-udp N BUF          N UDP sockets with SO_RCVBUF BUF on 0.0.0.0, never read: prints
                              "ports P1,P2,..."
    blast PORT                (Linux) a server that writes to every connection as fast as it can
    flood HOST PORTS SECS     (Linux) 1400-byte datagrams round robin to the ports for SECS s
    serve-bytes PORT N        a server that writes N bytes to each connection and closes
    fetch HOST PORT           connect, read to the end: "got N secs S" (or "error E secs S")
    ports N                   N UDP sockets bound to port 0 and N TCP connections' local ports:
                              "udp P1,P2,..." and nothing else
    connects HOST PORT N      N connections one after the other, each closed: their local ports
                              "tcp P1,P2,..."
    datagrams HOST PORT N     N datagrams from one socket
    listen PORT               a TCP listener that accepts and closes, for ever
    arp IFACE SPA SHA OP TPA  (Linux, scapy) one ARP packet (OP 1 request, 2 reply) from the
                              sender SPA with the hardware address SHA, for TPA, in an Ethernet
                              frame from a sound unicast address
"""
import errno
import socket
import sys
import threading
import time

SO_REUSEPORT = getattr(socket, "SO_REUSEPORT", 15)


def hold():
    """Until standard input ends."""
    try:
        sys.stdin.read()
    except Exception:
        pass


def name_of(err):
    return errno.errorcode.get(err, str(err))


def block(kind, socks, per):
    socks, per = int(socks), int(per)
    errors = []
    lock = threading.Lock()
    entered = [0]

    def run(s):
        with lock:
            entered[0] += 1
        try:
            if kind == "recv":
                s.recvfrom(100)
            else:
                s.accept()
        except OSError as e:
            with lock:
                errors.append(e.errno)

    held = []
    for _ in range(socks):
        if kind == "recv":
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
        else:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            s.listen(4)
        if kind == "recv":
            # A socket's receive ring, where the library offers one, is made at its first
            # receive: one that finds none yet goes by message. A first look without waiting
            # puts it in place before the threads wait, so none of them waits by message
            # only because it came first.
            s.setblocking(False)
            try:
                s.recvfrom(100)
            except BlockingIOError:
                pass
            s.setblocking(True)
        held.append(s)
    threads = []
    for s in held:
        for _ in range(per):
            t = threading.Thread(target=run, args=(s,), daemon=True)
            t.start()
            threads.append(t)
    # Every thread has sent its call once it entered it and a moment passed; those past the
    # bound have their answer by then.
    deadline = time.monotonic() + 60
    while entered[0] < len(threads) and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(3)
    with lock:
        failed = list(errors)
    common = max(set(failed), key=failed.count) if failed else 0
    print("ready threads %d failed %d errno %s" % (len(threads), len(failed), name_of(common) if common else "-"),
          flush=True)
    hold()


def probe():
    start = time.monotonic()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(20)
    s.sendto(b"x", s.getsockname())
    s.recvfrom(10)
    print("udp secs %.3f" % (time.monotonic() - start), flush=True)
    start = time.monotonic()
    a, b = socket.socketpair()
    a.settimeout(20)
    b.sendall(b"y")
    a.recv(10)
    print("pair secs %.3f" % (time.monotonic() - start), flush=True)


def threadserve(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", int(port)))
    s.listen(512)
    print("ready", flush=True)
    lock = threading.Lock()
    conns = [0]
    errors = {}

    def serve(c):
        try:
            while c.recv(100):
                pass
        except OSError as e:
            with lock:
                errors[e.errno] = errors.get(e.errno, 0) + 1
                print("recv-error %s %d" % (name_of(e.errno), errors[e.errno]), flush=True)
        c.close()

    while True:
        try:
            c, _ = s.accept()
        except OSError as e:
            # As a server does when it cannot take a connection now: report, and try again.
            print("accept-error %s" % name_of(e.errno), flush=True)
            time.sleep(0.05)
            continue
        with lock:
            conns[0] += 1
            print("conn %d" % conns[0], flush=True)
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def connectmany(host, port, n):
    held = []
    for _ in range(int(n)):
        held.append(socket.create_connection((host, int(port)), timeout=30))
    print("ready opened %d" % len(held), flush=True)
    hold()


def socket_for(proto, addr):
    """A socket of the address's family; "::/dual" is :: with IPv4 taken too."""
    v6 = ":" in addr
    s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET,
                      socket.SOCK_DGRAM if proto == "udp" else socket.SOCK_STREAM)
    if v6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0 if addr.endswith("/dual") else 1)
    return s, addr.split("/")[0]


def try_bind(proto, addr, port, opt):
    s, host = socket_for(proto, addr)
    s.setsockopt(socket.SOL_SOCKET, SO_REUSEPORT if opt == "reuseport" else socket.SO_REUSEADDR, 1)
    try:
        s.bind((host, port))
        if proto == "tcp":
            s.listen(16)
        print("%s %s %s ok" % (proto, addr, opt), flush=True)
        return s
    except OSError as e:
        print("%s %s %s %s" % (proto, addr, opt, name_of(e.errno)), flush=True)
        s.close()
        return None


def count_until_eof(udp, tcp):
    got = {"udp": 0, "tcp": 0}
    stop = threading.Event()

    def udp_loop(s):
        s.settimeout(0.2)
        while not stop.is_set():
            try:
                s.recvfrom(2000)
                got["udp"] += 1
            except OSError:
                pass

    def tcp_loop(s):
        s.settimeout(0.2)
        while not stop.is_set():
            try:
                c, _ = s.accept()
                got["tcp"] += 1
                c.close()
            except OSError:
                pass

    threads = [threading.Thread(target=udp_loop, args=(s,), daemon=True) for s in udp]
    threads += [threading.Thread(target=tcp_loop, args=(s,), daemon=True) for s in tcp]
    for t in threads:
        t.start()
    print("ready", flush=True)
    hold()
    stop.set()
    for t in threads:
        t.join()
    print("got udp %d tcp %d" % (got["udp"], got["tcp"]), flush=True)


def reuse(port, addr):
    port = int(port)
    udp, tcp = [], []
    for proto, into in (("udp", udp), ("tcp", tcp)):
        for a, opt in (("0.0.0.0", "reuseport"), ("127.0.0.1", "reuseport"), (addr, "reuseport"),
                       ("127.0.0.1", "reuseaddr"), ("::", "reuseport"), ("::1", "reuseport"),
                       ("::/dual", "reuseport")):
            s = try_bind(proto, a, port, opt)
            if s is not None:
                into.append(s)
    count_until_eof(udp, tcp)


def reuseserve(port):
    port = int(port)
    udp, tcp = [], []
    for addr in ("0.0.0.0", "::"):
        u, host = socket_for("udp", addr)
        u.setsockopt(socket.SOL_SOCKET, SO_REUSEPORT, 1)
        u.bind((host, port))
        udp.append(u)
        t, host = socket_for("tcp", addr)
        t.setsockopt(socket.SOL_SOCKET, SO_REUSEPORT, 1)
        t.bind((host, port))
        t.listen(64)
        tcp.append(t)
    count_until_eof(udp, tcp)


def sendto(host, port, n):
    port, n = int(port), int(n)
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
    for i in range(n):
        s.sendto(b"d%d" % i, (host, port))
        time.sleep(0.01)
    ok = 0
    for _ in range(n):
        try:
            c = socket.create_connection((host, port), timeout=10)
            c.close()
            ok += 1
        except OSError:
            pass
    print("sent %d connected %d" % (n, ok), flush=True)


def unread_tcp(host, port, n, buf):
    held = []
    for _ in range(int(n)):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(buf))
        s.settimeout(30)
        s.connect((host, int(port)))
        held.append(s)
    print("ready opened %d" % len(held), flush=True)
    hold()


def unread_udp(n, buf):
    held = []
    for _ in range(int(n)):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(buf))
        s.bind(("0.0.0.0", 0))
        held.append(s)
    print("ports " + ",".join(str(s.getsockname()[1]) for s in held), flush=True)
    print("ready", flush=True)
    hold()


def blast(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", int(port)))
    s.listen(1024)
    print("ready", flush=True)
    block_ = b"\0" * 65536

    def feed(c):
        try:
            while True:
                c.sendall(block_)
        except OSError:
            pass
        c.close()

    while True:
        c, _ = s.accept()
        threading.Thread(target=feed, args=(c,), daemon=True).start()


def flood(host, ports, secs):
    ports = [int(p) for p in ports.split(",")]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    payload = b"\0" * 1400
    end = time.monotonic() + float(secs)
    sent = 0
    while time.monotonic() < end:
        for p in ports:
            try:
                s.sendto(payload, (host, p))
                sent += 1
            except OSError:
                time.sleep(0.001)
    print("flooded %d" % sent, flush=True)


def serve_bytes(port, n):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", int(port)))
    s.listen(64)
    print("ready", flush=True)
    data = b"k" * int(n)
    while True:
        c, _ = s.accept()
        try:
            c.sendall(data)
        except OSError:
            pass
        c.close()


def fetch(host, port):
    start = time.monotonic()
    n = 0
    try:
        c = socket.create_connection((host, int(port)), timeout=30)
        while True:
            d = c.recv(65536)
            if not d:
                break
            n += len(d)
        c.close()
        print("got %d secs %.3f" % (n, time.monotonic() - start), flush=True)
    except OSError as e:
        print("error %s got %d secs %.3f" % (name_of(e.errno) if e.errno else "timeout", n, time.monotonic() - start),
              flush=True)


def ports(n):
    held = []
    for _ in range(int(n)):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("0.0.0.0", 0))
        held.append(s)
    print("udp " + ",".join(str(s.getsockname()[1]) for s in held), flush=True)


def connects(host, port, n):
    got = []
    for _ in range(int(n)):
        c = socket.create_connection((host, int(port)), timeout=30)
        got.append(c.getsockname()[1])
        c.close()
    print("tcp " + ",".join(str(p) for p in got), flush=True)


def datagrams(host, port, n):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for i in range(int(n)):
        s.sendto(b"id%d" % i, (host, int(port)))
    print("sent %s" % n, flush=True)


def listen(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", int(port)))
    s.listen(128)
    print("ready", flush=True)
    while True:
        c, _ = s.accept()
        c.close()


def arp(iface, spa, sha, op, tpa):
    from scapy.all import ARP, Ether, sendp
    sendp(Ether(dst="ff:ff:ff:ff:ff:ff", src="02:00:00:00:00:99") /
          ARP(op=int(op), hwsrc=sha, psrc=spa, hwdst="00:00:00:00:00:00", pdst=tpa), iface=iface, verbose=False)
    print("sent", flush=True)


COMMANDS = {
    "block": block, "probe": probe, "threadserve": threadserve, "connectmany": connectmany, "reuse": reuse,
    "reuseserve": reuseserve, "sendto": sendto, "unread-tcp": unread_tcp, "unread-udp": unread_udp, "blast": blast,
    "flood": flood, "serve-bytes": serve_bytes, "fetch": fetch, "ports": ports, "connects": connects,
    "datagrams": datagrams, "listen": listen, "arp": arp,
}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        sys.stderr.write(__doc__)
        sys.exit(64)
    COMMANDS[sys.argv[1]](*sys.argv[2:])
