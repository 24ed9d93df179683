// Protocol input queues: the producer side of the stack's work list.
#include "sys/kern/intrq.h"

#include <cerrno>

#include "sys/kern/exclusion.h"
#include "sys/kern/receive_loop.h"
#include "sys/mem/mbuf.h"
#include "sys/kern/stk_ctl.h"

extern "C" {

void intrq_init(struct intrq *q, void (*handler)(struct mbuf *), int maxlen)
{
    q->head = q->tail = nullptr;
    q->len = 0;
    q->maxlen = maxlen;
    q->drops = 0;
    q->handler = handler;
    q->next = q;
    // A null prevp marks the queue as off the work list; intrq_link_locked and intrq_remove both
    // test it.
    q->prevp = nullptr;
    q->dequeue = nullptr;
}

// Links q at the tail of the circular work list (just before its head).
void intrq_link_locked(struct intrq *q)
{
    if (q->prevp != nullptr)
        return;
    struct intrq *head = stk_ctl.pkt_worklist;
    if (head == nullptr) {
        q->next = q;
        q->prevp = &q->next;
        // Read without the lock by the holder's "packets waiting?" tests.
        __atomic_store_n(&stk_ctl.pkt_worklist, q, __ATOMIC_RELEASE);
        return;
    }
    // The old tail is reached through head->prevp, so q must copy that pointer before it is
    // overwritten. With A alone, adding B gives A.next = B, B.next = A and A.prevp = &B.next.
    q->next = head;
    q->prevp = head->prevp;
    *head->prevp = q;
    head->prevp = &q->next;
}

int intrq_append_locked(struct intrq *q, struct mbuf *m)
{
    // With maxlen 2 the third packet is counted as a drop and m is left untouched, still the
    // caller's to free.
    if (q->len >= q->maxlen) {
        q->drops++;
        return ENOBUFS;
    }
    m->m_nextpkt = nullptr;
    if (q->tail != nullptr)
        q->tail->m_nextpkt = m;
    else
        q->head = m;
    q->tail = m;
    if (++q->len == 1)
        intrq_link_locked(q);
    return 0;
}

// Consumes m either way: a refused packet is freed here, so the caller must not use it after
// ENOBUFS.
int intrq_enqueue(struct intrq *q, struct mbuf *m, struct work_thread *wtp)
{
    nw_ex_enter(&stk_ctl.pkt_ex, wtp);
    int err = intrq_append_locked(q, m);
    poke_stack_pkt_q();
    nw_defer_leave(wtp);
    if (err != 0)
        m_freem_wtp(m, wtp);
    return err;
}

void intrq_remove(struct intrq *q)
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    nw_ex_enter(&stk_ctl.pkt_ex, wtp);
    // The chain is detached under pkt_ex and freed only after leaving it, so producers do not wait
    // for the frees.
    struct mbuf *m = q->head;
    q->head = q->tail = nullptr;
    q->len = 0;
    if (q->prevp != nullptr) {
        if (q->next == q) {
            __atomic_store_n(&stk_ctl.pkt_worklist, nullptr, __ATOMIC_RELEASE);
        } else {
            *q->prevp = q->next;
            q->next->prevp = q->prevp;
            // Removing the head passes the role to its successor, keeping the remaining queues
            // reachable.
            if (stk_ctl.pkt_worklist == q)
                __atomic_store_n(&stk_ctl.pkt_worklist, q->next, __ATOMIC_RELEASE);
        }
        q->next = q;
        q->prevp = nullptr;
    }
    nw_ex_leave(&stk_ctl.pkt_ex, wtp);
    while (m != nullptr) {
        struct mbuf *next = m->m_nextpkt;
        m->m_nextpkt = nullptr;
        m_freem_wtp(m, wtp);
        m = next;
    }
}

} // extern "C"
