/*
 * IPv6 input and output: the statistics, the settings, the input queue, the protocol switch
 * and its number map, the auxiliary tag that names the own address a packet came for, the
 * extension-header processing and the header-chain helpers, and the output call with the
 * options it takes. Stack context only.
 */
#ifndef SYS_NETINET6_IP6_VAR_H
#define SYS_NETINET6_IP6_VAR_H

#include <stddef.h>
#include <stdint.h>

#include "sys/kern/intrq.h"
#include "sys/netinet/in.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/ip6_id.h"
#include "sys/route/route.h"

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
struct in6_multi_mship;
struct rtentry;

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

/* IPsec's part of input (its subsystem defines these): whether IPsec input already took the
   packet in, and whether the inbound policy refuses a packet for a last-header protocol. */
int ip6_ipsec_input_done(struct mbuf *m);
int ip6_ipsec_input_reject(struct mbuf *m);
/* IPsec's part of output: 1 when it took the packet (its result in *error), 0 to send it on. */
int ip6_ipsec_output(struct mbuf **mp, struct socket *so, int flags, int *error);
/* Re-arms the temporary-address timer for its period. */
void ip6_tmpaddr_timer_rearm(void);

/* ---- Output. */
struct in6_pktinfo;
/*
 * The output options of a socket (sticky, set through the IPv6 socket options) or of one
 * packet (from its ancillary data): the extension headers to insert, in wire form, each in an
 * allocation of its own; the hop limit, traffic class and packet information; the next hop
 * with its route; the minimum-MTU policy and the flags. Every pointer may be null.
 */
struct ip6_pktopts {
    struct mbuf *ip6po_m;                 /* always null */
    int ip6po_hlim;                       /* -1: the default */
    struct in6_pktinfo *ip6po_pktinfo;    /* source address and interface */
    struct sockaddr_in6 *ip6po_nexthop;   /* the explicit next hop (zone embedded) */
    struct route_cache ip6po_nextroute;   /* its route */
    uint8_t *ip6po_hbh;                   /* hop-by-hop options */
    uint8_t *ip6po_dest1;                 /* destination options before a routing header */
    uint8_t *ip6po_rthdr;                 /* routing header */
    struct route_cache ip6po_route;       /* the route to the routing header's first hop */
    uint8_t *ip6po_dest2;                 /* destination options after it (or alone) */
    int ip6po_tclass;                     /* -1: the default */
    int ip6po_minmtu;                     /* IP6PO_MINMTU_* */
    int ip6po_flags;                      /* IP6PO_* */
};
#define IP6PO_MINMTU_MCASTONLY -1
#define IP6PO_MINMTU_DISABLE   0
#define IP6PO_MINMTU_ALL       1
#define IP6PO_DONTFRAG 0x04

/* A socket's multicast options: the interface and hop limit of what it sends to groups,
   whether its own multicast comes back to it, and the groups it joined. */
struct ip6_moptions {
    struct ifnet *im6o_multicast_ifp;
    uint8_t im6o_multicast_hlim;
    uint8_t im6o_multicast_loop;
    struct {
        struct in6_multi_mship *lh_first;
    } im6o_memberships;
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
/* A finished packet to the link through neighbour discovery: the checksums the interface
   cannot take completed, joined segments cut when it cannot cut them. Consumes m. */
int ip6_output_link(struct ifnet *ifp, struct ifnet *origifp, struct mbuf *m, const struct sockaddr_in6 *nexthop,
                    struct rtentry *rt);

/* ---- Software segmentation (ip6_tso.cpp): a TCP packet marked M_CSUM_TSOv6 for an interface
 * that cannot cut it. tcp6_segment hands send(ctx, segment) segments of the packet header's
 * segment size (a shorter rest as a shorter last segment, a FIN in the last only), each with
 * its own payload length, sequence number and TCP checksum; it returns 0, send's first error
 * (the rest is not sent), EINVAL for no plain IPv6 + TCP packet, or ENOMEM (no memory); it
 * consumes the packet. ip6_tso_output sends each segment with nd6_output. */
int tcp6_segment(struct mbuf *m, int (*send)(void *ctx, struct mbuf *m), void *ctx);
int ip6_tso_output_callback(void *ctx, struct mbuf *m);
int ip6_tso_output(struct ifnet *ifp, struct ifnet *origifp, struct mbuf *m, const struct sockaddr_in6 *dst,
                   struct rtentry *rt);

/* ---- Socket options and ancillary data (ip6_pktopts.cpp, ip6_sockopt.cpp, ip6_ctlmsg.cpp). */
struct in6pcb;
/* The IPv6-level options of a socket (level 41); ip6_raw_ctloutput serves IPV6_CHECKSUM of
   raw sockets. On a set the buffer is consumed. */
int ip6_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp);
int ip6_raw_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp);
/* Fills opt from a send's ancillary data, starting from a copy of the sticky options when
   given; privileged: the sender is the superuser; uproto: the socket's protocol. */
