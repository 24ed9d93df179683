# Blocking TCP reads of a real program that find nothing to read and must wait: woken by data
# (every plain read form), by signals whose handlers interrupt or restart calls, with and without
# a receive timeout, by the timeout alone, by the peer's end and reset, by a shutdown of the
# reading side from another thread, by the low-water mark filling up, and not by the socket
# turning non-blocking meanwhile. The test runs this script through korvan-run (readers waiting
# on their receive ring and waiting by message in the manager) and directly on Linux, and
# compares what it prints. The case "close" (another thread closes the socket a read waits on)
# runs only against the manager, whose reads then end with EBADF as every call waiting on a
# closed connection does.
import errno
import os
import signal
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from recv_ring import pair  # noqa: E402
from send_ring import check  # noqa: E402

# How long a peer waits before it acts: long enough that the reader is asleep by then.
DELAY = 0.3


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


def read_form(s, form, n):
    if form == "recv":
        return s.recv(n)
    if form == "recv_into":
        buf = bytearray(n)
        return bytes(buf[: s.recv_into(buf)])
    if form == "read":
        return os.read(s.fileno(), n)
    if form == "readv":
        a, b = bytearray(1), bytearray(n - 1)
        k = os.readv(s.fileno(), [a, b])
        return bytes((a + b)[:k])
    data, _, _, _ = s.recvmsg(n)
    return data


def outcome(fn):
    try:
        return fn()
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))


def case_data():
    # Every plain read form sleeps until bytes come, then returns what came.
    seen = []
    for form in ("recv", "recv_into", "read", "readv", "recvmsg"):
        c, s = pair()
        t = later(DELAY, lambda: c.sendall(b"wake up"))
        seen.append((form, read_form(s, form, 100)))
        t.join()
        c.close()
        s.close()
    check(all(b == b"wake up" for _, b in seen), "reads gave %r" % seen)
    print("ok data %r" % seen, flush=True)


def signal_case(restart, timeout):
    # A handler of SIGALRM runs while the read sleeps; the data comes well after it. The handler
    # runs before the data when the call was interrupted (Python then reads again), after it when
    # the call went on in the kernel until the data came.
    c, s = pair()
    if timeout:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, struct.pack("ll", 5, 0))
    ran = []
    sent = []
    signal.signal(signal.SIGALRM, lambda *_: ran.append(time.monotonic()))
    signal.siginterrupt(signal.SIGALRM, not restart)

    def send():
        sent.append(time.monotonic())
        c.sendall(b"data")
    t = later(4 * DELAY, send)
    signal.setitimer(signal.ITIMER_REAL, DELAY)
    got = s.recv(100)
    t.join()
    signal.signal(signal.SIGALRM, signal.SIG_DFL)
    check(got == b"data" and len(ran) == 1 and sent, "read %r, handler ran %d times" % (got, len(ran)))
    c.close()
    s.close()
    return "handler before the data" if ran[0] < sent[0] else "handler after the data"


def case_signal():
    seen = [signal_case(restart=False, timeout=False), signal_case(restart=True, timeout=False)]
    print("ok signal %r" % seen, flush=True)


def case_signal_timeout():
    # With a receive timeout set, a handler ends the wait even when it restarts calls.
    seen = [signal_case(restart=False, timeout=True), signal_case(restart=True, timeout=True)]
    print("ok signal_timeout %r" % seen, flush=True)


def case_raise():
    # A handler that raises ends the read with its exception; the bytes that come later are all
    # there for the next read.
    c, s = pair()

    class Alarm(Exception):
        pass

    def handler(*_):
        raise Alarm()
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, DELAY)
    try:
        s.recv(100)
        first = "returned"
    except Alarm:
        first = "raised"
    signal.signal(signal.SIGALRM, signal.SIG_DFL)
    c.sendall(b"after the alarm")
    got = s.recv(100)
    check(got == b"after the alarm", "read after the alarm %r" % got)
    c.close()
    s.close()
    print("ok raise %s %r" % (first, got), flush=True)


def case_timeout():
    # SO_RCVTIMEO ends the wait with EAGAIN, not much before the time; bytes after it are read.
    c, s = pair()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, struct.pack("ll", 0, int(DELAY * 1e6)))
    t0 = time.monotonic()
    first = outcome(lambda: s.recv(100))
    waited = time.monotonic() - t0
    check(waited >= DELAY * 0.8, "the timeout ended the wait after %.3f s" % waited)
    c.sendall(b"late")
    time.sleep(0.1)
    second = outcome(lambda: s.recv(100))
    c.close()
    s.close()
    print("ok timeout %r %r" % (first, second), flush=True)


def case_end():
    # The peer's FIN ends the wait with the end of the stream; its reset with ECONNRESET.
    c, s = pair()
    t = later(DELAY, c.close)
    fin = outcome(lambda: s.recv(100))
    t.join()
    s.close()
    c, s = pair()

    def reset():
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()
    t = later(DELAY, reset)
    rst = outcome(lambda: s.recv(100))
    t.join()
    s.close()
    print("ok end %r %r" % (fin, rst), flush=True)


def case_shutdown():
    # Another thread shuts the reading side down: the sleeping read ends with the end of the
    # stream, and so do the reads after it.
    c, s = pair()
    t = later(DELAY, lambda: s.shutdown(socket.SHUT_RD))
    first = outcome(lambda: s.recv(100))
    t.join()
    second = outcome(lambda: s.recv(100))
    c.close()
    s.close()
    print("ok shutdown %r %r" % (first, second), flush=True)


def case_lowat():
    # With SO_RCVLOWAT 10 the read sleeps through the first 4 bytes and wakes with all 10.
    c, s = pair()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVLOWAT, 10)

    def send():
        c.sendall(b"abcd")
        time.sleep(DELAY)
        c.sendall(b"efghij")
    t = later(DELAY, send)
    got = s.recv(100)
    t.join()
    c.close()
    s.close()
    print("ok lowat %r" % got, flush=True)


def case_nonblock():
    # A read asleep goes on sleeping when another thread makes the socket non-blocking, and
    # wakes with the data; the next read does not block.
    c, s = pair()
    fd = s.fileno()
    import fcntl
    t1 = later(DELAY, lambda: fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK))
    t2 = later(3 * DELAY, lambda: c.sendall(b"still here"))
    first = outcome(lambda: os.read(fd, 100))
    t1.join()
    t2.join()
    second = outcome(lambda: os.read(fd, 100))
    c.close()
    s.close()
    print("ok nonblock %r %r" % (first, second), flush=True)


def case_close():
    # Another thread closes the descriptor a read sleeps on: the read ends.
    c, s = pair()
    fd = os.dup(s.fileno())
    s.close()
    t = later(DELAY, lambda: os.close(fd))
    first = outcome(lambda: os.read(fd, 100))
    t.join()
    c.close()
    print("ok close %r" % first, flush=True)


CASES = {
    "data": case_data,
    "signal": case_signal,
    "signal_timeout": case_signal_timeout,
    "raise": case_raise,
    "timeout": case_timeout,
    "end": case_end,
    "shutdown": case_shutdown,
    "lowat": case_lowat,
    "nonblock": case_nonblock,
    "close": case_close,
}

if __name__ == "__main__":
    for name in sys.argv[1:] or list(CASES):
        CASES[name]()
