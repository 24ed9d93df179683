/*
 * What raw IPv4 sockets need of multicast routing until it is built: the routing daemon's
 * socket and its option calls. Every definition is weak: the multicast-routing part's own
 * replaces it.
 */
#ifndef SYS_STANDIN_NETINET_MROUTE_H
#define SYS_STANDIN_NETINET_MROUTE_H

#ifdef __cplusplus
extern "C" {
#endif

struct socket;
struct mbuf;

/* The multicast-routing daemon's socket, null while multicast routing is off. */
extern struct socket *ip_mrouter;
int ip_mrouter_set(struct socket *so, int optname, struct mbuf **mp);
int ip_mrouter_get(struct socket *so, int optname, struct mbuf **mp);
int ip_mrouter_done(void);

#ifdef __cplusplus
}
#endif

#endif
