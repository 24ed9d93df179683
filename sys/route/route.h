/*
 * The routing table: one radix tree per address family, of reference-counted route entries
 * that map destinations to the interface, interface address and gateway to send through.
 * Network routes may be cloning (a lookup that asks for it makes a host route below them, on
 * which link layers keep their neighbour entries); routes may carry action timers grouped in
 * timer queues. Changes are announced on the routing socket (sys/route/rtsock.h).
 *
 * References: rtalloc1 and a successful add (with a result pointer) hand the caller one
 * reference, which rtfree drops. rtfree frees a route only once it is out of the tree (not UP)
 * and its last reference is gone. Stack context only.
 */
#ifndef SYS_ROUTE_ROUTE_H
#define SYS_ROUTE_ROUTE_H

#include <stdint.h>
#include "sys/route/radix.h"
#include "sys/route/rtsock_wire.h"
#include "sys/socket/socket_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ifnet;
struct ifaddr;
struct rttimer;
struct rttimer_queue;
struct lwp;

#define RTM_RTTUNIT 1000000   /* round-trip metrics: microseconds */

struct rtentry {
    struct radix_node rt_nodes[2];   /* the leaf (key and mask) and its internal node */
    struct sockaddr *rt_gateway;     /* after the key, in the key's allocation */
    int      rt_flags;               /* RTF_* */
    int      rt_refcnt;
    long     rt_use;
    struct ifnet  *rt_ifp;
    struct ifaddr *rt_ifa;           /* referenced */
    int      rt_ifa_seqno;
    const struct sockaddr *rt_genmask;   /* canonical mask given to clones */
    void    *rt_llinfo;
    struct rt_metrics rt_rmx;        /* the expiry in TIME units (2^30 ns), 0 = never */
    struct rtentry *rt_gwroute;      /* the gateway's route (GATEWAY routes), referenced */
    struct {
        struct rttimer *lh_first;
    } rt_timer;
    struct rtentry *rt_parent;       /* the cloning route (CLONED routes) */
};

#define rt_key(rt)  ((const struct sockaddr *)((rt)->rt_nodes[0].rn_key))
#define rt_mask(rt) ((const struct sockaddr *)((rt)->rt_nodes[0].rn_mask))

/* The addresses of a request or an announcement, by RTAX_ index. */
struct rt_addrinfo {
    int rti_addrs;                           /* RTA_* bits of those present */
    const struct sockaddr *rti_info[RTAX_MAX];
    int rti_flags;
    struct ifaddr *rti_ifa;
    struct ifnet  *rti_ifp;
};

/* A held route and the destination it was looked up for (large enough for IPv6). */
struct route_cache {
    struct rtentry *ro_rt;
    union {
        struct sockaddr ro_dst;
        uint8_t ro_dst_space[28];
    };
};

struct rttimer {
    struct {
        struct rttimer *tqe_next;
        struct rttimer **tqe_prev;
    } rtt_next;                     /* on its queue */
    struct {
        struct rttimer *le_next;
        struct rttimer **le_prev;
    } rtt_link;                     /* on its route's list */
    struct rttimer_queue *rtt_queue;
    struct rtentry *rtt_rt;
    void (*rtt_func)(struct rtentry *rt, struct rttimer *r);   /* none: delete the route */
    uint64_t rtt_time;              /* start, in mono_time seconds */
};

struct rttimer_queue {
    long rtq_timeout;               /* seconds */
    unsigned long rtq_count;
    struct {
        struct rttimer *tqh_first;
        struct rttimer **tqh_last;
    } rtq_head;                     /* oldest first */
    struct {
        struct rttimer_queue *le_next;
        struct rttimer_queue **le_prev;
    } rtq_link;
};

struct rtstat {
    uint64_t rts_badredirect;
    uint64_t rts_dynamic;
    uint64_t rts_newgateway;
    uint64_t rts_unreach;
    uint64_t rts_wildcard;
};

