/*
 * UDP over IPv6: the statistics (ten 64-bit counters; input counts in UDP's own files, which
 * share udbtable with IPv6 sockets), the buffer reservations of new sockets, and the output,
 * control input and user requests of AF_INET6 datagram sockets. Stack context only.
 */
#ifndef SYS_NETINET6_UDP6_VAR_H
#define SYS_NETINET6_UDP6_VAR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct lwp;
struct in6pcb;

#define UDP6_STAT_IPACKETS     0 /* datagrams received */
#define UDP6_STAT_HDROPS       1 /* header too short */
#define UDP6_STAT_BADSUM       2 /* bad checksum */
#define UDP6_STAT_NOSUM        3 /* no checksum */
#define UDP6_STAT_BADLEN       4 /* bad length */
#define UDP6_STAT_NOPORT       5 /* no socket for the port */
#define UDP6_STAT_NOPORTMCAST  6 /* no socket for a multicast datagram */
#define UDP6_STAT_FULLSOCK     7 /* socket buffer full */
#define UDP6_STAT_PCBCACHEMISS 8
#define UDP6_STAT_OPACKETS     9 /* datagrams sent */
#define UDP6_NSTATS            10
extern uint64_t udp6stat[UDP6_NSTATS];

extern int udp6_sendspace, udp6_recvspace;

/* Sends a datagram (m) from the block, to addr6 (a sockaddr_in6) or its connection; control
   holds the send's ancillary data. Consumes m and control. */
int udp6_output(struct in6pcb *in6p, struct mbuf *m, struct mbuf *addr6, struct mbuf *control, struct lwp *l);
/* Stores the error on the block's socket and wakes its waiters. */
void udp6_notify(struct in6pcb *in6p, int error);

#ifdef __cplusplus
}
#endif

#endif
