// Stand-ins until the IPsec transforms are built (owner: the IPsec task): AH, ESP and IPComp
// packets are dropped, and their control inputs ignore what they hear.
#include "sys/mem/mbuf.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_proto.h"

extern "C" {
__attribute__((weak)) void ipsec4_common_input(struct mbuf *m, ...) { m_freem(m); }
__attribute__((weak)) int ipsec6_common_input(struct mbuf **mp, int *, int)
{
    m_freem(*mp);
    *mp = nullptr;
    return IPPROTO_DONE;
}
__attribute__((weak)) void *ah4_ctlinput(int, const struct sockaddr *, void *) { return nullptr; }
__attribute__((weak)) void *esp4_ctlinput(int, const struct sockaddr *, void *) { return nullptr; }
}
