// Send rings of stream sockets (plat/ring.h): a plain write goes into the ring without a
// message as far as the manager's published room allows, and a blocking one waits on the ring
// for more while the manager lets it; the rest, and every write the ring cannot take, goes by
// message as before. KORVAN_SOCK_RING=0 in the environment turns rings off.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core.h"
#include "plat/byteorder.h"
#include "plat/iomsg.h"
#include "plat/ring.h"

using namespace plat::clib;

namespace {

bool rings_wanted()
{
    static const bool wanted = [] {
        const char *v = getenv("KORVAN_SOCK_RING");
        return !(v && strcmp(v, "0") == 0);
    }();
    return wanted;
}

// Offers the connection's ring to the server once; whether it took it.
bool offer(int fd)
{
    uint64_t off = 0;
    size_t len = 0;
    if (plat_ring_prepare(fd, &off, &len) < 0)
        return false;
    uint8_t msg[sizeof(struct _io_ring_attach)] = {};
    put_le16(msg, offsetof(struct _io_msg, type), _IO_MSG);
    put_le16(msg, offsetof(struct _io_msg, mgrid), _IOMGR_TCPIP);
    put_le16(msg, offsetof(struct _io_msg, subtype), _IOMSG_RING_ATTACH);
    put_le32(msg, offsetof(struct _io_ring_attach, len), uint32_t(len));
    put_le64(msg, offsetof(struct _io_ring_attach, off), off);
    bool taken = send1(fd, msg, sizeof msg, nullptr, 0) == 0;
    plat_ring_enable(fd, taken);
    return taken;
}

}  // namespace

namespace plat::clib {

size_t ring_write(int fd, const iov_t *iov, int parts, size_t total, int *stop)
{
    *stop = 0;
    if (total == 0 || !rings_wanted() || !fd_inet_stream(fd))
        return 0;
    int saved = errno;
    long n = plat_ring_write(fd, iov, parts, total, stop);
    if (n < 0 && errno == ENOENT && offer(fd))
        n = plat_ring_write(fd, iov, parts, total, stop);
    errno = saved;
    return n > 0 ? size_t(n) : 0;
}

}  // namespace plat::clib
