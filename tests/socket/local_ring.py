# Local stream sockets of a real program, run through korvan-run with the rings of local sockets
# on and off, and directly on Linux (the test runs this script each way and compares what it
# prints): every write and read form, rights and credentials between plain reads, shutdown each
# way, the peer's close with unread bytes, EPIPE with and without SIGPIPE, a forked writer, a
# socket with rings passed to another process, non-blocking writes, readiness, and sequenced
# packets keeping their records. Each case prints "ok NAME" and what it saw.
import array
import errno
import hashlib
import os
import select
import signal
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from send_ring import check, pattern  # noqa: E402

NOBODY = 65534


def digest(b):
    return hashlib.sha256(b).hexdigest()[:16]


def settle():
    # Long enough for what the peer wrote to reach the manager and be copied into a ring.
    time.sleep(0.3)


def named_pair(where):
    path = os.path.join(where, "s")
    lst = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    lst.bind(path)
    lst.listen(4)
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.connect(path)
    s, _ = lst.accept()
    lst.close()
    os.unlink(path)
    return c, s


def pairs(where):
    yield socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    yield named_pair(where)


def write_form(s, form, b):
    if form == 0:
        return s.send(b)
    if form == 1:
        s.sendall(b)
        return len(b)
    if form == 2:
        return os.write(s.fileno(), b)
    if form == 3:
        k = len(b) // 3
        return os.writev(s.fileno(), [b[:k], b[k:]])
    return s.sendmsg([b])


def read_form(s, form, n):
    if form == 0:
        return s.recv(n)
    if form == 1:
        buf = bytearray(n)
        return bytes(buf[: s.recv_into(buf)])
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
    data, anc, flags, _ = s.recvmsg(n, socket.CMSG_SPACE(64))
    check(not anc and flags == 0, "recvmsg with room for control: %r %d" % (anc, flags))
    return data


def write_all(s, form, data):
    at, size = 0, 1
    while at < len(data):
        piece = data[at:at + size]
        while piece:
            k = write_form(s, form, piece)
            at += k
            piece = piece[k:]
        size = size * 7 % 100003 + 1


def case_forms(where):
    # Every write form against every read form, in pieces of many sizes, both ends of both
    # kinds of pair.
    seen = []
    for n, (a, b) in enumerate(pairs(where)):
        for wf in range(5):
            for rf in range(6):
                data = pattern(300000 + 1000 * rf, n * 100 + wf * 10 + rf)
                for x, y in ((a, b), (b, a)):
                    t = threading.Thread(target=write_all, args=(x, wf, data))
                    t.start()
                    got = bytearray()
                    want = 1
                    while len(got) < len(data):
                        piece = read_form(y, rf, min(want, len(data) - len(got)))
                        check(piece, "early end after %d" % len(got))
                        got += piece
                        want = want * 13 % 70001 + 1
                    t.join()
                    check(bytes(got) == data, "bytes differ (write %d read %d)" % (wf, rf))
                seen.append(digest(data))
        a.close()
        b.close()
    print("ok forms", digest("".join(seen).encode()), flush=True)


def recv_with_rights(s, n):
    # Reads n bytes; the offsets at which rights came and the descriptors.
    got, marks, fds = bytearray(), [], []
    while len(got) < n:
        data, anc, flags, _ = s.recvmsg(n - len(got), socket.CMSG_SPACE(16))
        check(data, "early end after %d" % len(got))
        check(flags == 0, "recvmsg flags %d" % flags)
        for level, kind, body in anc:
            check(level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS, "control %d %d" % (level, kind))
            a = array.array("i")
            a.frombytes(body[: len(body) - len(body) % a.itemsize])
            marks.append((len(got), len(got) + len(data)))
            fds.extend(a)
        got += data
    return bytes(got), marks, fds


def case_rights(where):
    # Plain writes around messages with rights, read after they all arrived (the receive ring
    # holds what came before a message with rights) and while they arrive: the descriptors
    # come with a read that holds the first byte sent with them, and work.
    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    # Room for what waits before a message with rights (a stream's limits shrink by what its
    # peer holds, and the rights must still fit).
    a.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 150000)
    b.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 150000)
    out = []
    for rnd in range(12):
        before, with_rights, after = pattern(5000 + rnd * 3000, rnd), b"R%03d" % rnd, pattern(700, 50 + rnd)
        rd, wr = os.pipe()
        os.write(wr, b"pipe %d" % rnd)
        os.close(wr)
        a.sendall(before)
        a.sendmsg([with_rights], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [rd]))])
        os.close(rd)
        a.sendall(after)
        if rnd % 2 == 0:
            settle()
        data, marks, fds = recv_with_rights(b, len(before) + len(with_rights) + len(after))
        check(data == before + with_rights + after, "bytes differ around rights")
        check(len(fds) == 1 and len(marks) == 1, "rights %r" % fds)
        lo, hi = marks[0]
        check(lo <= len(before) < hi, "rights came with bytes %d..%d, sent with byte %d" % (lo, hi, len(before)))
        check(os.read(fds[0], 100) == b"pipe %d" % rnd, "the passed pipe")
        os.close(fds[0])
        out.append(digest(data))
    a.close()
    b.close()
    print("ok rights", digest("".join(out).encode()), flush=True)


