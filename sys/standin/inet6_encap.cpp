// IPv6's side of the encapsulation table while IPv6 is absent: no raw IPv6 socket receives
// anything, and there is no path-MTU table to update. Weak: the IPv6 subsystem replaces them.
#include "sys/standin/inet6_encap.h"

#include <cerrno>

#include "sys/mem/mbuf.h"
#include "sys/netinet6/ip6_var.h"

#define WEAK __attribute__((weak))

extern "C" {

WEAK int rip6_input(struct mbuf **mp, int *, int)
{
    m_freem(*mp);
    *mp = nullptr;
    return 257;
}

WEAK void *rip6_ctlinput(int, const struct sockaddr *, void *)
{
    return nullptr;
}

WEAK void icmp6_mtudisc_update(struct ip6ctlparam *, int) {}

// No raw IPv6 socket wants the message: it was not delivered after all.
WEAK int icmp6_rip6_input(struct mbuf **mp, int)
{
    m_freem(*mp);
    *mp = nullptr;
    ip6stat[IP6_STAT_DELIVERED]--;
    return IPPROTO_DONE;
}
}
