// Weak stand-ins until ARP lands (owner: the IPv4 task): ARP frames are queued and dropped
// (counted on the queue), addresses cannot be resolved, so unicast IPv4 output is dropped.
#include "sys/kern/intrq.h"
#include "sys/mem/mbuf.h"

struct ifnet;
struct ifaddr;
struct rtentry;
struct sockaddr;

namespace {
void arp_absent_input(struct mbuf *m) { m_freem(m); }
}  // namespace

extern "C" {
__attribute__((weak)) struct intrq arpintrq = {nullptr, nullptr, 0, 50, 0, arp_absent_input, &arpintrq, nullptr, nullptr};
__attribute__((weak)) void arp_ifinit(struct ifnet *, struct ifaddr *) {}
__attribute__((weak)) int arpresolve(struct ifnet *, struct rtentry *, struct mbuf *m, const struct sockaddr *,
                                     uint8_t *, int)
{
    m_freem(m);
    return 0;
}
__attribute__((weak)) void revarpinput(struct mbuf *m) { m_freem(m); }
}
