/*
 * IPv6 input and output: the statistics, the settings, the input queue, the protocol switch
 * and its number map, the auxiliary tag that names the own address a packet came for, the
 * extension-header processing and the header-chain helpers, and the output call with the
 * options it takes. Stack context only.
 */
#ifndef SYS_NETINET6_IP6_VAR_H
#define SYS_NETINET6_IP6_VAR_H

#include <stdint.h>

#include "sys/kern/intrq.h"
#include "sys/netinet/in.h"
#include "sys/netinet6/in6.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct ifnet;
struct socket;
struct route_cache;
struct protosw;
struct domain;
struct in6_ifaddr;
struct m_tag;

/* ---- Statistics (ip6stat, 400 counters). */
#define IP6_NSTATS 400
#define IP6_STAT_TOTAL       0
#define IP6_STAT_TOOSHORT    1
#define IP6_STAT_TOOSMALL    2
#define IP6_STAT_FRAGMENTS   3
#define IP6_STAT_FRAGDROPPED 4
#define IP6_STAT_FRAGTIMEOUT 5
#define IP6_STAT_FRAGOVERFLOW 6
#define IP6_STAT_FORWARD     7
#define IP6_STAT_CANTFORWARD 8
#define IP6_STAT_REDIRECTSENT 9
#define IP6_STAT_DELIVERED   10
#define IP6_STAT_LOCALOUT    11
#define IP6_STAT_ODROPPED    12
#define IP6_STAT_REASSEMBLED 13
#define IP6_STAT_FRAGMENTED  14
#define IP6_STAT_OFRAGMENTS  15
#define IP6_STAT_BADOPTIONS  17
#define IP6_STAT_NOROUTE     18
#define IP6_STAT_BADVERS     19
#define IP6_STAT_BADSCOPE    21
#define IP6_STAT_NOTMEMBER   22
#define IP6_STAT_NXTHIST     23  /* 256 counters */
#define IP6_STAT_M1          279
#define IP6_STAT_M2M         280 /* 32 counters, by receiving interface index */
#define IP6_STAT_MEXT1       312
#define IP6_STAT_MEXT2M      313
#define IP6_STAT_NOGIF       315
#define IP6_STAT_TOOMANYHDR  316
#define IP6_STAT_FORWARD_CACHEHIT  398
#define IP6_STAT_FORWARD_CACHEMISS 399
extern uint64_t ip6stat[IP6_NSTATS];
static inline void ip6_statinc(int i) { ip6stat[i]++; }

/* ---- Settings (net.inet6.ip6). */
extern int ip6_forwarding, ip6_sendredirects, ip6_defhlim, ip6_defmcasthlim, ip6_accept_rtadv;
extern int ip6_maxfragpackets, ip6_maxfrags, ip6_keepfaith, ip6_log_interval, ip6_hdrnestlimit;
extern int ip6_auto_flowlabel, ip6_gif_hlim, ip6_use_deprecated, ip6_rr_prune, ip6_v6only;
extern int ip6_anonportmin, ip6_anonportmax, ip6_lowportmin, ip6_lowportmax;
extern int ip6_use_tempaddr, ip6_temp_preferred_lifetime, ip6_temp_valid_lifetime, ip6_temp_regen_advance;
extern int ip6_mcast_pmtu, ip6_rht0, ip6_desync_factor, ip6_auto_linklocal;
/* The multicast router socket, null while IPv6 multicast routing is off. */
extern struct socket *ip6_mrouter;

/* ---- The input queue, the domain, the switch. */
#define IP6INTRQ_MAXLEN 256
extern struct intrq ip6intrq;
extern struct domain inet6domain;
extern struct protosw inet6sw[];
#define INET6SW_NENTRIES 15
#define INET6SW_RAW 3
extern uint8_t ip6_protox[256];
/* Header input functions return the next header, or IPPROTO_DONE when the chain was consumed. */
typedef int (*ip6_input_fn)(struct mbuf **mp, int *offp, int proto);
/* The input function for a next-header value, through the map. */
ip6_input_fn ip6_input_of(int nxt);

void ip6_init(void);
void ip6_intr(struct mbuf *m);
void ip6_input(struct mbuf *m);

/* ---- The auxiliary tag: the own address the packet arrived for. */
#define PACKET_TAG_INET6 26
struct m_tag *ip6_addaux(struct mbuf *m);
struct m_tag *ip6_findaux(struct mbuf *m);
void ip6_delaux(struct mbuf *m);
struct in6_ifaddr *ip6_getdstifaddr(struct mbuf *m);

