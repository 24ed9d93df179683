# TCP writes of a real program through korvan-run, with the manager's send rings or without
# them (the test runs this script both ways): every write form in order, non-blocking writes
# against the buffers' limits, readiness, out-of-band data among ring bytes, shutdown, a
# forked child writing between its parent's writes, a writer that exits or is killed with bytes
# still in its ring, and a peer's reset with and without SIGPIPE. Each case prints "ok NAME".
import errno
import hashlib
import os
import select
import signal
import socket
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
}

if __name__ == "__main__":
    for name in sys.argv[1:] or list(CASES):
        CASES[name]()
