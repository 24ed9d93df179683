/*
 * The fast-forward flow cache: IPv4 and IPv6 packets of a flow that forwarding has sent once
 * are sent again straight from the receive thread that got them from the driver, without the
 * stack context and without the input queue.
 *
 * A flow is its key (family, destination, source, TOS or traffic class, and for IPv6 the next
 * header) bound to the route, the next hop and the link header it
 * took, and to the routing generation it was made in (sys/route/route.h): any change of routes,
 * gateways, metrics or neighbour addresses leaves every flow unused until forwarding makes it
 * again. Flows are made and removed in the stack context only (`ipflowtable`, `ipflowlist`).
 * Each receive thread keeps a private 64-bucket table of them that only it reads and changes,
 * without a lock; new flows reach it on a pending list, and removed ones leave it through its
 * destruction queue (two-pass removal, sys/kern/tpass.h), both under `ipflow_ex`. A flow is
 * freed by the stack once no thread holds it.
 *
 * The fast path never runs the packet filters: while any hook sits on the family's filter head
 * (or IPsec or the traffic conditioner is on) no flow is made and none is used, so that every
 * packet meets them.
 *
 * The machinery (slots, tables, removal, reaping, `net.inet.ip.maxflows`, which bounds the
 * flows of both families together) is one; what differs by family is the packet's checks and
 * header change, kept by each family's fast path (IPv4 here, IPv6 in sys/netinet6/ip6_flow.cpp),
 * and its row of `ipflow_family`: statistics and the next hop's validity.
 */
#ifndef SYS_NETINET_IP_FLOW_H
#define SYS_NETINET_IP_FLOW_H

#include <stddef.h>
#include <stdint.h>

#include "sys/kern/exclusion.h"
#include "sys/kern/tpass.h"
#include "sys/mem/pool.h"
#include "sys/netinet/in_family.h"
#include "sys/route/route.h"
#include "sys/socket/socket_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct ifnet;

#define IPFLOW_HASHSIZE 64
#define IPFLOW_TIMER    10         /* slow ticks (half seconds) a flow lives without a packet */
#define IPFLOW_MAX      256        /* net.inet.ip.maxflows by default */

struct ipflow;

/* What identifies a flow. Built zeroed (it is compared whole): IPv4 uses the first four bytes
   of each address and leaves proto 0. */
struct ipflow_key {
    union inet_address dst, src;   /* as on the wire */
    uint8_t family;                /* AF_INET, AF_INET6 */
    uint8_t tclass;                /* TOS or traffic class */
    uint8_t proto;                 /* IPv6: the next header of the fixed header */
    uint8_t pad;
};

/* What a family adds to the cache's machinery (stack context, except nexthop_ok). */
struct ipflow_family {
    int family;
    /* Adds what the receive threads counted (packets sent, and sends that failed) to the
       family's statistics. */
    void (*fold)(const struct ipflow *f, uint32_t uses, uint32_t failed);
    /* Whether the next hop's link-layer entry still holds at coarse time now (any thread). */
    int (*nexthop_ok)(const struct ipflow *f, uint32_t now);
    /* The flow carried packets since the last tick: the next hop counts as in use. */
    void (*used)(struct ipflow *f, uint32_t now);
};

/* A flow's links for one tracked thread. */
struct ipflow_links {
    struct tpass_link pend;        /* on the thread's pending list or destruction queue */
    struct {
        struct ipflow *next;
        struct ipflow **prevp;     /* null: not in the thread's table */
    } hash;                        /* in the thread's own table */
};

struct ipflow {
    int16_t ipf_pending;           /* threads on whose pending list the flow still waits */
    int16_t ipf_holders;           /* threads that still hold it during its removal */
    struct {
        struct ipflow *le_next;
        struct ipflow **le_prev;
    } ipf_list;                    /* on ipflowlist, later on ipflow_free_list */
    struct {
        struct ipflow *le_next;
        struct ipflow **le_prev;
    } ipf_hash;                    /* in ipflowtable */
    struct ipflow_key ipf_key;
    uint16_t ipf_hashval;          /* bucket 0..63 */
    const struct ipflow_family *ipf_family;
    struct route_cache ipf_ro;     /* the forwarding route (referenced) and its destination */
    struct rtentry *ipf_gwroute;   /* the gateway's route of a gateway route (referenced), or null */
    /* Written by receive threads, read and reset by the stack: atomic. */
    uint32_t ipf_uses;             /* packets sent since the last slow tick */
    uint32_t ipf_last_uses;        /* those of the tick before */
    uint32_t ipf_dropped;          /* sends refused for lack of buffers */
    uint32_t ipf_errors;           /* sends that failed otherwise */
    uint32_t ipf_timer;            /* slow tick (pfslowtimo_now) at which the flow expires */
    uint32_t ipf_start;            /* TIME of creation */
    /* What the receive threads send with, fixed when the flow is made. */
    uint32_t ipf_gen;              /* the routing generation it holds for */
    struct ifnet *ipf_ifp;         /* the interface it leaves by */
    struct sockaddr ipf_lldst;     /* AF_UNSPEC: the next hop's address and the type */
    struct ipflow_links ipf_links[];   /* one per tracked thread */
};

/* A tracked thread's table: its slot in `ipflow_threads`. */
struct ipflow_slot {
    int32_t inuse;
    int32_t work;                  /* set when its lists may hold work (read without the lock) */
    struct tpass_head pending;     /* flows to take into the table */
    struct tpass_head destroy;     /* flows to drop; its count is the slot's work count */
    int32_t index;
    struct ipflow *buckets[IPFLOW_HASHSIZE];
} __attribute__((aligned(64)));

