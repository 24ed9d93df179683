# An ordinary python3 program with local sockets: a socket pair, descriptors passed with
# send_fds/recv_fds (a pipe, a file, and a socket itself), the multiple-message calls through
# syscall(2), an asyncio server and client on a path.
# Prints "name 1" for each check that holds, "name 0" for one that does not.
import asyncio
import ctypes
import os
import socket
import sys


def check(name, cond):
    print(name, 1 if cond else 0, flush=True)


a, b = socket.socketpair()
a.sendall(b"pair")
check("socketpair", b.recv(100) == b"pair")

# The multiple-message calls made through syscall(2), as libuv makes them (x86-64 numbers).
class Iovec(ctypes.Structure):
    _fields_ = [("base", ctypes.c_void_p), ("len", ctypes.c_size_t)]


class Msghdr(ctypes.Structure):
    _fields_ = [("name", ctypes.c_void_p), ("namelen", ctypes.c_uint32), ("iov", ctypes.POINTER(Iovec)),
                ("iovlen", ctypes.c_size_t), ("control", ctypes.c_void_p), ("controllen", ctypes.c_size_t),
                ("flags", ctypes.c_int)]


class Mmsghdr(ctypes.Structure):
    _fields_ = [("hdr", Msghdr), ("len", ctypes.c_uint)]


def mmsg(data):
    buf = ctypes.create_string_buffer(data, max(len(data), 64))
    iov = Iovec(ctypes.cast(buf, ctypes.c_void_p), len(data) if data else 64)
    m = Mmsghdr()
    m.hdr.iov = ctypes.pointer(iov)
    m.hdr.iovlen = 1
    return m, buf, iov


e, f = socket.socketpair()
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
SYS_recvmmsg, SYS_sendmmsg = 299, 307
out, out_buf, out_iov = mmsg(b"several")
sent = libc.syscall(ctypes.c_long(SYS_sendmmsg), ctypes.c_long(e.fileno()), ctypes.c_long(ctypes.addressof(out)),
                    ctypes.c_long(1), ctypes.c_long(0))
inm, in_buf, in_iov = mmsg(b"")
got = libc.syscall(ctypes.c_long(SYS_recvmmsg), ctypes.c_long(f.fileno()), ctypes.c_long(ctypes.addressof(inm)),
                   ctypes.c_long(1), ctypes.c_long(0), ctypes.c_long(0))
check("syscall_mmsg", sent == 1 and got == 1 and in_buf.raw[:inm.len] == b"several")
e.close()
f.close()


r, w = os.pipe()
fd_file = os.open(sys.argv[0], os.O_RDONLY)
socket.send_fds(a, [b"fds"], [r, fd_file])
msg, fds, flags, addr = socket.recv_fds(b, 100, 4)
check("recv_fds_msg", msg == b"fds")
check("recv_fds_count", len(fds) == 2)
if len(fds) == 2:
    os.write(w, b"via pipe")
    check("passed_pipe_works", os.read(fds[0], 100) == b"via pipe")
    with open(sys.argv[0], "rb") as f:
        check("passed_file_works", os.read(fds[1], 10) == f.read(10))
for f in fds + [r, w, fd_file]:
    os.close(f)

c, d = socket.socketpair()
socket.send_fds(a, [b"sock"], [c.fileno()])
c.close()
msg, fds, flags, addr = socket.recv_fds(b, 100, 1)
if len(fds) == 1:
    got = socket.socket(fileno=fds[0])
    got.sendall(b"passed socket")
    check("passed_socket_works", d.recv(100) == b"passed socket")
    got.close()
d.close()
a.close()
b.close()

path = sys.argv[1]


async def handle(reader, writer):
    data = await reader.read(100)
    writer.write(data.upper())
    await writer.drain()
    writer.close()
    await writer.wait_closed()


async def main():
    server = await asyncio.start_unix_server(handle, path)
    async with server:
        check("sockname", server.sockets[0].getsockname() == path)
        print("listening 1", flush=True)
        sys.stdin.readline()  # the test looks at the manager meanwhile
        reader, writer = await asyncio.open_unix_connection(path)
        writer.write(b"asyncio over the manager")
        await writer.drain()
        reply = await reader.read(100)
        writer.close()
        await writer.wait_closed()
        check("asyncio_reply", reply == b"ASYNCIO OVER THE MANAGER")


asyncio.run(main())
print("end 1", flush=True)
