/*
 * IPv6 protocol control blocks: one `in6pcb` per IPv6 TCP, UDP and raw socket, with its local
 * and foreign address and port, cached route, hop limit, output and multicast options, receive
 * options and flags. The blocks live in the same tables as IPv4's (`tcbtable`, `udbtable`;
 * `raw6cbtable` for raw IPv6) behind the common head `inpcb_hdr`; IPv6 walks skip the blocks
 * whose family is not AF_INET6. A bound block is on the table's bind hash at (local address,
 * local port), a connected one on the same hash at its connection's position. Addresses are
 * kept as the stack keeps them (zones embedded). Stack context only.
 */
#ifndef SYS_NETINET6_IN6_PCB_H
#define SYS_NETINET6_IN6_PCB_H

#include <stdint.h>

#include "sys/netinet/in_pcb.h"
#include "sys/netinet6/in6.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct socket;
struct lwp;
struct ifnet;
struct rtentry;
struct ip6_pktopts;
struct ip6_moptions;

/* The IPv6 header a block keeps as its prototype: its source field is the local address and
   its destination field the foreign address; next header and hop limit go into what it sends. */
struct in6pcb_ip6hdr {
    uint32_t ip6_flow;
    uint16_t ip6_plen;
    uint8_t ip6_nxt;
    uint8_t ip6_hlim;
    struct in6_addr ip6_src;
    struct in6_addr ip6_dst;
};

struct in6pcb {
    struct inpcb_hdr in6p_head;
    struct route_cache in6p_route; /* towards the foreign address */
    uint16_t in6p_fport;           /* network order */
    uint16_t in6p_lport;           /* network order */
    uint32_t in6p_flowinfo;        /* network order: traffic class and flow label */
    int in6p_flags;                /* IN6P_*; the ESP-in-UDP bits are INP_ESPINUDP* */
    int in6p_hops;                 /* -1: the default */
    struct in6pcb_ip6hdr in6p_ip6;
    struct mbuf *in6p_inputopts; /* the receive options a connection kept */
    struct ip6_pktopts *in6p_outputopts;
    struct ip6_moptions *in6p_moptions;
    struct icmp6_filter *in6p_icmp6filt; /* raw ICMPv6 sockets */
    int in6p_cksum;                      /* raw sockets: checksum offset, -1 none */
};

#define in6p_af     in6p_head.inph_af
#define in6p_ppcb   in6p_head.inph_ppcb
#define in6p_state  in6p_head.inph_state
#define in6p_socket in6p_head.inph_socket
#define in6p_table  in6p_head.inph_table
#define in6p_sp     in6p_head.inph_sp
#define in6p_laddr  in6p_ip6.ip6_src
#define in6p_faddr  in6p_ip6.ip6_dst

/* Flags (in6p_flags). */
#define IN6P_IPV6_V6ONLY  0x00008000  /* no IPv4-mapped traffic */
#define IN6P_PKTINFO      0x00010000  /* deliver packet information */
#define IN6P_HOPLIMIT     0x00020000  /* deliver the hop limit */
#define IN6P_HOPOPTS      0x00040000  /* deliver hop-by-hop options */
#define IN6P_DSTOPTS      0x00080000  /* deliver destination options */
#define IN6P_RTHDR        0x00100000  /* deliver routing headers */
#define IN6P_RTHDRDSTOPTS 0x00200000  /* deliver destination options before a routing header */
#define IN6P_TCLASS       0x00400000  /* deliver the traffic class */
#define IN6P_HIGHPORT     0x01000000  /* anonymous ports from the high range */
#define IN6P_LOWPORT      0x02000000  /* anonymous ports from the low (reserved) range */
#define IN6P_ANONPORT     0x04000000  /* the local port was chosen by the stack */
#define IN6P_FAITH        0x08000000  /* takes connections for translated addresses */
#define IN6P_RFC2292      0x40000000  /* the old ancillary-data types */
#define IN6P_MTU          0x80000000u /* deliver path-MTU notices */
#define IN6P_CONTROLOPTS  0xc07f0000u /* the receive-control options */

