# UDP sends and receives of a real program through korvan-run, with the manager's datagram rings
# or without them (the test runs this script in several modes, and the cases whose answers are
# Linux's also on Linux itself, and compares what it prints): every send and receive form over
# IPv4 and IPv6, connected and not, the addresses returned, truncation, empty datagrams, peeking,
# readiness, the errors of sending, an error a peer reports, a small receive buffer, control
# data, threads and a forked child sharing a socket, and a long run of datagrams in order; and
# blocking reads that find nothing and wait: woken by a datagram (every plain read form), by
# signals whose handlers interrupt or restart calls, with and without a receive timeout, by the
# timeout alone, by a shutdown of the reading side or a close from another thread, and not by
# the socket turning non-blocking meanwhile. Each case prints "ok NAME" and then what it saw;
# nothing printed may depend on rings.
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

FAMILIES = [(socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")]
FIONREAD = 0x541B
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def udp(family, host, connect_to=None):
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((host, 0))
    if connect_to is not None:
        s.connect(connect_to)
    s.settimeout(10)
    return s


def same_addr(a, b):
    return a[0] == b[0] and a[1] == b[1]


def err_name(fn):
    try:
        fn()
        return "none"
    except socket.timeout:
        return "timeout"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))


def case_forms():
    out = []
    for family, host in FAMILIES:
        r = udp(family, host)
        s = udp(family, host)
        to = r.getsockname()
        # Unconnected: the first datagram to an address goes by message, the next ones may not.
        for i in range(3):
            s.sendto(b"sendto%d" % i, to)
        s.sendmsg([b"send", b"msg"], [], 0, to)
        got = []
        for i in range(4):
            d, a = r.recvfrom(100)
            got.append(d.decode())
            check(same_addr(a, s.getsockname()), "recvfrom address %r" % (a,))
        # Connected: no address on every form of sending.
        s.connect(to)
        s.send(b"send")
        os.write(s.fileno(), b"write")
        s.sendmsg([b"msg", b"-no-name"])
        os.writev(s.fileno(), [b"write", b"v"])
        got.append(r.recv(100).decode())
        got.append(os.read(r.fileno(), 100).decode())
        d, anc, fl, a = r.recvmsg(100)
        check(same_addr(a, s.getsockname()) and anc == [] and fl == 0, "recvmsg %r %r %r" % (a, anc, fl))
        got.append(d.decode())
        buf = bytearray(100)
        n = r.recv_into(buf)
        got.append(bytes(buf[:n]).decode())
        s.send(b"into-from")
        s.send(b"msg-into")
        s.send(b"read-v")
        n, a = r.recvfrom_into(buf)
        check(same_addr(a, s.getsockname()), "recvfrom_into address")
        got.append(bytes(buf[:n]).decode())
        n, anc, fl, a = r.recvmsg_into([memoryview(buf)[:4], memoryview(buf)[4:]])
        got.append(bytes(buf[:n]).decode())
        a1, a2 = bytearray(3), bytearray(10)
        n = os.readv(r.fileno(), [a1, a2])
        got.append((bytes(a1) + bytes(a2))[:n].decode())
        out.append(" ".join(got))
        r.close()
        s.close()
    return out


def case_trunc():
    out = []
    for family, host in FAMILIES:
        r = udp(family, host)
        s = udp(family, host, r.getsockname())
        for i in range(5):
            s.send(b"0123456789-%d" % i)
        out.append(r.recv(3).decode())
        d, anc, fl, a = r.recvmsg(4)
        out.append("%s trunc=%d" % (d.decode(), 1 if fl & socket.MSG_TRUNC else 0))
        d, anc, fl, a = r.recvmsg(100)
        out.append("%s trunc=%d" % (d.decode(), 1 if fl & socket.MSG_TRUNC else 0))
        out.append(os.read(r.fileno(), 2).decode())
        d, a = r.recvfrom(100)
        out.append(d.decode())
        r.close()
        s.close()
    return out


def case_empty():
    out = []
    for family, host in FAMILIES:
        r = udp(family, host)
        s = udp(family, host)
        s.sendto(b"", r.getsockname())
        s.sendto(b"", r.getsockname())
        s.sendto(b"after", r.getsockname())
        d, a = r.recvfrom(10)
        out.append("%r %d" % (d, same_addr(a, s.getsockname())))
        d = r.recv(10)
        out.append("%r" % d)
        s.connect(r.getsockname())
        s.send(b"")
        out.append("%r" % r.recv(10))
        out.append("%r" % r.recv(10))
        r.close()
        s.close()
    return out


