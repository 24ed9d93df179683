/*
 * Neighbour discovery (RFC 4861, RFC 4862): the neighbour cache (an entry on every neighbour's
 * host route), unreachability detection, address resolution for output, solicitations and
 * advertisements, duplicate address detection, the prefix list and the per-interface
 * parameters. Stack context only.
 */
#ifndef SYS_NETINET6_ND6_H
#define SYS_NETINET6_ND6_H

#include <stdint.h>

#include "sys/kern/callout.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/nd6_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ifnet;
struct mbuf;
struct rtentry;
struct rt_addrinfo;
struct sockaddr;
struct in6_ifaddr;
struct rt_learned;

/* Neighbour states, as the neighbour-information ioctl reports them. */
#define ND6_LLINFO_NOSTATE    -2
#define ND6_LLINFO_INCOMPLETE 0
#define ND6_LLINFO_REACHABLE  1
#define ND6_LLINFO_STALE      2
#define ND6_LLINFO_DELAY      3
#define ND6_LLINFO_PROBE      4

struct llinfo_nd6 {
    struct llinfo_nd6 *ln_next;
    struct llinfo_nd6 *ln_prev;
    struct rtentry *ln_rt;
    struct mbuf *ln_hold;   /* packets waiting for resolution, through their packet link */
    int32_t ln_asked;       /* solicitations in this incomplete or probe phase */
    uint32_t ln_expire;     /* stack time of the next change; 0 with a state above
                               incomplete: permanent */
    int16_t ln_state;
    int16_t ln_router;
    int32_t ln_byhint;
    struct callout ln_timer_ch;
    int32_t ln_learned;     /* made by a packet for us and not used since (counted in
                               nd6_learned) */
};

/* The per-interface parameters (also the body of the interface-parameters ioctls). */
struct nd_ifinfo {
    uint32_t linkmtu;       /* 0: the interface MTU */
    uint32_t maxmtu;
    uint32_t basereachable; /* ms */
    uint32_t reachable;     /* s */
    uint32_t retrans;       /* ms */
    uint32_t flags;         /* ND6_IFF_* */
    int32_t recalctm;       /* s until the reachable time is drawn again */
    uint8_t chlim;          /* hop limit of outgoing packets */
    uint8_t initialized;
    uint8_t randomseed0[8];
    uint8_t randomseed1[8];
    uint8_t randomid[8];
};
#ifdef __cplusplus
static_assert(sizeof(struct nd_ifinfo) == 56, "interface parameters as the ioctls carry them");
#endif
#define ND6_IFF_PERFORMNUD  0x1
#define ND6_IFF_ACCEPT_RTADV 0x2
#define ND6_IFF_IFDISABLED  0x8

#define ND6_BASE_REACHABLE 30000 /* ms */
#define ND6_RETRANS_TIMER  1000  /* ms */
#define ND6_DEF_HLIM       64

/* The effective link MTU of an interface. */
uint32_t nd6_linkmtu(const struct ifnet *ifp);
static inline struct nd_ifinfo *ND_IFINFO(const struct ifnet *ifp);

/* Globals (exported; sysctl nodes under net.inet6.icmp6). */
extern int nd6_prune, nd6_delay, nd6_umaxtries, nd6_mmaxtries, nd6_useloopback, nd6_gctimer;
extern int nd6_maxndopt, nd6_maxnudhint, nd6_maxqueuelen, nd6_debug, nd6_recalc_reachtm_interval;
extern int nd6_defifindex;
/* The diagnostics that nd6_debug turns on. */
#define nd6log(level, ...)                \
    do {                                  \
        if (nd6_debug)                    \
            log((level), __VA_ARGS__);    \
    } while (0)
extern struct ifnet *nd6_defifp;
extern int ip6_dad_count;
/* Entries made by packets for us (solicitations, advertisements) and not used yet, and their
   bound: a sender on the link cannot make the cache hold more (arp_maxlearned's twin). */
extern int nd6_learned, nd6_maxlearned;
extern uint64_t nd6_refused;
extern const struct rt_learned nd6_bound;
extern int nd6_inuse, nd6_allocated;

