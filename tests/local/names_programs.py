# An ordinary python3 program that does with local names what programs do: a directory of its
# own from tempfile, names bound there and relative to its working directory, the host's own
# stat, rename and unlink of them, datagrams that say who sent them, and the names Linux has that
# this system has not. Prints "name 1" for each check that holds, "name 0" for one that does not.
import errno
import os
import socket
import stat
import sys
import tempfile


def check(name, cond):
    print(name, 1 if cond else 0, flush=True)


def fails_with(call, err):
    try:
        call()
    except OSError as e:
        return e.errno == err
    return False


def exchange(path):
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.connect(path)
    a, _ = srv.accept()
    c.sendall(b"ping")
    ok = a.recv(10) == b"ping"
    a.close()
    c.close()
    return ok


os.umask(0o027)
with tempfile.TemporaryDirectory() as d:
    path = os.path.join(d, "srv.sock")
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(4)
    st = os.lstat(path)
    check("node_is_a_socket", stat.S_ISSOCK(st.st_mode))
    check("node_is_the_programs", st.st_uid == os.geteuid() and st.st_gid == os.getegid())
    check("node_mode_follows_umask", stat.S_IMODE(st.st_mode) == 0o640)
    check("sockname", srv.getsockname() == path)
    check("exchange", exchange(path))
    check("bound_twice", fails_with(lambda: socket.socket(socket.AF_UNIX).bind(path), errno.EADDRINUSE))
    # The kernel has no socket of that name: the manager carries it.
    with open("/proc/net/unix") as f:
        check("not_the_kernels", path not in f.read())

    # Relative names are the program's, against its working directory, and stay relative.
    os.chdir(d)
    rel = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    rel.bind("rel.sock")
    check("relative_sockname", rel.getsockname() == "rel.sock")
    check("relative_node_there", stat.S_ISSOCK(os.lstat(os.path.join(d, "rel.sock")).st_mode))
    rel.listen(1)
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.connect("rel.sock")
    peer = c.getpeername()
    check("relative_peername", peer == "rel.sock")
    c.close()
    rel.close()

    # Moved and removed with the host's own calls.
    moved = os.path.join(d, "moved.sock")
    os.rename(path, moved)
    check("moved_connects", exchange(moved))
    check("old_name_gone", fails_with(lambda: socket.socket(socket.AF_UNIX).connect(path), errno.ENOENT))
    os.unlink(moved)
    check("unlinked_gone", fails_with(lambda: socket.socket(socket.AF_UNIX).connect(moved), errno.ENOENT))
    srv.close()

    # A node whose socket closed stays, refusing, until it is removed.
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.close()
    check("stale_refuses", fails_with(lambda: socket.socket(socket.AF_UNIX).connect(path), errno.ECONNREFUSED))
    check("stale_in_use", fails_with(lambda: socket.socket(socket.AF_UNIX).bind(path), errno.EADDRINUSE))
    os.unlink(path)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.close()

    # Datagrams carry their sender's name as it bound it.
    r = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    r.bind("dgram.sock")
    w = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    w.bind(os.path.join(d, "sender.sock"))
    w.sendto(b"dg", "dgram.sock")
    data, sender = r.recvfrom(10)
    check("datagram", data == b"dg" and sender == os.path.join(d, "sender.sock"))
    # One from a socket without a name comes from nobody.
    u = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    u.sendto(b"anon", os.path.join(d, "dgram.sock"))
    data, sender = r.recvfrom(10)
    check("datagram_from_nobody", data == b"anon" and sender is None)
    u.close()
    r.close()
    w.close()

    # The longest name python lets a program give (one byte short of the host's 108).
    long_dir = os.path.join(d, "l")
    os.mkdir(long_dir)
    longest = long_dir + "/" + "x" * (107 - len(long_dir) - 1)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(longest)
    s.listen(1)
    check("long_name", len(longest) == 107 and s.getsockname() == longest)
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.connect(longest)
    check("long_name_connects", c.getpeername() == longest)
    c.close()
    s.close()

    # Linux's abstract and automatically bound names are not this system's.
    check("abstract_refused", fails_with(lambda: socket.socket(socket.AF_UNIX).bind("\0abstract"), errno.EINVAL))
    check("autobind_refused", fails_with(lambda: socket.socket(socket.AF_UNIX).bind(""), errno.EINVAL))
    os.chdir("/")
# The directory and its nodes went with the host's own removal.
check("cleaned", not os.path.exists(d))
print("end 1", flush=True)
