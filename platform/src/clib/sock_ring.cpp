// Rings of stream sockets. Send rings (plat/ring.h): a plain write goes into the ring without a
// message as far as the manager's published room allows, and a blocking one waits on the ring
// for more while the manager lets it; the rest, and every write the ring cannot take, goes by
// message as before. Receive rings (plat/rxring.h): a plain read takes what the manager copied
// into the ring without a message, and a blocking one waits on the ring for bytes while the
// manager lets it; a read the ring cannot serve goes by message as before.
// KORVAN_SOCK_RING=0 in the environment turns both off.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core.h"
#include "plat/byteorder.h"
#include "plat/iomsg.h"
#include "plat/ring.h"
#include "plat/rxring.h"

using namespace plat::clib;

namespace {

// A manager that offers no rings to local sockets (the default) refuses them: this process
// offers none for its local sockets after that, and its TCP sockets go on offering theirs.
std::atomic<bool> local_refused{false};

bool refused_family(int family)
{
    return family == 0 || (family == PLAT_AF_LOCAL && local_refused.load(std::memory_order_relaxed));
}

// Offers the connection's send ring to the server once; whether it took it.
bool offer(int fd, int family)
{
    uint64_t off = 0;
    size_t len = 0;
    if (plat_ring_prepare(fd, &off, &len) < 0)
        return false;
    bool taken = ring_attach(fd, _IOMSG_RING_ATTACH, off, len);
    if (!taken && errno == EOPNOTSUPP && family == PLAT_AF_LOCAL)
        local_refused.store(true, std::memory_order_relaxed);
    plat_ring_enable(fd, taken);
    return taken;
}

// A manager that has receive rings turned off refuses every TCP socket's: this process offers
// none after that.
std::atomic<bool> rx_refused{false};

// The same for the receive ring.
bool offer_rx(int fd, int family)
{
    uint64_t off = 0;
    size_t len = 0;
    if (plat_rxring_prepare(fd, &off, &len) < 0)
        return false;
    bool taken = ring_attach(fd, _IOMSG_RXRING_ATTACH, off, len);
    if (!taken && errno == EOPNOTSUPP)
        (family == PLAT_AF_LOCAL ? local_refused : rx_refused).store(true, std::memory_order_relaxed);
    plat_rxring_enable(fd, taken);
    return taken;
}

}  // namespace

namespace plat::clib {

bool rings_wanted()
{
    static const bool wanted = [] {
        const char *v = getenv("KORVAN_SOCK_RING");
        return !(v && strcmp(v, "0") == 0);
    }();
    return wanted;
}

bool ring_attach(int fd, uint16_t subtype, uint64_t off, size_t len)
{
    uint8_t msg[sizeof(struct _io_ring_attach)] = {};
    put_le16(msg, offsetof(struct _io_msg, type), _IO_MSG);
    put_le16(msg, offsetof(struct _io_msg, mgrid), _IOMGR_TCPIP);
    put_le16(msg, offsetof(struct _io_msg, subtype), subtype);
    put_le32(msg, offsetof(struct _io_ring_attach, len), uint32_t(len));
    put_le64(msg, offsetof(struct _io_ring_attach, off), off);
    return send1(fd, msg, sizeof msg, nullptr, 0) == 0;
}

size_t ring_write(int fd, const iov_t *iov, int parts, size_t total, int *stop)
{
    *stop = 0;
    int family = total > 0 && rings_wanted() ? fd_ring_stream(fd) : 0;
    if (refused_family(family))
        return 0;
    long n = ring_call([&] { return plat_ring_write(fd, iov, parts, total, stop); }, [&] { return offer(fd, family); });
    return n > 0 ? size_t(n) : 0;
}

size_t ring_read(int fd, const iov_t *iov, int parts, size_t total, bool wait, int *stop)
{
    *stop = 0;
    int family = total > 0 && rings_wanted() && !rx_refused.load(std::memory_order_relaxed) ? fd_ring_stream(fd) : 0;
    if (refused_family(family))
        return 0;
    auto take = [&] {
        return wait ? plat_rxring_read(fd, iov, parts, total, stop) : plat_rxring_get(fd, iov, parts, total);
    };
    long n = ring_call(take, [&] { return offer_rx(fd, family); });
    return n > 0 ? size_t(n) : 0;
}

}  // namespace plat::clib