#define RT_TABLES 35
extern struct radix_head *rt_tables[RT_TABLES];
extern struct rtstat rtstat;
extern int rttrash;

/* The routing domain's start: radix trees, then every domain's table. */
void route_init(void);
void rtable_init(void **table);

struct rtentry *rtalloc1(const struct sockaddr *dst, int report, void *hint);
void rtalloc(struct route_cache *ro, void *hint);
void rtfree(struct rtentry *rt);
int  rtrequest1(int req, struct rt_addrinfo *info, struct rtentry **ret);
int  rtrequest(int req, const struct sockaddr *dst, const struct sockaddr *gateway, const struct sockaddr *netmask,
               int flags, struct rtentry **ret);
int  rt_getifa(struct rt_addrinfo *info);
struct ifaddr *ifa_ifwithroute(int flags, const struct sockaddr *dst, const struct sockaddr *gateway);
int  rt_setgate(struct rtentry *rt, const struct sockaddr *dst, const struct sockaddr *gate);
void rt_maskedcopy(const struct sockaddr *src, struct sockaddr *dst, const struct sockaddr *netmask);
int  rt_check(struct rtentry **rtp, struct rtentry **rt0p, const struct sockaddr *dst, int noctxt);
int  rtinit(struct ifaddr *ifa, int cmd, int flags);
void rtredirect(const struct sockaddr *dst, const struct sockaddr *gateway, const struct sockaddr *netmask, int flags,
                const struct sockaddr *src, struct rtentry **rtp);
int  rtdeletemsg(struct rtentry *rt);
void rtflushclone(struct radix_head *table, struct rtentry *parent);
int  rtflushclone1(struct radix_node *rn, void *parent);
int  rtioctl(unsigned long cmd, void *data, struct lwp *l);
/* Deletes every route through ifp (an interface that goes away). */
void if_rt_purge(struct ifnet *ifp);

/* The route fields the interface layer's hooks use. */
const struct sockaddr *rt_getkey(const struct rtentry *rt);
struct ifaddr *rt_get_ifa(const struct rtentry *rt);
void rt_replace_ifa(struct rtentry *rt, struct ifaddr *ifa);
/* The canonical mask the route gives its clones (none: host clones); the route holds it. */
void rt_set_genmask(struct rtentry *rt, const struct sockaddr *genmask);
void rt_set_mtu(struct rtentry *rt, uint64_t mtu);
uint32_t rt_get_flags(const struct rtentry *rt);

/* Expiries: seconds to and from TIME units (2^30 ns), in 64 bits. */
uint32_t rt_expire_to_time(uint64_t seconds);
uint32_t rt_expire_to_seconds(uint64_t time_units);
/* The route module's view of now in TIME units (mono_time). */
uint64_t rt_time_now(void);

/*
 * The routing generation: a count of the changes that can alter where or how a packet leaves
 * (routes added or deleted, gateways, interfaces and metrics changed, neighbour link addresses
 * changed or lapsed). A cache of forwarding decisions made from the routes holds only for the
 * generation it was made in. Bumped in the stack context; read by any thread.
 */
extern uint32_t rt_generation;
void rt_generation_bump(void);
static inline uint32_t rt_generation_now(void) { return __atomic_load_n(&rt_generation, __ATOMIC_ACQUIRE); }

/* Route timers. */
struct rttimer_queue *rt_timer_queue_create(unsigned long timeout);
void rt_timer_queue_change(struct rttimer_queue *q, long timeout);
unsigned long rt_timer_count(struct rttimer_queue *q);
void rt_timer_queue_destroy(struct rttimer_queue *q, int run);
void rt_timer_queue_remove_all(struct rttimer_queue *q, int run);
int  rt_timer_add(struct rtentry *rt, void (*func)(struct rtentry *, struct rttimer *), struct rttimer_queue *q);
void rt_timer_remove_all(struct rtentry *rt, int run);
void rt_timer_init(void);
void rt_timer_timer(void *arg);

#ifdef __cplusplus
}
#endif

#endif
