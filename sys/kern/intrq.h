/*
 * Protocol input queues. Producers in any thread append packets under the stack's work-list
 * lock (inside a deferral section) and link a queue that became non-empty into the circular
 * work list; the stack-context holder drains the list one packet per queue per turn
 * (process_pkts).
 */
#ifndef SYS_KERN_INTRQ_H
#define SYS_KERN_INTRQ_H

#include <stdint.h>
#include "sys/kern/work_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;

struct intrq {
    struct mbuf *head;             /* packets, linked through their next-packet link */
    struct mbuf *tail;
    int32_t  len;
    int32_t  maxlen;
    int32_t  drops;
    void   (*handler)(struct mbuf *m);     /* called in stack context with one packet */
    struct intrq  *next;           /* work-list link (circular); a queue off the list points at */
    struct intrq **prevp;          /* itself and has no back link */
    /* Optional: takes one packet and keeps len itself (queues that hold packets another way). */
    struct mbuf *(*dequeue)(struct intrq *q);
};

/* An idle queue (self-linked) with its handler and limit. */
void intrq_init(struct intrq *q, void (*handler)(struct mbuf *), int maxlen);
static inline int intrq_on_worklist(const struct intrq *q) { return q->prevp != 0; }

/*
 * With the work-list lock held: appends the packet and links the queue when it became
 * non-empty; returns 0. A queue at its limit counts a drop, takes nothing and returns ENOBUFS
 * (the caller frees the packet after releasing the lock).
 */
int  intrq_append_locked(struct intrq *q, struct mbuf *m);
/* With the work-list lock held: links a queue with a dequeue operation that became non-empty. */
void intrq_link_locked(struct intrq *q);

/*
 * The whole producer protocol: deferral section, work-list lock, append, then
 * poke_stack_pkt_q (which releases the lock and wakes an idle stack). A dropped packet is
 * freed; returns 0 or ENOBUFS.
 */
int  intrq_enqueue(struct intrq *q, struct mbuf *m, struct work_thread *wtp);

/*
 * For a queue whose owner goes (a driver's own input queue at its detach, stack context, the
 * other threads quiesced): its packets are freed and it leaves the work list.
 */
void intrq_remove(struct intrq *q);

#ifdef __cplusplus
}
#endif

#endif
