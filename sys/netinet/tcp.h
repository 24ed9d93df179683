/*
 * The TCP socket options as clients give them (level IPPROTO_TCP), and their values.
 */
#ifndef SYS_NETINET_TCP_H
#define SYS_NETINET_TCP_H

#ifdef __cplusplus
extern "C" {
#endif

#define TCP_NODELAY   1     /* int: send small segments at once (no Nagle) */
#define TCP_MAXSEG    2     /* int: the largest segment to send */
#define TCP_KEEPIDLE  4     /* int: seconds of idleness before keepalive probes (1..32767) */
#define TCP_CONGCTL   0x20  /* string: the congestion-control algorithm of this connection */

#ifdef __cplusplus
}
#endif

#endif
