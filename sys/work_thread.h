/*
 * The work record: one per tracked thread, handed to (or looked up by) every allocation, queue
 * and lock path of the stack. Field order follows the stack's design; words that hold addresses
 * are pointer-sized.
 */
#ifndef SYS_WORK_THREAD_H
#define SYS_WORK_THREAD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct oob_ctl;
struct pii;

/* Work-record flags (also the nw_pthread_create flags). */
#define WT_CORE        0x01u   /* receive ("core") thread */
#define WT_OOB         0x02u   /* out-of-band thread */
#define WT_IRUPT       0x04u   /* owns an interrupt queue */
#define WT_FLOW        0x08u   /* owns a fast-forward cache slot */
#define WT_BRIDGE      0x10u   /* owns a bridge slot */
#define WT_MUST_EXIT   0x20u   /* exits at its next quiesce */

struct tls_rec {
    int32_t  tid;              /* small thread id (1 is the process's first thread) */
    uint32_t owner;            /* owner id used in mutex owner words */
    void    *stackaddr;        /* base of the stack now in use (a proc's while one runs) */
    size_t   stacksize;
};

struct work_thread {
    int32_t  intr_defer;       /* deferral depth: >0 defers interrupt work that would run here */
    int32_t  intr_pending;     /* work was deferred; whoever brings the depth to 0 runs it */
    int32_t  intr_ready;       /* counts as in stack context only with stk_context as well */
    int32_t  stk_context;      /* this thread holds the stack context */
    int32_t  blocked_rcv;      /* blocked in a receive */
    int32_t  receiver;         /* waits for messages on the stack channel */
    int32_t  tidx;             /* thread index (thread id minus 2), -1 until entered */
    int32_t  qidx;             /* interrupt queue in use */
    int32_t  flow_slot;        /* fast-forward cache slot */
    int32_t  bridge_slot;      /* bridge slot */
    struct oob_ctl *oob;       /* out-of-band control record (out-of-band threads) */

    struct mbuf *mbuf_cache;   /* free mbufs kept by this thread */
    int32_t  mbuf_cache_cnt;
    int32_t  mbuf_cache_max;
    struct mbuf *pkt_cache;    /* free mbuf-and-cluster pairs */
    int32_t  pkt_cache_cnt;
    int32_t  pkt_cache_max;

    uintptr_t other_word;      /* a word of other parts' per-thread state */
    void    *istack_top;       /* top of the private interrupt stack */
    void    *istack_saved_sp;  /* stack pointer saved while on it */
    struct tls_rec *tls;       /* the thread's TLS record */

    /* Per-thread state of other parts (mbuf statistics and the like). */
    uint64_t part_state[71];

    void    *istack_block;     /* the private interrupt-stack block */
    int32_t  stack_poke;       /* result of the last interrupt entry's enable operation */
    uint32_t flags;            /* WT_* */
    void   (*quiesce)(void *arg, int die);  /* delivers the quiesce request to this thread */
    void    *quiesce_arg;
    void    *block;            /* the allocation the record was carved from */
    struct pii *pii;           /* private interrupt channel held while not holding the stack */
} __attribute__((aligned(64)));

/* The calling thread's work record, or null for a thread the stack did not create. */
struct work_thread *nw_thread_istracked(void);

/* The calling thread's work record; stops the process when there is none. */
struct work_thread *wtp_self(void);

#ifdef __cplusplus
}
#endif

#endif
