// Weak stand-ins until VLAN interfaces land (owner: the VLAN task): no interface has VLANs,
// so tagged frames reaching these are dropped.
#include "sys/mem/mbuf.h"

struct ifnet;

extern "C" {
__attribute__((weak)) void vlan_input(struct ifnet *, struct mbuf *m) { m_freem(m); }
__attribute__((weak)) void vlan_ifdetach(struct ifnet *) {}
}
