// Weak stand-ins until multicast routing lands (owner: the multicast-routing task): no daemon
// socket, and its options are not supported.
#include <cerrno>

#include "sys/mem/mbuf.h"
#include "sys/standin/netinet_mroute.h"

extern "C" {
__attribute__((weak)) struct socket *ip_mrouter = nullptr;
__attribute__((weak)) int ip_mrouter_set(struct socket *, int, struct mbuf **mp)
{
    if (mp != nullptr && *mp != nullptr) {
        m_freem(*mp);
        *mp = nullptr;
    }
    return EOPNOTSUPP;
}
__attribute__((weak)) int ip_mrouter_get(struct socket *, int, struct mbuf **) { return EOPNOTSUPP; }
__attribute__((weak)) int ip_mrouter_done(void) { return 0; }
}
