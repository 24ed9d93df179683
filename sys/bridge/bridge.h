/*
 * Bridges: Ethernet interfaces (members) joined into one broadcast domain, frames forwarded
 * between them by a table of learned station addresses, loops broken by the spanning tree.
 *
 * Frames reach a bridge in the receive thread that took them from the driver, while its
 * configuration changes only in the stack context. So each bridge keeps its member list and
 * forwarding table twice: a shared copy that only the stack-context holder changes, and one
 * private copy per bridge slot that only the slot's thread reads and changes. Additions reach
 * the other slots through per-slot pending-add lists; removals go through per-slot removal
 * lists and the last slot to let go frees the record (two-pass removal, sys/kern/tpass.h).
 * A receive thread never changes a table: a source address it does not know (or sees behind
 * another port) becomes a learn request on bridgeintrq, which the stack context serves; BPDUs
 * travel the same queue, so the spanning tree runs in the stack context alone.
 *
 * Fields that receive threads read while the stack context writes them (an entry's interface
 * and expiry, a member's flags and port state, a view's work word) are accessed with atomic
 * loads and stores.
 */
#ifndef SYS_BRIDGE_BRIDGE_H
#define SYS_BRIDGE_BRIDGE_H

#include <stddef.h>
#include <stdint.h>

#include "sys/bridge/bridge_ioctl.h"
#include "sys/kern/callout.h"
#include "sys/kern/exclusion.h"
#include "sys/kern/intrq.h"
#include "sys/kern/tpass.h"
#include "sys/netif/if.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct pool;

#define BRIDGE_RTHASH_SIZE   1024
#define BRIDGE_RTHASH_MASK   (BRIDGE_RTHASH_SIZE - 1)
#define BRIDGE_RTABLE_MAX    100       /* default brtmax */
#define BRIDGE_RTABLE_TIMEOUT 1200     /* default brttimeout, seconds */
#define BRIDGE_RTABLE_PRUNE_PERIOD 300 /* seconds between aging runs */
#define BRIDGE_TIMEOUT_MAX   0x3fffffffu  /* the largest brttimeout (expiry stays positive) */
#define BRIDGE_INTRQ_MAXLEN  256
#define BRIDGE_MTU           1500
#define M_BRIDGED            M_PROTO1  /* set on every frame the bridge queues */

/* A per-thread slot: its own cache line. */
struct bridge_slot {
    uint32_t index;
    uint32_t inuse;
} __attribute__((aligned(64)));

extern struct bridge_slot *bridge_threads;
extern int bridge_nslots;

/* A doubly linked list link: next, and the address of the previous next field. */
#define BRIDGE_LINK(type) \
    struct {              \
        type *next;       \
        type **prevp;     \
    }

struct bridge_member;
struct bridge_rtnode;

/* A member's per-slot links. */
struct bif_slot_links {
    struct tpass_link pend;                     /* pending-add or removal list of the view */
    BRIDGE_LINK(struct bridge_member) priv;     /* the view's private member list */
};

/* The spanning-tree timer record. */
struct bstp_timer {
    uint16_t active;
    uint16_t value;
};

/* A configuration unit: what a port sends, or what a received configuration BPDU said. */
struct bstp_config_unit {
    uint64_t cu_rootid;
    uint64_t cu_bridge_id;
    uint32_t cu_root_path_cost;
    uint16_t cu_message_age;
    uint16_t cu_max_age;
    uint16_t cu_hello_time;
    uint16_t cu_forward_delay;
    uint16_t cu_port_id;
    uint8_t  cu_message_type;
    uint8_t  cu_topology_change_acknowledgment;
    uint8_t  cu_topology_change;
};

struct bridge_member {
    struct tpass_counts bif_counts;             /* pending adds, pending removals (first) */
    BRIDGE_LINK(struct bridge_member) bif_next; /* the shared member list */
    /* Spanning-tree port fields. */
    uint64_t bif_designated_root;
    uint64_t bif_designated_bridge;
    uint32_t bif_path_cost;
    uint32_t bif_designated_cost;
    struct bstp_timer bif_hold_timer;
    struct bstp_timer bif_message_age_timer;
    struct bstp_timer bif_forward_delay_timer;
    uint16_t bif_port_id;
    uint16_t bif_designated_port;
    struct bstp_config_unit bif_config_bpdu;
    uint8_t  bif_state;                         /* BSTP_IFSTATE_* (atomic) */
    uint8_t  bif_topology_change_acknowledge;
    uint8_t  bif_config_pending;
    uint8_t  bif_change_detection_enabled;
    uint8_t  bif_priority;
    struct ifnet *bif_ifp;
    uint32_t bif_flags;                         /* IFBIF_* (atomic) */
    uint64_t bif_saved_capenable_tx;            /* offload hidden while bridged, restored after */
    struct bif_slot_links bif_links[];          /* one per slot */
};