#ifdef __cplusplus
static_assert(sizeof(struct in6pcb_ip6hdr) == 40, "the prototype is an IPv6 header");
#endif

extern struct pool in6pcb_pool; /* "in6pcbpl" */
/* IPv6's row of the family seam (in6_family.cpp), registered as IPv6 starts. */
struct inet_family_ops;
extern const struct inet_family_ops in6_family;
extern struct inpcbtable raw6cbtable;

void in6_pcbinit(struct inpcbtable *table, int bindhashsize, int connecthashsize);
int in6_pcballoc(struct socket *so, struct inpcbtable *table);
int in6_pcbbind(struct in6pcb *in6p, struct mbuf *nam, struct lwp *l);
/* An anonymous port for the block (lookups on laddr's family), stored with the bound state. */
int in6_pcbsetport(const struct in6_addr *laddr, struct in6pcb *in6p, struct lwp *l);
int in6_pcbconnect(struct in6pcb *in6p, struct mbuf *nam, struct lwp *l);
void in6_pcbdisconnect(struct in6pcb *in6p);
void in6_pcbdetach(struct in6pcb *in6p);
void in6_pcbstate(struct in6pcb *in6p, int state);

/* The block bound to the port that best matches the address (exact, then the fewest
   wildcards), or null. Ports in network order. */
struct in6pcb *in6_pcblookup_port(struct inpcbtable *table, const struct in6_addr *laddr, uint16_t lport,
                                  int lookup_wildcard);
/* The connected block of exactly that four-tuple, or null; an IPv4-mapped address matches only
   a block that is not IPv6-only. */
struct in6pcb *in6_pcblookup_connect(struct inpcbtable *table, const struct in6_addr *faddr, uint16_t fport,
                                     const struct in6_addr *laddr, uint16_t lport);
/* The block bound to laddr and lport, else to ::ffff:0.0.0.0 (for a mapped laddr), else to ::;
   moved to the front of its chain. With translated_only, only blocks that take translated
   connections. */
struct in6pcb *in6_pcblookup_bind(struct inpcbtable *table, const struct in6_addr *laddr, uint16_t lport,
                                  int translated_only);

typedef void (*in6_pcb_notify_fn)(struct in6pcb *in6p, int error);
/* Runs notify with the command's errno on the matching blocks (all connections to dst when the
   ports are 0); the number notified. */
int in6_pcbnotify(struct inpcbtable *table, const struct sockaddr *dst, uint16_t fport, const struct sockaddr *src,
                  uint16_t lport, int cmd, void *cmdarg, in6_pcb_notify_fn notify);
void in6_rtchange(struct in6pcb *in6p, int error);
struct rtentry *in6_pcbrtentry(struct in6pcb *in6p);
void in6_losing(struct in6pcb *in6p);
/* A departing interface: the routes through it, and the multicast interface and memberships. */
void in6_pcbpurgeif(struct inpcbtable *table, struct ifnet *ifp);
void in6_pcbpurgeif0(struct inpcbtable *table, struct ifnet *ifp);
/* The interface leaves every IPv6 socket's memberships and multicast interface (the tables of
   UDP, TCP and raw IPv6): done before the interface's groups go. */
void in6_pcbpurgeif0_all(struct ifnet *ifp);
/* A block bound without the bind checks (a connection made from a listener's entry). */
void in6_pcbsetlocal(struct in6pcb *in6p, const struct in6_addr *laddr, uint16_t lport);
/* The local or foreign end as a sockaddr_in6 (zone in the scope ID) in nam. */
int in6_setsockaddr(struct in6pcb *in6p, struct mbuf *nam);
int in6_setpeeraddr(struct in6pcb *in6p, struct mbuf *nam);
/* The one-line description: "I6" and the protocol name, both ends in columns of 21
   characters, the state text; as in_pcbformat. */
int in6_pcbformat(struct in6pcb *in6p, const char *name, const char *state, int with_ports, char *buf, int *len);

/* The block of an IPv6 socket. */
static inline struct in6pcb *sotoin6pcb(const struct socket *so)
{
    return (struct in6pcb *)so->so_pcb;
}

#ifdef __cplusplus
}
#endif

#endif
