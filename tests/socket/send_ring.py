# TCP writes of a real program through korvan-run, with the manager's send rings or without
# them (the test runs this script both ways): every write form in order, non-blocking writes
# against the buffers' limits, readiness, out-of-band data among ring bytes, shutdown, a
# forked child writing between its parent's writes, a writer that exits or is killed with bytes
# still in its ring, a peer's reset with and without SIGPIPE, and a blocking writer that waits
# for room while signals, a send timeout, the peer's reset or its own shutdown come. Each case
# prints "ok NAME".
import errno
import hashlib
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

LOOP = "127.0.0.1"


def pair():
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.bind((LOOP, 0))
    lst.listen(8)
    c = socket.create_connection((LOOP, lst.getsockname()[1]))
    s, _ = lst.accept()
    lst.close()
    return c, s


def pattern(n, seed=0):
    out = bytearray()
    block = 0
    while len(out) < n:
        out += hashlib.sha256(b"%d:%d" % (seed, block)).digest() * 64
        block += 1
    return bytes(out[:n])


def read_all(s, into):
    while True:
        b = s.recv(1 << 20)
        if not b:
            return
        into += b


def reader(s):
    got = bytearray()
    t = threading.Thread(target=read_all, args=(s, got))
    t.start()
    return t, got


def check(cond, what):
    if not cond:
        print("FAIL " + what, flush=True)
        sys.exit(1)


