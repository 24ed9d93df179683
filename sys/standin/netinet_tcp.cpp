// Stand-ins until TCP is built (owner: the TCP task): no TCP socket can be made and received
// segments are dropped.
#include <cerrno>

#include "sys/mem/mbuf.h"
#include "sys/netinet/in_proto.h"

extern "C" {
__attribute__((weak)) void tcp_input(struct mbuf *m, ...) { m_freem(m); }
__attribute__((weak)) void *tcp_ctlinput(int, const struct sockaddr *, void *) { return nullptr; }

__attribute__((weak)) int tcp_ctloutput(int op, struct socket *, int, int, struct mbuf **mp)
{
    if (op == PRCO_SETOPT && mp != nullptr) {
        m_freem(*mp);
        *mp = nullptr;
    }
    return ENOPROTOOPT;
}

__attribute__((weak)) int tcp_usrreq(struct socket *, int req, struct mbuf *m, struct mbuf *, struct mbuf *control,
                                     struct lwp *)
{
    if (req == PRU_SEND || req == PRU_SENDOOB) {
        m_freem(m);
        m_freem(control);
    }
    return req == PRU_ATTACH ? EPROTONOSUPPORT : EOPNOTSUPP;
}

__attribute__((weak)) void tcp_init(void) {}
__attribute__((weak)) void tcp_slowtimo(void) {}
__attribute__((weak)) void tcp_drain(void) {}
}
