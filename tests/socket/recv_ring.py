# TCP reads of a real program through korvan-run, with the manager's receive rings or without
# them (the test runs this script both ways and compares what it prints): every read form and
# size in order, peeking, wait-all reads across ring bytes and buffer bytes, urgent data, the
# low-water mark, the end of the stream and a reset after the bytes, readiness (poll, select,
# level and edge-triggered epoll), shutdown of the reading side, a forked child and two threads
# reading one socket, a reader killed mid-read, a close with and without unread bytes, and
# parallel connections. Each case prints "ok NAME" and what it saw that must not depend on rings.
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from send_ring import LOOP, check, pattern  # noqa: E402

SIOCATMARK = 0x8905


def pair(family=socket.AF_INET):
    host = LOOP if family == socket.AF_INET else "::1"
    lst = socket.socket(family, socket.SOCK_STREAM)
    lst.bind((host, 0))
    lst.listen(8)
    c = socket.create_connection((host, lst.getsockname()[1]))
    s, _ = lst.accept()
    lst.close()
    return c, s


def sender(c, data, close=True):
    def run():
        try:
            c.sendall(data)
        except OSError:
            pass
        if close:
            c.close()
    t = threading.Thread(target=run)
    t.start()
    return t


def recv_exact(s, n):
    got = bytearray()
    while len(got) < n:
        b = s.recv(n - len(got))
        check(b, "early end after %d of %d" % (len(got), n))
        got += b
    return bytes(got)


def settle():
    # Long enough for what a peer sent on loopback to arrive and be copied into a ring.
    time.sleep(0.3)


