// Socket calls that are not data transfer: creation (the socket-creating open, openfd for a
// second socket, a pair and accept), names, listen, shutdown and options.
#include <cstring>
#include <unistd.h>
#include <vector>

#include "core.h"

using namespace plat::clib;

namespace {

// Records `fd` in the library's descriptor table with the values it was created with. Later calls
// read that record through `socket_of`, and `openfd_from` copies it to descriptors derived from
// this one. Returns `fd` so that a caller can end with this call.
int put_socket(int fd, int domain, int type, int protocol, const std::string &path)
{
    Fd f;
    f.kind = Kind::Socket;
    f.domain = domain;
    f.type = type;
    f.protocol = protocol;
    f.path = path;
    fd_put(fd, f);
    return fd;
}

// A new connection to the path of socket `fd`, opened from it by openfd of the given form;
// the reply (an accepted peer's address) into reply. The new descriptor, or -1.
int openfd_from(int fd, const Fd &f, uint16_t xtype, void *reply, size_t rlen, long *status,
                const void *data = nullptr, size_t dlen = 0)
{
    // The request carries the existing connection's identity, so it has to be looked up before the
    // message is built.
    wire::ConnInfo ci;
    if (conninfo_of(fd, &ci) < 0)
        return -1;
    uint8_t msg[64];
    // The second part is empty unless the form needs extra data, as the peel-off does with its
    // association id.
    iov_t siov[2] = {{msg, wire::openfd(msg, PLAT_IOFLAG(PLAT_O_RDWR), 0, xtype, ci, 0)}, {const_cast<void *>(data), dlen}};
    iov_t riov{reply, rlen};
    int nfd = named_connection(f.path.c_str(), siov, 2, &riov, reply ? 1 : 0, status);
    if (nfd < 0)
        return -1;
    // The new descriptor takes over domain, type, protocol and path from `f`, so an accepted
    // socket reports the same values through `clib_sockinfo` as its listener.
    return put_socket(nfd, f.domain, f.type, f.protocol, f.path);
}

// For requests without descriptors. `clib_devctl` hands back an error number, which becomes -1
// with errno set here; `devctl_fds` leaves that step to its callers.
int devctl_in(int fd, uint32_t cmd, const void *data, size_t len)
{
    Fd f;
    if (socket_of(fd, &f) < 0)
        return -1;
    int r = clib_devctl(fd, int(cmd), const_cast<void *>(data), len, nullptr);
    return r ? fail(r) : 0;
}

// devctl_in with descriptors that go along with the request; 0 or an errno.
int devctl_fds(int fd, uint32_t cmd, const void *data, size_t len, const int *fds, int nfds)
{
    // The devctl message is put together by hand so that `send_fds` can carry the descriptors;
    // `rhdr` only takes up the reply's header.
    uint8_t hdr[16], rhdr[16] = {};
    iov_t s[2] = {{hdr, wire::devctl(hdr, cmd, int32_t(len))}, {const_cast<void *>(data), len}};
    iov_t r{rhdr, sizeof rhdr};
    if (send_fds(fd, s, 2, &r, 1, fds, nfds, nullptr, nullptr) < 0)
        return errno;
    return 0;
}

// Whether the socket has a local name already.
bool has_name(int fd)
{
    // Eight bytes are enough: the path starts at offset 2, and only its first byte is looked at. A
    // reply of 2 bytes or fewer, a zero first byte or a failed request all count as unnamed.
    uint8_t name[8] = {};
    int ret = 0;
    return clib_devctl(fd, int(DCMD_SOCK_GETSOCKNAME), name, sizeof name, &ret) == 0 && ret > 2 && name[2] != 0;
}

// `*addrlen` is the room on entry and the length the devctl reported on return; on failure it
// keeps its value. `addr` may be null only when the room is 0.
int name_of(int fd, uint32_t cmd, void *addr, uint32_t *addrlen)
{
    Fd f;
    if (socket_of(fd, &f) < 0)
        return -1;
    if (!addrlen || (*addrlen && !addr))
        return fail(EFAULT);
    int ret = 0;
    int r = clib_devctl(fd, int(cmd), *addrlen ? addr : nullptr, *addrlen, &ret);
    if (r)
        return fail(r);
    *addrlen = uint32_t(ret);
    return 0;
}

}  // namespace

