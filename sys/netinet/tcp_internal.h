/*
 * What the TCP files share among themselves and nobody else: the route and address questions
 * asked of the control block, the time-out base, and the paths between the files that are not
 * part of TCP's interface to the rest of the stack.
 */
#ifndef SYS_NETINET_TCP_INTERNAL_H
#define SYS_NETINET_TCP_INTERNAL_H

#include <stdint.h>
#include "sys/netinet/in_family.h"
#include "sys/netinet/tcp_var.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtentry;
struct ifnet;
struct inpcb_hdr;

/* The ISS counter's step, per connection and per slow tick. */
#define TCP_ISSINCR 0x1000000u
/* The largest network header without options (IPv6's) and a TCP header without options. */
#define TCP_MAXHDRS 60u
/* Round trips longer than this (24 days of slow ticks) are taken for a wrapped clock. */
#define TCP_PAWS_IDLE 4147200u

/* The retransmit time-out without back-off: srtt + 4 x rttvar in slow ticks, at least rtt_min. */
static inline uint32_t tcp_rto_base(const struct tcpcb *tp)
{
    int v = ((tp->t_srtt / 8) + tp->t_rttvar) / 4;
    return v < (int)tp->t_rttmin ? tp->t_rttmin : (uint32_t)v;
}

/*
 * A connection's family seam: the common head of its block (an inpcb, or an in6pcb, which
 * begins with the same head), the row of the block's family, and the row of the family its
 * segments carry on the wire (t_family: IPv4 for an IPv6 socket with an IPv4-mapped peer).
 */
static inline struct inpcb_hdr *tcp_pcb(const struct tcpcb *tp)
{
    if (tp->t_inpcb != NULL)
        return (struct inpcb_hdr *)(void *)tp->t_inpcb;
    return (struct inpcb_hdr *)(void *)tp->t_in6pcb;
}
static inline const struct inet_family_ops *tcp_pcbops(const struct tcpcb *tp)
{
    struct inpcb_hdr *h = tcp_pcb(tp);
    return h != NULL ? inet_family_of(h) : NULL;
}
static inline const struct inet_family_ops *tcp_wireops(const struct tcpcb *tp)
{
    return inet_family(tp->t_family);
}
/* Links a new block and its control block both ways. */
void tcp_link_pcb(struct tcpcb *tp, struct inpcb_hdr *h);
/* The header of a segment of the connection: the wire family's network header and a TCP
   header without options. */
static inline unsigned tcp_net_hdrs(const struct tcpcb *tp)
{
    const struct inet_family_ops *w = tcp_wireops(tp);
    return (w != NULL ? w->hdrlen : 0u) + TCP_HDR_LEN;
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
/* A packet for a segment the stack builds: a header mbuf of the type, with a cluster when the
   link header and `room` bytes do not fit it (or always with `cluster`), its data pointer past
   the link header's reserve. Null when no buffer can be had. */
struct mbuf *tcp_segment_mbuf(short type, unsigned room, int cluster);
/* Outbound IPsec overhead of the connection's segments. */
int tcp_ipsec_hdrsiz(struct tcpcb *tp);
/* Nonzero when the connection's cached outbound policy says no IPsec applies (as of the last
   lookup, for the current policy generation); 0 when that is not known. */
int tcp_ipsec_skipped(struct tcpcb *tp);
/* A send failed for want of buffers: back to one segment in flight. */
void tcp_quench_tcb(struct tcpcb *tp);
/* The receive buffer's free space in bytes and in storage, whichever is smaller, at least 0. */
long tcp_rcv_space(const struct socket *so);

#ifdef __cplusplus
}
#endif

#endif
