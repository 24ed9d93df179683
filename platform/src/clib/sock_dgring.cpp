// Rings of datagram sockets (plat/dgring.h): a plain send goes into the send ring without a
// message when the server's terms allow it (the socket's peer, or the one address a datagram by
// message last reached), and a plain receive takes the next datagram of the receive ring (a
// blocking one that finds it empty waits on the ring while the manager lets it). Every other
// send or receive goes by message as before. KORVAN_SOCK_RING=0 turns them off.
#include <atomic>
#include <cerrno>

#include "core.h"
#include "plat/dgring.h"
#include "plat/iomsg.h"

using namespace plat::clib;

namespace {

// A manager with datagram rings turned off refuses every socket's: this process offers none
// after that (one word for each direction).
std::atomic<bool> refused[2] = {false, false};

// Offers the connection's datagram ring of that direction once; whether the server took it.
bool offer(int fd, bool rx)
{
    uint64_t off = 0;
    size_t len = 0;
    if (plat_dgring_prepare(fd, rx, &off, &len) < 0)
        return false;
    bool taken = ring_attach(fd, rx ? _IOMSG_DGRXRING_ATTACH : _IOMSG_DGRING_ATTACH, off, len);
    if (!taken && errno == EOPNOTSUPP)
        refused[rx].store(true, std::memory_order_relaxed);
    plat_dgring_enable(fd, rx, taken);
    return taken;
}

bool wanted(int fd, bool rx)
{
    return rings_wanted() && !refused[rx].load(std::memory_order_relaxed) && fd_inet_dgram(fd);
}

}  // namespace

namespace plat::clib {

bool dgram_write(int fd, const iov_t *iov, int parts, size_t total, const void *to, uint32_t tolen, uint64_t *gen)
{
    *gen = 0;
    if (!wanted(fd, false))
        return false;
    auto send = [&] { return plat_dgring_send(fd, iov, parts, total, to, tolen, gen); };
    return ring_call(send, [&] { return offer(fd, false); }) > 0;
}

void dgram_vet(int fd, const void *to, uint32_t tolen, uint64_t gen)
{
    if (to != nullptr && wanted(fd, false))
        plat_dgring_vet(fd, to, tolen, gen);
}

bool dgram_read(int fd, const iov_t *iov, int parts, size_t total, void *from, uint32_t *fromlen, size_t *got,
                size_t *full, bool wait, int *stop)
{
    *stop = 0;
    if (!wanted(fd, true))
        return false;
    uint32_t alen = fromlen ? *fromlen : 0;
    uint32_t *room = from ? &alen : nullptr;
    auto recv = [&] {
        return wait ? plat_dgring_read(fd, iov, parts, total, from, room, got, full, stop)
                    : plat_dgring_recv(fd, iov, parts, total, from, room, got, full);
    };
    long r = ring_call(recv, [&] { return offer(fd, true); });
    if (r > 0 && fromlen)
        *fromlen = from ? alen : 0;
    return r > 0;
}

}  // namespace plat::clib
