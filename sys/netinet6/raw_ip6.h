/*
 * Raw IPv6 sockets: their table, the buffer reservations of new sockets and the statistics
 * (seven 64-bit counters, net.inet6.raw6.stats). The operations are the protocol switch's
 * (in6_proto.h). Stack context only.
 */
#ifndef SYS_NETINET6_RAW_IP6_H
#define SYS_NETINET6_RAW_IP6_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RIP6_STAT_IPACKETS    0 /* packets received */
#define RIP6_STAT_ISUM        1 /* packets whose checksum was checked */
#define RIP6_STAT_BADSUM      2 /* bad checksums */
#define RIP6_STAT_NOSOCK      3 /* no socket */
#define RIP6_STAT_NOSOCKMCAST 4 /* no socket for a multicast packet */
#define RIP6_STAT_FULLSOCK    5 /* socket buffer full */
#define RIP6_STAT_OPACKETS    6 /* packets sent (ICMPv6 is counted by ICMPv6) */
#define RIP6_NSTATS           7
extern uint64_t rip6stat[RIP6_NSTATS];

extern int rip6_sendspace, rip6_recvspace;

#ifdef __cplusplus
}
#endif

#endif
