# An ordinary python3 program that waits for its sockets as event-driven programs do: select,
# poll and epoll (level- and edge-triggered), over a local socket pair and a TCP connection on
# the loopback.
#
#   events.py idle        after one notification each, every kind of wait sits idle for 5 s at
#                         once (one thread each); prints the processor time the process used.
#   events.py interrupt   a timer's signal interrupts each kind of wait (30 s time-out), with
#                         and without SA_RESTART; prints how long each wait took.
#   events.py settings    a child of fork that empties its environment and changes its user
#                         still uses the manager (a new socket, the listener it inherited), and
#                         so does a program it executes with an empty environment.
#   events.py report      (run by "settings") prints the kernel's type of a new socket pair.
#   events.py control     control messages and descriptor numbers as Linux handles them: a
#                         receive with a large ancillary buffer, two rights messages in one
#                         send, dup2 onto the number of a socket just closed.
#
# Prints "name value" lines; "end 1" last.
import array
import os
import select
import signal
import socket
import sys
import threading
import time

KINDS = ["select", "poll", "epoll", "epoll_et"]


def say(*words):
    print(*words, flush=True)


def local_pair():
    return socket.socketpair()


def tcp_pair():
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.bind(("127.0.0.1", 0))
    lst.listen(1)
    a = socket.create_connection(lst.getsockname())
    b, _ = lst.accept()
    lst.close()
    return a, b


class Waiter:
    """One kind of wait for one socket's input, made once and used many times."""

    def __init__(self, kind, sock):
        self.kind, self.sock = kind, sock
        if kind.startswith("epoll"):
            self.ep = select.epoll()
            self.ep.register(sock.fileno(), select.EPOLLIN | (select.EPOLLET if kind == "epoll_et" else 0))
        elif kind == "poll":
            self.p = select.poll()
            self.p.register(sock.fileno(), select.POLLIN)

    def wait(self, timeout):
        """True when the socket is readable within timeout seconds."""
        if self.kind == "select":
            r, _, _ = select.select([self.sock], [], [], timeout)
            return bool(r)
        if self.kind == "poll":
            return bool(self.p.poll(timeout * 1000))
        return bool(self.ep.poll(timeout))


def kernel_type(fd):
    """The kernel's type of a local socket (1 stream, 2 datagram, 5 sequenced packets)."""
    ino = os.fstat(fd).st_ino
    with open("/proc/net/unix") as f:
        for line in f.readlines()[1:]:
            w = line.split()
            if len(w) >= 7 and int(w[6]) == ino:
                return int(w[4], 16)
    return 0


def idle():
    pairs = {"local": local_pair(), "tcp": tcp_pair()}
    waiters = []
    for family, (a, b) in pairs.items():
        for kind in KINDS:
            w = Waiter(kind, b)
            a.send(b"x")
            ok = w.wait(30)
            b.recv(16)
            say("notified_%s_%s" % (kind, family), 1 if ok else 0)
            waiters.append(("%s_%s" % (kind, family), w))
    quiet = {}

    def sit(name, w):
        quiet[name] = not w.wait(5.0)

    threads = [threading.Thread(target=sit, args=(n, w)) for n, w in waiters]
    cpu0, wall0 = time.process_time(), time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    cpu, wall = time.process_time() - cpu0, time.monotonic() - wall0
    for name, q in sorted(quiet.items()):
        say("stayed_quiet_%s" % name, 1 if q else 0)
    say("idle_cpu_s %.3f" % cpu)
    say("idle_wall_s %.3f" % wall)


class Alarm(Exception):
    pass


def on_alarm(signum, frame):
    raise Alarm()


def interrupt():
    pairs = {"local": local_pair(), "tcp": tcp_pair()}
    signal.signal(signal.SIGALRM, on_alarm)
    for family, (a, b) in pairs.items():
        for kind in KINDS:
            w = Waiter(kind, b)
            # One notification first: the waits after it are the ones that must still sleep.
            a.send(b"x")
            w.wait(30)
            b.recv(16)
            for restart in (False, True):
                signal.siginterrupt(signal.SIGALRM, not restart)
                t0 = time.monotonic()
                interrupted = False
                signal.setitimer(signal.ITIMER_REAL, 0.3)
                try:
                    w.wait(30)
                except Alarm:
                    interrupted = True
                signal.setitimer(signal.ITIMER_REAL, 0)
                took = time.monotonic() - t0
                name = "%s_%s_%s" % (kind, family, "restart" if restart else "norestart")
                say("interrupted_" + name, 1 if interrupted else 0)
                say("took_" + name, "%.2f" % took)


def settings():
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.bind(("127.0.0.1", 0))
    lst.listen(4)
    port = lst.getsockname()[1]
    child = os.fork()
    if child == 0:
        # What a server does for its workers: an empty environment, another user.
        os.environ.clear()
        if os.geteuid() == 0:
            os.setgid(65534)
            os.setuid(65534)
        a, b = socket.socketpair()
        a.send(b"ping")
        ok = b.recv(16) == b"ping"
        say("worker_pair_type", kernel_type(a.fileno()))
        say("worker_pair_works", 1 if ok else 0)
        c, _ = lst.accept()
        say("worker_accepts", 1 if c.recv(16) == b"hello" else 0)
        c.close()
        os.execve(sys.executable, [sys.executable, os.path.abspath(__file__), "report"], {})
    c = socket.create_connection(("127.0.0.1", port))
    c.send(b"hello")
    _, status = os.waitpid(child, 0)
    c.close()
    say("worker_status", status)


def report():
    a, b = socket.socketpair()
    say("executed_pair_type", kernel_type(a.fileno()))
    say("executed_env_root", 1 if os.environ.get("KORVAN_ROOT") else 0)


def control():
    a, b = socket.socketpair()
    a.send(b"x")
    msg, anc, flags, _ = b.recvmsg(16, 8192)
    say("large_control_room", 1 if msg == b"x" and not anc and flags == 0 else 0)
    (r1, w1), (r2, w2) = os.pipe(), os.pipe()
    rights = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [w])) for w in (w1, w2)]
    a.sendmsg([b"y"], rights)
    msg, anc, flags, _ = b.recvmsg(16, socket.CMSG_SPACE(4 * array.array("i").itemsize))
    fds = []
    for level, kind, data in anc:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.extend(array.array("i", data[: len(data) - len(data) % 4]))
    say("two_rights_messages", len(anc))
    say("two_rights_descriptors", len(fds))
    ok = len(fds) == 2
    for fd, r in zip(fds, (r1, r2)):
        os.write(fd, b"z")
        ok = ok and os.read(r, 1) == b"z"
    say("two_rights_work", 1 if ok and msg == b"y" else 0)
    c, d = socket.socketpair()
    n = c.fileno()
    c.close()
    got = os.dup2(a.fileno(), n)
    say("dup2_onto_closed", 1 if got == n else 0)
    say("dup2_inheritable", 1 if os.get_inheritable(n) else 0)
    os.write(n, b"w")
    say("dup2_works", 1 if b.recv(16) == b"w" else 0)


if __name__ == "__main__":
    {"idle": idle, "interrupt": interrupt, "settings": settings, "report": report, "control": control}[sys.argv[1]]()
    if sys.argv[1] != "report":
        say("end 1")
