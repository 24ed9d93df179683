// Weak stand-ins until IPv6 sockets land (owner: the IPv6 sockets task): an IPv6 datagram or
// raw socket can be made, serves the address ioctls (which is how interfaces are given IPv6
// addresses) and takes an interface's IPv6 along when the interface goes; it sends and
// receives nothing. An IPv6 stream socket cannot be made yet.
#include <cerrno>

#include "sys/mem/mbuf.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/in6_proto.h"
#include "sys/netinet6/in6_var.h"
#include "sys/socket/domain.h"
#include "sys/socket/socket.h"

#define WEAK __attribute__((weak))

namespace {

void drop(struct mbuf *m, struct mbuf *control)
{
    m_freem(m);
    m_freem(control);
}

int control_only_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control,
                        struct lwp *l)
{
    switch (req) {
    case PRU_CONTROL:
        return in6_control(so, (unsigned long)(uintptr_t)m, nam, reinterpret_cast<struct ifnet *>(control), l);
    case PRU_PURGEIF:
        in6_purgeif(reinterpret_cast<struct ifnet *>(control));
        return 0;
    case PRU_ATTACH:
    case PRU_DETACH:
    case PRU_SENSE:
        return 0;
    case PRU_SEND:
    case PRU_SENDOOB:
        drop(m, control);
        return EOPNOTSUPP;
    default:
        return EOPNOTSUPP;
    }
}

}  // namespace

extern "C" {

WEAK int udp6_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control,
                     struct lwp *l)
{
    return control_only_usrreq(so, req, m, nam, control, l);
}

WEAK int rip6_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control,
                     struct lwp *l)
{
    return control_only_usrreq(so, req, m, nam, control, l);
}

WEAK int tcp6_usrreq(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control,
                     struct lwp *l)
{
    if (req == PRU_ATTACH)
        return EPROTONOSUPPORT;
    return control_only_usrreq(so, req, m, nam, control, l);
}

WEAK int udp6_ctloutput(int op, struct socket *, int, int, struct mbuf **mp)
{
    if (op == PRCO_SETOPT && mp != nullptr && *mp != nullptr) {
        m_freem(*mp);
        *mp = nullptr;
    }
    return ENOPROTOOPT;
}

WEAK int rip6_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp)
{
    return udp6_ctloutput(op, so, level, optname, mp);
}

WEAK int rip6_output(struct mbuf *m, ...)
{
    m_freem(m);
    return EOPNOTSUPP;
}

}  // extern "C"
