// IPv6's side of the encapsulation table while IPv6 is absent: no raw IPv6 socket receives
// anything, and there is no path-MTU table to update. Weak: the IPv6 subsystem replaces them.
#include "sys/standin/inet6_encap.h"

#include <cerrno>

#include "sys/mem/mbuf.h"

#define WEAK __attribute__((weak))

extern "C" {

WEAK extern const int inet6ctlerrmap[PRC6_NCMDS] = {
    0,
    0,
    0,
    0,
    0,
    EMSGSIZE,
    EHOSTDOWN,
    EHOSTUNREACH,
    EHOSTUNREACH,
    EHOSTUNREACH,
    ECONNREFUSED,
    ECONNREFUSED,
    EMSGSIZE,
    EHOSTUNREACH,
    0,
    0,
    0,
    0,
    0,
    0,
    ENOPROTOOPT,
};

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
}
