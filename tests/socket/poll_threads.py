# Two threads of one program wait on sockets at once and must both be woken: the same UDP or TCP
# socket, or each its own, waited on by poll, select or each thread's own epoll set. A sender
# sends one datagram (or one byte) for each waiter, a little apart, so the first wake happens
# while the other thread still waits. Each case prints what the waiters saw; the test runs this
# through korvan-run and directly on Linux and compares.
import select
import socket
import sys
import threading
import time

LOOP = "127.0.0.1"
# Long enough that a thread whose wake was lost is plainly seen to time out; the waits end on
# data long before.
TIMEOUT = 20.0
# Between the two sends: long enough that both waiters are asleep when the first arrives.
APART = 0.3


def wait_poll(s):
    p = select.poll()
    p.register(s, select.POLLIN)
    return bool(p.poll(TIMEOUT * 1000))


def wait_select(s):
    r, _, _ = select.select([s], [], [], TIMEOUT)
    return bool(r)


def wait_epoll(s):
    with select.epoll() as e:
        e.register(s.fileno(), select.EPOLLIN)
        return bool(e.poll(TIMEOUT))


WAITS = {"poll": wait_poll, "select": wait_select, "epoll": wait_epoll}


def udp_sockets(shared):
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(1 if shared else 2)]
    for s in rx:
        s.bind((LOOP, 0))
        s.setblocking(False)
    dest = [s.getsockname() for s in rx]

    def send(k):
        tx.sendto(b"d%d" % k, dest[k % len(dest)])

    return rx, send, [tx]


def tcp_sockets(shared):
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.bind((LOOP, 0))
    lst.listen(4)
    tx, rx = [], []
    for _ in range(1 if shared else 2):
        c = socket.create_connection(lst.getsockname())
        s, _ = lst.accept()
        s.setblocking(False)
        tx.append(c)
        rx.append(s)
    lst.close()

    def send(k):
        tx[k % len(tx)].send(b"%d" % k)

    return rx, send, tx


def run(name):
    proto, how, form = name.split("_")
    shared = how == "same"
    rx, send, keep = (udp_sockets if proto == "udp" else tcp_sockets)(shared)
    woke = [None, None]
    lock = threading.Lock()

    def waiter(i):
        s = rx[i % len(rx)]
        start = time.monotonic()
        while time.monotonic() - start < TIMEOUT:
            if not WAITS[form](s):
                break
            # Both may be woken by the first: the one that finds nothing waits again.
            with lock:
                try:
                    s.recv(16)
                except BlockingIOError:
                    continue
            woke[i] = True
            return
        woke[i] = False

    threads = [threading.Thread(target=waiter, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    time.sleep(APART)
    send(0)
    time.sleep(APART)
    send(1)
    for t in threads:
        t.join()
    for s in rx + keep:
        s.close()
    print("ok", name, "woken" if all(woke) else "lost:%s" % woke)
    sys.stdout.flush()


CASES = [p + "_" + h + "_" + f for p in ("udp", "tcp") for h in ("same", "apart") for f in WAITS]

if __name__ == "__main__":
    for name in sys.argv[1:] or CASES:
        run(name)
