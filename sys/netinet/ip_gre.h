/*
 * GRE and minimal-encapsulation input: packets of protocols 47 and 55 addressed to this host
 * find the gre interface of their address pair and protocol and are decapsulated onto the
 * inner family's input queue. GRE that no interface claims goes to raw sockets; minimal
 * encapsulation that none claims is dropped. Stack context only.
 */
#ifndef SYS_NETINET_IP_GRE_H
#define SYS_NETINET_IP_GRE_H

#ifdef __cplusplus
extern "C" {
#endif

struct gre_softc;
struct mbuf;

/* The first gre interface (newest first) that is up with the packet's pair and protocol. */
struct gre_softc *gre_lookup(struct mbuf *m, int proto);
/* Inet switch slot 13 and 14 inputs: (packet, header length, protocol) and (packet, header
 * length). */
void gre_input(struct mbuf *m, ...);
void gre_mobile_input(struct mbuf *m, ...);
/* 0 when no interface claimed the packet (the caller keeps it); else it is gone (1 taken,
 * EINVAL dropped, ENOBUFS lost to a pull-up). */
int gre_input2(struct mbuf *m, int hlen, int proto);

#ifdef __cplusplus
}
#endif

#endif
