/*
 * gif over IPv6: registers a gif tunnel's IPv6 address pair in the encapsulation table, wraps
 * outgoing IPv4 or IPv6 packets in an outer IPv6 header (next header 4 or 41, no tunnel
 * options, hop limit net.inet6.ip6.gifhlim, the traffic class by the ECN ingress rule, sent
 * at the minimum MTU so that tunnel packets are fragmented to 1280 bytes), accepts the
 * decapsulated ones after checking the outer addresses and the ingress filter (link2 turns it
 * off), and forgets a tunnel's cached route when an ICMPv6 error is about its packets. Stack
 * context only. The gif interface itself is sys/netif/if_gif.
 */
#ifndef SYS_NETINET6_IN6_GIF_H
#define SYS_NETINET6_IN6_GIF_H

#include "sys/socket/domain.h"

#ifdef __cplusplus
extern "C" {
#endif

struct gif_softc;
struct ifnet;
struct mbuf;
struct sockaddr;

extern struct protosw in6_gif_protosw;

/* EINVAL without both addresses, EEXIST when the table refuses the pair, else 0. */
int in6_gif_attach(struct gif_softc *sc);
/* encap_detach's result (the cookie cleared only on success); the cached route is let go. */
int in6_gif_detach(struct gif_softc *sc);
/* Consumes the packet: 0 or EAFNOSUPPORT, ENETUNREACH, ENOBUFS, or ip6_output's error. */
int in6_gif_output(struct ifnet *ifp, int family, struct mbuf *m);
/* in6_gif_protosw's input, reached through the encapsulation table: IPPROTO_DONE. */
int in6_gif_input(struct mbuf **mp, int *offp, int proto);
/* Control input: an error about a tunnel packet drops the tunnel's cached route. */
void *in6_gif_ctlinput(int cmd, const struct sockaddr *sa, void *d);

#ifdef __cplusplus
}
#endif

#endif
