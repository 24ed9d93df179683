/*
 * The family seam of the transports: what TCP, UDP and raw IP ask of the network layer under a
 * flow, so that one transport serves IPv4 and IPv6 without branching on the family.
 *
 * - `inet_ends` is a flow's two ends: the family, both addresses and both ports. For a
 *   received packet `src` is the peer; for a control block's own flow `src` is the local end.
 * - `inet_family_ops` is one row of operations per network family: the header's length, its
 *   ends read from a received packet, the pseudo-header sum, the header written in front of a
 *   segment and the packet's output, the ICMP error about a packet, and the questions a
 *   transport asks of a control block of that family (lookups, its ends, its route, bind,
 *   connect and the rest of the user requests that are the family's).
 *
 * IPv4's row (`in4_family`, in_family.cpp) is always there. IPv6 registers its row with
 * inet_family_register when it starts; until then inet_family(AF_INET6) is null and the
 * transports refuse that family. Control-block operations take the head every block of either
 * family begins with (`inpcb_hdr`); a row's operations are called only with blocks of its own
 * family. A connection has two rows: its block's (the socket's family) and its wire family's,
 * which differ for an IPv6 socket whose peer is an IPv4-mapped address (IPv4 on the wire).
 *
 * Stack context only. Plain C with C linkage, for modules.
 */
#ifndef SYS_NETINET_IN_FAMILY_H
#define SYS_NETINET_IN_FAMILY_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "sys/netinet/in.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct socket;
struct sockaddr;
struct ifnet;
struct lwp;
struct rtentry;
struct route_cache;
struct inpcb_hdr;
struct inpcbtable;

/* An address of either family, as it stands on the wire (an IPv6 one with its zone embedded
   as the stack keeps it). An IPv4 address uses the first four bytes. */
union inet_address {
    struct in_addr v4;
    uint8_t v6[16];
};

/* A flow's two ends. Ports are in network order. */
struct inet_ends {
    int family; /* AF_INET or AF_INET6 */
    union inet_address src, dst;
    uint16_t sport, dport;
};

/* The length of an address of the family (4 or 16; 0 for another family). */
static inline size_t inet_addrlen(int family)
{
    return family == AF_INET ? 4u : family == AF_INET6 ? 16u : 0u;
}

static inline int inet_addr_eq(int family, const union inet_address *a, const union inet_address *b)
{
    return memcmp(a, b, inet_addrlen(family)) == 0;
}

/* The unspecified address (0.0.0.0 or ::). */
static inline int inet_addr_is_any(int family, const union inet_address *a)
{
    static const uint8_t zero[16] = {0};
    return memcmp(a, zero, inet_addrlen(family)) == 0;
}

/* The ends seen from the other side: source and destination exchanged. */
static inline void inet_ends_swap(struct inet_ends *e)
{
    union inet_address a = e->src;
    e->src = e->dst;
    e->dst = a;
    uint16_t p = e->sport;
    e->sport = e->dport;
    e->dport = p;
}

static inline void inet_ends_v4(struct inet_ends *e, struct in_addr src, uint16_t sport, struct in_addr dst,
                                uint16_t dport)
{
    memset(e, 0, sizeof *e);
    e->family = AF_INET;
    e->src.v4 = src;
    e->dst.v4 = dst;
    e->sport = sport;
    e->dport = dport;
}

/* The IPv4-mapped IPv6 form of IPv4 ends (::ffff:a.b.c.d), as IPv6 blocks see IPv4 traffic. */
static inline void inet_ends_mapped(const struct inet_ends *v4, struct inet_ends *v6)
{
    memset(v6, 0, sizeof *v6);
    v6->family = AF_INET6;
    v6->src.v6[10] = v6->src.v6[11] = 0xff;
    v6->dst.v6[10] = v6->dst.v6[11] = 0xff;
    memcpy(&v6->src.v6[12], &v4->src.v4, 4);
    memcpy(&v6->dst.v6[12], &v4->dst.v4, 4);
    v6->sport = v4->sport;
    v6->dport = v4->dport;
}

/* What a family reads of a received packet's network header besides the two addresses. */
struct inet_hdrinfo {
    int total;      /* the datagram's length from the network header on */
    int hlen;       /* the network headers in front of the transport's (IPv4
                       options, IPv6 extension headers included) */
    uint8_t tclass; /* type of service or traffic class (with the ECN bits) */
};

/* How a packet goes out (inet_family_ops.output). */
struct inet_send {
    struct inpcb_hdr *pcb;  /* the sending block, or null */
    struct route_cache *ro; /* the route cache to use, or null */
    struct mbuf *opts;      /* IPv4 options, or null */
    struct socket *so;      /* the sending socket, or null */
    int hops;               /* TTL or hop limit; -1: the family's default (for pcb) */
    uint8_t tclass;         /* type of service or traffic class */
    int flags;              /* INET_SEND_* */
};
#define INET_SEND_MTUDISC   0x1 /* path-MTU discovery: do not fragment */
#define INET_SEND_DONTROUTE 0x2 /* only to a directly connected destination */

