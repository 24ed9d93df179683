// Weak stand-ins until IPv6 control blocks land (owner: the IPv6 task): no IPv6 block is ever
// found, no control message is built, and an ICMPv6 error is dropped unsent.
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
__attribute__((weak)) int sa6_recoverscope(struct sockaddr_in6 *) { return 0; }
__attribute__((weak)) void ip6_savecontrol(struct in6pcb *, struct mbuf **, const void *, struct mbuf *) {}
__attribute__((weak)) void icmp6_error(struct mbuf *m, int, int, int) { m_freem(m); }
__attribute__((weak)) int ip6_ctloutput(int op, struct socket *, int, int, struct mbuf **mp)
{
    if (op == PRCO_SETOPT && mp != nullptr && *mp != nullptr) {
        m_freem(*mp);
        *mp = nullptr;
    }
    return ENOPROTOOPT;
}
}
