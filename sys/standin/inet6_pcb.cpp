// Weak stand-ins until IPv6 control blocks and UDP over IPv6 land (owner: the IPv6 task).
#include "sys/standin/inet6_pcb.h"

#include <cerrno>

#include "sys/mem/mbuf.h"
#include "sys/socket/domain.h"

extern "C" {
__attribute__((weak)) void *in6_pcblookup_port(struct inpcbtable *, const struct in6_addr *, uint16_t, int)
{
    return nullptr;
}
__attribute__((weak)) int udp6_realinput(int, struct sockaddr_in6 *, struct sockaddr_in6 *, struct mbuf **, int)
{
    return 0;
}
__attribute__((weak)) int *in6pcb_flagsp(void *) { return nullptr; }
__attribute__((weak)) int ip6_ctloutput(int op, struct socket *, int, int, struct mbuf **mp)
{
    if (op == PRCO_SETOPT && mp != nullptr && *mp != nullptr) {
        m_freem(*mp);
        *mp = nullptr;
    }
    return ENOPROTOOPT;
}
}
