// What the send and receive rings of sockets share: which sockets may have one, where a client's
// ring lies in its region and how it is mapped, and their sysctl nodes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <new>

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

// The records of one kind of ring, in the stack context: reused from a free list (a record is
// never freed, since a callback may still be on its way to it; its work items live on) and found
// by the client's connection.
template <class R>
struct so_ring_records {
    R *by_scoid[kRingScoidSlots] = {};
    R *free_list = nullptr;

    R *take()
    {
        R *r = free_list;
        if (r == nullptr)
            return new (std::nothrow) R{};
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
        return r;
    }
    // A ring of a connection that ended without its close being seen is the stale one here.
    void bind(R *r)
    {
        if (R *old = by_scoid[so_ring_slot(r->scoid)])
            old->scoid = -1;
        by_scoid[so_ring_slot(r->scoid)] = r;
    }
    void unbind(R *r)
    {
        if (r->scoid >= 0 && so_ring_slot(r->scoid) < kRingScoidSlots && by_scoid[so_ring_slot(r->scoid)] == r)
            by_scoid[so_ring_slot(r->scoid)] = nullptr;
    }
    void give(R *r)
    {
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
