// The server's own mapping of a part of a client's region (a stream ring): it stays while the
// server keeps it, past the connection's end, so that bytes a client wrote before it went are
// still taken. The region is sealed against shrinking: the mapping can never fault. Writers
// that wait for room in a ring are woken from here too.
#include <cerrno>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

#include "core.h"
#include "plat/dgring.h"
#include "plat/ring.h"
#include "plat/rxring.h"
#include "sys.h"

using namespace plat::ipc;

extern "C" void *plat_scoid_map(int scoid, uint64_t off, size_t len)
{
    long page = sysconf(_SC_PAGESIZE);
    ServerConn *c = scoid >= 0 ? conn_at(uint32_t(scoid) & ~uint32_t(SIDE_CHANNEL)) : nullptr;
    if (!c) {
        errno = ESRCH;
        return nullptr;
    }
    std::lock_guard<std::mutex> g(c->m);
    if (c->state != ConnState::Live || c->kind != ConnKind::Remote || c->scoid() != scoid || c->memfd < 0) {
        errno = ESRCH;
        return nullptr;
    }
    if (len == 0 || off % uint64_t(page) != 0 || len % size_t(page) != 0 || off > c->region_size ||
        len > c->region_size - off) {
        errno = EINVAL;
        return nullptr;
    }
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, c->memfd, off_t(off));
    return p == MAP_FAILED ? nullptr : p;
}

extern "C" void plat_scoid_unmap(void *p, size_t len)
{
    if (p)
        munmap(p, len);
}

extern "C" void plat_ring_wake(struct plat_ring_hdr *h)
{
    if (h)
        futex_wake(reinterpret_cast<std::atomic<uint32_t> *>(&h->room), INT32_MAX, true);
}

extern "C" void plat_rxring_wake(struct plat_rxring_hdr *h)
{
    if (h)
        futex_wake(reinterpret_cast<std::atomic<uint32_t> *>(&h->bell), INT32_MAX, true);
}

extern "C" void plat_dgrxring_wake(struct plat_dgrxring_hdr *h)
{
    if (h)
        futex_wake(reinterpret_cast<std::atomic<uint32_t> *>(&h->bell), INT32_MAX, true);
}
