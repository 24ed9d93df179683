// Weak stand-ins until IPsec lands (owner: the IPsec task): no policy, nothing rejected.
#include "sys/standin/ipsec_pcb.h"

extern "C" {
__attribute__((weak)) uint64_t newipsecstat[NEWIPSECSTAT_NSTATS];
__attribute__((weak)) int ipsec_init_policy(struct socket *, struct pcbpolicy **policyp)
{
    *policyp = nullptr;
    return 0;
}
__attribute__((weak)) void ipsec4_delete_pcbpolicy(struct inpcb *) {}
__attribute__((weak)) void ipsec_pcbconn(struct pcbpolicy *) {}
__attribute__((weak)) void ipsec_pcbdisconn(struct pcbpolicy *) {}
__attribute__((weak)) int ipsec4_in_reject(struct mbuf *, struct inpcb *) { return 0; }
__attribute__((weak)) int ipsec6_in_reject(struct mbuf *, struct in6pcb *) { return 0; }
}