def case_peek():
    out = []
    for family, host in FAMILIES:
        r = udp(family, host)
        s = udp(family, host, r.getsockname())
        s.send(b"first")
        s.send(b"second")
        time.sleep(0.2)
        out.append(r.recv(100, socket.MSG_PEEK).decode())
        d, a = r.recvfrom(100, socket.MSG_PEEK)
        out.append(d.decode() + " %d" % same_addr(a, s.getsockname()))
        out.append(r.recv(100).decode())
        out.append(r.recv(2, socket.MSG_PEEK).decode())
        out.append(r.recv(100).decode())
        r.setblocking(False)
        out.append(err_name(lambda: r.recv(100, socket.MSG_PEEK)))
        r.close()
        s.close()
    return out


def readable(sock, how):
    if how == "poll":
        p = select.poll()
        p.register(sock, select.POLLIN)
        return len(p.poll(200)) == 1
    if how == "select":
        return len(select.select([sock], [], [], 0.2)[0]) == 1
    ep = select.epoll()
    ep.register(sock.fileno(), select.EPOLLIN)
    try:
        return len(ep.poll(0.2)) == 1
    finally:
        ep.close()


def case_ready():
    out = []
    for family, host in FAMILIES:
        r = udp(family, host)
        s = udp(family, host, r.getsockname())
        line = []
        for how in ("poll", "select", "epoll"):
            line.append("%s:%d" % (how, readable(r, how)))
            s.send(b"x" * 10)
            s.send(b"y" * 20)
            time.sleep(0.1)
            line.append("%d" % readable(r, how))
            r.recv(100)
            line.append("%d" % readable(r, how))
            r.recv(100)
            line.append("%d" % readable(r, how))
        # Edge-triggered epoll wakes for each arrival.
        ep = select.epoll()
        ep.register(r.fileno(), select.EPOLLIN | select.EPOLLET)
        s.send(b"edge")
        line.append("et:%d" % len(ep.poll(2)))
        r.recv(10)
        s.send(b"edge2")
        line.append("%d" % len(ep.poll(2)))
        r.recv(10)
        ep.close()
        # Writable always; FIONREAD with two datagrams waiting and none.
        line.append("w:%d" % len(select.select([], [s], [], 0.2)[1]))
        out.append(" ".join(line))
        r.close()
        s.close()
    return out


def case_fionread():
    out = []
    import fcntl
    for family, host in FAMILIES:
        r = udp(family, host)
        s = udp(family, host, r.getsockname())
        n0 = struct.unpack("i", fcntl.ioctl(r.fileno(), FIONREAD, b"\0" * 4))[0]
        s.send(b"a" * 10)
        s.send(b"b" * 20)
        time.sleep(0.2)
        n1 = struct.unpack("i", fcntl.ioctl(r.fileno(), FIONREAD, b"\0" * 4))[0]
        r.recv(100)
        n2 = struct.unpack("i", fcntl.ioctl(r.fileno(), FIONREAD, b"\0" * 4))[0]
        r.recv(100)
        n3 = struct.unpack("i", fcntl.ioctl(r.fileno(), FIONREAD, b"\0" * 4))[0]
        out.append("%d %d %d %d" % (n0, n1, n2, n3))
        r.close()
        s.close()
    return out


def case_errors():
    out = []
    for family, host in FAMILIES:
        s = udp(family, host)
        r = udp(family, host)
        limit = s.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF)
        line = []
        line.append("nodest:" + err_name(lambda: s.send(b"x")))
        line.append(err_name(lambda: os.write(s.fileno(), b"x")))
        # Too large for the socket, twice (the second time the ring is live).
        s.sendto(b"ok", r.getsockname())
        s.sendto(b"ok", r.getsockname())
        line.append("big:" + err_name(lambda: s.sendto(b"x" * 70000, r.getsockname())))
        line.append(err_name(lambda: s.sendto(b"x" * 70000, r.getsockname())))
        if family == socket.AF_INET:
            line.append("bcast:" + err_name(lambda: s.sendto(b"x", ("255.255.255.255", 9))))
            line.append(err_name(lambda: s.sendto(b"x", ("255.255.255.255", 9))))
            line.append("unreach:" + err_name(lambda: s.sendto(b"x", ("203.0.113.7", 9))))
            line.append(err_name(lambda: s.sendto(b"x", ("203.0.113.7", 9))))
        else:
            line.append("unreach:" + err_name(lambda: s.sendto(b"x", ("2001:db8::7", 9))))
            line.append(err_name(lambda: s.sendto(b"x", ("2001:db8::7", 9))))
        s.connect(r.getsockname())
        line.append("isconn:" + err_name(lambda: s.sendto(b"x", r.getsockname())))
        line.append("after:" + err_name(lambda: s.send(b"fine")))
        line.append("limit:%d" % (limit > 0))
        got = [r.recv(100) for _ in range(3)]
        line.append("got:%d" % len(got))
        out.append(" ".join(line))
        s.close()
        r.close()
    return out


