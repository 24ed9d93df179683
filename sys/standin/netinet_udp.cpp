// Stand-ins until UDP is built (owner: the UDP task): no UDP socket can be made, and every
// datagram finds no socket. A unicast datagram is answered with port unreachable, as UDP
// answers one for a port nobody listens on; the start option `reuseport_unicast` has its
// variable.
#include <cerrno>
#include <cstdarg>

#include "sys/mem/mbuf.h"
#include "sys/netinet/in_proto.h"

extern "C" {
void icmp_error(struct mbuf *m, int type, int code, uint32_t dest, int destmtu);
#pragma weak icmp_error

__attribute__((weak)) int reuseport_unicast = 0;

__attribute__((weak)) void udp_input(struct mbuf *m, ...)
{
    if (icmp_error != nullptr && !(m->m_flags & (M_BCAST | M_MCAST)))
        icmp_error(m, 3, 3, 0, 0);
    else
        m_freem(m);
}

__attribute__((weak)) void *udp_ctlinput(int, const struct sockaddr *, void *) { return nullptr; }

__attribute__((weak)) int udp_ctloutput(int op, struct socket *, int, int, struct mbuf **mp)
{
    if (op == PRCO_SETOPT && mp != nullptr) {
        m_freem(*mp);
        *mp = nullptr;
    }
    return ENOPROTOOPT;
}

__attribute__((weak)) int udp_usrreq(struct socket *, int req, struct mbuf *m, struct mbuf *, struct mbuf *control,
                                     struct lwp *)
{
    if (req == PRU_SEND || req == PRU_SENDOOB) {
        m_freem(m);
        m_freem(control);
    }
    return req == PRU_ATTACH ? EPROTONOSUPPORT : EOPNOTSUPP;
}

__attribute__((weak)) void udp_init(void) {}
}