/* ---- Neighbour cache. */
void nd6_init(void);
struct nd_ifinfo *nd6_ifattach(struct ifnet *ifp);
void nd6_ifdetach(struct nd_ifinfo *nd);
void nd6_setmtu(struct ifnet *ifp);
int nd6_need_cache(const struct ifnet *ifp);
const uint8_t *nd6_ifptomac(const struct ifnet *ifp);
struct rtentry *nd6_lookup(const struct in6_addr *a, int create, struct ifnet *ifp);
int nd6_is_addr_neighbor(const struct sockaddr_in6 *sin6, struct ifnet *ifp);
void nd6_rtrequest(int req, struct rtentry *rt, const struct rt_addrinfo *info);
void nd6_llinfo_settimer(struct llinfo_nd6 *ln, long ticks);
struct llinfo_nd6 *nd6_free(struct rtentry *rt, int gc);
void nd6_purge(struct ifnet *ifp);
void nd6_nud_hint(struct rtentry *rt, const struct in6_addr *dst6, int force);
/* Learning a link-layer address from a received message of that type and code. learned: the
   entry may be made on the sender's word alone (counted against nd6_maxlearned). */
struct rtentry *nd6_cache_lladdr(struct ifnet *ifp, const struct in6_addr *from, const uint8_t *lladdr, int lladdrlen,
                                 int type, int code);
/* Whether a link-layer address from a message names a group (the individual/group bit of an
   IEEE 802 address, the broadcast address included): no neighbour has one, and learning it would
   send unicast traffic for that neighbour to every station of the group. */
int nd6_lladdr_is_group(const struct ifnet *ifp, const uint8_t *lladdr);
/* The neighbour confirmed it is there: its entry no longer counts as learned. */
void nd6_confirmed(struct llinfo_nd6 *ln);
/* Packets were sent to the neighbour of entry rt without output (the flow cache): a stale
   entry goes to the delay before its probe, as output's use would make it. */
void nd6_flow_used(struct rtentry *rt);
void nd6_timer(void *arg);
void nd6_slowtimo(void *arg);
uint32_t nd6_compute_reachable(uint32_t base_ms);

/* ---- Output. */
/* Resolves the next hop and hands the packet to the interface (origifp: the interface the
   packet counts for when ifp is the loopback). Consumes the packet. */
int nd6_output(struct ifnet *ifp, struct ifnet *origifp, struct mbuf *m, const struct sockaddr_in6 *dst,
               struct rtentry *rt);
int nd6_storelladdr(struct ifnet *ifp, struct rtentry *rt, struct mbuf *m, const struct sockaddr *dst, uint8_t *desten,
                    size_t size);

/* ---- Options of received messages. */
#define ND_OPT_NSLOTS (ND_OPT_MAX + 1)
struct nd_opts {
    const uint8_t *opt[ND_OPT_NSLOTS]; /* the first option of each type (its type byte) */
    uint32_t optlen[ND_OPT_NSLOTS];
    const uint8_t *pi_first, *pi_last; /* prefix information options: the first and last */
    int pi_count;
};
/* Parses an option block; -1 for a malformed one (length 0 or overrun) or one with more than
   nd6_maxndopt options. */
int nd6_options(const uint8_t *opts, size_t len, struct nd_opts *out);

/* ---- Solicitations and advertisements. */
void nd6_ns_input(struct mbuf *m, int off, int icmp6len);
void nd6_na_input(struct mbuf *m, int off, int icmp6len);
void nd6_ns_output(struct ifnet *ifp, const struct in6_addr *daddr6, const struct in6_addr *taddr6,
                   struct llinfo_nd6 *ln, int dad);
void nd6_na_output(struct ifnet *ifp, const struct in6_addr *daddr6, const struct in6_addr *taddr6, uint32_t flags,
                   int tlladdr, const struct sockaddr *sdl0);

/* ---- Duplicate address detection. */
void nd6_dad_start(struct ifaddr *ifa, int tick);
void nd6_dad_stop(struct ifaddr *ifa);
void nd6_dad_duplicated(struct ifaddr *ifa);
/* A solicitation (ns) or advertisement for a tentative address arrived. */
void nd6_dad_ns_input(struct ifaddr *ifa);
void nd6_dad_na_input(struct ifaddr *ifa);

