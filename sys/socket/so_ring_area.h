// What the send and receive rings of sockets share: which sockets may have one, where a client's
// ring lies in its region and how it is mapped, and their sysctl nodes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cerrno>
#include <new>

#include "plat/ring.h"

struct socket;
struct sysctllog;

// Server connection ids of the platform (13 bits): the rings' tables by connection.
constexpr unsigned kRingScoidSlots = 8192;
unsigned so_ring_slot(int scoid);
// Local stream sockets are offered rings while this is nonzero (zyx.localring.enable; off by
// default: at the small default local buffers and for round trips their messages are faster).
extern int so_ring_local;
// A stream socket that does not listen: TCP of IPv4 or IPv6, or local while so_ring_local is set.
bool so_ring_socket(const struct socket *so);
// A UDP socket of IPv4 or IPv6 (datagram rings).
bool so_dgring_socket(const struct socket *so);
// Maps the ring the client of scoid offers at [off, off + len) of its region: a header page and a
// power of two of data (its size in *data). The mapping, or nullptr with *error: EINVAL (a bad
// area), ESRCH (the connection went).
void *so_ring_map(int scoid, uint64_t off, uint32_t len, uint64_t *data, int *error);

// A ring's mapping in the client's region: the header page, then size bytes of data.
struct so_ring_mapping {
    uint8_t *map = nullptr;
    size_t map_len = 0;
    uint8_t *data = nullptr;
    uint64_t size = 0;
};

// so_ring_map into m, the header of type H. The client starts from an empty ring: the index it
// writes (client_index) must be 0, else EINVAL. The header, or nullptr with *error.
template <class H>
H *so_ring_open(so_ring_mapping &m, int scoid, uint64_t off, uint32_t len, uint64_t H::*client_index, int *error)
{
    uint64_t data = 0;
    void *map = so_ring_map(scoid, off, len, &data, error);
    if (map == nullptr)
        return nullptr;
    auto *hdr = static_cast<H *>(map);
    if (__atomic_load_n(&(hdr->*client_index), __ATOMIC_ACQUIRE) != 0) {
        plat_scoid_unmap(map, len);
        *error = EINVAL;
        return nullptr;
    }
    m.map = static_cast<uint8_t *>(map);
    m.map_len = len;
    m.data = m.map + PLAT_RING_HDR;
    m.size = data;
    return hdr;
}

// Lets a ring's mapping go (if it has one).
void so_ring_unmap(so_ring_mapping &m);

// Tries of the compare-and-swap that claims a receive ring's contents back: a client that moves
// its index faster is breaking the rules.
constexpr int kRingClaimTries = 64;

// A read by message starts (waiting nonzero) or ends waiting for data: what arrives meanwhile is
// its own, not the receive ring's. A ring attached while a read waited never counted it.
inline void so_ring_count_wait(int *waiters, int waiting)
{
    if (waiting)
        (*waiters)++;
    else if (*waiters > 0)
        (*waiters)--;
}

// Sets a receive ring's want, asking its client to ring once it took something. A client that
// took something (cons moved past acked) before it could see want does not ring: true when the
// caller must look once more itself.
inline bool so_ring_ask_to_be_told(uint32_t *want, const uint64_t *cons, uint64_t acked)
{
    if (__atomic_load_n(want, __ATOMIC_RELAXED) != 0)
        return false;
    __atomic_store_n(want, 1u, __ATOMIC_SEQ_CST);
    return __atomic_load_n(cons, __ATOMIC_SEQ_CST) != acked;
}

// The records of one kind of ring, in the stack context: reused from a free list (a record is
// never freed, since a callback may still be on its way to it; its work items live on) and found
// by the client's connection.
template <class R>
struct so_ring_records {
    R *by_scoid[kRingScoidSlots] = {};
    R *free_list = nullptr;

    // A record for socket so, found by connection scoid from now on; nullptr without memory.
    R *take(struct socket *so, int scoid)
    {
        R *r = free_list;
        if (r == nullptr) {
            if ((r = new (std::nothrow) R{}) == nullptr)
                return nullptr;
        } else {
            free_list = r->next_free;
            auto w = r->work;
            if constexpr (requires { r->tx_work; }) {
                auto tw = r->tx_work;
                *r = R{};
                r->tx_work = tw;
            } else {
                *r = R{};
            }
            r->work = w;
        }
        r->so = so;
        r->scoid = scoid;
        // A ring of a connection that ended without its close being seen is the stale one here.
        if (R *old = by_scoid[so_ring_slot(scoid)])
            old->scoid = -1;
        by_scoid[so_ring_slot(scoid)] = r;
        return r;
    }
    // The record's socket let it go: found no more, and free for the next.
    void drop(R *r)
    {
        if (r->scoid >= 0 && so_ring_slot(r->scoid) < kRingScoidSlots && by_scoid[so_ring_slot(r->scoid)] == r)
            by_scoid[so_ring_slot(r->scoid)] = nullptr;
        r->so = nullptr;
        r->next_free = free_list;
        free_list = r;
    }
    // The live ring of connection scoid, or nullptr.
    R *find(int scoid) const
    {
        if (scoid < 0 || so_ring_slot(scoid) >= kRingScoidSlots)
            return nullptr;
        R *r = by_scoid[so_ring_slot(scoid)];
        return r != nullptr && r->so != nullptr && r->scoid == scoid ? r : nullptr;
    }
};

// A socket buffer's timeout (clock ticks, 0 none) in nanoseconds, as a ring publishes it.
uint64_t so_ring_timeout_ns(int32_t ticks);

struct so_ring_counter {
    const char *name;
    uint64_t *value;
};
// A further switch of a ring's node.
struct so_ring_switch {
    const char *name;
    const char *what;
    int *value;
};
// zyx.NAME with its switch `enable`, read-only counters and further switches.
void so_ring_sysctl(struct sysctllog **log, const char *name, const char *what, const char *enable_what, int *enable,
                    const so_ring_counter *counters, size_t n, const so_ring_switch *switches = nullptr,
                    size_t nswitches = 0);
