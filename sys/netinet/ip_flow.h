/*
 * The fast-forward flow cache: IPv4 packets of a flow that forwarding has sent once are sent
 * again straight from the receive thread that got them from the driver, without the stack
 * context and without the input queue.
 *
 * A flow is (destination, source, TOS) bound to the route, the next hop and the link header it
 * took, and to the routing generation it was made in (sys/route/route.h): any change of routes,
 * gateways, metrics or neighbour addresses leaves every flow unused until forwarding makes it
 * again. Flows are made and removed in the stack context only (`ipflowtable`, `ipflowlist`).
 * Each receive thread keeps a private 64-bucket table of them that only it reads and changes,
 * without a lock; new flows reach it on a pending list, and removed ones leave it through its
 * destruction queue (two-pass removal, sys/kern/tpass.h), both under `ipflow_ex`. A flow is
 * freed by the stack once no thread holds it.
 *
 * The fast path never runs the IPv4 packet filters: while any hook sits on `inet_pfil_hook`
 * (or IPsec is on) no flow is made and none is used, so that every packet meets them.
 */
#ifndef SYS_NETINET_IP_FLOW_H
#define SYS_NETINET_IP_FLOW_H

#include <stddef.h>
#include <stdint.h>

#include "sys/kern/exclusion.h"
#include "sys/kern/tpass.h"
#include "sys/mem/pool.h"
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
    uint32_t ipf_dst;              /* network order */
    uint32_t ipf_src;
    uint8_t  ipf_tos;
    uint16_t ipf_hashval;          /* bucket 0..63 */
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
