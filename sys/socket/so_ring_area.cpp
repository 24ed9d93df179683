/*
 * Decides which sockets may have rings, checks and maps the area a client offers, and builds the
 * sysctl nodes that switch and count rings. The size and the connection's slot are checked before
 * the platform is asked for the mapping. Counters and switches are registered by address, so they
 * must outlive their nodes.
 */
#include "sys/socket/so_ring_area.h"

#include <cerrno>

#include "plat/kernel.h"
#include "plat/ring.h"
#include "sys/kern/clock.h"
#include "sys/netinet/in.h"
#include "sys/socket/domain.h"
#include "sys/socket/socket.h"
#include "sys/socket/socket_defs.h"
#include "sys/sysctl/sysctl.h"
#include "sys/sysctl/sysctl_kern.h"

int so_ring_local = 0;

unsigned so_ring_slot(int scoid)
{
    // The side channel bit is dropped so that the rest of the id can index a table; the result
    // still has to be checked against kRingScoidSlots.
    return unsigned(scoid) & ~unsigned(SIDE_CHANNEL);
}

bool so_ring_socket(const struct socket *so)
{
    const struct protosw *pr = so->so_proto;
    int family = pr->pr_domain->dom_family;
    bool tcp = pr->pr_protocol == IPPROTO_TCP && (family == AF_INET || family == AF_INET6);
    return so->so_type == SOCK_STREAM && (tcp || (family == AF_LOCAL && so_ring_local != 0)) &&
           (so->so_options & SO_ACCEPTCONN) == 0;
}

bool so_dgring_socket(const struct socket *so)
{
    const struct protosw *pr = so->so_proto;
    int family = pr->pr_domain->dom_family;
    return so->so_type == SOCK_DGRAM && pr->pr_protocol == IPPROTO_UDP && (family == AF_INET || family == AF_INET6);
}

void *so_ring_map(int scoid, uint64_t off, uint32_t len, uint64_t *data, int *error)
{
    *data = len > PLAT_RING_HDR ? len - PLAT_RING_HDR : 0;
    // A power of two shares no bit with itself less one: 12288 & 12287 is 8192, so 12288 bytes are
    // refused. A len no longer than the header gave 0 above and fails the lower bound.
    if (*data < 4096 || *data > PLAT_RING_DATA_MAX || (*data & (*data - 1)) != 0 ||
        so_ring_slot(scoid) >= kRingScoidSlots) {
        *error = EINVAL;
        return nullptr;
    }
    void *map = plat_scoid_map(scoid, off, len);
    if (map == nullptr)
        *error = errno == ESRCH ? ESRCH : EINVAL;
    return map;
}

void so_ring_unmap(so_ring_mapping &m)
{
    if (m.map != nullptr)
        plat_scoid_unmap(m.map, m.map_len);
    // Cleared, so that a second call finds no map and does nothing.
    m = so_ring_mapping{};
}

void so_ring_sysctl(struct sysctllog **log, const char *name, const char *what, const char *enable_what, int *enable,
                    const so_ring_counter *counters, size_t n, const so_ring_switch *switches, size_t nswitches)
{
    const struct sysctlnode *node = nullptr;
    sysctl_createv(log, 0, nullptr, nullptr, CTLFLAG_PERMANENT, CTLTYPE_NODE, "zyx", nullptr, nullptr, 0, nullptr, 0,
                   CTL_ZYX, CTL_EOL);
    sysctl_createv(log, 0, nullptr, &node, CTLFLAG_PERMANENT, CTLTYPE_NODE, name, what, nullptr, 0, nullptr, 0, CTL_ZYX,
                   CTL_CREATE, CTL_EOL);
    // Without the node the entries below would have no parent.
    if (node == nullptr)
        return;
    sysctl_createv(log, 0, &node, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, "enable", enable_what,
                   nullptr, 0, enable, 0, CTL_CREATE, CTL_EOL);
    for (size_t i = 0; i < n; ++i)
        sysctl_createv(log, 0, &node, nullptr, CTLFLAG_PERMANENT, CTLTYPE_QUAD, counters[i].name, nullptr, nullptr, 0,
                       counters[i].value, 0, CTL_CREATE, CTL_EOL);
    for (size_t i = 0; i < nswitches; ++i)
        sysctl_createv(log, 0, &node, nullptr, CTLFLAG_PERMANENT | CTLFLAG_READWRITE, CTLTYPE_INT, switches[i].name,
                       switches[i].what, nullptr, 0, switches[i].value, 0, CTL_CREATE, CTL_EOL);
}

uint64_t so_ring_timeout_ns(int32_t ticks)
{
    // The division comes first: at hz 100 a tick is 10000000 ns, so 50 ticks give 500000000. Zero
    // or negative ticks give 0.
    return ticks > 0 ? uint64_t(ticks) * (1000000000ull / uint64_t(hz > 0 ? hz : 1)) : 0;
}

SYSCTL_SETUP(sysctl_localring_setup);

void sysctl_localring_setup(struct sysctllog **log)
{
    so_ring_sysctl(log, "localring", "Rings of local stream sockets",
                   "Offer send and receive rings to clients' local stream sockets", &so_ring_local, nullptr, 0);
}