def case_credentials(where):
    # The receiver asks for credentials, then a writer of another user sends with plain writes:
    # the credentials are the writer's, as SO_PEERCRED says.
    os.chmod(where, 0o777)
    path = os.path.join(where, "creds")
    lst = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    lst.bind(path)
    os.chmod(path, 0o666)
    lst.listen(1)
    data = pattern(100000, 77)
    pid = os.fork()
    if pid == 0:
        try:
            lst.close()
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            c.connect(path)
            c.recv(1)
            os.write(c.fileno(), data[:1000])
            c.sendall(data[1000:])
            c.recv(1)
        except OSError as e:
            print("FAIL the writer:", e, flush=True)
            os._exit(1)
        os._exit(0)
    lst.settimeout(60)
    s, _ = lst.accept()
    s.settimeout(None)
    lst.close()
    peer = array.array("i")
    peer.frombytes(s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
    s.send(b"g")
    got, creds = bytearray(), set()
    while len(got) < len(data):
        piece, anc, _, _ = s.recvmsg(65536, socket.CMSG_SPACE(64))
        check(piece, "early end")
        for level, kind, body in anc:
            check(level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS, "control %d %d" % (level, kind))
            a = array.array("i")
            a.frombytes(body[:12])
            creds.add((a[1], a[2]))
        got += piece
    s.send(b"e")
    _, st = os.waitpid(pid, 0)
    check(st == 0, "the writer failed")
    check(bytes(got) == data, "bytes differ")
    check(creds == {(NOBODY, NOBODY)}, "credentials %r" % creds)
    s.close()
    os.unlink(path)
    print("ok credentials", sorted(creds), "peer", tuple(peer[1:]), flush=True)


def case_shutdown(where):
    # The writer's shutdown ends the reader's stream after every byte; the reader's shutdown of
    # its reading side ends its reads at once, bytes in its ring or not.
    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    data = pattern(400000, 9)
    t = threading.Thread(target=lambda: (a.sendall(data), a.shutdown(socket.SHUT_WR)))
    t.start()
    got = bytearray()
    while True:
        piece = os.read(b.fileno(), 50000)
        if not piece:
            break
        got += piece
    t.join()
    check(bytes(got) == data, "bytes before the end differ")
    b.sendall(b"back")
    check(a.recv(10) == b"back", "the other way after shutdown")
    b.sendall(b"x" * 3000)
    settle()
    a.shutdown(socket.SHUT_RD)
    end = a.recv(100)
    a.close()
    b.close()
    print("ok shutdown", len(got), len(end) <= 3000, flush=True)


def case_peer_close(where):
    # The peer closes with bytes it never read: a write then fails with EPIPE, with SIGPIPE
    # unless MSG_NOSIGNAL says not to, whether it goes by the ring's call or by message.
    pipes = []
    old = signal.signal(signal.SIGPIPE, lambda *x: pipes.append(1))
    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    a.sendall(pattern(3000, 3))
    settle()
    b.close()
    settle()
    results = []
    for how in ("write", "send", "nosignal"):
        try:
            if how == "write":
                os.write(a.fileno(), b"late")
            elif how == "send":
                a.send(b"late")
            else:
                a.send(b"late", socket.MSG_NOSIGNAL)
            results.append("%s ok" % how)
        except OSError as e:
            results.append("%s %s" % (how, errno.errorcode[e.errno]))
    signal.signal(signal.SIGPIPE, old)
    a.close()
    print("ok peer_close", results, "sigpipes", len(pipes), flush=True)


def case_fork(where):
    # A parent writes, its forked child writes on the same socket, then the parent again: the
    # reader gets them in that order.
    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    p1, c1, p2 = pattern(70000, 11), pattern(90000, 12), pattern(50000, 13)
    got = bytearray()

    def drain():
        while len(got) < len(p1) + len(c1) + len(p2):
            piece = os.read(b.fileno(), 65536)
            if not piece:
                break
            got.extend(piece)
    t = threading.Thread(target=drain)
    t.start()
    a.sendall(p1)
    pid = os.fork()
    if pid == 0:
        a.sendall(c1)
        os._exit(0)
    _, st = os.waitpid(pid, 0)
    check(st == 0, "the child failed")
    a.sendall(p2)
    t.join()
    check(bytes(got) == p1 + c1 + p2, "bytes out of order")
    a.close()
    b.close()
    print("ok fork", digest(bytes(got)), flush=True)


def case_pass(where):
    # A socket this process used with rings goes to another process in a rights message; that
    # process writes and reads on it, then this one does again: everything arrives in order.
    x, y = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    x.sendall(b"before")
    check(y.recv(6) == b"before", "before")
    y.sendall(b"reply")
    check(x.recv(5) == b"reply", "reply")
    ca, cb = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    theirs, ours = pattern(150000, 21), pattern(120000, 22)
    pid = os.fork()
    if pid == 0:
        x.close()
        y.close()
        ca.close()
        msg, anc, _, _ = cb.recvmsg(1, socket.CMSG_SPACE(4))
        a = array.array("i")
        a.frombytes(anc[0][2][:4])
        z = socket.socket(fileno=a[0])
        z.sendall(theirs)
        got = bytearray()
        while len(got) < len(ours):
            piece = z.recv(65536)
            if not piece:
                os._exit(2)
            got += piece
        os._exit(0 if bytes(got) == ours else 3)
    cb.close()
    ca.sendmsg([b"s"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [x.fileno()]))])
    got = bytearray()
    while len(got) < len(theirs):
        piece = y.recv(65536)
        check(piece, "early end")
        got += piece
    y.sendall(ours)
    _, st = os.waitpid(pid, 0)
    check(st == 0, "the other process saw %d" % st)
    check(bytes(got) == theirs, "the other process's bytes")
    x.sendall(b"after")
    check(y.recv(5) == b"after", "after")
    for s in (x, y, ca):
        s.close()
    print("ok pass", digest(bytes(got)), flush=True)