def case_refused():
    # A connected socket's datagram to a port nobody has: the port-unreachable error comes back
    # and the next call sees it, once.
    out = []
    for family, host in FAMILIES:
        gone = udp(family, host)
        addr = gone.getsockname()
        gone.close()
        s = udp(family, host, addr)
        s.send(b"anyone?")
        time.sleep(0.5)
        out.append("send:" + err_name(lambda: s.send(b"again")))
        s.send(b"third")
        time.sleep(0.5)
        s.settimeout(0.5)
        out.append("recv:" + err_name(lambda: s.recv(10)))
        out.append("then:" + err_name(lambda: s.recv(10)))
        s.close()
    return out


def case_rcvbuf():
    # The datagrams the client has not read stay in the receive buffer: a small one fills and
    # what comes after is dropped, with rings as without.
    out = []
    for family, host in FAMILIES:
        r = udp(family, host)
        r.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        s = udp(family, host, r.getsockname())
        for i in range(3):
            s.send(b"early%d" % i)
        time.sleep(0.2)
        first = r.recv(100)
        # What a read took from a ring leaves the buffer once the manager heard of it, which it
        # does after the read returned.
        time.sleep(0.2)
        for i in range(40):
            s.send(bytes([i]) * 1000)
        time.sleep(0.5)
        r.setblocking(False)
        n = 0
        while True:
            try:
                r.recv(2000)
                n += 1
            except BlockingIOError:
                break
        # How many fit depends on how the datagrams' storage was laid out, which differs between
        # a ring's datagram and a message's: that some fit and the rest were dropped does not.
        out.append("%s some-dropped:%d" % (first.decode(), 3 <= n < 42))
        r.close()
        s.close()
    return out


def case_control():
    out = []
    r = udp(socket.AF_INET, "127.0.0.1")
    s = udp(socket.AF_INET, "127.0.0.1", r.getsockname())
    s.send(b"before")
    time.sleep(0.2)
    r.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    s.send(b"with-info")
    time.sleep(0.2)
    for _ in range(2):
        d, anc, fl, a = r.recvmsg(100, 256)
        out.append("%s %s" % (d.decode(), [(l, t) for l, t, _ in anc]))
    r.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 0)
    s.send(b"plain")
    d, anc, fl, a = r.recvmsg(100, 256)
    out.append("%s %s" % (d.decode(), anc))
    r.close()
    s.close()
    return out


def case_threads():
    # Two threads read one socket: every datagram reaches exactly one of them.
    r = udp(socket.AF_INET, "127.0.0.1")
    r.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s = udp(socket.AF_INET, "127.0.0.1", r.getsockname())
    # Blocking reads, each waiting in the manager (not in poll).
    r.settimeout(None)
    total = 2000
    seen = [[], []]

    def reader(k):
        r2 = r
        while True:
            d = r2.recv(100)
            if d == b"end":
                return
            seen[k].append(int(d))

    ts = [threading.Thread(target=reader, args=(k,)) for k in range(2)]
    for t in ts:
        t.start()
    for i in range(total):
        # A window, so that the readers' buffer never overflows.
        deadline = time.time() + 10
        while i - len(seen[0]) - len(seen[1]) > 32 and time.time() < deadline:
            time.sleep(0.001)
        s.send(b"%d" % i)
    time.sleep(0.3)
    # Each reader stops at an "end"; they go until both have seen one.
    while any(t.is_alive() for t in ts):
        s.send(b"end")
        for t in ts:
            t.join(0.05)
    allseen = seen[0] + seen[1]
    check(len(allseen) == len(set(allseen)), "a datagram read twice")
    check(sorted(seen[0]) == seen[0] and sorted(seen[1]) == seen[1], "out of order")
    r.close()
    s.close()
    return ["unique %d" % (len(allseen) == total)]