extern "C" {

int clib_socket(int domain, int type, int protocol)
{
    // Type and protocol travel in 16-bit fields. Without this check a type of 0x10001 would be cut
    // to 1 and open a different socket.
    if (domain < 0 || type < 0 || type > 0xffff || protocol < 0 || protocol > 0xffff)
        return fail(EINVAL);
    std::string path = socket_path(domain);
    uint8_t msg[wire::kConnectHdr + _IO_CONNECT_PATH_MAX + 8];
    size_t n = wire::socket_open(msg, sizeof msg, path.c_str(), uint16_t(type), uint16_t(protocol));
    if (!n)
        return fail(ENAMETOOLONG);
    int fd = open_connection(path.c_str(), msg, n);
    // No manager at the domain's path means that the address family is not available, so ENOENT is
    // reported in the terms a socket caller expects.
    if (fd < 0)
        return errno == ENOENT ? fail(EAFNOSUPPORT) : -1;
    return put_socket(fd, domain, type, protocol, path);
}

int clib_sockinfo(int fd, int *domain, int *type, int *protocol)
{
    Fd f;
    if (socket_of(fd, &f) < 0)
        return -1;
    if (domain)
        *domain = f.domain;
    if (type)
        *type = f.type;
    if (protocol)
        *protocol = f.protocol;
    return 0;
}

int clib_socket_like(int fd)
{
    Fd f;
    if (socket_of(fd, &f) < 0)
        return -1;
    return openfd_from(fd, f, _IO_OPENFD_NONE, nullptr, 0, nullptr);
}

int clib_peeloff(int fd, uint32_t assoc)
{
    Fd f;
    if (socket_of(fd, &f) < 0)
        return -1;
    // The id is laid out low byte first whatever the host's order: 0x01020304 goes out as 04 03 02
    // 01.
    uint8_t id[4] = {uint8_t(assoc), uint8_t(assoc >> 8), uint8_t(assoc >> 16), uint8_t(assoc >> 24)};
    return openfd_from(fd, f, _IO_OPENFD_PEELOFF, nullptr, 0, nullptr, id, sizeof id);
}

int clib_describe(int fd, char *buf, size_t len)
{
    Fd f;
    if (socket_of(fd, &f) < 0)
        return -1;
    if (!buf || len == 0 || len > 0xffff)
        return fail(EINVAL);
    memset(buf, 0, len);
    int r = clib_devctl(fd, int(DCMD_SOCK_DESCRIBE), buf, len, nullptr);
    if (r)
        return fail(r);
    // Ends the string even if the reply filled the whole buffer, at the cost of its last byte;
    // `strlen` below relies on it.
    buf[len - 1] = '\0';
    return int(strlen(buf));
}

// The size is fixed, so the caller must provide at least 168 bytes.
int clib_fstatvfs(int fd, void *buf168)
{
    if (!buf168)
        return fail(EFAULT);
    int r = clib_devctl(fd, int(DCMD_FSYS_STATVFS), buf168, 168, nullptr);
    return r ? fail(r) : 0;
}

int clib_socketpair(int domain, int type, int protocol, int sv[2])
{
    if (!sv)
        return fail(EFAULT);
    int a = clib_socket(domain, type, protocol);
    if (a < 0)
        return -1;
    Fd f;
    fd_get(a, &f);
    // The second socket is opened from the first one's connection, which is how the manager knows
    // which two belong together.
    int b = openfd_from(a, f, _IO_OPENFD_PAIR, nullptr, 0, nullptr);
    if (b < 0) {
        // Closing the first socket may change errno, so the cause of the failure is kept first.
        int e = errno;
        clib_close(a);
        return fail(e);
    }
    sv[0] = a;
    sv[1] = b;
    return 0;
}

int clib_accept(int fd, void *addr, uint32_t *addrlen)
{
    Fd f;
    if (socket_of(fd, &f) < 0)
        return -1;
    if (addr && !addrlen)
        return fail(EFAULT);
    uint8_t name[256] = {};
    long len = 0;
    int nfd = openfd_from(fd, f, _IO_OPENFD_ACCEPT, name, sizeof name, &len);
    if (nfd < 0)
        return -1;
    if (addr) {
        // Copies the smallest of the peer address's length, the caller's room and the local
        // buffer, but reports the full length. With a room of 16 and an address of 28 bytes, 16
        // are copied and `*addrlen` becomes 28, which shows the caller that it was cut.
        size_t n = size_t(len) < *addrlen ? size_t(len) : *addrlen;
        if (n > sizeof name)
            n = sizeof name;
        memcpy(addr, name, n);
        *addrlen = uint32_t(len);
    }
    return nfd;
}

int clib_bind(int fd, const void *addr, uint32_t addrlen)
{
    Fd f;
    if (socket_of(fd, &f) < 0)
        return -1;
    char path[kLocalPathMax + 1];
    // Other domains, and local addresses from which `local_path` gets no path, need no node and go
    // as a plain request.
    if (f.domain != PLAT_AF_LOCAL || !local_path(addr, addrlen, path))
        return devctl_in(fd, DCMD_SOCK_BIND, addr, addrlen);
    // A socket binds once: refused before any node is made for it.
    if (has_name(fd))
        return fail(EINVAL);
    // The node has to exist before the request, because its descriptor travels with it.
    LocalNode node;
    if (int e = node.make(path))
        return fail(e);
    int node_fd = node.fd();
    int r = devctl_fds(fd, DCMD_SOCK_BIND, addr, addrlen, &node_fd, 1);
    if (r) {
        // A refused bind must not leave its node behind. `r` already holds the error, so the
        // cleanup cannot disturb it.
        node.undo();
        return fail(r);
    }
    return 0;
}

int clib_connect(int fd, const void *addr, uint32_t addrlen)
{
    Fd f;
    if (socket_of(fd, &f) < 0)
        return -1;
    char path[kLocalPathMax + 1];
    if (f.domain != PLAT_AF_LOCAL || !local_path(addr, addrlen, path))
        return devctl_in(fd, DCMD_SOCK_CONNECT, addr, addrlen);
    // Connecting by path sends a descriptor of the node along with the address. It is needed only
    // for the request and is closed whether or not that succeeds.
    int node = reach_node(path);
    if (node < 0)
        return -1;
    int r = devctl_fds(fd, DCMD_SOCK_CONNECT, addr, addrlen, &node, 1);
    ::close(node);
    return r ? fail(r) : 0;
}

int clib_listen(int fd, int backlog)
{
    int32_t v = backlog;
    return devctl_in(fd, DCMD_SOCK_LISTEN, &v, sizeof v);
}

int clib_shutdown(int fd, int how)
{
    int32_t v = how;
    return devctl_in(fd, DCMD_SOCK_SHUTDOWN, &v, sizeof v);
}

int clib_getsockname(int fd, void *addr, uint32_t *addrlen) { return name_of(fd, DCMD_SOCK_GETSOCKNAME, addr, addrlen); }
int clib_getpeername(int fd, void *addr, uint32_t *addrlen) { return name_of(fd, DCMD_SOCK_GETPEERNAME, addr, addrlen); }

int clib_setsockopt(int fd, int level, int optname, const void *optval, uint32_t optlen)
{
    Fd f;
    if (socket_of(fd, &f) < 0)
        return -1;
    // The length goes into a signed 32-bit field, so a larger one would turn negative.
    if (optlen > uint32_t(INT32_MAX) || (optlen && !optval))
        return fail(EINVAL);
    uint8_t hdr[24];
    iov_t s[2] = {{hdr, wire::setsockopt32(hdr, level, optname, int32_t(optlen))}, {const_cast<void *>(optval), optlen}};
    return send(fd, s, 2, nullptr, 0) < 0 ? -1 : 0;
}

int clib_getsockopt(int fd, int level, int optname, void *optval, uint32_t *optlen)
{
    Fd f;
    if (socket_of(fd, &f) < 0)
        return -1;
    if (!optlen || (*optlen && !optval))
        return fail(EFAULT);
    uint8_t hdr[24];
    iov_t s{hdr, wire::getsockopt32(hdr, level, optname, *optlen)};
    iov_t r{optval, *optlen};
    // The value lands directly in the caller's buffer, and the status is its length, limited below
    // to the room offered.
    long n = send(fd, &s, 1, &r, 1);
    if (n < 0)
        return -1;
    *optlen = uint32_t(n) < *optlen ? uint32_t(n) : *optlen;
    return 0;
}

int clib_setsockopt16(int fd, int level, int optname, const void *optval, uint32_t optlen)
{
    Fd f;
    if (socket_of(fd, &f) < 0)
        return -1;
    // Everything here must fit 16 bits: an `optlen` of 70000 would otherwise go out as 4464.
    if (level < 0 || level > 0xffff || optname < 0 || optname > 0xffff || optlen > 0xffff || (optlen && !optval))
        return fail(EINVAL);
    uint8_t hdr[16];
    iov_t s[2] = {{hdr, wire::setsockopt16(hdr, uint16_t(level), uint16_t(optname), uint16_t(optlen))},
                  {const_cast<void *>(optval), optlen}};
    return send(fd, s, 2, nullptr, 0) < 0 ? -1 : 0;
}

int clib_getsockopt16(int fd, int level, int optname, void *optval, uint32_t *optlen)
{
    Fd f;
    if (socket_of(fd, &f) < 0)
        return -1;
    if (level < 0 || level > 0xffff || optname < 0 || optname > 0xffff)
        return fail(EINVAL);
    if (!optlen || (*optlen && !optval))
        return fail(EFAULT);
    // The server offers a value of up to 1024 bytes; what does not fit the caller's room is cut.
    uint8_t value[_IOMSG_GETSOCKOPT16_ROOM];
    uint8_t hdr[12];
    // This form has no field for the caller's room, so the reply goes to a local buffer first and
    // is then cut to size: an 8-byte value with a room of 4 gives 4 bytes and `*optlen` 4.
    iov_t s{hdr, wire::getsockopt16(hdr, uint16_t(level), uint16_t(optname))};
    iov_t r{value, sizeof value};
    long n = send(fd, &s, 1, &r, 1);
    if (n < 0)
        return -1;
    uint32_t got = uint32_t(n) < sizeof value ? uint32_t(n) : uint32_t(sizeof value);
    uint32_t copy = got < *optlen ? got : *optlen;
    memcpy(optval, value, copy);
    *optlen = copy;
    return 0;
}

}  // extern "C"
