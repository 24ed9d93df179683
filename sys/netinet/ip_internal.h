// Shared between IPv4 input, options and output: the saved source route of the packet being
// processed, and the calls into the packet filters and IPsec that input and output make.
// Stack context only.
#pragma once

#include <stdint.h>

#include "sys/netinet/in.h"

struct mbuf;
struct ifnet;
struct socket;

// The source route of the packet being processed (saved when it ends here).
#define IP_MAX_SRCRT_HOPS 10
struct ip_srcrt_saved {
    struct in_addr dst;               // the packet's source: the final destination of a reply
    uint8_t nop;                      // room for a no-op in front of the option
    uint8_t srcopt[3];                // type, length, pointer
    struct in_addr route[IP_MAX_SRCRT_HOPS];
};
extern struct ip_srcrt_saved ip_srcrt;
extern int ip_nhops;

// Input's packet-filter step: 0 to go on (the packet may have changed; *srcrt set when a hook
// changed the destination), or non-zero when the hooks took or refused it.
int ip_input_run_filters(struct mbuf **mp, struct ifnet *ifp, int *srcrt);
// IPsec's say on a packet about to be forwarded, and on one about to be delivered to a
// last-header protocol: false when it must not go on (forwarding: already freed).
bool ip_input_forward_policy(struct mbuf *m);
bool ip_input_deliver_policy(struct mbuf *m);
// The MTU to report for a forwarded packet refused for its size, IPsec's overhead deducted.
int ip_input_forward_ipsec_mtu(struct mbuf *copy, int mtu);
// IPsec's say on an outgoing packet: 1 when it took the packet (*error the call's result: the
// packet is sent later, or dropped by policy), 0 to send it on in the clear. *frag_mtu becomes
// nonzero when the packet must be fragmented to that size first and each fragment sent back
// through output to be protected on its own.
int ip_output_ipsec(struct mbuf **mp, int flags, struct socket *so, int *error, unsigned long *frag_mtu);
