/*
 * IPv4 addresses of interfaces and IPv4 multicast memberships.
 *
 * Every address is an `in_ifaddr` (an `ifaddr` first, so the interface layer and the routing
 * table hold it like any other) on its interface's address list, on the host-wide list
 * `in_ifaddrhead` in creation order, and in the address hash. Installing an address installs
 * the route of its prefix (one route per prefix, owned by one address) and joins the
 * all-hosts group on multicast interfaces. Memberships (`in_multi`) are counted per group and
 * interface and tell the driver and IGMP. Stack context only.
 */
#ifndef SYS_NETINET_IN_VAR_H
#define SYS_NETINET_IN_VAR_H

#include <stddef.h>
#include <stdint.h>

#include "sys/netif/if.h"
#include "sys/netinet/in.h"

#ifdef __cplusplus
extern "C" {
#endif

struct in_multi;
struct router_info;
struct socket;
struct lwp;

struct in_ifaddr {
    struct ifaddr ia_ifa;            /* addresses, interface, flags, references, hook */
    uint32_t ia_net;                 /* address AND classful mask, network order */
    uint32_t ia_netmask;             /* classful mask, narrowed to the subnet mask when set */
    uint32_t ia_subnet;              /* address AND subnet mask */
    uint32_t ia_subnetmask;
    uint32_t ia_netbroadcast;        /* network OR NOT classful mask (broadcast interfaces) */
    struct {
        struct in_ifaddr  *le_next;
        struct in_ifaddr **le_prev;
    } ia_hash;                       /* in in_ifaddrhash */
    struct {
        struct in_ifaddr  *tqe_next;
        struct in_ifaddr **tqe_prev;
    } ia_list;                       /* in in_ifaddrhead */
    struct sockaddr_in ia_addr;
    struct sockaddr_in ia_dstaddr;   /* peer (point-to-point) or broadcast address */
    struct sockaddr_in ia_sockmask;  /* the subnet mask, trimmed to its last non-zero byte */
    struct {
        struct in_multi *lh_first;
    } ia_multiaddrs;
    struct in_multi *ia_allhosts;    /* the membership in 224.0.0.1 */
};
#define ia_ifp       ia_ifa.ifa_ifp
#define ia_flags     ia_ifa.ifa_flags
#define ia_broadaddr ia_dstaddr

static inline struct in_ifaddr *ifatoia(struct ifaddr *ifa) { return (struct in_ifaddr *)(void *)ifa; }
static inline struct ifaddr *iatoifa(struct in_ifaddr *ia) { return &ia->ia_ifa; }

/* A membership (pool "inmltpl"). */
struct in_multi {
    struct {
        struct in_multi  *le_next;
        struct in_multi **le_prev;
    } inm_list;                      /* in in_multihash */
    struct router_info *inm_rti;     /* IGMP's record of the querier */
    struct ifnet *inm_ifp;
    struct in_addr inm_addr;         /* the group, network order */
    unsigned inm_refcount;
    unsigned inm_timer;              /* IGMP report timer */
    unsigned inm_state;              /* IGMP state */
};

/* The host's addresses in creation order. */
struct in_ifaddrhead_t {
    struct in_ifaddr  *tqh_first;
    struct in_ifaddr **tqh_last;
};
extern struct in_ifaddrhead_t in_ifaddrhead;

/* The address hash (509 heads, by address) and the membership hash (509, group XOR index). */
#define IN_IFADDR_HASH_SIZE 509
#define IN_MULTI_HASH_SIZE  509
struct in_ifaddr_bucket {
    struct in_ifaddr *lh_first;
};
struct in_multi_bucket {
    struct in_multi *lh_first;
};
extern struct in_ifaddr_bucket *in_ifaddrhashtbl;
extern unsigned long in_ifaddrhash;          /* mask */
extern struct in_multi_bucket *in_multihashtbl;
extern unsigned long in_multihash;           /* mask */
extern int in_multientries;
extern struct pool inmulti_pool;
extern int in_maxmtu;

/* The buckets: the address's four bytes as they stand, read as a little-endian word. */
struct in_ifaddr_bucket *in_ifaddr_bucket_of(struct in_addr a);
struct in_multi_bucket *in_multi_bucket_of(struct in_addr group, const struct ifnet *ifp);

/* Walks over the host's addresses (creation order). */
static inline struct in_ifaddr *in_ifaddr_first(void) { return in_ifaddrhead.tqh_first; }
static inline struct in_ifaddr *in_ifaddr_next(struct in_ifaddr *ia) { return ia->ia_list.tqe_next; }
#define IN_ADDRLIST_FOREACH(ia) for ((ia) = in_ifaddr_first(); (ia) != NULL; (ia) = in_ifaddr_next(ia))

/* The host's address record of an address (the first in its bucket), or null. */
struct in_ifaddr *in_ifaddr_lookup(struct in_addr a);
/* The first IPv4 address of an interface, or null. */
struct in_ifaddr *in_ifaddr_of_ifp(const struct ifnet *ifp);
/* The membership of a group on an interface, or null. */
struct in_multi *in_lookup_multi(struct in_addr group, const struct ifnet *ifp);

/* Requests of the address ioctls (client records). */
struct in_aliasreq {
    char ifra_name[IFNAMSIZ];
    struct sockaddr_in ifra_addr;
    struct sockaddr_in ifra_dstaddr;    /* or broadcast */
    struct sockaddr_in ifra_mask;
};
#define ifra_broadaddr ifra_dstaddr

struct if_addrprefreq {
    char ifap_name[IFNAMSIZ];
    uint16_t ifap_preference;
    uint8_t ifap_pad[6];
    uint8_t ifap_addr[128];             /* a socket address */
};

struct if_laddrreq_in {
    char iflr_name[IFNAMSIZ];
    uint32_t flags;                     /* 0x8000: the request names a prefix */
    uint32_t prefixlen;
    uint8_t addr[128];                  /* socket addresses */
    uint8_t dstaddr[128];
};

#ifdef __cplusplus
static_assert(sizeof(struct in_aliasreq) == 64, "alias request");
static_assert(sizeof(struct if_addrprefreq) == 152 && offsetof(struct if_addrprefreq, ifap_addr) == 24,
              "address-preference request");
static_assert(sizeof(struct if_laddrreq_in) == 280, "prefix-address request");
#endif

#define SIOCSIFADDRPREF 0x8098691fu
#define SIOCGIFADDRPREF 0xc0986920u
#define SIOCGETVIFCNT   0xc0147533u
#define SIOCGETSGCNT    0xc0147534u

/* The address ioctls of IPv4 sockets; other commands go to the interface's driver. */
int in_control(struct socket *so, unsigned long cmd, void *data, struct ifnet *ifp, struct lwp *l);
int in_ifinit(struct ifnet *ifp, struct in_ifaddr *ia, const struct sockaddr_in *sin, int scrub);
void in_ifscrub(struct ifnet *ifp, struct in_ifaddr *ia);
void in_purgeaddr(struct ifaddr *ifa, struct ifnet *ifp);
void in_purgeif(struct ifnet *ifp);
struct in_multi *in_addmulti(struct in_addr *group, struct ifnet *ifp);
void in_delmulti(struct in_multi *inm);
/* 1 when the address is a broadcast address of the interface. */
int in_broadcast(struct in_addr in, struct ifnet *ifp);
/* 1 when the address is on a network (or subnet) of the host. */
int in_localaddr(struct in_addr in);
void in_setmaxmtu(void);
void in_socktrim(struct sockaddr_in *ap);
void in_len2mask(struct in_addr *mask, unsigned len);
/* "%d.%d.%d.%d" in one static buffer (each call overwrites the last). */
const char *in_fmtaddr(struct in_addr addr);
/* The same for an address in network order, as diagnostics name it (the same buffer). */
const char *intoa(uint32_t addr);
/* Makes the address and membership hashes (ip_init). */
void in_init_hashes(void);

/* What addresses call of IGMP and multicast routing (their parts define them). */
int  igmp_joingroup(struct in_multi *inm);
void igmp_leavegroup(struct in_multi *inm);
void igmp_purgeif(struct ifnet *ifp);
void ip_mrouter_detach(struct ifnet *ifp);
int mrt_ioctl(struct socket *so, unsigned long cmd, void *data);

#ifdef __cplusplus
}
#endif

#endif
