// What the send and receive rings of sockets share: which sockets may have one, where a client's
// ring lies in its region and how it is mapped, and their sysctl nodes.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct socket;
struct sysctllog;

// Server connection ids of the platform (13 bits): the rings' tables by connection.
constexpr unsigned kRingScoidSlots = 8192;
unsigned so_ring_slot(int scoid);
// A TCP socket of IPv4 or IPv6 that does not listen.
bool so_ring_socket(const struct socket *so);
// Maps the ring the client of scoid offers at [off, off + len) of its region: a header page and a
// power of two of data (its size in *data). The mapping, or nullptr with *error: EINVAL (a bad
// area), ESRCH (the connection went).
void *so_ring_map(int scoid, uint64_t off, uint32_t len, uint64_t *data, int *error);

struct so_ring_counter {
    const char *name;
    uint64_t *value;
};
// zyx.NAME with its switch `enable` and read-only counters.
void so_ring_sysctl(struct sysctllog **log, const char *name, const char *what, const char *enable_what, int *enable,
                    const so_ring_counter *counters, size_t n);