def case_fork():
    r = udp(socket.AF_INET, "127.0.0.1")
    s = udp(socket.AF_INET, "127.0.0.1", r.getsockname())
    for i in range(6):
        s.send(b"d%d" % i)
    time.sleep(0.2)
    first = r.recv(10)
    pid = os.fork()
    if pid == 0:
        try:
            d = r.recv(10)
            s.send(b"child-sent")
            os._exit(0 if d == b"d1" else 3)
        except BaseException:
            os._exit(4)
    _, st = os.waitpid(pid, 0)
    rest = [r.recv(20).decode() for _ in range(5)]
    r.close()
    s.close()
    return ["%s child=%d %s" % (first.decode(), os.waitstatus_to_exitcode(st), " ".join(rest))]


def pattern(i, n):
    return (hashlib.sha256(b"%d" % i).digest() * (n // 32 + 1))[:n]


def case_stream():
    # A long run of datagrams of many sizes, in windows acknowledged by the reader: each arrives
    # whole and in order (both rings go round many times).
    out = []
    for family, host in FAMILIES:
        r = udp(family, host)
        s = udp(family, host)
        to = r.getsockname()
        sizes = [0, 1, 7, 8, 100, 1400, 1472, 4000, 8000]
        count = 3000
        bad = 0
        for base in range(0, count, 16):
            for i in range(base, min(base + 16, count)):
                s.sendto(pattern(i, sizes[i % len(sizes)]), to)
            for i in range(base, min(base + 16, count)):
                d, a = r.recvfrom(9000)
                if d != pattern(i, sizes[i % len(sizes)]) or not same_addr(a, s.getsockname()):
                    bad += 1
        out.append("bad %d" % bad)
        r.close()
        s.close()
    return out


# Blocking reads that find no datagram and must wait. How long a peer waits before it acts: long
# enough that the reader is asleep by then.
DELAY = 0.3
# A bound on the waits that no signal meets (a receive timeout far past every wake).
BOUND = struct.pack("ll", 20, 0)


def later(delay, fn):
    def run():
        # The alarm is for the reader: a thread that takes it would run its handler instead.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})
        time.sleep(delay)
        try:
            fn()
        except OSError:
            pass
    t = threading.Thread(target=run)
    t.start()
    return t


def outcome(fn):
    try:
        return fn()
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))


def blocking_pair(family, host, bound=True):
    # A receiver that blocks (no Python timeout, which would poll first) connected to its sender.
    r = udp(family, host)
    s = udp(family, host, r.getsockname())
    r.connect(s.getsockname())
    r.settimeout(None)
    if bound:
        r.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, BOUND)
    return r, s


def read_form(r, form, n):
    if form == "recv":
        return r.recv(n)
    if form == "recvfrom":
        d, a = r.recvfrom(n)
        return d
    if form == "read":
        return os.read(r.fileno(), n)
    if form == "readv":
        a, b = bytearray(3), bytearray(n - 3)
        k = os.readv(r.fileno(), [a, b])
        return bytes((a + b)[:k])
    d, _, _, _ = r.recvmsg(n)
    return d


def case_wait_data():
    # Every plain read form sleeps until a datagram comes, then returns it (cut to the room).
    out = []
    for family, host in FAMILIES:
        seen = []
        for form in ("recv", "recvfrom", "recvmsg", "read", "readv"):
            r, s = blocking_pair(family, host)
            t = later(DELAY, lambda: s.send(b"wake up " + form.encode()))
            seen.append(read_form(r, form, 100).decode())
            t.join()
            t = later(DELAY, lambda: s.send(b"0123456789"))
            seen.append(read_form(r, form, 4).decode())
            t.join()
            r.close()
            s.close()
        out.append(" ".join(seen))
    return out