def read_form(s, form, n):
    if form == 0:
        return s.recv(n)
    if form == 1:
        buf = bytearray(n)
        k = s.recv_into(buf)
        return bytes(buf[:k])
    if form == 2:
        return os.read(s.fileno(), n)
    if form == 3:
        a, b = bytearray(max(1, n // 3)), bytearray(n - max(1, n // 3))
        k = os.readv(s.fileno(), [a, b])
        return bytes((a + b)[:k])
    if form == 4:
        data, anc, flags, _ = s.recvmsg(n)
        check(not anc and flags == 0, "recvmsg flags %d" % flags)
        return data
    buf = bytearray(n)
    k, anc, flags, _ = s.recvmsg_into([memoryview(buf)[: n // 2], memoryview(buf)[n // 2:]])
    check(not anc and flags == 0, "recvmsg_into flags %d" % flags)
    return bytes(buf[:k])


def case_forms():
    # Every plain read call at every size, in order, on IPv4 and IPv6, ending at the peer's close.
    for fam in (socket.AF_INET, socket.AF_INET6):
        c, s = pair(fam)
        data = pattern(6 << 20, 1)
        t = sender(c, data)
        sizes = [1, 7, 100, 1500, 4096, 65536, 65537, 200000, 1 << 20]
        got = bytearray()
        k = 0
        while True:
            b = read_form(s, k % 6, sizes[k % len(sizes)])
            if not b:
                break
            got += b
            k += 1
        t.join()
        check(bytes(got) == data, "stream differs (%d of %d bytes)" % (len(got), len(data)))
        check(s.recv(10) == b"", "a read after the end gives more")
        s.close()
    print("ok forms", flush=True)


def case_peek():
    # Peeking sees ring bytes first and takes nothing; wait-all takes ring and buffer bytes in order.
    c, s = pair()
    c.sendall(b"hello world")
    settle()
    check(s.recv(5, socket.MSG_PEEK) == b"hello", "peek")
    check(s.recv(5) == b"hello", "read after peek")
    check(s.recv(100, socket.MSG_PEEK) == b" world", "peek of the rest")
    check(s.recv(3) == b" wo", "read of a part")
    more = pattern(300000, 2)
    t = sender(c, more, close=False)
    got = s.recv(3 + len(more), socket.MSG_WAITALL)
    t.join()
    check(got == b"rld" + more, "wait-all across the ring (%d bytes)" % len(got))
    c.sendall(b"tail")
    settle()
    check(s.recv(2) == b"ta", "read before a peek")
    check(s.recv(10, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"il", "peek after a read")
    check(s.recv(10, socket.MSG_DONTWAIT) == b"il", "read after a peek")
    c.close()
    check(s.recv(10) == b"", "end")
    s.close()
    print("ok peek", flush=True)


def atmark(s):
    import fcntl
    return struct.unpack("i", fcntl.ioctl(s.fileno(), SIOCATMARK, b"\0\0\0\0"))[0]


def case_oob():
    # A read stops at the urgent mark; the urgent byte comes with MSG_OOB; then the rest.
    c, s = pair()
    c.sendall(b"abcdef")
    c.send(b"!", socket.MSG_OOB)
    c.sendall(b"ghij")
    settle()
    seen = []
    seen.append(atmark(s))
    first = s.recv(100)
    seen.append(first)
    seen.append(atmark(s))
    seen.append(s.recv(1, socket.MSG_OOB))
    rest = bytearray()
    while len(first) + len(rest) < 10:
        rest += s.recv(100)
    seen.append(bytes(rest))
    check(first + rest == b"abcdefghij", "stream around the mark: %r" % seen)
    c.close()
    s.close()
    print("ok oob %r" % seen, flush=True)


def case_lowat():
    # Fewer bytes than the low-water mark: not readable, and a blocking read waits for the mark.
    c, s = pair()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVLOWAT, 1000)
    c.sendall(b"x" * 500)
    settle()
    r, _, _ = select.select([s], [], [], 0.2)
    check(not r, "readable below the mark")

    def later():
        time.sleep(0.3)
        c.sendall(b"y" * 600)
    t = threading.Thread(target=later)
    t.start()
    got = s.recv(4096)
    t.join()
    check(len(got) >= 1000 and got == (b"x" * 500 + b"y" * 600)[: len(got)], "read below the mark: %d" % len(got))
    rest = b""
    while len(got) + len(rest) < 1100:
        rest += s.recv(4096, socket.MSG_DONTWAIT) if len(got) + len(rest) >= 1000 else s.recv(4096)
    check(got + rest == b"x" * 500 + b"y" * 600, "bytes at the mark")
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVLOWAT, 1)
    c.sendall(b"z")
    check(s.recv(10) == b"z", "mark back at one")
    c.close()
    s.close()
    print("ok lowat", flush=True)


def case_end():
    # The peer sends and closes before the reader looks (as much as the receive buffer holds):
    # all bytes, then the end, twice.
    c, s = pair()
    data = pattern(16000, 3)
    c.sendall(data)
    c.close()
    settle()
    got = bytearray()
    while True:
        b = s.recv(7000)
        if not b:
            break
        got += b
    check(bytes(got) == data, "bytes before the end")
    check(s.recv(10) == b"", "second end")
    s.close()
    print("ok end", flush=True)


def case_reset():
    # The peer sends and resets: what the reader gets before the error does not depend on rings.
    c, s = pair()
    data = pattern(20000, 4)
    c.sendall(data)
    settle()
    s.recv(100)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()
    settle()
    got = bytearray(data[:100])
    err = None
    while True:
        try:
            b = s.recv(3000)
        except OSError as e:
            err = errno.errorcode.get(e.errno, str(e.errno))
            break
        if not b:
            err = "end"
            break
        got += b
    check(bytes(got) == data[: len(got)], "bytes before the reset")
    s.close()
    print("ok reset got %d then %s" % (len(got), err), flush=True)


def case_ready():
    # Readable while bytes wait, not once they are read; edge-triggered epoll fires once per arrival.
    c, s = pair()
    c.sendall(b"0123456789")
    settle()
    check(select.select([s], [], [], 1)[0] == [s], "select: readable")
    p = select.poll()
    p.register(s, select.POLLIN)
    check(p.poll(1000) == [(s.fileno(), select.POLLIN)], "poll: readable")
    check(s.recv(10) == b"0123456789", "read")
    check(select.select([s], [], [], 0.2)[0] == [], "select: nothing left")
    check(p.poll(200) == [], "poll: nothing left")
    ep = select.epoll()
    ep.register(s.fileno(), select.EPOLLIN | select.EPOLLET)
    check(ep.poll(0.2) == [], "epoll: nothing yet")
    c.sendall(b"abc")
    check(ep.poll(2) == [(s.fileno(), select.EPOLLIN)], "epoll: an arrival")
    check(ep.poll(0.2) == [], "epoll: the same arrival again")
    check(s.recv(1) == b"a", "read of a part")
    check(ep.poll(0.2) == [], "epoll: after a read of a part")
    c.sendall(b"d")
    check(ep.poll(2) == [(s.fileno(), select.EPOLLIN)], "epoll: a second arrival")
    check(s.recv(10) == b"bcd", "the rest")
    lt = select.epoll()
    lt.register(s.fileno(), select.EPOLLIN)
    check(lt.poll(0.2) == [], "level epoll: empty")
    c.sendall(b"e")
    check(lt.poll(2) == [(s.fileno(), select.EPOLLIN)], "level epoll: readable")
    check(lt.poll(0.2) == [(s.fileno(), select.EPOLLIN)], "level epoll: still readable")
    check(s.recv(10) == b"e", "read")
    check(lt.poll(0.2) == [], "level epoll: read")
    c.close()
    check(select.select([s], [], [], 2)[0] == [s], "select: the end is readable")
    check(s.recv(10) == b"", "end")
    ep.close()
    lt.close()
    s.close()
    print("ok ready", flush=True)


def case_shutdown():
    # Shutting the reading side with bytes waiting (some of them read): what reads give after it.
    c, s = pair()
    c.sendall(pattern(1000, 5))
    settle()
    check(s.recv(10) == pattern(1000, 5)[:10], "first read")
    s.shutdown(socket.SHUT_RD)
    after = s.recv(2000)
    again = s.recv(2000)
    c.close()
    s.close()
    print("ok shutdown %d %d" % (len(after), len(again)), flush=True)


def merged(data, readers):
    # The readers' chunks (each reader's in its order) must make up the stream, every byte once:
    # at each point of the stream the next chunk of exactly one reader goes on.
    at, nxt = 0, [0] * len(readers)
    while at < len(data):
        fits = [r for r in range(len(readers))
                if nxt[r] < len(readers[r]) and data.startswith(readers[r][nxt[r]], at)]
        check(fits, "bytes read twice or lost at %d of %d" % (at, len(data)))
        r = max(fits, key=lambda r: len(readers[r][nxt[r]]))
        at += len(readers[r][nxt[r]])
        nxt[r] += 1
    check(all(nxt[r] == len(readers[r]) for r in range(len(readers))), "more bytes than were sent")


def case_fork():
    # A parent and its forked child read one socket at once: every byte is read once.
    c, s = pair()
    data = pattern(2 << 20, 6)
    first = recv_exact_after(c, s, data[:1000])
    rd, wr = os.pipe()
    pid = os.fork()
    if pid == 0:
        c.close()
        os.close(rd)
        out = os.fdopen(wr, "wb")
        while True:
            b = s.recv(3000)
            if not b:
                break
            out.write(struct.pack("I", len(b)) + b)
        out.close()
        os._exit(0)
    os.close(wr)
    t = sender(c, data[1000:])
    mine = []
    while True:
        b = s.recv(5000)
        if not b:
            break
        mine.append(b)
    t.join()
    s.close()
    child = []
    with os.fdopen(rd, "rb") as f:
        while True:
            h = f.read(4)
            if not h:
                break
            child.append(f.read(struct.unpack("I", h)[0]))
    os.waitpid(pid, 0)
    check(first == data[:1000], "before the fork")
    merged(data, [[first], mine, child])
    print("ok fork", flush=True)


def recv_exact_after(c, s, data):
    c.sendall(data)
    return recv_exact(s, len(data))


def case_threads():
    # Two threads read one socket, one of them with wait-all and peeks: every byte is read once.
    c, s = pair()
    data = pattern(4 << 20, 7)
    chunks = [[], []]

    def plain():
        while True:
            b = s.recv(4096)
            if not b:
                return
            chunks[0].append(b)

    def mixed():
        k = 0
        while True:
            if k % 3 == 0:
                try:
                    s.recv(100, socket.MSG_PEEK | socket.MSG_DONTWAIT)
                except BlockingIOError:
                    pass
            b = s.recv(9000, socket.MSG_WAITALL) if k % 2 else s.recv(9000)
            if not b:
                return
            chunks[1].append(b)
            k += 1
    ts = [threading.Thread(target=plain), threading.Thread(target=mixed)]
    for t in ts:
        t.start()
    c.sendall(data)
    c.close()
    for t in ts:
        t.join()
    s.close()
    merged(data, chunks)
    print("ok threads", flush=True)


def case_killed():
    # A reader killed mid-read while its peer still sends: the peer learns of it, others go on.
    lst = socket.socket()
    lst.bind((LOOP, 0))
    lst.listen(1)
    c = socket.create_connection((LOOP, lst.getsockname()[1]))
    s, _ = lst.accept()
    lst.close()
    pid = os.fork()
    if pid == 0:
        c.close()
        while True:
            s.recv(1000)
            time.sleep(0.001)
    s.close()
    done = []

    def run():
        try:
            c.sendall(pattern(8 << 20, 8))
            done.append("sent")
        except OSError as e:
            done.append(errno.errorcode.get(e.errno, str(e.errno)))
    t = threading.Thread(target=run)
    t.start()
    time.sleep(0.5)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    t.join(60)
    check(not t.is_alive(), "the sender still waits after its reader was killed")
    check(done and done[0] in ("ECONNRESET", "EPIPE"), "the sender saw %r" % done)
    c.close()
    a, b = pair()
    a.sendall(b"after")
    check(recv_exact(b, 5) == b"after", "a new connection")
    a.close()
    b.close()
    print("ok killed", flush=True)


def case_close():
    # Closing with bytes unread resets the peer; closing after every byte was read does not.
    seen = []
    for unread, size in ((True, 50000), (False, 1000), (False, 50000)):
        c, s = pair()
        data = pattern(size, 9)
        c.sendall(data)
        settle()
        if unread:
            s.recv(1000)
        else:
            recv_exact(s, len(data))
        s.close()
        settle()
        try:
            b = c.recv(10)
            seen.append("end" if b == b"" else "data")
        except OSError as e:
            seen.append(errno.errorcode.get(e.errno, str(e.errno)))
        c.close()
    check(seen == ["ECONNRESET", "end", "end"], "the peer saw %r" % seen)
    print("ok close %r" % seen, flush=True)


def case_parallel():
    # Connections read at once by their own threads, each stream whole.
    pairs = [pair() for _ in range(6)]
    results = [None] * len(pairs)

    def run(i):
        c, s = pairs[i]
        data = pattern(1 << 20, 100 + i)
        t = sender(c, data)
        got = bytearray()
        while True:
            b = s.recv(1000 * (i + 1))
            if not b:
                break
            got += b
        t.join()
        s.close()
        results[i] = bytes(got) == data
    ts = [threading.Thread(target=run, args=(i,)) for i in range(len(pairs))]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    check(all(results), "streams differ: %r" % results)
    print("ok parallel", flush=True)


CASES = {
    "forms": case_forms,
    "peek": case_peek,
    "oob": case_oob,
    "lowat": case_lowat,
    "end": case_end,
    "reset": case_reset,
    "ready": case_ready,
    "shutdown": case_shutdown,
    "fork": case_fork,
    "threads": case_threads,
    "killed": case_killed,
    "close": case_close,
    "parallel": case_parallel,
}

if __name__ == "__main__":
    for name in sys.argv[1:] or list(CASES):
        CASES[name]()
