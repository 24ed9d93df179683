// Stand-ins until the Internet control blocks land (owner: the IPv4 task, which then builds
// the IPv4 socket options on them): no IPv4 socket exists yet, so there are no socket options
// to set or get and no control messages to build.
#include <cerrno>

#include "sys/mem/mbuf.h"
#include "sys/socket/domain.h"

struct socket;
struct inpcb;

extern "C" {
__attribute__((weak)) int ip_ctloutput(int op, struct socket *, int, int, struct mbuf **mp)
{
    if (op == PRCO_SETOPT && mp != nullptr) {
        m_freem(*mp);
        *mp = nullptr;
    }
    return ENOPROTOOPT;
}
__attribute__((weak)) void ip_savecontrol(struct inpcb *, struct mbuf **, const uint8_t *, struct mbuf *) {}
__attribute__((weak)) int ip_pcbopts(struct mbuf **, struct mbuf *m)
{
    m_freem(m);
    return EINVAL;
}
__attribute__((weak)) int ip_optlen(struct inpcb *) { return 0; }
}