def signal_wait(restart, timeout):
    # A handler of SIGALRM runs while the read sleeps; the datagram comes well after it. The
    # handler runs before the datagram when the call was interrupted (Python then reads again),
    # after it when the call went on in the kernel until the datagram came.
    r, s = blocking_pair(socket.AF_INET, "127.0.0.1", bound=timeout)
    ran, sent = [], []
    signal.signal(signal.SIGALRM, lambda *_: ran.append(time.monotonic()))
    signal.siginterrupt(signal.SIGALRM, not restart)

    def send():
        sent.append(time.monotonic())
        s.send(b"data")
    t = later(4 * DELAY, send)
    signal.setitimer(signal.ITIMER_REAL, DELAY)
    got = r.recv(100)
    t.join()
    signal.signal(signal.SIGALRM, signal.SIG_DFL)
    check(got == b"data" and len(ran) == 1 and sent, "read %r, handler ran %d times" % (got, len(ran)))
    r.close()
    s.close()
    return "handler before the data" if ran[0] < sent[0] else "handler after the data"


def case_wait_signal():
    return [signal_wait(restart=False, timeout=False), signal_wait(restart=True, timeout=False)]


def case_wait_signal_timeout():
    # With a receive timeout set, a handler ends the wait even when it restarts calls.
    return [signal_wait(restart=False, timeout=True), signal_wait(restart=True, timeout=True)]


def case_wait_timeout():
    # SO_RCVTIMEO ends the wait with EAGAIN, not much before the time; a datagram after it is read.
    r, s = blocking_pair(socket.AF_INET6, "::1")
    r.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, struct.pack("ll", 0, int(DELAY * 1e6)))
    t0 = time.monotonic()
    first = outcome(lambda: r.recv(100))
    waited = time.monotonic() - t0
    check(waited >= DELAY * 0.8, "the timeout ended the wait after %.3f s" % waited)
    s.send(b"late")
    time.sleep(0.1)
    second = outcome(lambda: r.recv(100))
    r.close()
    s.close()
    return ["%r %r" % (first, second)]


def case_wait_shutdown():
    # Another thread shuts the reading side down: the sleeping read ends with nothing, and so do
    # the reads after it.
    out = []
    for family, host in FAMILIES:
        r, s = blocking_pair(family, host)
        t = later(DELAY, lambda: r.shutdown(socket.SHUT_RD))
        first = outcome(lambda: r.recv(100))
        t.join()
        second = outcome(lambda: os.read(r.fileno(), 100))
        r.close()
        s.close()
        out.append("%r %r" % (first, second))
    return out


def case_wait_nonblock():
    # A read asleep goes on sleeping when another thread makes the socket non-blocking, and
    # wakes with the datagram; the next read does not block.
    import fcntl
    r, s = blocking_pair(socket.AF_INET, "127.0.0.1")
    fd = r.fileno()
    t1 = later(DELAY, lambda: fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK))
    t2 = later(3 * DELAY, lambda: s.send(b"still here"))
    first = outcome(lambda: os.read(fd, 100))
    t1.join()
    t2.join()
    second = outcome(lambda: os.read(fd, 100))
    r.close()
    s.close()
    return ["%r %r" % (first, second)]


def case_wait_close():
    # Another thread closes the descriptor a read sleeps on: the read ends (Linux would let it
    # sleep on).
    r, s = blocking_pair(socket.AF_INET, "127.0.0.1")
    fd = os.dup(r.fileno())
    r.close()
    t = later(DELAY, lambda: os.close(fd))
    first = outcome(lambda: os.read(fd, 100))
    t.join()
    s.close()
    return ["%r" % (first,)]


CASES = {
    "wait_data": case_wait_data,
    "wait_signal": case_wait_signal,
    "wait_signal_timeout": case_wait_signal_timeout,
    "wait_timeout": case_wait_timeout,
    "wait_shutdown": case_wait_shutdown,
    "wait_nonblock": case_wait_nonblock,
    "wait_close": case_wait_close,
    "forms": case_forms,
    "trunc": case_trunc,
    "empty": case_empty,
    "peek": case_peek,
    "ready": case_ready,
    "fionread": case_fionread,
    "errors": case_errors,
    "refused": case_refused,
    "rcvbuf": case_rcvbuf,
    "control": case_control,
    "threads": case_threads,
    "fork": case_fork,
    "stream": case_stream,
}

if __name__ == "__main__":
    status = 0
    for name in sys.argv[1:]:
        try:
            lines = CASES[name]()
            print("ok %s | %s" % (name, " / ".join(lines)), flush=True)
        except Exception as e:  # noqa: BLE001
            print("FAIL %s: %r" % (name, e), flush=True)
            status = 1
    sys.exit(status)