extern struct ipflow_slot *ipflow_threads;
extern int ipflow_nslots;
struct ipflow_head {
    struct ipflow *lh_first;
};
extern struct ipflow_head ipflowtable[IPFLOW_HASHSIZE], ipflowlist, ipflow_free_list;
extern int ipflow_inuse;           /* flows on ipflowlist */
extern ex_lock_t ipflow_ex;
extern struct tpass_reminfo ipflow_tpass_reminfo;
extern struct pool ipflow_pool;

/* The bucket of a flow: each address's bytes (network order) read as a little-endian word. */
static inline unsigned ipflow_hash(uint32_t dst, uint32_t src, uint8_t tos)
{
    uint32_t h = tos;
    for (unsigned k = 0; k < 32; k += 6)
        h += (src >> k) + (dst >> ((32 - k) % 32));
    return h & (IPFLOW_HASHSIZE - 1);
}

/* Folds a 16-byte address into a word for the bucket (bytes read as little-endian words). */
static inline uint32_t ipflow_fold6(const uint8_t *a)
{
    uint32_t w[4];
    memcpy(w, a, sizeof w);
    return w[0] ^ w[1] ^ w[2] ^ w[3];
}

/* The bucket of a key: IPv4's as above; IPv6 folds its addresses and mixes in the next header. */
static inline unsigned ipflow_key_hash(const struct ipflow_key *k)
{
    if (k->family == AF_INET)
        return ipflow_hash(k->dst.v4.s_addr, k->src.v4.s_addr, k->tclass);
    return ipflow_hash(ipflow_fold6(k->dst.v6), ipflow_fold6(k->src.v6), (uint8_t)(k->tclass ^ k->proto));
}

/*
 * Lowers the TTL of a 20-byte header by one and mends its checksum to match (RFC 1624): the
 * TTL is the high byte of its 16-bit word, so the checksum grows by 0x0100 in network order,
 * with the carry brought round; read as a little-endian integer that is +1, or +2 from 0xfffe
 * on (the complement of -0 is never left behind).
 */
static inline void ipflow_decttl(uint8_t *ip)
{
    ip[8] = (uint8_t)(ip[8] - 1);
    uint16_t sum = (uint16_t)(ip[10] | (ip[11] << 8));
    sum = (uint16_t)(sum + (sum >= 0xfffe ? 2 : 1));
    ip[10] = (uint8_t)sum;
    ip[11] = (uint8_t)(sum >> 8);
}

/* Start: the slots (one per tracked thread, ENOMEM), and at shut-down their release. */
int  ipflow_pre_main_init(void);
void ipflow_pre_main_fini(void);
/* IPv4's start: the pool "ipflowpl", the lock, the lists. */
void ipflow_init(void);
/* A thread being made takes a slot (0), has none to take (EAGAIN), or takes no part (1);
 * deregistering gives it back (EINVAL for what is no slot in use). */
int  ipflow_register(void **slot);
int  ipflow_deregister(void *slot);

/* What the families' paths share.
   ipflow_make (stack context): makes or renews the flow of key through route rt (gateway route
   nh, or rt), out of ifp to the Ethernet address lladdr with the Ethernet type etype. The
   caller checked that it may be made.
   ipflow_may_make: whether flows may be made and used at all (fast forwarding on, a bound
   above 0, and nothing that must see every packet: IPsec, the traffic conditioner).
   ipflow_rx_slot (receive thread): the thread's slot, caught up with its pending work, or null.
   ipflow_rx_lookup: the thread's flow of the key, or null.
   ipflow_rx_usable: the flow's routing generation, route and interface still stand.
   ipflow_rx_send: trims the packet to its datagram's len bytes (link padding), counts a use
   and hands it to the interface; 1. */
void ipflow_make(const struct ipflow_key *key, const struct ipflow_family *fam, struct route_cache *ro,
                 struct rtentry *rt, struct rtentry *nh, struct ifnet *ifp, const uint8_t *lladdr, uint16_t etype);
int ipflow_may_make(void);
int ipflow_conditioned(void);
struct ipflow_slot *ipflow_rx_slot(void);
struct ipflow *ipflow_rx_lookup(struct ipflow_slot *s, const struct ipflow_key *key);
int ipflow_rx_usable(const struct ipflow *f);
int ipflow_rx_send(struct ipflow *f, struct mbuf *m, uint32_t len);
/* Ethernet or 802.1Q VLAN: the interfaces the cache sends on. */
int ipflow_link_ok(const struct ifnet *ifp);
/* The Ethernet address of a resolved link-layer entry (a route whose gateway is AF_LINK). */
int ipflow_lladdr(const struct rtentry *nh, uint8_t out[6]);

/* After a successful forward: makes or renews the flow of the packet (a copy of its head). */
void ipflow_create(struct route_cache *ro, struct mbuf *m);
/* In the receiving thread: 1 when the packet was sent (or dropped by output), 0 when it goes
 * to normal input. */
int  ipflow_fastforward(struct mbuf *m);
void ipflow_slowtimo(void);
/* Removes flows above net.inet.ip.maxflows, or (just_one) the one worth least; then returns a
 * flow to reuse, or null. */
struct ipflow *ipflow_reap(int just_one);
void ipflow_invalidate_all(void);
/* Stack context: takes the flow out of every table; returns a flow that no thread holds any
 * more (to reuse or free), or null. */
struct ipflow *ipflow_start_rem(struct ipflow *ipf);
void ipflow_free(struct ipflow *ipf);
void ipflow_walk_freelist(void);
/* With ipflow_ex held: slot `i` drops the flows of its destruction queue. */
void ipflow_walk_destroy_q(struct ipflow_slot *slot, int i);
void ipf_thread_decref(void *obj, int i);

#ifdef __cplusplus
}
#endif

#endif