/* ---- Extension headers and the header chain. */
/* Makes len bytes at off contiguous and returns a pointer to them, or null (chain freed). */
void *ip6_exthdr_get(struct mbuf **mp, int off, int len);
/* Reads from a chain, for the chain walker (ip6_wire.h). */
int ip6_read_chain(const void *m, uint32_t off, void *buf, uint32_t len);
int ip6_process_hopopts(struct mbuf *m, const uint8_t *opthead, int hbhlen, uint32_t *rtalert, uint32_t *plen);
int ip6_unknown_opt(const uint8_t *optp, struct mbuf *m, int off);
int dest6_input(struct mbuf **mp, int *offp, int proto);
int route6_input(struct mbuf **mp, int *offp, int proto);
/* The offset of the byte that names the header at off (IP6H_NXT for the first), or -1. */
int ip6_get_prevhdr(struct mbuf *m, int off);
int ip6_nexthdr(struct mbuf *m, int off, int proto, int *nxtp);
int ip6_lasthdr(struct mbuf *m, int off, int proto, int *nxtp);

/* Forwarding and multicast forwarding (their subsystems define these; null until they do). */
void ip6_forward(struct mbuf *m, int srcrt);
int ip6_mforward(const void *ip6, struct ifnet *ifp, struct mbuf *m);
#pragma weak ip6_forward
#pragma weak ip6_mforward
/* Fragment reassembly's input (its subsystem defines it). */
int frag6_input(struct mbuf **mp, int *offp, int proto);
void frag6_init(void);
void frag6_slowtimo(void);
void frag6_drain(void);
/* A 32-bit fragment identification. */
uint32_t ip6_randomid(void);

/* IPsec's part of input (its subsystem defines these): whether IPsec input already took the
   packet in, and whether the inbound policy refuses a packet for a last-header protocol. */
int ip6_ipsec_input_done(struct mbuf *m);
int ip6_ipsec_input_reject(struct mbuf *m);
/* IPsec's part of output: 1 when it took the packet (its result in *error), 0 to send it on. */
int ip6_ipsec_output(struct mbuf **mp, struct socket *so, int flags, int *error);
/* Re-arms the temporary-address timer for its period. */
void ip6_tmpaddr_timer_rearm(void);

/* ---- Output. */
/*
 * The output options a socket or caller gives (set through the IPv6 socket options): the
 * extension headers to insert, the traffic class and hop limit, the next hop, the MTU policy.
 * Every pointer may be null; the headers are complete extension headers in wire form.
 */
struct ip6_pktopts {
    int ip6po_hlim;        /* -1: the default */
    int ip6po_tclass;      /* -1: the default */
    int ip6po_minmtu;      /* IP6PO_MINMTU_* */
    int ip6po_flags;       /* IP6PO_* */
    const uint8_t *ip6po_hbh;
    const uint8_t *ip6po_dest1;   /* destination options before a routing header */
    const uint8_t *ip6po_rthdr;
    const uint8_t *ip6po_dest2;   /* destination options after it (or alone) */
    const struct sockaddr_in6 *ip6po_nexthop;
    struct route_cache *ip6po_route;   /* the first hop of a routing header */
    struct route_cache *ip6po_nextroute; /* the explicit next hop's */
};
#define IP6PO_MINMTU_MCASTONLY -1
#define IP6PO_MINMTU_DISABLE   0
#define IP6PO_MINMTU_ALL       1
#define IP6PO_DONTFRAG 0x04
/* The multicast options of a socket that output reads. */
struct ip6_moptions {
    struct ifnet *im6o_multicast_ifp;
    uint8_t im6o_multicast_hlim;
    uint8_t im6o_multicast_loop;
};

#define IPV6_UNSPECSRC 0x01  /* the unspecified source is allowed */
#define IPV6_FORWARDING 0x02 /* being forwarded */
#define IPV6_MINMTU 0x04     /* use the minimum MTU */

int ip6_output(struct mbuf *m, struct ip6_pktopts *opt, struct route_cache *ro, int flags,
               struct ip6_moptions *im6o, struct socket *so, struct ifnet **ifpp);
int ip6_copyexthdr(struct mbuf **mp, const uint8_t *hdr, int hlen);
int ip6_getpmtu(struct route_cache *ro_pmtu, struct route_cache *ro, struct ifnet *ifp, const struct in6_addr *dst,
                uint32_t *mtup, int *alwaysfragp);
void in6_delayed_cksum(struct mbuf *m);
void ip6_mloopback(struct ifnet *ifp, struct mbuf *m, const struct sockaddr_in6 *dst);
/* Where the stack context's loopback copies go (the loopback interface's output). */

/* ---- Route and source selection. */
/* The route and interface for dst (zone embedded): the options' next hop or the multicast
   interface first, then the routing table. The route comes back in ro (referenced). */
int in6_selectroute(const struct sockaddr_in6 *dst, struct ip6_pktopts *opts, struct ip6_moptions *mopts,
                    struct route_cache *ro, struct ifnet **retifp, struct rtentry **retrt);
/* A source for dst: an own address of the outgoing interface (ready, of the best scope and
   longest match), else null with *errorp set. */
const struct in6_addr *in6_selectsrc(const struct sockaddr_in6 *dst, struct ip6_pktopts *opts,
                                     struct ip6_moptions *mopts, struct route_cache *ro, const struct in6_addr *laddr,
                                     struct ifnet **ifpp, int *errorp);
int in6_selecthlim(const struct ifnet *ifp);

#ifdef __cplusplus
}
#endif

#endif
