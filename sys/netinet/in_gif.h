/*
 * gif over IPv4: registers a gif tunnel's IPv4 address pair in the encapsulation table, wraps
 * outgoing IPv4 or IPv6 packets in an outer IPv4 header (TTL net.inet.ip.gifttl, DF never set,
 * the TOS by the ECN ingress rule) and accepts the decapsulated ones after checking the outer
 * addresses. Stack context only.
 */
#ifndef SYS_NETINET_IN_GIF_H
#define SYS_NETINET_IN_GIF_H

#include "sys/socket/domain.h"

#ifdef __cplusplus
extern "C" {
#endif

struct gif_softc;
struct ifnet;
struct mbuf;

/* TIME units a cached outer route is used before it is looked up again. */
#define GIF_ROUTE_TTL 10

extern struct protosw in_gif_protosw;

/* What both outer families share: the ECN mode of the tunnel (link0 allows ECN) and letting
 * the cached outer route go. */
int gif_ecn_mode(const struct ifnet *ifp);
void gif_release_route(struct gif_softc *sc);

/* EINVAL without both addresses, EEXIST when the table refuses the pair, else 0. */
int in_gif_attach(struct gif_softc *sc);
/* encap_detach's result (ENOENT when nothing was attached); the cached route is let go. */
int in_gif_detach(struct gif_softc *sc);
/* Consumes the packet: 0 or EAFNOSUPPORT, ENETUNREACH, ENOBUFS, or ip_output's error. */
int in_gif_output(struct ifnet *ifp, int family, struct mbuf *m);
/* in_gif_protosw's input: (packet, outer header length, protocol). */
void in_gif_input(struct mbuf *m, ...);

#ifdef __cplusplus
}
#endif

#endif