/* ---- Default routers (RFC 4861 6.3.4, preferences of RFC 4191) and prefixes. */
struct nd_defrouter {
    struct nd_defrouter *dr_next;
    struct nd_defrouter *dr_prev;
    struct in6_addr rtaddr; /* link-local, zone embedded */
    uint8_t flags;          /* of the last advertisement; ND_RA_FLAG_RTPREF_MASK: preference */
    uint16_t rtlifetime;    /* seconds */
    uint32_t expire;        /* stack time */
    struct ifnet *ifp;
    int32_t installed;      /* its ::/0 route is in the table */
    int32_t learned;        /* counted against nd6_rtr_maxlearned */
};
/* The routers in descending order of preference (equal ones in order of arrival). */
extern struct nd_defrouter *nd_defrouter_head, *nd_defrouter_tail;

/* A router that advertised a prefix, on the prefix's list. */
struct nd_pfxrouter {
    struct nd_pfxrouter *pfr_next;
    struct nd_pfxrouter **pfr_prevp;
    struct nd_defrouter *router;
};

struct nd_prefix {
    struct ifnet *ndpr_ifp;
    struct nd_prefix *ndpr_next;
    struct nd_prefix **ndpr_prevp;
    struct sockaddr_in6 ndpr_prefix;
    struct in6_addr ndpr_mask;
    uint32_t ndpr_vltime;
    uint32_t ndpr_pltime;
    uint32_t ndpr_expire;
    uint32_t ndpr_preferred;
    uint32_t ndpr_lastupdate;
    uint32_t ndpr_raf;   /* ND6_PRAF_* */
    uint32_t ndpr_stateflags;
    struct nd_pfxrouter *ndpr_advrtrs;
    uint8_t ndpr_plen;
    int32_t ndpr_refcnt;
    int32_t ndpr_learned; /* made by an advertisement (counted against nd6_pfx_maxlearned) */
};
#define ND6_PRAF_ONLINK 0x1
#define ND6_PRAF_AUTO   0x2
#define NDPRF_ONLINK   0x1
#define NDPRF_DETACHED 0x2

struct nd_prefixctl {
    struct ifnet *ndpr_ifp;
    struct sockaddr_in6 ndpr_prefix;
    uint8_t ndpr_plen;
    uint32_t ndpr_vltime;
    uint32_t ndpr_pltime;
    uint32_t ndpr_raf;
};

/* Router preference of an advertisement's flags byte: 1 high, 0 medium (also the reserved
   value), -1 low. */
#define ND_RA_FLAG_RTPREF_MASK 0x18
int rtpref(const struct nd_defrouter *dr);

struct nd_defrouter *defrouter_lookup(const struct in6_addr *addr, const struct ifnet *ifp);
void defrouter_select(void);
void defrouter_addreq(struct nd_defrouter *dr);
void defrouter_delreq(struct nd_defrouter *dr);
void defrouter_reset(void);
void defrtrlist_del(struct nd_defrouter *dr);
/* Enters a router heard in an advertisement (or updates the known one): the entry, or null
   when it has lifetime 0, could not be made, or the bound of routers was reached. */
struct nd_defrouter *defrtrlist_update(const struct nd_defrouter *heard);
void nd6_rtmsg(int cmd, struct rtentry *rt);

extern struct nd_prefix *nd_prefix_head;
struct nd_prefix *nd6_prefix_lookup(const struct nd_prefixctl *key);
int nd6_prelist_add(const struct nd_prefixctl *pr, struct nd_defrouter *dr, struct nd_prefix **newp);
void prelist_remove(struct nd_prefix *pr);
int nd6_prefix_onlink(struct nd_prefix *pr);
int nd6_prefix_offlink(struct nd_prefix *pr);
void pfxlist_onlink_check(void);
struct nd_pfxrouter *pfxrtr_lookup(struct nd_prefix *pr, const struct nd_defrouter *dr);
void pfxrtr_add(struct nd_prefix *pr, struct nd_defrouter *dr);
struct nd_pfxrouter *find_pfxlist_reachable_router(struct nd_prefix *pr);
int in6_init_prefix_ltimes(struct nd_prefix *pr);
int nd6_defrouter_list_empty(void);
void rt6_flush(const struct in6_addr *gateway, struct ifnet *ifp);
int nd6_setdefaultiface(int ifindex);
/* Every router and prefix of an interface that goes away. */
void nd6_rtr_purge(struct ifnet *ifp);
/* Deletes the routers whose lifetime ended. */
void nd6_defrtr_timer(void);

