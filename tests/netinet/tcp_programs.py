#!/usr/bin/env python3
"""Small TCP programs for the peer tests, run either through korvan-run (the manager's sockets)
or inside the test's namespace (Linux's). Each prints what it saw, one fact a line.

    serve PORT [MODE]          accept one connection; MODE: echo (default), sink (read to the
                               end, print "got N sha256 H"), unread (read nothing, close: RST),
                               hold (read to the end, never close), lingerzero (accept, RST),
                               oob (print what arrives in order and at the mark), halfclose
                               (read to the end, then answer "done N"), closelater (close
                               after a second without reading)
    source HOST PORT MBYTES [BUF]
                               send MBYTES of a fixed pseudo-random stream, print its sha256
                               (BUF: SO_SNDBUF and SO_RCVBUF before connecting)
    sink PORT [BUF]            accept one connection, read to the end: "got N sha256 H secs S";
                               SIGUSR1 meanwhile prints what came so far: "partial N secs S"
                               (S from the accept; BUF: the listener's SO_RCVBUF)
    fetch HOST PORT            connect, read to the end: "got N sha256 H"
    ask HOST PORT TEXT         connect, send, shut down sending, print the answer
    many HOST PORT N PAR       N short connections, PAR at a time: print "ok N" or the errors
    manyserve PORT             answer each connection's line with itself, for ever
    refused HOST PORT          connect to a closed port: print the error
    timeout HOST PORT          connect where nothing answers: print the error and the seconds
    reset HOST PORT            send, then read after the peer reset: print the error and SO_ERROR
    keepalive HOST PORT IDLE   idle connection with keepalive: print how it ended and when
    linger HOST PORT SECS      send 64 KiB, close with SO_LINGER on: print the seconds it took
    lingerzero HOST PORT       close with SO_LINGER 0
    oobsend HOST PORT          send "abc", the urgent "!" and "def"
    simopen LPORT HOST PORT    connect from a bound port while the peer does the same: print "ok"
    finwait HOST PORT          connect, close first: print "closed"
    closelater HOST PORT       connect, close after a second: print "closed"
    options HOST PORT          TCP options set and read before and after connecting
    ccwait HOST PORT           connect, print the congestion-control algorithm, and again at
                               the end of standard input
    twserve PORT               for ever: read each connection to its end, answer "done N", close
    twserve6 PORT              the same on an IPv6 socket
                               (a connection reset on the way is let go)
    twclient HOST PORT OTHER LPORT
                               from LPORT to PORT, sending first and closing first (TIME_WAIT
                               here); then the same four again and from LPORT to OTHER: print
                               "first ok", then "same ok"/"same error E", "other ok"/"other error E"
    reconnect HOST PORT LPORT N
                               N connections one after the other, all from LPORT (SO_REUSEADDR),
                               each sending a line and reading the answer to the end: "ok N" or the
                               first error
"""
import errno
import hashlib
import os
import select
import signal
import socket
import struct
import sys
import threading
import time

SIOCATMARK = 0x8905


def stream(total):
    """The fixed stream: a 1 MiB pseudo-random block repeated, each copy numbered."""
    block = bytearray(hashlib.sha256(b"korvan").digest() * (1 << 15))
    sent = 0
    n = 0
    while sent < total:
        struct.pack_into("<Q", block, 0, n)
        chunk = bytes(block[: min(len(block), total - sent)])
        yield chunk
        sent += len(chunk)
        n += 1


def read_all(c, seen=None):
    h = hashlib.sha256()
    n = 0
    while True:
        d = c.recv(1 << 20)
        if not d:
            break
        h.update(d)
        n += len(d)
        if seen is not None:
            seen[0] = n
    return n, h.hexdigest()


def listener(port, buf=0, family=socket.AF_INET):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if buf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buf)
    s.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", port))
    s.listen(256)
    print("ready", flush=True)
    return s


