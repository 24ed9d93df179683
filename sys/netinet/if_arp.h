/*
 * ARP: IPv4 addresses to Ethernet addresses for Ethernet output, and reverse ARP.
 *
 * The cache lives in the routing table: a neighbour is a host route cloned from the prefix
 * route of an address on an Ethernet interface, its gateway a link-level socket address that
 * holds the neighbour's hardware address, with an `llinfo_arp` record hung on it. ARP frames
 * arrive on `arpintrq` and are handled in the stack context; reverse-ARP frames are checked by
 * the receiving thread and handled in the stack context too (they wake a waiting proc). A
 * timer refreshes entries in use and expires the others.
 */
#ifndef SYS_NETINET_IF_ARP_H
#define SYS_NETINET_IF_ARP_H

#include <stddef.h>
#include <stdint.h>

#include "sys/kern/intrq.h"
#include "sys/netinet/in.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ifnet;
struct ifaddr;
struct rtentry;
struct rt_addrinfo;
struct mbuf;

/* The record of one resolved or resolving neighbour (malloc type M_RTABLE). */
struct llinfo_arp {
    struct {
        struct llinfo_arp  *le_next;
        struct llinfo_arp **le_prev;
    } la_list;
    struct rtentry *la_rt;
    struct mbuf *la_hold;        /* the last packet waiting for the answer */
    int la_asked;                /* requests sent since the last answer */
    int la_learned;              /* made by a packet for us and not used for output since */
};

/* The key ARP looks routes up with: a sockaddr_in whose last words name the interface of a
 * proxy entry and mark it as one, so that proxy entries are routes of their own. */
struct sockaddr_inarp {
    uint8_t  sin_len;            /* 16 */
    uint8_t  sin_family;         /* AF_INET */
    uint16_t sin_port;
    struct in_addr sin_addr;
    struct in_addr sin_srcaddr;
    uint16_t sin_index;          /* the receiving interface's index for proxy lookups */
    uint16_t sin_other;          /* SIN_PROXY for proxy lookups */
};
#define SIN_PROXY 1
#ifdef __cplusplus
static_assert(sizeof(struct sockaddr_inarp) == 16 && offsetof(struct sockaddr_inarp, sin_index) == 12 &&
                  offsetof(struct sockaddr_inarp, sin_other) == 14,
              "the ARP key is a 16-byte IPv4 socket address");
#endif

/* Statistics, in this order. */
enum {
    ARP_STAT_SNDTOTAL = 0,      /* packets sent */
    ARP_STAT_SNDREPLY,
    ARP_STAT_SENDREQUEST,
    ARP_STAT_RCVTOTAL,
    ARP_STAT_RCVREQUEST,
    ARP_STAT_RCVREPLY,
    ARP_STAT_RCVMCAST,          /* broadcast or multicast received */
    ARP_STAT_RCVBADPROTO,
    ARP_STAT_RCVBADLEN,
    ARP_STAT_RCVZEROTPA,
    ARP_STAT_RCVZEROSPA,
    ARP_STAT_RCVNOINT,          /* no address of ours to answer from */
    ARP_STAT_RCVLOCALSHA,       /* from our own hardware address */
    ARP_STAT_RCVBCASTSHA,
    ARP_STAT_RCVLOCALSPA,       /* a duplicate of our address */
    ARP_STAT_RCVOVERPERM,       /* overwrite of a static entry attempted */
    ARP_STAT_RCVOVERINT,        /* overwrite from the wrong interface attempted */
    ARP_STAT_RCVOVER,           /* entries overwritten */
    ARP_STAT_RCVLENCHG,         /* address length changed */
    ARP_STAT_DFRTOTAL,          /* packets deferred */
    ARP_STAT_DFRSENT,
    ARP_STAT_DFRDROPPED,
    ARP_STAT_ALLOCFAIL,
    ARP_NSTATS
};
extern uint64_t arpstat[ARP_NSTATS];

#define ARPINTRQ_MAXLEN 50
extern struct intrq arpintrq;

/* Tunables: net.inet.arp (seconds for prune and keep, TIME units for down and refresh). */
extern int arpt_prune, arpt_keep, arpt_down, arpt_refresh;
/* Exported: requests before an entry is rejected; routes to own addresses through lo0. */
extern int arp_maxtries;
extern int useloopback;
extern int arp_inuse, arp_allocated;
/* Entries that ARP input made for the senders of packets for us and that no output has used
 * yet (net.inet.arp.learned); at arp_maxlearned (net.inet.arp.maxlearned) input makes no
 * more, answers all the same and counts each entry it did not make in arp_refused
 * (net.inet.arp.refused). */
extern int arp_learned, arp_maxlearned;
extern uint64_t arp_refused;

void arpinit(void);
void arp_ifinit(struct ifnet *ifp, struct ifaddr *ifa);
void arp_rtrequest(int req, struct rtentry *rt, const struct rt_addrinfo *info);
/* 1 when the link address was written to desten; 0 when the packet was held or freed. */
int arpresolve(struct ifnet *ifp, struct rtentry *rt, struct mbuf *m, const struct sockaddr *dst, uint8_t *desten,
               int noctxt);
int arp_isresolved(struct rtentry *rt);
void arprequest(struct ifnet *ifp, const struct in_addr *sip, const struct in_addr *tip, const uint8_t *enaddr);
void arpintr1(struct mbuf *m);
void in_arpinput(struct mbuf *m);
void arptimer(void *arg);
void arp_drain(void);
int arpioctl(unsigned long cmd, void *data);

/* Reverse ARP. revarpinput runs in the receiving thread; the rest in the stack context. */
void revarprequest(struct ifnet *ifp);
void revarpinput(struct mbuf *m);
void in_revarpinput(struct mbuf *m);
int revarpwhoarewe(struct ifnet *ifp, struct in_addr *serv_in, struct in_addr *clnt_in);
extern struct intrq revarpintrq;

/* Hex text of a link address in one of three rotating static buffers. */
const char *lla_snprintf(const uint8_t *addr, int len);

#ifdef __cplusplus
}
#endif

#endif
