/*
 * What the IPv4 control blocks and UDP need of IPv6 control blocks until IPv6 is built: the
 * IPv6 address records and the control block's layout (IPv6 blocks share UDP's table, whose
 * delivery walk reads them), the port lookup that IPv4 bind uses to see IPv6 sockets on the
 * IPv4-mapped address, the lookups and the receive-side services that UDP's delivery to IPv6
 * sockets calls. Every definition is weak: the IPv6 subsystem's own replaces it, and the
 * records move to its headers.
 */
#ifndef SYS_STANDIN_INET6_PCB_H
#define SYS_STANDIN_INET6_PCB_H

#include <stdint.h>

#include "sys/netinet/in_pcb.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/scope6_var.h"

#ifdef __cplusplus
extern "C" {
#endif

struct inpcbtable;
struct mbuf;
struct socket;

/* The IPv6 header a block keeps as its prototype; its source field is the local address and
   its destination field the foreign address. */
struct in6pcb_ip6hdr {
    uint32_t        ip6_flow;
    uint16_t        ip6_plen;
    uint8_t         ip6_nxt;
    uint8_t         ip6_hlim;
    struct in6_addr ip6_src;
    struct in6_addr ip6_dst;
};

struct in6pcb {
    struct inpcb_hdr     in6p_head;
    struct route_cache   in6p_route;
    uint16_t             in6p_fport;      /* network order */
    uint16_t             in6p_lport;      /* network order */
    uint32_t             in6p_flowinfo;
    int                  in6p_flags;      /* IN6P_*; the ESP-in-UDP bits are INP_ESPINUDP* */
    int                  in6p_hops;       /* -1: the default */
    struct in6pcb_ip6hdr in6p_ip6;
    struct mbuf         *in6p_inputopts;
    void                *in6p_outputopts;
    void                *in6p_moptions;
    void                *in6p_icmp6filt;
    int                  in6p_cksum;      /* -1: none */
};

#define in6p_laddr in6p_ip6.ip6_src
#define in6p_faddr in6p_ip6.ip6_dst

#define IN6P_IPV6_V6ONLY   0x00008000   /* no IPv4-mapped traffic */
#define IN6P_CONTROLOPTS   0xc07f0000u  /* the receive-control options */

#ifdef __cplusplus
static_assert(sizeof(struct in6pcb_ip6hdr) == 40, "the prototype is an IPv6 header");
#endif

/* The IPv6 block bound to the port that best matches the address, or null (none while IPv6 is absent). */
void *in6_pcblookup_port(struct inpcbtable *table, const struct in6_addr *addr, uint16_t lport, int lookup_wildcard);
/* The connected IPv6 block of exactly that four-tuple, or null; an IPv4-mapped address matches
   only a block that is not IPv6-only. Ports in network order. */
struct in6pcb *in6_pcblookup_connect(struct inpcbtable *table, const struct in6_addr *faddr, uint16_t fport,
                                     const struct in6_addr *laddr, uint16_t lport, int faith);
/* The IPv6 block bound to that address and port, or to the unspecified address and that port
   (IPv4-mapped rules honoured), or null. */
struct in6pcb *in6_pcblookup_bind(struct inpcbtable *table, const struct in6_addr *laddr, uint16_t lport, int faith);
/* Appends the receive control messages the block asks for to *mp (ip6 is the packet's IPv6
   header); nothing while IPv6 is absent. */
void ip6_savecontrol(struct in6pcb *in6p, struct mbuf **mp, const void *ip6, struct mbuf *m);

/* The IPv6-level socket options of an IPv6 socket (ENOPROTOOPT while IPv6 is absent). */
int ip6_ctloutput(int op, struct socket *so, int level, int optname, struct mbuf **mp);

static inline struct in6pcb *sotoin6pcb(const struct socket *so) { return (struct in6pcb *)so->so_pcb; }

#ifdef __cplusplus
}
#endif

#endif
