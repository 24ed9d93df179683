// The client's side of datagram rings (plat/dgring.h): one datagram put into the send ring, or
// taken from the receive ring, under the area's lock; whatever the ring cannot do goes back to
// the caller, who sends the datagram by message.
#include <cerrno>
#include <cstring>

#include "core.h"
#include "plat/dgring.h"
#include "plat/ring.h"
#include "ring_area.h"

namespace plat::ipc {
namespace {

constexpr uint64_t data_size(const RingArea &a)
{
    return a.len - PLAT_RING_HDR;
}

// The area of coid with its ring taken; false with the call's return in *none.
bool taken_area(int coid, bool rx, RingArea *a, int *none)
{
    int err = 0;
    if (!ring_area_get(coid, rx, a, &err)) {
        errno = err;
        *none = -1;
        return false;
    }
    int on = a->on->load(std::memory_order_acquire);
    if (on == 1)
        return true;
    ring_area_put(a);
    *none = 0;
    if (on < 0) {
        errno = ENOENT;
        *none = -1;
    }
    return false;
}

void put_rec_hdr(uint8_t *p, uint32_t len, uint16_t addrlen, uint16_t kind)
{
    memcpy(p, &len, 4);
    memcpy(p + 4, &addrlen, 2);
    memcpy(p + 6, &kind, 2);
}

// Whether the datagram may go to addr through the ring (the client's line holds the one
// address a datagram by message reached under the server's current generation).
bool may_go(const plat_dgring_hdr *h, const void *addr, uint32_t addrlen, uint64_t gen)
{
    uint32_t flags = __atomic_load_n(&h->flags, __ATOMIC_ACQUIRE);
    if (flags & PLAT_DGRING_CONNECTED)
        return addr == nullptr;
    return addr != nullptr && addrlen != 0 && addrlen == h->dest_len && h->dest_gen == gen &&
           memcmp(h->dest, addr, addrlen) == 0;
}

// Puts the datagram if the ring and the server's terms let it; whether it did.
bool put_datagram(RingArea &a, const iov_t *iov, int parts, size_t len, const void *addr, uint32_t addrlen,
                  uint64_t *gen_out)
{
    auto *h = reinterpret_cast<plat_dgring_hdr *>(a.hdr);
    uint8_t *data = a.hdr + PLAT_RING_HDR;
    const uint64_t size = data_size(a);
    uint64_t gen = __atomic_load_n(&h->gen, __ATOMIC_ACQUIRE);
    *gen_out = gen;
    if (__atomic_load_n(&h->state, __ATOMIC_ACQUIRE) != PLAT_DGRING_LIVE ||
        (__atomic_load_n(&h->flags, __ATOMIC_ACQUIRE) & PLAT_DGRING_STOP) != 0 ||
        len > __atomic_load_n(&h->maxdgram, __ATOMIC_ACQUIRE) || !may_go(h, addr, addrlen, gen))
        return false;
    uint32_t alen = addr ? addrlen : 0;
    uint64_t sz = plat_dgring_rec_size(len, alen);
    uint64_t prod = h->prod;
    uint64_t cons = __atomic_load_n(&h->cons, __ATOMIC_ACQUIRE);
    uint64_t limit = __atomic_load_n(&h->limit, __ATOMIC_ACQUIRE);
    uint64_t start = plat_dgring_place(prod, sz, size);
    uint64_t end = start + sz;
    // A server that took more than was written is not believed either.
    if (cons > prod || sz > size || end - cons > size || end > limit)
        return false;
    if (start != prod)
        put_rec_hdr(data + prod % size, 0, 0, PLAT_DGRING_PAD);
    uint8_t *rec = data + start % size;
    put_rec_hdr(rec, uint32_t(len), uint16_t(alen), PLAT_DGRING_DATA);
    if (alen)
        memcpy(rec + PLAT_DGRING_REC_HDR, addr, alen);
    if (iov_gather(iov, parts, 0, rec + PLAT_DGRING_REC_HDR + alen, len) != len)
        return false;
    __atomic_store_n(&h->prod, end, __ATOMIC_SEQ_CST);
    if (__atomic_exchange_n(&h->kick, 1u, __ATOMIC_SEQ_CST) == 0)
        ring_area_kick(&a);
    return true;
}

struct RecHdr {
    uint32_t len;
    uint16_t addrlen;
    uint16_t kind;
};

RecHdr rec_hdr(const uint8_t *p)
{
    RecHdr r{};
    memcpy(&r.len, p, 4);
    memcpy(&r.addrlen, p + 4, 2);
    memcpy(&r.kind, p + 6, 2);
    return r;
}

// Takes the next datagram if the server put one that looks right; whether it did.
bool take_datagram(RingArea &a, const iov_t *iov, int parts, size_t len, void *addr, uint32_t *addrlen, size_t *got,
                   size_t *full)
{
    auto *h = reinterpret_cast<plat_dgrxring_hdr *>(a.hdr);
    const uint8_t *data = a.hdr + PLAT_RING_HDR;
    const uint64_t size = data_size(a);
    if (__atomic_load_n(&h->state, __ATOMIC_ACQUIRE) != PLAT_DGRING_LIVE ||
        (__atomic_load_n(&h->flags, __ATOMIC_ACQUIRE) & PLAT_DGRING_STOP) != 0)
        return false;
    uint64_t prod = __atomic_load_n(&h->prod, __ATOMIC_ACQUIRE);
    uint64_t cons = __atomic_load_n(&h->cons, __ATOMIC_ACQUIRE);
    if (cons >= prod || prod - cons > size || cons % 8 != 0)
        return false;
    uint64_t start = cons;
    RecHdr r = rec_hdr(data + start % size);
    if (r.kind == PLAT_DGRING_PAD) {
        start = cons + (size - cons % size);
        if (start >= prod)
            return false;
        r = rec_hdr(data + start % size);
    }
    uint64_t sz = plat_dgring_rec_size(r.len, r.addrlen);
    if (r.kind != PLAT_DGRING_DATA || r.addrlen > PLAT_DGRING_ADDR_MAX || sz > size - start % size || start + sz > prod)
        return false;
    const uint8_t *rec = data + start % size;
    size_t n = len < r.len ? len : r.len;
    if (iov_scatter(iov, parts, 0, rec + PLAT_DGRING_REC_HDR + r.addrlen, n) != n)
        return false;
    if (addr && addrlen) {
        uint32_t room = *addrlen < r.addrlen ? *addrlen : r.addrlen;
        memcpy(addr, rec + PLAT_DGRING_REC_HDR, room);
    }
    uint64_t expect = cons;
    // The datagram counts only if the server did not claim it meanwhile.
    if (!__atomic_compare_exchange_n(&h->cons, &expect, start + sz, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return false;
    if (addrlen)
        *addrlen = r.addrlen;
    *got = n;
    *full = r.len;
    if (__atomic_exchange_n(&h->want, 0u, __ATOMIC_SEQ_CST) != 0)
        ring_area_kick(&a);
    return true;
}

bool dg_may_wait(const void *hdr)
{
    const auto *h = static_cast<const plat_dgrxring_hdr *>(hdr);
    return __atomic_load_n(&h->state, __ATOMIC_ACQUIRE) == PLAT_DGRING_LIVE &&
           (__atomic_load_n(&h->flags, __ATOMIC_ACQUIRE) & (PLAT_DGRING_WAIT | PLAT_DGRING_STOP)) == PLAT_DGRING_WAIT;
}

bool dg_nonblock(const void *hdr)
{
    const auto *h = static_cast<const plat_dgrxring_hdr *>(hdr);
    return (__atomic_load_n(&h->flags, __ATOMIC_ACQUIRE) & PLAT_DGRING_NONBLOCK) != 0;
}

// Whether the ring holds a record past the client's index (the take looks whether it is good).
bool dg_has_record(const void *hdr, size_t)
{
    const auto *h = static_cast<const plat_dgrxring_hdr *>(hdr);
    return __atomic_load_n(&h->prod, __ATOMIC_ACQUIRE) != __atomic_load_n(&h->cons, __ATOMIC_ACQUIRE);
}

// A blocking read's wait for a datagram in the receive area (ring_area_wait), which the caller
// holds without its lock.
int wait_datagram(RingArea &a, ReaderWaitState &st)
{
    auto *h = reinterpret_cast<plat_dgrxring_hdr *>(a.hdr);
    ReaderWait w;
    w.hdr = h;
    w.bell = &h->bell;
    w.sleeping = &h->sleeping;
    w.timeo_ns = &h->timeo_ns;
    w.may_wait = dg_may_wait;
    w.nonblock = dg_nonblock;
    w.ready = dg_has_record;
    return ring_area_wait(&a, st, w);
}

bool take_locked(RingArea &a, const iov_t *iov, int parts, size_t len, void *addr, uint32_t *addrlen, size_t *got,
                 size_t *full)
{
    std::lock_guard<std::mutex> g(*a.m);
    return take_datagram(a, iov, parts, len, addr, addrlen, got, full);
}

// The header page of the connection's send (rx false) or receive area; nullptr with errno.
uint8_t *area_header(int coid, bool rx)
{
    RingArea a;
    int err = 0;
    if (!ring_area_get(coid, rx, &a, &err)) {
        errno = err;
        return nullptr;
    }
    uint8_t *h = a.hdr;
    ring_area_put(&a);
    return h;
}

}  // namespace
}  // namespace plat::ipc

using namespace plat::ipc;

extern "C" {

int plat_dgring_prepare(int coid, int rx, uint64_t *off, size_t *len)
{
    RingArea a;
    int err = 0;
    if (!ring_area_get(coid, rx != 0, &a, &err)) {
        errno = err;
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(*a.m);
        memset(a.hdr, 0, rx ? sizeof(plat_dgrxring_hdr) : sizeof(plat_dgring_hdr));
    }
    *off = a.off;
    *len = a.len;
    ring_area_put(&a);
    return 0;
}

int plat_dgring_enable(int coid, int rx, int on)
{
    RingArea a;
    int err = 0;
    if (!ring_area_get(coid, rx != 0, &a, &err)) {
        errno = err;
        return -1;
    }
    a.on->store(on ? 1 : 0, std::memory_order_release);
    ring_area_put(&a);
    return 0;
}

int plat_dgring_status(int coid, int rx)
{
    RingArea a;
    int err = 0;
    if (!ring_area_get(coid, rx != 0, &a, &err))
        return -1;
    int on = a.on->load(std::memory_order_acquire);
    ring_area_put(&a);
    return on;
}

int plat_dgring_send(int coid, const iov_t *iov, int parts, size_t len, const void *addr, uint32_t addrlen,
                     uint64_t *gen)
{
    RingArea a;
    int none = 0;
    *gen = 0;
    if (!taken_area(coid, false, &a, &none))
        return none;
    bool put;
    {
        std::lock_guard<std::mutex> g(*a.m);
        put = put_datagram(a, iov, parts, len, addr, addrlen, gen);
    }
    ring_area_put(&a);
    return put ? 1 : 0;
}

void plat_dgring_vet(int coid, const void *addr, uint32_t addrlen, uint64_t gen)
{
    RingArea a;
    int none = 0;
    if (addr == nullptr || addrlen == 0 || addrlen > PLAT_DGRING_ADDR_MAX || !taken_area(coid, false, &a, &none))
        return;
    {
        std::lock_guard<std::mutex> g(*a.m);
        auto *h = reinterpret_cast<plat_dgring_hdr *>(a.hdr);
        memcpy(h->dest, addr, addrlen);
        h->dest_len = addrlen;
        h->dest_gen = gen;
    }
    ring_area_put(&a);
}

int plat_dgring_recv(int coid, const iov_t *iov, int parts, size_t len, void *addr, uint32_t *addrlen, size_t *got,
                     size_t *full)
{
    RingArea a;
    int none = 0;
    if (!taken_area(coid, true, &a, &none))
        return none;
    bool took = take_locked(a, iov, parts, len, addr, addrlen, got, full);
    ring_area_put(&a);
    return took ? 1 : 0;
}

int plat_dgring_read(int coid, const iov_t *iov, int parts, size_t len, void *addr, uint32_t *addrlen, size_t *got,
                     size_t *full, int *stop)
{
    RingArea a;
    int none = 0;
    *stop = 0;
    if (!taken_area(coid, true, &a, &none))
        return none;
    bool took = take_locked(a, iov, parts, len, addr, addrlen, got, full);
    ReaderWaitState st;
    while (!took) {
        int w = wait_datagram(a, st);
        if (w != 0) {
            if (w < 0)
                *stop = w == -ETIMEDOUT ? EAGAIN : -w;
            break;
        }
        // Woken with a record there: another reader woken with this one may have taken it, and
        // the wait goes on; a record still there that the take cannot have (claimed, or not
        // looking right) goes by message, so the wait never spins on it.
        took = take_locked(a, iov, parts, len, addr, addrlen, got, full);
        if (!took && dg_has_record(a.hdr, len))
            break;
    }
    ring_area_put(&a);
    return took ? 1 : 0;
}

plat_dgring_hdr *plat_dgring_header(int coid)
{
    return reinterpret_cast<plat_dgring_hdr *>(area_header(coid, false));
}

plat_dgrxring_hdr *plat_dgrxring_header(int coid)
{
    return reinterpret_cast<plat_dgrxring_hdr *>(area_header(coid, true));
}

}  // extern "C"
