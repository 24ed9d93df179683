/*
 * IPv6's row of the fast-forward flow cache (sys/netinet/ip_flow.h): a unicast packet that
 * forwarding sent plainly (no hop-by-hop header, no filters, no redirect owed, addresses of
 * global scope, a reachable neighbour behind an Ethernet link) makes a flow of (destination,
 * source, traffic class, next header); later packets of it leave from the receive thread
 * with the hop limit one lower. What forwarding must answer (hop limit 1, too big for the next
 * link, a redirect, a neighbour to probe) is left to it.
 */
#ifndef SYS_NETINET6_IP6_FLOW_H
#define SYS_NETINET6_IP6_FLOW_H

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct ifnet;
struct route_cache;

/* Stack context, after forwarding sent a plain packet through ro out of outif: makes or renews
   its flow from copy (the packet's head as it was forwarded). */
void ip6flow_create(struct route_cache *ro, struct ifnet *outif, const struct mbuf *copy);
/* In the receiving thread: 1 when the packet was sent (or dropped by output), 0 when it goes to
   normal input. */
int ip6flow_fastforward(struct mbuf *m);

#ifdef __cplusplus
}
#endif

#endif