/* The ICMP errors a transport sends about a packet it cannot deliver. */
enum inet_unreach {
    INET_UNREACH_PORT,  /* no socket on the port */
    INET_UNREACH_ADMIN, /* refused by policy */
};

/* A notify function over the common head of a block (its socket and protocol block). */
typedef void (*inet_pcb_notify_fn)(struct inpcb_hdr *pcb, int error);

struct inet_family_ops {
    int family;            /* AF_INET, AF_INET6 */
    unsigned hdrlen;       /* the network header without options: 20, 40 */
    unsigned max_datagram; /* the largest datagram its length field can describe,
                              counted from the network header on */
    uint32_t csum_tcp;     /* mbuf flag: TCP checksum left to the interface or output */
    uint32_t csum_udp;     /* the same for UDP */
    uint32_t csum_tso;     /* mbuf flag: a TCP super-segment for the interface to cut */
    uint32_t cap_tso;      /* the interface capability that takes super-segments */

    /* --- Packets. The network header stands at the start of m's first buffer. --- */

    /* The addresses of a received packet (ports left 0) and what else its header says; 0, or
       -1 when the header is not one of this family. */
    int (*read_ends)(const struct mbuf *m, struct inet_ends *e, struct inet_hdrinfo *hi);
    /* The one's-complement sum (not complemented, as it stands in memory) of the pseudo-header
       of a transport segment of len bytes between e's addresses. */
    uint16_t (*pseudo_sum)(const struct inet_ends *e, uint8_t proto, uint32_t len);
    /* The transport checksum of len bytes from off with the pseudo-header: 0 when right. */
    int (*cksum)(struct mbuf *m, uint8_t proto, int off, int len);
    /* Writes a header without options (hdrlen bytes) from e->src to e->dst for proto; its
       lengths, TTL and type of service are output's. */
    void (*put_header)(void *hdr, const struct inet_ends *e, uint8_t proto);
    /* Completes the header in front of m (its lengths from the packet's length, TTL or hop
       limit, type of service) and sends it; consumes m; an errno. */
    int (*output)(struct mbuf *m, const struct inet_send *how);
    /* Sends the family's ICMP error about the received packet m, consuming it. */
    void (*icmp_error)(struct mbuf *m, enum inet_unreach why);
    /* Whether the destination is a multicast or broadcast address (on rcvif). */
    int (*dst_is_group)(const struct inet_ends *e, const struct ifnet *rcvif);
    /* Whether a connection to this destination is refused with a reset (an IPv6 address that
       is deprecated while deprecated addresses may not be used). */
    int (*dst_refused)(const struct inet_ends *e, const struct ifnet *rcvif);
    /* Moves len bytes after the network headers in front of off out of the packet and names
       proto where the transport was named (ESP taken out of UDP); 0, or -1 when the header
       chain before off cannot be followed. */
    int (*strip_after)(struct mbuf *m, int off, int len, uint8_t proto);
    /* The options an answer to the packet being processed carries (IPv4's reversed source
       route), or null. */
    struct mbuf *(*reply_options)(void);
    /* Hands a packet (network header first, the protocol's header at off) to IPsec input. */
    void (*ipsec_input)(struct mbuf *m, int off, uint8_t proto);
    /* The MTU of the family on an interface, and the largest over the interfaces that are up. */
    unsigned (*link_mtu)(const struct ifnet *ifp);
    unsigned (*max_mtu)(void);
    /* Whether new connections discover the path MTU. */
    int (*mtudisc)(void);
    /* The address as text for log lines, as it stands before ":port" ("192.0.2.1",
       "[2001:db8::1]"). */
    void (*format_addr)(const union inet_address *a, char *buf, size_t len);
    /* A socket address of the family for an address and port (sa has room for 28 bytes), and
       back (0, or -1 when sa is not one of the family's). */
    void (*to_sockaddr)(const union inet_address *a, uint16_t port, struct sockaddr *sa);
    int (*from_sockaddr)(const struct sockaddr *sa, union inet_address *a, uint16_t *port);

    /* --- Control blocks of the family (inpcb, in6pcb). --- */