/* What router advertisements may make a host hold: routers, prefixes and autoconfigured
   addresses are each bounded (net.inet6.ip6.nd6_rtr_*, nd6_pfx_*, nd6_autoaddr_*), the ones
   refused counted, so that a flood of made-up routers and prefixes fills no memory. */
extern const struct rt_learned nd6_rtr_bound, nd6_pfx_bound, nd6_autoaddr_bound;
extern int nd6_rtr_maxlearned, nd6_pfx_maxlearned, nd6_autoaddr_maxlearned;

/* ---- Router solicitations and advertisements. */
void nd6_rs_input(struct mbuf *m, int off, int icmp6len);
void nd6_ra_input(struct mbuf *m, int off, int icmp6len);
/* A host that accepts advertisements solicits them when an interface comes up (RFC 4861
   6.3.7: up to three solicitations four seconds apart after a random delay below one
   second, until an advertisement is taken); nd6_rs_stop ends it for an interface. */
void nd6_rs_start(struct ifnet *ifp);
void nd6_rs_stop(struct ifnet *ifp);
void nd6_rs_output(struct ifnet *ifp);
#define ND6_MAX_RTR_SOLICITATIONS 3
#define ND6_RTR_SOLICITATION_INTERVAL 4 /* s */
/* 1 when ifp takes router advertisements (the global switch and the interface's flag). */
int nd6_accepts_rtadv(const struct ifnet *ifp);

/* ---- Temporary addresses (RFC 4941). */
int in6_tmpifadd(const struct in6_ifaddr *ia0, int forcegen, int dad_delay);
int regen_tmpaddr(const struct in6_ifaddr *ia0);

/* Building and sending the stack's own neighbour-discovery messages: a packet of len bytes
   with room for the link header, and its checksum and output (counted as type, per-interface
   slot). */
struct mbuf *nd6_message_mbuf(int len);
void nd6_message_send(struct mbuf *m, struct ifnet *ifp, int icmplen, int multicast, int flags, int type, int slot);

/* The router and prefix lists as net.inet6.icmp6.nd6_drlist and nd6_prlist read them (40-byte
   router records, 60-byte prefix records each followed by 28 bytes per advertising router,
   little-endian); the total needed always goes back in *oldlenp. l: the client whose buffer
   oldp is (null: the stack's own memory). */
#define ND6_SYSCTL_DRLIST 19
#define ND6_SYSCTL_PRLIST 20
#define ND6_SYSCTL_MAXQUEUELEN 24
#define ND6_PRLIST_RECLEN 60
#define ND6_DRLIST_RECLEN 40
struct lwp;
int nd6_sysctl(int name, void *oldp, size_t *oldlenp, const void *newp, size_t newlen, struct lwp *l);

/* The neighbour-discovery ioctls (records below). */
int nd6_ioctl(unsigned long cmd, void *data, struct ifnet *ifp);

struct in6_ndireq {
    char ifname[16];
    struct nd_ifinfo ndi;
};
struct in6_nbrinfo {
    char ifname[16];
    struct in6_addr addr;
    int32_t asked;
    int32_t isrouter;
    int32_t state;
    int32_t expire; /* seconds of the stack's clock */
};
struct in6_ndifreq {
    char ifname[16];
    uint32_t ifindex;
};
#ifdef __cplusplus
static_assert(sizeof(struct in6_ndireq) == 72, "interface parameters request");
static_assert(sizeof(struct in6_nbrinfo) == 48, "neighbour information request");
static_assert(sizeof(struct in6_ndifreq) == 20, "default interface request");
#endif

#ifdef __cplusplus
}
#endif

#include "sys/netinet6/in6_var.h"

static inline struct nd_ifinfo *ND_IFINFO(const struct ifnet *ifp)
{
    struct in6_perif *p = in6_perif_of(ifp);
    return p != NULL ? p->nd_ifinfo : NULL;
}

#endif