def serve(port, mode="echo", buf=0, family=socket.AF_INET):
    s = listener(port, buf, family)
    c, peer = s.accept()
    start = time.monotonic()
    if mode == "echo":
        while True:
            d = c.recv(65536)
            if not d:
                break
            c.sendall(d)
        c.close()
    elif mode == "sink":
        seen = [0]
        signal.signal(signal.SIGUSR1, lambda *_: print("partial %d secs %.3f" % (seen[0], time.monotonic() - start),
                                                       flush=True))
        n, h = read_all(c, seen)
        print("got %d sha256 %s secs %.3f" % (n, h, time.monotonic() - start), flush=True)
        c.close()
    elif mode == "unread":
        time.sleep(0.5)
        c.close()
        print("closed with unread data", flush=True)
    elif mode == "hold":
        n, _ = read_all(c)
        print("end after %d" % n, flush=True)
        time.sleep(3600)
    elif mode == "lingerzero":
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()
        print("reset", flush=True)
    elif mode == "oob":
        # Everything has arrived by now; reading stops at the mark, where the urgent byte waits.
        time.sleep(1.5)
        import fcntl

        def atmark():
            return struct.unpack("i", fcntl.ioctl(c.fileno(), SIOCATMARK, b"\0" * 4))[0]
        got = b""
        while not atmark():
            d = c.recv(100)
            if not d:
                break
            got += d
        mark = len(got)
        try:
            oob = c.recv(1, socket.MSG_OOB)
        except OSError as e:
            oob = ("error %s" % errno.errorcode.get(e.errno, e.errno)).encode()
        n, _ = 0, None
        rest = b""
        while True:
            d = c.recv(100)
            if not d:
                break
            rest += d
        print("stream %s[%s]%s mark %d" % (got.decode(), oob.decode(errors="replace"), rest.decode(), mark), flush=True)
        c.close()
    elif mode == "closelater":
        time.sleep(1)
        c.close()
        print("closed", flush=True)
    elif mode == "halfclose":
        n, _ = read_all(c)
        c.sendall(b"done %d" % n)
        c.close()


def connect_when_usable(c, host, port):
    # An IPv6 address of ours may still be tentative (duplicate address detection) for a
    # moment after it is set: the connect is tried again while it cannot be used yet.
    deadline = time.monotonic() + 30
    while True:
        try:
            c.connect((host, port))
            return
        except OSError as e:
            if e.errno != errno.EADDRNOTAVAIL or time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def source(host, port, mbytes, buf=0):
    c = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    if buf:
        c.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, buf)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buf)
    c.settimeout(60)
    connect_when_usable(c, host, port)
    h = hashlib.sha256()
    for chunk in stream(mbytes << 20):
        h.update(chunk)
        c.sendall(chunk)
    c.shutdown(socket.SHUT_WR)
    c.recv(1)
    c.close()
    print("sent %d sha256 %s" % (mbytes << 20, h.hexdigest()), flush=True)


def sink(port, buf=0):
    serve(port, "sink", buf)


def sink6(port, buf=0):
    serve(port, "sink", buf, socket.AF_INET6)


def fetch(host, port):
    c = socket.create_connection((host, port), timeout=60)
    n, h = read_all(c)
    print("got %d sha256 %s" % (n, h), flush=True)


def ask(host, port, text):
    c = socket.create_connection((host, port), timeout=20)
    c.sendall(text.encode())
    c.shutdown(socket.SHUT_WR)
    n, _ = 0, None
    data = b""
    while True:
        d = c.recv(65536)
        if not d:
            break
        data += d
    print("answer %s" % data.decode(), flush=True)


def manyserve(port):
    s = listener(port)

    def one(c):
        try:
            f = c.makefile("rb")
            line = f.readline()
            c.sendall(line)
        finally:
            c.close()

    while True:
        c, _ = s.accept()
        threading.Thread(target=one, args=(c,), daemon=True).start()