def case_forms():
    # Small, medium and large pieces through every plain write call, in order.
    c, s = pair()
    t, got = reader(s)
    data = pattern(12 << 20, 1)
    sizes = [1, 7, 100, 1500, 4096, 65536, 65537, 200000, 1 << 20]
    at, k = 0, 0
    while at < len(data):
        n = min(sizes[k % len(sizes)], len(data) - at)
        piece = data[at:at + n]
        form = k % 5
        if form == 0:
            c.sendall(piece)
        elif form == 1:
            sent = 0
            while sent < n:
                sent += c.send(piece[sent:])
        elif form == 2:
            third = max(1, n // 3)
            parts = [piece[:third], piece[third:2 * third], piece[2 * third:]]
            sent = 0
            while sent < n:
                sent += c.sendmsg([bytes(piece[sent:])] if sent else parts)
        elif form == 3:
            sent = 0
            while sent < n:
                sent += os.write(c.fileno(), piece[sent:])
        else:
            sent = os.writev(c.fileno(), [piece[: n // 2], piece[n // 2:]])
            if sent < n:
                c.sendall(piece[sent:])
        at += n
        k += 1
    c.close()
    t.join(120)
    check(not t.is_alive(), "forms: reader still waiting")
    check(hashlib.sha256(got).digest() == hashlib.sha256(data).digest(), "forms: %d of %d bytes, or other bytes" % (len(got), len(data)))
    s.close()
    print("ok forms", flush=True)


def fill(c):
    sent = 0
    chunk = b"x" * 65536
    while True:
        try:
            sent += c.send(chunk)
        except BlockingIOError:
            return sent


def case_limits():
    # A writer that never blocks holds no more than the two buffers; readiness follows.
    c, s = pair()
    c.setblocking(False)
    sndbuf = c.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF)
    rcvbuf = s.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
    sent = fill(c)
    time.sleep(0.2)
    sent += fill(c)  # what the peer's window let out meanwhile
    check(sent <= sndbuf + rcvbuf + 4096, "limits: %d bytes taken with buffers %d + %d" % (sent, sndbuf, rcvbuf))
    _, w, _ = select.select([], [c], [], 0)
    check(not w, "limits: writable while full")
    ep = select.epoll()
    ep.register(c.fileno(), select.EPOLLOUT | select.EPOLLET)
    first = ep.poll(0)
    got = 0
    while got < sent:
        b = s.recv(1 << 20)
        check(b, "limits: early end")
        got += len(b)
    check(got == sent, "limits: %d bytes arrived of %d" % (got, sent))
    _, w, _ = select.select([], [c], [], 30)
    check(w, "limits: not writable once read")
    events = first + ep.poll(30)
    check(any(ev & select.EPOLLOUT for _, ev in events), "limits: no edge of EPOLLOUT")
    ep.close()
    c.close()
    s.close()
    print("ok limits", flush=True)


def case_oob():
    # Urgent data goes by message, after the bytes before it in the ring and before those after.
    c, s = pair()
    c.sendall(b"a" * 1000)
    c.send(b"!", socket.MSG_OOB)
    c.sendall(b"b" * 1000)
    c.shutdown(socket.SHUT_WR)
    inline = bytearray()
    urgent = b""
    deadline = time.time() + 30
    while len(inline) < 2000 and time.time() < deadline:
        if len(inline) == 1000 and not urgent:
            select.select([], [], [s], 10)
            urgent = s.recv(1, socket.MSG_OOB)
        b = s.recv(1000 - len(inline) if len(inline) < 1000 else 4096)
        if not b:
            break
        inline += b
    check(bytes(inline) == b"a" * 1000 + b"b" * 1000, "oob: inline bytes %r..." % bytes(inline[:20]))
    check(urgent == b"!", "oob: urgent byte %r" % urgent)
    c.close()
    s.close()
    print("ok oob", flush=True)


def case_shutdown():
    c, s = pair()
    data = pattern(3 << 20, 2)
    t, got = reader(s)
    c.sendall(data)
    c.shutdown(socket.SHUT_WR)
    t.join(60)
    check(bytes(got) == data, "shutdown: %d of %d bytes" % (len(got), len(data)))
    s.sendall(b"done")
    check(c.recv(16) == b"done", "shutdown: no answer")
    c.close()
    s.close()
    print("ok shutdown", flush=True)


def case_fork():
    # A child's writes go between its parent's, in the order they were made.
    c, s = pair()
    t, got = reader(s)
    c.sendall(b"A" * 70000)
    pid = os.fork()
    if pid == 0:
        c.sendall(b"B" * 90000)
        os._exit(0)
    os.waitpid(pid, 0)
    c.sendall(b"C" * 50000)
    c.close()
    t.join(60)
    check(bytes(got) == b"A" * 70000 + b"B" * 90000 + b"C" * 50000, "fork: %d bytes in another order" % len(got))
    s.close()
    print("ok fork", flush=True)


CHILD_EXIT = """
import os, socket, sys
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import importlib.util
spec = importlib.util.spec_from_file_location("ring", sys.argv[1]); m = importlib.util.module_from_spec(spec); spec.loader.exec_module(m)
c = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
c.sendall(m.pattern(int(sys.argv[3]), 3))
os._exit(0)
"""

CHILD_FLOOD = """
import os, signal, socket, sys
if sys.argv[2] == "dfl":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
block = bytes(i % 251 for i in range(65536))
print("connected", flush=True)
try:
    while True:
        c.sendall(block)
except OSError as e:
    print("error %d" % e.errno, flush=True)
    sys.exit(3)
"""


def case_exit():
    # Bytes a writer left in its ring when it exited (no close) still arrive, then the end.
    lst = socket.socket()
    lst.bind((LOOP, 0))
    lst.listen(1)
    n = 5 << 20
    child = subprocess.Popen([sys.executable, "-c", CHILD_EXIT, os.path.abspath(__file__), str(lst.getsockname()[1]), str(n)])
    s, _ = lst.accept()
    got = bytearray()
    read_all(s, got)
    child.wait(60)
    check(bytes(got) == pattern(n, 3), "exit: %d of %d bytes" % (len(got), n))
    s.close()
    lst.close()
    print("ok exit", flush=True)


def case_killed():
    # A writer killed in the middle: what arrived is a prefix of what it wrote, the manager goes on.
    lst = socket.socket()
    lst.bind((LOOP, 0))
    lst.listen(1)
    child = subprocess.Popen([sys.executable, "-c", CHILD_FLOOD, str(lst.getsockname()[1]), "ign"], stdout=subprocess.PIPE)
    s, _ = lst.accept()
    got = bytearray()
    while len(got) < (2 << 20):
        got += s.recv(1 << 20)
    child.kill()
    child.wait(60)
    try:
        read_all(s, got)
    except ConnectionResetError:
        pass
    block = bytes(i % 251 for i in range(65536))
    whole = block * (len(got) // 65536 + 1)
    check(bytes(got) == whole[: len(got)], "killed: the bytes that came are not what was written")
    s.close()
    lst.close()
    c, s = pair()
    c.sendall(b"still here")
    check(s.recv(64) == b"still here", "killed: the manager does not answer")
    c.close()
    s.close()
    print("ok killed", flush=True)


def case_reset():
    # After the peer's reset a writer learns of it: an error when SIGPIPE is ignored, the signal
    # when it is not.
    for mode, want in (("ign", 3), ("dfl", -signal.SIGPIPE)):
        lst = socket.socket()
        lst.bind((LOOP, 0))
        lst.listen(1)
        child = subprocess.Popen([sys.executable, "-c", CHILD_FLOOD, str(lst.getsockname()[1]), mode], stdout=subprocess.PIPE)
        s, _ = lst.accept()
        s.recv(65536)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()
        lst.close()
        try:
            code = child.wait(60)
        except subprocess.TimeoutExpired:
            child.kill()
            code = "still writing"
        out = child.stdout.read().decode()
        check(code == want, "reset %s: ended with %s (%s)" % (mode, code, out.strip()))
    print("ok reset", flush=True)


def case_parallel():
    # Several connections written at once by threads of one process, each whole.
    conns = [pair() for _ in range(4)]
    datas = [pattern(4 << 20, 10 + i) for i in range(4)]
    readers = [reader(s) for _, s in conns]
    writers = [threading.Thread(target=lambda c=c, d=d: (c.sendall(d), c.close())) for (c, _), d in zip(conns, datas)]
    for w in writers:
        w.start()
    for w in writers:
        w.join(120)
    for (t, got), d in zip(readers, datas):
        t.join(120)
        check(bytes(got) == d, "parallel: %d of %d bytes" % (len(got), len(d)))
    for _, s in conns:
        s.close()
    print("ok parallel", flush=True)


def case_unconnected():
    # A socket that never connected refuses the write, ring or not.
    u = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        u.send(b"nowhere")
        check(False, "unconnected: the write was taken")
    except OSError as e:
        check(e.errno in (errno.ENOTCONN, errno.EPIPE), "unconnected: error %d" % e.errno)
    u.close()
    print("ok unconnected", flush=True)


class Interrupted(Exception):
    pass


def signalling(sig, every, until, count=None):
    # A thread that signals the main thread (where a blocked write waits) every `every` seconds
    # until until() is true or count signals were sent.
    main = threading.main_thread().ident

    def run():
        sent = 0
        while not until() and (count is None or sent < count):
            time.sleep(every)
            signal.pthread_kill(main, sig)
            sent += 1

    t = threading.Thread(target=run)
    t.start()
    return t


def blocked_pair():
    # A pair whose writer finds no room: the reader does not read, both buffers are full.
    c, s = pair()
    c.setblocking(False)
    fill(c)
    time.sleep(0.2)
    fill(c)
    c.setblocking(True)
    return c, s


def drain_until(s, n):
    got = 0
    while got < n:
        b = s.recv(1 << 20)
        if not b:
            break
        got += len(b)
    return got


def case_wait_signals():
    # A write waiting for room: a handler that interrupts calls ends it, with the bytes it put
    # or with EINTR when it put none.
    done = []
    # Nothing put, an interrupting handler: EINTR (which the handler's exception shows).
    c, s = blocked_pair()
    armed = [1]

    def interrupt(*_):
        if armed:
            armed.clear()  # once: later signals come while the case ends
            raise Interrupted()

    signal.signal(signal.SIGUSR1, interrupt)
    signal.siginterrupt(signal.SIGUSR1, True)
    t = signalling(signal.SIGUSR1, 0.2, lambda: done)
    try:
        c.send(b"y" * (1 << 20))
        check(False, "wait_signals: the write returned without room")
    except Interrupted:
        pass
    done.append(1)
    t.join(30)
    c.close()
    s.close()
    # Some put, an interrupting handler that returns: the write ends with what it put.
    done.clear()
    c, s = pair()
    signal.signal(signal.SIGUSR1, lambda *a: None)
    signal.siginterrupt(signal.SIGUSR1, True)
    t = signalling(signal.SIGUSR1, 0.2, lambda: done)
    n = c.send(b"z" * (8 << 20))
    done.append(1)
    t.join(30)
    check(0 < n < (8 << 20), "wait_signals: a signal left the write with %d bytes" % n)
    check(drain_until(s, n) >= n, "wait_signals: fewer bytes arrived than were written")
    c.close()
    s.close()
    signal.signal(signal.SIGUSR1, signal.SIG_DFL)
    print("ok wait_signals", flush=True)


def case_wait_timeout():
    # A send timeout ends a waiting write: with the bytes it put, or EAGAIN when it put none.
    c, s = pair()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("qq", 0, 500000))
    n = c.send(b"t" * (8 << 20))
    check(0 < n < (8 << 20), "wait_timeout: %d bytes of a write that timed out" % n)
    c.setblocking(False)
    n += fill(c)
    c.setblocking(True)
    start = time.monotonic()
    try:
        c.send(b"t" * (1 << 20))
        check(False, "wait_timeout: a write without room returned")
    except BlockingIOError:
        pass
    check(time.monotonic() - start >= 0.2, "wait_timeout: the write did not wait for its timeout")
    check(drain_until(s, n) >= n, "wait_timeout: fewer bytes arrived than were written")
    c.close()
    s.close()
    print("ok wait_timeout", flush=True)


def case_wait_ends():
    # A write waiting for room ends when the peer resets or this side shuts down its sending.
    def writer(c, out):
        try:
            c.sendall(b"e" * (32 << 20))
            out.append("sent all")
        except OSError as e:
            out.append(e.errno)

    for how in ("reset", "shutdown"):
        c, s = blocked_pair()
        out = []
        w = threading.Thread(target=writer, args=(c, out))
        w.start()
        time.sleep(0.3)
        if how == "reset":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
        else:
            c.shutdown(socket.SHUT_WR)
        w.join(60)
        check(not w.is_alive(), "wait_ends: a write still waits after the %s" % how)
        check(out and out[0] in (errno.EPIPE, errno.ECONNRESET), "wait_ends: %s: %r" % (how, out))
        c.close()
        if how != "reset":
            s.close()
    print("ok wait_ends", flush=True)


CASES = {
    "unconnected": case_unconnected,
    "forms": case_forms,
    "limits": case_limits,
    "oob": case_oob,
    "shutdown": case_shutdown,
    "fork": case_fork,
    "exit": case_exit,
    "killed": case_killed,
    "reset": case_reset,
    "parallel": case_parallel,
    "wait_signals": case_wait_signals,
    "wait_timeout": case_wait_timeout,
    "wait_ends": case_wait_ends,
}

if __name__ == "__main__":
    for name in sys.argv[1:] or list(CASES):
        CASES[name]()