/* An entry's per-slot links. */
struct brt_slot_links {
    struct tpass_link pend;
    BRIDGE_LINK(struct bridge_rtnode) hash;     /* the view's private hash chain */
    BRIDGE_LINK(struct bridge_rtnode) list;     /* the view's private list */
};

struct bridge_rtnode {
    struct tpass_counts brt_counts;
    BRIDGE_LINK(struct bridge_rtnode) brt_hash; /* the shared hash chain */
    BRIDGE_LINK(struct bridge_rtnode) brt_list; /* the shared list */
    struct ifnet *brt_ifp;                      /* atomic */
    int32_t  brt_expire;                        /* mono_time second; 0 static (atomic) */
    uint32_t brt_bucket;
    uint8_t  brt_flags;                         /* IFBAF_* */
    uint8_t  brt_addr[6];
    struct brt_slot_links brt_links[];
};

/* One slot's view of one bridge. The two tpass heads' counts are the pending counts. */
struct bridge_thread_view {
    struct tpass_head mrem;                     /* member removal list; count: pending member work */
    struct tpass_head madd;                     /* member pending-add list (its count unused) */
    struct tpass_head rrem;                     /* entry removal list; count: pending entry work */
    struct tpass_head radd;
    int32_t  work;                              /* nonzero: refresh (atomic; a hint for the owner) */
    struct bridge_member *priv_members;
    struct bridge_rtnode **priv_hash;           /* this view's 1024 buckets */
    struct bridge_rtnode *priv_list;
} __attribute__((aligned(64)));

/* Spanning-tree fields of the bridge. */
struct bstp_bridge {
    uint64_t sc_designated_root;
    uint64_t sc_bridge_id;
    struct bridge_member *sc_root_port;
    uint32_t sc_root_path_cost;
    uint16_t sc_max_age;
    uint16_t sc_hello_time;
    uint16_t sc_forward_delay;
    uint16_t sc_bridge_max_age;
    uint16_t sc_bridge_hello_time;
    uint16_t sc_bridge_forward_delay;
    uint16_t sc_topology_change_time;
    uint16_t sc_hold_time;
    uint16_t sc_bridge_priority;
    uint8_t  sc_topology_change_detected;
    uint8_t  sc_topology_change;
    struct bstp_timer sc_hello_timer;
    struct bstp_timer sc_topology_change_timer;
    struct bstp_timer sc_tcn_timer;
};

struct bridge_softc {
    struct ifnet sc_if;                         /* first: the interface and the bridge are one */
    BRIDGE_LINK(struct bridge_softc) sc_list;   /* bridge_list, newest first */
    struct bstp_bridge sc_stp;
    uint32_t sc_brtmax;
    uint32_t sc_brtcnt;
    uint32_t sc_brttimeout;
    struct callout sc_brcallout;                /* aging */
    struct callout sc_bstpcallout;              /* spanning-tree tick */
    struct bridge_member *sc_iflist;            /* shared member list, newest first */
    struct bridge_rtnode **sc_rthash;           /* shared buckets (the block's first 1024) */
    struct bridge_rtnode *sc_rtlist;            /* shared entry list, newest first */
    uint32_t sc_rthash_key;
    void    *sc_raw;                            /* the allocation the record was carved from */
    uint64_t sc_bpdu_drops;                     /* BPDUs refused by the spanning tree (counted) */
    struct bridge_thread_view sc_views[];       /* one per slot index */
};

extern struct bridge_softc *bridge_list;
extern struct intrq bridgeintrq;
extern ex_lock_t bridge_ex;
extern struct tpass_reminfo bif_tpass_reminfo;
extern struct tpass_reminfo brt_tpass_reminfo;
extern struct pool bridge_rtnode_pool;
extern struct if_clone bridge_cloner;

/* Thread slots. */
int  bridge_pre_main_init(void);
void bridge_pre_main_fini(void);
int  bridge_register(void **slot_out);
int  bridge_deregister(void *slot);
void bridgeattach(int n);

/* Hash of a station address under a bridge's key: the bucket. */
uint32_t bridge_rthash(const struct bridge_softc *sc, const uint8_t *addr);

/* Tables (see bridge_table.cpp for which thread may call what). */
struct bridge_rtnode *bridge_rtnode_lookup(struct bridge_softc *sc, const uint8_t *addr);
struct bridge_rtnode *_bridge_rtnode_lookup_self(struct bridge_softc *sc, const uint8_t *addr, struct work_thread *wtp);
struct ifnet *_bridge_rtlookup_self(struct bridge_softc *sc, const uint8_t *addr, struct work_thread *wtp);
void _bridge_rtnode_insert_self(struct bridge_softc *sc, struct bridge_rtnode *brt, struct work_thread *wtp);
struct bridge_member *bridge_lookup_member(struct bridge_softc *sc, const char *name);
struct bridge_member *bridge_lookup_member_if(struct bridge_softc *sc, const struct ifnet *ifp);
struct bridge_member *_bridge_lookup_member_if_self(struct bridge_softc *sc, const struct ifnet *ifp,
                                                    struct work_thread *wtp);