def many(host, port, n, par):
    errors = []
    done = [0]
    lock = threading.Lock()

    def worker(count):
        for i in range(count):
            try:
                c = socket.create_connection((host, port), timeout=20)
                c.sendall(b"hello %d\n" % i)
                d = b""
                while not d.endswith(b"\n"):
                    r = c.recv(100)
                    if not r:
                        break
                    d += r
                c.close()
                if d != b"hello %d\n" % i:
                    raise RuntimeError("answer %r" % d)
                with lock:
                    done[0] += 1
            except Exception as e:
                with lock:
                    errors.append(repr(e))
    threads = [threading.Thread(target=worker, args=(n // par,)) for _ in range(par)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        print("errors %d first %s" % (len(errors), errors[0]), flush=True)
    print("ok %d" % done[0], flush=True)


def refused(host, port):
    try:
        socket.create_connection((host, port), timeout=20)
        print("connected", flush=True)
    except OSError as e:
        print("error %s" % errno.errorcode.get(e.errno, e.errno), flush=True)


def timeout(host, port):
    t = time.time()
    try:
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.connect((host, port))
        print("connected", flush=True)
    except OSError as e:
        print("error %s after %d" % (errno.errorcode.get(e.errno, e.errno), round(time.time() - t)), flush=True)


def reset(host, port):
    c = socket.create_connection((host, port), timeout=20)
    c.sendall(b"you will not read this")
    time.sleep(1.5)
    try:
        d = c.recv(100)
        print("read %r" % d, flush=True)
    except OSError as e:
        print("error %s" % errno.errorcode.get(e.errno, e.errno), flush=True)
    print("so_error %d" % c.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR), flush=True)


def keepalive(host, port, idle):
    c = socket.create_connection((host, port), timeout=None)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE, idle)
    print("idle", flush=True)
    t = time.time()
    try:
        d = c.recv(100)
        print("read %r" % d, flush=True)
    except OSError as e:
        print("error %s after %d" % (errno.errorcode.get(e.errno, e.errno), round(time.time() - t)), flush=True)


def linger(host, port, secs):
    c = socket.create_connection((host, port), timeout=20)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, secs))
    c.sendall(os.urandom(65536))
    t = time.time()
    c.close()
    print("closed after %.1f" % (time.time() - t), flush=True)


def lingerzero(host, port):
    c = socket.create_connection((host, port), timeout=20)
    c.sendall(b"bye")
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()
    print("closed", flush=True)


def oobsend(host, port):
    c = socket.create_connection((host, port), timeout=20)
    c.sendall(b"abc")
    time.sleep(0.3)
    c.send(b"!", socket.MSG_OOB)
    time.sleep(0.3)
    c.sendall(b"def")
    time.sleep(0.3)
    c.close()
    print("sent", flush=True)


def simopen(lport, host, port):
    c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    c.bind(("0.0.0.0", lport))
    c.settimeout(60)
    print("connecting", flush=True)
    c.connect((host, port))
    c.sendall(b"hi from %d" % lport)
    d = c.recv(100)
    print("ok %s" % d.decode(), flush=True)
    time.sleep(1)
    c.close()


def finwait(host, port):
    c = socket.create_connection((host, port), timeout=20)
    c.sendall(b"x")
    c.close()
    print("closed", flush=True)


def closelater(host, port):
    c = socket.create_connection((host, port), timeout=20)
    time.sleep(1)
    c.close()
    print("closed", flush=True)


