// Weak stand-ins until IPv6 neighbour discovery lands (owner: the IPv6 task): multicast
// destinations map to 33:33 and the group's last four bytes; unicast ones cannot be resolved
// and are dropped; an MTU change needs nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sys/mem/mbuf.h"

struct ifnet;
struct rtentry;
struct sockaddr;

extern "C" {
__attribute__((weak)) void nd6_setmtu(struct ifnet *) {}
__attribute__((weak)) int nd6_storelladdr(struct ifnet *, struct rtentry *, struct mbuf *m, const struct sockaddr *dst,
                                          uint8_t *desten, size_t size)
{
    auto *a = reinterpret_cast<const uint8_t *>(dst) + 8;   // the address of a sockaddr_in6
    if ((m->m_flags & M_MCAST) && size >= 6) {
        const uint8_t mac[6] = {0x33, 0x33, a[12], a[13], a[14], a[15]};
        std::memcpy(desten, mac, sizeof mac);
        return 1;
    }
    m_freem(m);
    return 0;
}
}
