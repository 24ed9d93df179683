/*
 * Packet-filter hooks: fixed points of the stack where a module (a firewall, a NAT) sees and
 * may change or consume packets. A head stands at each point, found by type and key; modules
 * hang (function, argument) pairs on its lists.
 *
 * Heads of the stack: IPv4 and IPv6 (type 1, key the family), the one shared by every Ethernet
 * interface (type 16, key 6), one inside every interface (type 2, key the interface) and the
 * global if_pfil (type 2, no key), whose lists hear interfaces arrive and leave and addresses
 * change.
 *
 * Note for filter modules: on the Ethernet head a frame carries its Ethernet header on input
 * but not yet on output (the output hooks run before the header is prepended).
 *
 * Registration, additions and removals run in the stack context. The Ethernet head and the
 * per-interface heads are also walked by receive threads without a lock, so additions and
 * removals on heads that receive threads run quiesce the other threads first: an entry is
 * never freed while another thread may be calling it.
 */
#ifndef SYS_NETIF_PFIL_H
#define SYS_NETIF_PFIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct ifnet;

#define PFIL_IN      0x01
#define PFIL_OUT     0x02
#define PFIL_WAITOK  0x04
#define PFIL_IFADDR  0x08
#define PFIL_IFNET   0x10
#define PFIL_ALL     (PFIL_IN | PFIL_OUT)

#define PFIL_TYPE_AF     1
#define PFIL_TYPE_IFNET  2
#define PFIL_TYPE_IFT    16

/* The ifnet list's "packet" argument: an interface arriving (0) or leaving (1). */
#define PFIL_IFNET_ATTACH 0
#define PFIL_IFNET_DETACH 1

typedef int (*pfil_func_t)(void *arg, struct mbuf **mp, struct ifnet *ifp, int dir);

struct packet_filter_hook {
    struct {
        struct packet_filter_hook  *tqe_next;
        struct packet_filter_hook **tqe_prev;
    } pfil_link;
    pfil_func_t pfil_func;
    void       *pfil_arg;
    int32_t     pfil_flags;
};

struct pfil_list {
    struct packet_filter_hook  *tqh_first;
    struct packet_filter_hook **tqh_last;
};

struct pfil_head {
    struct pfil_list ph_in;
    struct pfil_list ph_out;
    struct pfil_list ph_ifaddr;
    struct pfil_list ph_ifnet;
    int32_t          ph_type;
    void            *ph_key;        /* the family number, the ifnet, null, or the interface type */
    struct {
        struct pfil_head  *le_next;
        struct pfil_head **le_prev;
    } ph_list;
    int32_t          ph_registered; /* on pfil_head_list */
    int32_t          ph_shared;     /* walked by receive threads: changes quiesce them */
};

int pfil_head_register(struct pfil_head *ph);
int pfil_head_unregister(struct pfil_head *ph);
struct pfil_head *pfil_head_get(int type, void *key);
int pfil_add_hook(pfil_func_t func, void *arg, int flags, struct pfil_head *ph);
int pfil_remove_hook(pfil_func_t func, void *arg, int flags, struct pfil_head *ph);
int pfil_run_hooks(struct pfil_head *ph, struct mbuf **mp, struct ifnet *ifp, int dir);
/* Removes and frees every hook of every list (the head's owner goes away). */
void pfil_head_free_hooks(struct pfil_head *ph);
/* 1 when neither the in nor the out list holds a hook (a cheap test before running them). */
static inline int pfil_head_is_empty_dir(const struct pfil_head *ph, int dir)
{
    const struct pfil_list *l = dir == PFIL_IN ? &ph->ph_in : &ph->ph_out;
    return __atomic_load_n(&l->tqh_first, __ATOMIC_ACQUIRE) == 0;
}

#ifdef __cplusplus
}
#endif

#endif
