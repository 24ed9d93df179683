/*
 * The loopback interface: packets the host sends to itself go straight to the IPv4 or IPv6
 * input queue. lo0 exists from start-up and cannot be removed; the cloner "lo" makes more.
 * Other link layers deliver copies of their own broadcasts through looutput.
 */
#ifndef SYS_NETIF_IF_LOOP_H
#define SYS_NETIF_IF_LOOP_H

#include "sys/netif/if.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LOMTU     33192
#define LOMTU_MAX 65960

extern struct ifnet *lo0ifp;
extern struct if_clone loop_cloner;

void loopattach(int n);   /* n is ignored: lo0 only */
int loop_clone_create(struct if_clone *ifc, int unit);
int loop_clone_destroy(struct ifnet *ifp);
int looutput(struct ifnet *ifp, struct mbuf *m, const struct sockaddr *dst, struct rtentry *rt);
void lostart(struct ifnet *ifp);
int loioctl(struct ifnet *ifp, unsigned long cmd, void *data);
void lortrequest(int cmd, struct rtentry *rt, const struct rt_addrinfo *info);

#ifdef __cplusplus
}
#endif

#endif