    /* The family's block connected to exactly e (e as received: src the peer, dst the local
       end), or null; its block bound to e->dst and e->dport, or null. */
    struct inpcb_hdr *(*lookup_connect)(struct inpcbtable *t, const struct inet_ends *e);
    struct inpcb_hdr *(*lookup_bind)(struct inpcbtable *t, const struct inet_ends *e);
    /* The block a connection's segment is for, in the family's order: the connection, the
       bound socket, then the blocks of another family that take this one's traffic (IPv6
       sockets for IPv4 through IPv4-mapped addresses); *misses counts the connection lookups
       that missed. Null when none. */
    struct inpcb_hdr *(*lookup)(struct inpcbtable *t, const struct inet_ends *e, int *misses);
    /* The block's flow, local end as src, in the family its packets carry on the wire. */
    void (*pcb_ends)(const struct inpcb_hdr *pcb, struct inet_ends *e);
    struct route_cache *(*pcb_route_cache)(struct inpcb_hdr *pcb);
    /* The block's route to its foreign address, looked up again when stale, or null. */
    struct rtentry *(*pcb_rtentry)(struct inpcb_hdr *pcb);
    /* The block's IPv4 options and their length on every packet (none: null, 0). */
    struct mbuf *(*pcb_options)(const struct inpcb_hdr *pcb);
    unsigned (*pcb_optlen)(const struct inpcb_hdr *pcb);
    /* Takes the options a connection starts with (m may be null), freeing the old ones. */
    void (*pcb_set_options)(struct inpcb_hdr *pcb, struct mbuf *m);
    /* The TTL or hop limit and the type of service the block sends with; the family's
       default TTL or hop limit given to a new connection's block. */
    int (*pcb_hops)(const struct inpcb_hdr *pcb);
    uint8_t (*pcb_tclass)(const struct inpcb_hdr *pcb);
    void (*pcb_default_hops)(struct inpcb_hdr *pcb);
    /* The foreign address is on a network of this host. */
    int (*pcb_peer_is_local)(const struct inpcb_hdr *pcb);
    /* The route seems to fail (tell routing); the route changed (drop the cached one). */
    void (*pcb_losing)(struct inpcb_hdr *pcb);
    void (*pcb_rtchange)(struct inpcb_hdr *pcb, int error);
    /* IPsec's inbound policy refuses the packet for the block. */
    int (*pcb_in_reject)(struct mbuf *m, struct inpcb_hdr *pcb);
    /* The user requests that are the family's: a new block for so in t, bind, connect,
       disconnect, detach, the local end forgotten (bound to the port on any address again),
       the socket and peer names, the one-line description. */
    int (*pcb_alloc)(struct socket *so, struct inpcbtable *t);
    int (*pcb_bind)(struct inpcb_hdr *pcb, struct mbuf *nam, struct lwp *l);
    int (*pcb_connect)(struct inpcb_hdr *pcb, struct mbuf *nam, struct lwp *l);
    void (*pcb_disconnect)(struct inpcb_hdr *pcb);
    void (*pcb_detach)(struct inpcb_hdr *pcb);
    void (*pcb_forget_local)(struct inpcb_hdr *pcb);
    void (*pcb_sockaddr)(struct inpcb_hdr *pcb, struct mbuf *nam);
    void (*pcb_peeraddr)(struct inpcb_hdr *pcb, struct mbuf *nam);
    int (*pcb_format)(struct inpcb_hdr *pcb, const char *name, const char *state, int with_ports, char *buf, int *len);
    /* A connection made from a listener's pending entry: e->dst (the local end) bound without
       the bind checks, then connected to e->src; e may be of the wire family when the block's
       differs (an IPv4 entry for an IPv6 listener). The block takes what it inherits of the
       listener's (an IPv6 socket's IPv6-only and receive-option flags), and m is the segment
       that completes the connection (for the receive options it asked for). 0 or an errno. */
    int (*pcb_connect_ends)(struct inpcb_hdr *pcb, const struct inpcb_hdr *listener, const struct inet_ends *e,
                            struct mbuf *m);
    /* Keeps what the block asked to see of each packet it receives (IPv6's receive-control
       options), from the packet m whose transport header is at off. */
    void (*pcb_input_options)(struct inpcb_hdr *pcb, struct mbuf *m, int off);
    /* The family's interface ioctls, socket options below the transport, and what a
       departing interface leaves to forget in t (memberships, routes, addresses). */
    int (*control)(struct socket *so, unsigned long cmd, void *data, struct ifnet *ifp, struct lwp *l);
    int (*ctloutput)(int op, struct socket *so, int level, int optname, struct mbuf **mp);
    void (*purgeif)(struct inpcbtable *t, struct ifnet *ifp);
};

/* IPv4's row. */
extern const struct inet_family_ops in4_family;

/* The row of a family, or null while the family has none. */
const struct inet_family_ops *inet_family(int family);
/* The row of the family whose header begins a packet (by its version), or null. */
const struct inet_family_ops *inet_family_of_packet(const struct mbuf *m);
/* The row of a block's own family (its socket's). */
const struct inet_family_ops *inet_family_of(const struct inpcb_hdr *pcb);
/* Adds a family's row (IPv6 at its start): 0, EINVAL for a row without a family or for IPv4,
   EEXIST when the family has one. */
int inet_family_register(const struct inet_family_ops *ops);
/* Takes a row out again (a family that stops); tests use it too. */
void inet_family_unregister(int family);

#ifdef __cplusplus
}
#endif

#endif
