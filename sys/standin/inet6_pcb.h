/*
 * What the IPv4 control blocks and UDP need of IPv6 control blocks until IPv6 is built: the
 * port lookup that IPv4 bind uses to see IPv6 sockets on the IPv4-mapped address, and the
 * delivery of IPv4 datagrams to IPv6 UDP sockets. Every definition is weak: the IPv6
 * subsystem's own replaces it.
 */
#ifndef SYS_STANDIN_INET6_PCB_H
#define SYS_STANDIN_INET6_PCB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct inpcbtable;
struct in6_addr;
struct mbuf;
struct sockaddr_in6;

/* The IPv6 block bound to the port that best matches the address, or null (none while IPv6 is absent). */
void *in6_pcblookup_port(struct inpcbtable *table, const struct in6_addr *addr, uint16_t lport, int lookup_wildcard);

/*
 * Delivers a UDP datagram to IPv6 sockets: the number of deliveries, 0 for none, -1 when the
 * packet was lost (*mp is then null). 0 while IPv6 is absent.
 */
int udp6_realinput(int af, struct sockaddr_in6 *src, struct sockaddr_in6 *dst, struct mbuf **mp, int off);

/* The flags word of an IPv6 block (the ESP-in-UDP bits sit where IPv4 blocks have them). */
int *in6pcb_flagsp(void *in6p);

/* The IPv6-level socket options of an IPv6 socket (ENOPROTOOPT while IPv6 is absent). */
struct socket;
int ip6_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp);

#ifdef __cplusplus
}
#endif

#endif
