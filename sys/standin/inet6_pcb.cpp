// Weak stand-ins until IPv6 control blocks land (owner: the IPv6 task): no IPv6 block is ever
// found and no control message is built.
#include "sys/standin/inet6_pcb.h"

#include <cerrno>

#include "sys/mem/mbuf.h"
#include "sys/socket/domain.h"

extern "C" {
__attribute__((weak)) void *in6_pcblookup_port(struct inpcbtable *, const struct in6_addr *, uint16_t, int)
{
    return nullptr;
}
__attribute__((weak)) struct in6pcb *in6_pcblookup_connect(struct inpcbtable *, const struct in6_addr *, uint16_t,
                                                           const struct in6_addr *, uint16_t, int)
{
    return nullptr;
}
__attribute__((weak)) struct in6pcb *in6_pcblookup_bind(struct inpcbtable *, const struct in6_addr *, uint16_t, int)
{
    return nullptr;
}
__attribute__((weak)) void ip6_savecontrol(struct in6pcb *, struct mbuf **, const void *, struct mbuf *) {}
__attribute__((weak)) int ip6_ctloutput(int op, struct socket *, int, int, struct mbuf **mp)
{
    if (op == PRCO_SETOPT && mp != nullptr && *mp != nullptr) {
        m_freem(*mp);
        *mp = nullptr;
    }
    return ENOPROTOOPT;
}
}
