/*
 * The work record: one per tracked thread, handed to (or looked up by) every allocation, queue
 * and lock path of the stack. Field order follows the stack's design; words that hold addresses
 * are pointer-sized. Fields after `pii` are this carrier's own additions.
 */
#ifndef SYS_KERN_WORK_THREAD_H
#define SYS_KERN_WORK_THREAD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct oob_ctl;
struct pii;
struct plat_tls;
struct ient;

/* Work-record flags (also the nw_pthread_create flags). */
#define WT_CORE        0x01u   /* receive ("core") thread */
#define WT_OOB         0x02u   /* out-of-band thread */
#define WT_IRUPT       0x04u   /* owns an interrupt queue */
#define WT_FLOW        0x08u   /* owns a fast-forward cache slot */
#define WT_BRIDGE      0x10u   /* owns a bridge slot */
#define WT_MUST_EXIT   0x20u   /* exits at its next quiesce */

/* Size of the private interrupt stack (the usable part; a guard page lies below it). */
#define WT_ISTACK_SIZE (64u * 1024u)

typedef void (*nw_quiesce_fn)(void *arg, int die);

struct work_thread {
    int32_t  intr_defer;       /* deferral depth: >0 defers interrupt work that would run here */
    int32_t  intr_pending;     /* work was deferred; whoever brings the depth to 0 runs it */
    int32_t  intr_ready;       /* counts as in stack context only with stk_context as well */
    int32_t  stk_context;      /* this thread holds the stack context */
    int32_t  blocked_rcv;      /* blocked in a receive */
    int32_t  receiver;         /* waits for messages on the stack channel */
    int32_t  tidx;             /* thread index (thread id minus 2), -1 until entered */
    int32_t  qidx;             /* interrupt queue in use */
    void    *flow_slot;        /* fast-forward cache slot */
    void    *bridge_slot;      /* bridge slot */
    struct oob_ctl *oob;       /* out-of-band control record (out-of-band threads) */

    struct mbuf *mbuf_cache;   /* free mbufs kept by this thread */
    int32_t  mbuf_cache_cnt;
    int32_t  mbuf_cache_max;
    struct mbuf *pkt_cache;    /* free mbuf-and-cluster pairs */
    int32_t  pkt_cache_cnt;
    int32_t  pkt_cache_max;

    uintptr_t other_word;      /* a word of other parts' per-thread state */
    void    *istack_top;       /* top of the private interrupt stack */
    void    *istack_saved_sp;  /* stack pointer saved while on it (non-null: running on it) */
    struct plat_tls *tls;      /* the thread's TLS record (thread id, owner id, stack in use) */

    /* Per-thread state of other parts (mbuf statistics and the like). */
    uint64_t part_state[71];

    void    *istack_block;     /* the private interrupt-stack block (mapping with a guard page) */
    int32_t  stack_poke;       /* result of the last interrupt entry's enable operation */
    uint32_t flags;            /* WT_* */
    nw_quiesce_fn quiesce;     /* delivers the quiesce request to this thread */
    void    *quiesce_arg;
    void    *block;            /* the allocation the record was carved from */
    struct pii *pii;           /* the thread's own private interrupt channel record */

    /* Carrier additions. */
    int32_t  tid;              /* the platform's thread id, for joining */
    int32_t  own_qidx;         /* interrupt queue registered for this thread (-1: none) */
    int32_t  ending;           /* told to end: unwinds to its start function and returns */
    int32_t  ex_held;          /* exclusion locks held now (a switch of lock forms checks it) */
    int32_t  in_init;          /* running its init function (thread creation is refused there) */
    void    *altstack;         /* alternate signal stack */
    void    *stack_base;       /* the thread's own stack (proc0 runs on it) */
    struct ient *ilist;        /* entries taken off the queue and not yet run */
    struct ient **ilist_tailp;
    /* Running its interrupt queue from the pulse wait: it tries to take the stack context right
     * after, so a packet it queues for the stack needs no pulse to the stack channel. */
    int32_t takes_stack_next;
    int32_t pkts_poke_due; /* such a pulse was left out: sent if the thread ends instead */
} __attribute__((aligned(64)));

/* The calling thread's work record, or null for a thread the stack did not create. */
struct work_thread *nw_thread_istracked(void);

/* Same, for hot paths: one thread-local load. */
extern __thread struct work_thread *nw_wtp_self;
static inline struct work_thread *nw_thread_istracked_fast(void) { return nw_wtp_self; }

/* The calling thread's work record; stops the process when there is none. */
struct work_thread *wtp_self(void);

/* Code that may run in any thread counts itself in the stack context only when both are set. */
static inline int wtp_in_stack(const struct work_thread *wtp)
{
    return wtp != NULL && wtp->stk_context && wtp->intr_ready;
}

#ifdef __cplusplus
}
#endif

#endif