def options(host, port):
    """The TCP options of a socket before and after it connects: one "name value" a line."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    T = socket.IPPROTO_TCP

    def tryset(name, opt, val):
        try:
            s.setsockopt(T, opt, val)
            print(name, "ok", flush=True)
        except OSError as e:
            print(name, "error", errno.errorcode.get(e.errno, e.errno), flush=True)

    def cc():
        return s.getsockopt(T, socket.TCP_CONGESTION, 16).split(b"\0")[0].decode()
    print("maxseg_unconnected", s.getsockopt(T, socket.TCP_MAXSEG), flush=True)
    print("cc", cc(), flush=True)
    for v in (0, -1, 32768, 60):
        tryset("keepidle_%d" % v, socket.TCP_KEEPIDLE, v)
    print("keepidle", s.getsockopt(T, socket.TCP_KEEPIDLE), flush=True)
    tryset("nodelay_1", socket.TCP_NODELAY, 1)
    print("nodelay", 1 if s.getsockopt(T, socket.TCP_NODELAY) else 0, flush=True)
    tryset("cc_nosuch", socket.TCP_CONGESTION, b"nosuch")
    tryset("cc_reno", socket.TCP_CONGESTION, b"reno")
    print("cc", cc(), flush=True)
    s.connect((host, port))
    print("maxseg_connected", s.getsockopt(T, socket.TCP_MAXSEG), flush=True)
    for v in (10, 63, 100000, 1000):
        tryset("maxseg_%d" % v, socket.TCP_MAXSEG, v)
    print("maxseg", s.getsockopt(T, socket.TCP_MAXSEG), flush=True)
    print("keepidle", s.getsockopt(T, socket.TCP_KEEPIDLE), flush=True)
    s.close()


def ccwait(host, port):
    """Connects, prints its algorithm, and again once standard input ends."""
    s = socket.create_connection((host, port), timeout=20)
    name = lambda: s.getsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, 16).split(b"\0")[0].decode()
    print("cc", name(), flush=True)
    sys.stdin.read()
    print("still", name(), flush=True)
    s.close()


def twserve(port, family=socket.AF_INET):
    s = listener(port, 0, family)

    def one(c):
        try:
            n, _ = read_all(c)
            c.sendall(b"done %d" % n)
        except OSError:
            pass  # a peer that reset the connection
        finally:
            c.close()

    while True:
        c, _ = s.accept()
        threading.Thread(target=one, args=(c,), daemon=True).start()


def from_port(host, port, lport):
    c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    c.bind(("0.0.0.0", lport))
    c.settimeout(20)
    c.connect((host, port))
    return c


def twclient(host, port, other, lport):
    c = from_port(host, port, lport)
    c.sendall(b"x" * 100)
    c.shutdown(socket.SHUT_WR)
    read_all(c)
    c.close()
    print("first ok", flush=True)
    for what, p in (("same", port), ("other", other)):
        try:
            c = from_port(host, p, lport)
            c.shutdown(socket.SHUT_WR)
            read_all(c)
            c.close()
            print("%s ok" % what, flush=True)
        except OSError as e:
            print("%s error %s" % (what, errno.errorcode.get(e.errno, e.errno)), flush=True)


def reconnect(host, port, lport, n):
    def again():
        # Our last FIN's acknowledgement may still be on its way: the four stay in LAST_ACK here
        # for that long.
        for _ in range(100):
            try:
                return from_port(host, port, lport)
            except OSError as e:
                if e.errno != errno.EADDRNOTAVAIL:
                    raise
                time.sleep(0.01)
        return from_port(host, port, lport)

    for i in range(n):
        try:
            c = again()
            c.sendall(b"hello %d\n" % i)
            d = b""
            while True:
                r = c.recv(100)
                if not r:
                    break
                d += r
            c.close()
            if d != b"hello %d\n" % i:
                raise RuntimeError("answer %r" % d)
        except Exception as e:
            print("error at %d: %r" % (i, e), flush=True)
            return
    print("ok %d" % n, flush=True)


def main(argv):
    cmd, args = argv[1], argv[2:]
    ints = lambda xs: [int(x) if x.isdigit() else x for x in xs]
    {
        "serve": serve, "source": source, "sink": sink, "sink6": sink6, "fetch": fetch, "ask": ask, "many": many,
        "manyserve": manyserve, "refused": refused, "timeout": timeout, "reset": reset,
        "keepalive": keepalive, "linger": linger, "lingerzero": lingerzero, "oobsend": oobsend,
        "simopen": simopen, "finwait": finwait, "closelater": closelater, "options": options, "ccwait": ccwait, "twserve": twserve,
        "twserve6": lambda port: twserve(port, socket.AF_INET6), "twclient": twclient,
        "reconnect": reconnect,
    }[cmd](*ints(args))


if __name__ == "__main__":
    main(sys.argv)