int ip6_setpktopts(struct mbuf *control, struct ip6_pktopts *opt, struct ip6_pktopts *stickyopt, int privileged,
                   int uproto);
int ip6_setpktopt(int optname, const uint8_t *buf, int len, struct ip6_pktopts *opt, int privileged, int sticky,
                  int cmsg, int uproto);
/* One sticky option of a socket, allocating its record on first use. */
int ip6_pcbopt(int optname, const uint8_t *buf, int len, struct ip6_pktopts **pktopt, int privileged, int uproto);
/* The RFC 2292 block of options (ancillary-data form in m, or none): replaces every sticky
   option of a socket. */
int ip6_pcbopts_block(struct ip6_pktopts **pktopt, struct mbuf *m, int privileged, int uproto);
void ip6_initpktopts(struct ip6_pktopts *opt);
/* Clears one option (-1: all of them) and frees what it held. */
void ip6_clearpktopts(struct ip6_pktopts *opt, int optname);
void ip6_freepcbopts(struct ip6_pktopts *opt);
/* A copy in fresh allocations (canwait: M_WAIT or M_DONTWAIT), or null. */
struct ip6_pktopts *ip6_copypktopts(const struct ip6_pktopts *src, int canwait);
void ip6_freemoptions(struct ip6_moptions *im6o);
/* The bytes of extension headers a block's sticky options add to each packet. */
int ip6_optlen(const struct in6pcb *in6p);
/* Appends the control messages the block asked for about the received packet m (ip6: its
   IPv6 header) to *mp. */
void ip6_savecontrol(struct in6pcb *in6p, struct mbuf **mp, const void *ip6, struct mbuf *m);
/* Queues a path-MTU notice (the destination and the MTU) to the block's socket. */
void ip6_notify_pmtu(struct in6pcb *in6p, const struct sockaddr_in6 *dst, const uint32_t *mtu);

/* ---- Route and source selection, the address-selection policy. */
/* The route and interface for dst (zone embedded): the options' interface or next hop or the
   multicast interface first, then the routing table (cloning with clone). The route comes
   back in ro (referenced there). */
int in6_selectroute(const struct sockaddr_in6 *dst, struct ip6_pktopts *opts, struct ip6_moptions *mopts,
                    struct route_cache *ro, struct ifnet **retifp, struct rtentry **retrt, int clone);
/* The source for dst (RFC 3484 section 5), or null with *errorp set: the packet information's
   address, the bound address, or the best own address for the outgoing interface. */
const struct in6_addr *in6_selectsrc(const struct sockaddr_in6 *dst, struct ip6_pktopts *opts,
                                     struct ip6_moptions *mopts, struct route_cache *ro, const struct in6_addr *laddr,
                                     struct ifnet **ifpp, int *errorp);
/* The block's own hop limit, else the interface's, else the default. */
int in6_selecthlim(const struct in6pcb *in6p, const struct ifnet *ifp);

/* One entry of the address-selection policy table (72 bytes, as the table's callers see it). */
struct in6_addrpolicy {
    struct sockaddr_in6 addr;    /* masked */
    struct sockaddr_in6 addrmask;
    int32_t preced;
    int32_t label;               /* -1: not applicable */
    uint64_t use;                /* lookups that chose it */
};
#ifdef __cplusplus
static_assert(sizeof(struct in6_addrpolicy) == 72 && offsetof(struct in6_addrpolicy, label) == 60,
              "a policy record as it crosses to callers");
#endif
#define SIOCAADDRCTL_POLICY 0x8048756cu
#define SIOCDADDRCTL_POLICY 0x8048756du
void addrsel_policy_init(void);
const struct in6_addrpolicy *lookup_addrsel_policy(const struct sockaddr_in6 *key);
/* Adds or deletes a policy (the record is read in place). */
int in6_src_ioctl(unsigned long cmd, void *data);
/* The table as an array of records (oldp null: only the size); new data is refused. */
int in6_src_sysctl(void *oldp, size_t *oldlenp, const void *newp, size_t newlen);

#ifdef __cplusplus
}
#endif

#endif