int  bridge_rtupdate(struct bridge_softc *sc, const uint8_t *addr, struct ifnet *ifp, int setflags, uint8_t flags);
void _bridge_rtupdate_self(struct bridge_softc *sc, const uint8_t *addr, struct ifnet *ifp, int setflags,
                           uint8_t flags, struct work_thread *wtp);
void bridge_intr_input(struct mbuf *m);
void bridge_rtnode_destroy(struct bridge_softc *sc, struct bridge_rtnode *brt);
void bridge_add_member(struct bridge_softc *sc, struct bridge_member *bif);
void bridge_delete_member(struct bridge_softc *sc, struct bridge_member *bif);
void bridge_rtflush(struct bridge_softc *sc, int all);
void bridge_rtdelete(struct bridge_softc *sc, const struct ifnet *ifp);
void bridge_rtage(struct bridge_softc *sc);
void bridge_rttrim(struct bridge_softc *sc);
void bridge_timer(void *arg);
void _bridge_refresh_private_self(struct bridge_softc *sc, struct work_thread *wtp);
/* The view of the caller's slot, or null (no slot). */
struct bridge_thread_view *bridge_view_of(struct bridge_softc *sc, const struct work_thread *wtp);
/* Refreshes the caller's view when it has work; the view, or null (no slot). */
struct bridge_thread_view *bridge_view_fresh(struct bridge_softc *sc, struct work_thread *wtp);
/* Creation and destruction of the tables (stack context; destruction quiesced). */
struct bridge_softc *bridge_softc_alloc(void);
void bridge_softc_free(struct bridge_softc *sc);
/* Drops queued learn requests and BPDUs for sc (each counted as a drop of the queue). */
void bridge_drop_requests(struct bridge_softc *sc);
/* Drains every view's removal lists on behalf of quiesced owners. */
void bridge_drain_all_views(struct bridge_softc *sc);
size_t bridge_member_size(void);

/* Frame paths. */
struct mbuf *bridge_input(struct ifnet *ifp, struct mbuf *m);
int  bridge_output(struct ifnet *ifp, struct mbuf *m, const struct sockaddr *sa, struct rtentry *rt);
void bridge_forward(struct bridge_softc *sc, struct mbuf *m);
void bridge_enqueue(struct bridge_softc *sc, struct ifnet *dst, struct mbuf *m, int runfilt);

/* Control and callbacks. */
int  bridge_ioctl(struct ifnet *ifp, unsigned long cmd, void *data);
int  bridge_init(struct ifnet *ifp);
void bridge_stop(struct ifnet *ifp, int disable);
void bridge_start(struct ifnet *ifp);
int  bridge_clone_create(struct if_clone *ifc, int unit);
int  bridge_clone_destroy(struct ifnet *ifp);
void bridge_ifdetach(struct ifnet *ifp);
/* Runs one control request (the handlers' table) on sc; arg points at the argument record. */
int  bridge_control(struct bridge_softc *sc, uint32_t index, uint32_t len, void *arg, int is_get);

/* Spanning tree (stack context, except bstp_input). */
void bstp_initialization(struct bridge_softc *sc);
void bstp_stop(struct bridge_softc *sc);
struct mbuf *bstp_input(struct ifnet *ifp, struct mbuf *m);
void bstp_intr_input(struct bridge_softc *sc, struct bridge_member *bif, struct mbuf *m);
void bstp_tick(void *arg);
void bstp_set_bridge_priority(struct bridge_softc *sc, uint64_t new_bridge_id);
void bstp_set_port_priority(struct bridge_softc *sc, struct bridge_member *bif, uint16_t new_port_id);
void bstp_set_path_cost(struct bridge_softc *sc, struct bridge_member *bif, uint32_t path_cost);
void bstp_enable_change_detection(struct bridge_member *bif);
void bstp_disable_change_detection(struct bridge_member *bif);

/* Lock-free reads of what the stack context changes. */
static inline uint32_t bif_flags_get(const struct bridge_member *bif)
{
    return __atomic_load_n(&bif->bif_flags, __ATOMIC_RELAXED);
}
static inline uint8_t bif_state_get(const struct bridge_member *bif)
{
    return __atomic_load_n(&bif->bif_state, __ATOMIC_RELAXED);
}
static inline void bif_state_set(struct bridge_member *bif, uint8_t state)
{
    __atomic_store_n(&bif->bif_state, state, __ATOMIC_RELAXED);
}
static inline struct ifnet *brt_ifp_get(const struct bridge_rtnode *brt)
{
    return __atomic_load_n(&brt->brt_ifp, __ATOMIC_RELAXED);
}

#ifdef __cplusplus
}
#endif

#endif
