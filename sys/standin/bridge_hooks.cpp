// Weak stand-ins until the bridge lands (owner: the bridge task): no interface is a member,
// so these are never reached; should one be, the frame goes on as if there were no bridge.
#include "sys/mem/mbuf.h"

struct ifnet;
struct rtentry;
struct sockaddr;

extern "C" {
__attribute__((weak)) struct mbuf *bridge_input(struct ifnet *, struct mbuf *m) { return m; }
__attribute__((weak)) int bridge_output(struct ifnet *, struct mbuf *m, const struct sockaddr *, struct rtentry *)
{
    m_freem(m);
    return 0;
}
__attribute__((weak)) void bridge_ifdetach(struct ifnet *) {}
}
