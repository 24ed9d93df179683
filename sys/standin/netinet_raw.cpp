// Stand-ins until raw IPv4 sockets are built (owner: the raw-socket task): no raw socket can
// be made, so a received packet has no receiver. A packet of a protocol that no slot of the
// switch handles is answered with protocol unreachable and counted as having no protocol;
// others are dropped.
#include <cerrno>
#include <cstdarg>

#include "sys/mem/mbuf.h"
#include "sys/netinet/in_proto.h"
#include "sys/netinet/ip_var.h"

extern "C" {
void icmp_error(struct mbuf *m, int type, int code, uint32_t dest, int destmtu);
#pragma weak icmp_error

__attribute__((weak)) void rip_input(struct mbuf *m, ...)
{
    va_list ap;
    va_start(ap, m);
    (void)va_arg(ap, int);
    int proto = va_arg(ap, int);
    va_end(ap);
    if (inetsw[ip_protox[proto & 0xff]].pr_input == rip_input && icmp_error != nullptr) {
        ip_statinc(IP_STAT_NOPROTO);
        ipstat[IP_STAT_DELIVERED]--;
        icmp_error(m, 3, 2, 0, 0);
        return;
    }
    m_freem(m);
}

__attribute__((weak)) int rip_output(struct mbuf *m, ...)
{
    m_freem(m);
    return EOPNOTSUPP;
}

__attribute__((weak)) void *rip_ctlinput(int, const struct sockaddr *, void *) { return nullptr; }

__attribute__((weak)) int rip_ctloutput(int op, struct socket *, int, int, struct mbuf **mp)
{
    if (op == PRCO_SETOPT && mp != nullptr) {
        m_freem(*mp);
        *mp = nullptr;
    }
    return ENOPROTOOPT;
}

__attribute__((weak)) int rip_usrreq(struct socket *, int req, struct mbuf *m, struct mbuf *, struct mbuf *control,
                                     struct lwp *)
{
    if (req == PRU_SEND || req == PRU_SENDOOB) {
        m_freem(m);
        m_freem(control);
    }
    return req == PRU_ATTACH ? EPROTONOSUPPORT : EOPNOTSUPP;
}

__attribute__((weak)) void rip_init(void) {}
}