def case_nonblock(where):
    # Non-blocking writes until EAGAIN, waiting for room with select, against a reader that
    # takes its time: the reader gets exactly what the writer was told went.
    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    a.setblocking(False)
    data = pattern(1 << 20, 31)
    got = bytearray()

    def read():
        while len(got) < len(data):
            piece = b.recv(20000)
            if not piece:
                break
            got.extend(piece)
            time.sleep(0.001)
    t = threading.Thread(target=read)
    t.start()
    sent, fulls = 0, 0
    while sent < len(data):
        try:
            sent += os.write(a.fileno(), data[sent:sent + 100000])
        except BlockingIOError:
            fulls += 1
            _, w, _ = select.select([], [a], [], 10)
            check(w, "no room came")
    t.join()
    check(bytes(got) == data, "the reader's bytes differ from what was written")
    check(fulls > 0, "the writer never found the buffer full")
    b.setblocking(False)
    try:
        b.recv(10)
        check(False, "a read of an empty socket")
    except BlockingIOError:
        pass
    a.close()
    b.close()
    print("ok nonblock", len(got), flush=True)


def case_ready(where):
    # Readiness: nothing to read, then bytes (read from the ring), then nothing again; poll and
    # epoll agree.
    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    p = select.poll()
    p.register(b, select.POLLIN)
    ep = select.epoll()
    ep.register(b.fileno(), select.EPOLLIN)
    seen = [bool(p.poll(0)), bool(ep.poll(0))]
    a.sendall(b"y" * 5000)
    seen += [bool(p.poll(5000)), bool(ep.poll(5))]
    check(os.read(b.fileno(), 5000) == b"y" * 5000, "the bytes")
    settle()
    seen += [bool(p.poll(0)), bool(ep.poll(0))]
    w = select.poll()
    w.register(a, select.POLLOUT)
    seen.append(bool(w.poll(0)))
    ep.close()
    a.close()
    b.close()
    print("ok ready", seen, flush=True)


def case_seqpacket(where):
    # Sequenced packets and datagrams keep their records.
    out = []
    for kind in (socket.SOCK_SEQPACKET, socket.SOCK_DGRAM):
        a, b = socket.socketpair(socket.AF_UNIX, kind)
        sizes = [1, 300, 1000, 3, 500]
        for n in sizes:
            a.send(b"q" * n)
        got = [len(b.recv(4096)) for _ in sizes]
        check(got == sizes, "records %r" % got)
        out.append(got)
        a.close()
        b.close()
    print("ok seqpacket", out, flush=True)


def case_tcp_after(where):
    # Local sockets first, then TCP in the same process: a manager that gives local sockets no
    # rings still gives TCP sockets theirs (the test looks at its counters).
    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        b.recv(5, socket.MSG_DONTWAIT)  # a read first: the receive ring is the first offered
        check(False, "a read of an empty socket")
    except BlockingIOError:
        pass
    a.sendall(b"local")
    check(os.read(b.fileno(), 5) == b"local", "the local bytes")
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.bind(("127.0.0.1", 0))
    lst.listen(1)
    c = socket.create_connection(lst.getsockname())
    s, _ = lst.accept()
    data = pattern(200000, 41)
    t = threading.Thread(target=c.sendall, args=(data,))
    t.start()
    got = bytearray()
    while len(got) < len(data):
        piece = os.read(s.fileno(), 65536)
        check(piece, "early end")
        got += piece
    t.join()
    check(bytes(got) == data, "the TCP bytes")
    for x in (a, b, lst, c, s):
        x.close()
    print("ok tcp_after", digest(bytes(got)), flush=True)


CASES = {
    "forms": case_forms,
    "rights": case_rights,
    "credentials": case_credentials,
    "shutdown": case_shutdown,
    "peer_close": case_peer_close,
    "fork": case_fork,
    "pass": case_pass,
    "nonblock": case_nonblock,
    "ready": case_ready,
    "seqpacket": case_seqpacket,
    "tcp_after": case_tcp_after,
}

if __name__ == "__main__":
    for name in sys.argv[1:] or list(CASES):
        with tempfile.TemporaryDirectory() as where:
            CASES[name](where)
