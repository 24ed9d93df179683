/*
 * What the TCP files share among themselves and nobody else: the route and address questions
 * asked of the control block, the time-out base, and the paths between the files that are not
 * part of TCP's interface to the rest of the stack.
 */
#ifndef SYS_NETINET_TCP_INTERNAL_H
#define SYS_NETINET_TCP_INTERNAL_H

#include <stdint.h>
#include "sys/netinet/tcp_var.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtentry;
struct ifnet;

/* The ISS counter's step, per connection and per slow tick. */
#define TCP_ISSINCR 0x1000000u
/* An IP header and a TCP header without options, by family. */
#define TCP_IPV4_HDRS 40u
#define TCP_IPV6_HDRS 60u
/* Round trips longer than this (24 days of slow ticks) are taken for a wrapped clock. */
#define TCP_PAWS_IDLE 4147200u

/* The retransmit time-out without back-off: srtt + 4 x rttvar in slow ticks, at least rtt_min. */
static inline uint32_t tcp_rto_base(const struct tcpcb *tp)
{
    int v = ((tp->t_srtt / 8) + tp->t_rttvar) / 4;
    return v < (int)tp->t_rttmin ? tp->t_rttmin : (uint32_t)v;
}

/* The route the connection's control block holds (looked up again when stale), or null. */
struct rtentry *tcp_pcb_route(struct tcpcb *tp);
/* The interface of that route, or null. */
struct ifnet *tcp_route_ifp(struct tcpcb *tp);
/* The foreign address is on a network of this host. */
int tcp_peer_is_local(const struct tcpcb *tp);
/* The length of the IP options the control block sends. */
unsigned tcp_ip_optlen(const struct tcpcb *tp);
/* Tells the routing layer that the connection's route seems to fail. */
void tcp_route_losing(struct tcpcb *tp);
/* Acts on a fragmentation-needed report that was held back for the retransmit timer. */
void tcp_apply_deferred_mtu(struct tcpcb *tp);
/* The receive buffer's free space in bytes and in storage, whichever is smaller, at least 0. */
long tcp_rcv_space(const struct socket *so);

#ifdef __cplusplus
}
#endif

#endif
