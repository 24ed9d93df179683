// The class queue of the disciplines.
#include "sys/altq/altq_classq.h"

#include "sys/altq/altq.h"
#include "sys/kern/arc4random.h"
#include "sys/mem/mbuf.h"

extern "C" {

// The head is not stored: it is the packet after the tail in the ring, so one pointer reaches both
// ends. An empty queue gives null.
struct mbuf *qhead(const class_queue_t *q)
{
    return q->tail_ != nullptr ? q->tail_->m_nextpkt : nullptr;
}

// qlim_ is not checked here, so a limit has to be enforced before the call.
void _addq(class_queue_t *q, struct mbuf *m)
{
    struct mbuf *t = q->tail_;
    if (t != nullptr) {
        m->m_nextpkt = t->m_nextpkt;
        t->m_nextpkt = m;
    } else {
        // A lone packet links to itself, which is how the removers recognize the last one.
        m->m_nextpkt = m;
    }
    q->tail_ = m;
    q->qlen_++;
}

struct mbuf *_getq(class_queue_t *q)
{
    struct mbuf *t = q->tail_;
    if (t == nullptr)
        return nullptr;
    struct mbuf *m = t->m_nextpkt;
    if (m == t) {
        ALTQ_ASSERT(qlen(q) == 1);
        q->tail_ = nullptr;
    } else {
        t->m_nextpkt = m->m_nextpkt;
    }
    q->qlen_--;
    m->m_nextpkt = nullptr;
    return m;
}

// Links run one way only, so finding the tail's predecessor walks the whole ring; the cost grows
// with the queue length, unlike _getq.
struct mbuf *_getq_tail(class_queue_t *q)
{
    struct mbuf *t = q->tail_;
    if (t == nullptr)
        return nullptr;
    struct mbuf *prev = t;
    while (prev->m_nextpkt != t)
        prev = prev->m_nextpkt;
    if (prev == t) {
        ALTQ_ASSERT(qlen(q) == 1);
        q->tail_ = nullptr;
    } else {
        prev->m_nextpkt = t->m_nextpkt;
        q->tail_ = prev;
    }
    q->qlen_--;
    t->m_nextpkt = nullptr;
    return t;
}

struct mbuf *_getq_random(class_queue_t *q)
{
    struct mbuf *t = q->tail_;
    if (t == nullptr)
        return nullptr;
    if (t->m_nextpkt == t) {
        ALTQ_ASSERT(qlen(q) == 1);
        q->tail_ = nullptr;
        q->qlen_--;
        t->m_nextpkt = nullptr;
        return t;
    }
    // The n-th packet from the head: prev is the one before it.
    unsigned n = arc4random() % static_cast<unsigned>(qlen(q));
    // With packets A, B, C (tail C) and n = 2, prev goes C, A, B and m ends at C; the tail then
    // moves to B.
    struct mbuf *prev = t;
    struct mbuf *m = t->m_nextpkt;
    for (unsigned i = 0; i < n; i++) {
        prev = m;
        m = m->m_nextpkt;
    }
    prev->m_nextpkt = m->m_nextpkt;
    if (m == t)
        q->tail_ = prev;
    q->qlen_--;
    m->m_nextpkt = nullptr;
    return m;
}

// A packet that is not in this queue is left alone, and qlen_ with it: after a full lap prev is
// back at the tail and the link test fails.
void _removeq(class_queue_t *q, struct mbuf *m)
{
    struct mbuf *t = q->tail_;
    if (t == nullptr)
        return;
    struct mbuf *prev = t;
    do {
        if (prev->m_nextpkt == m)
            break;
        prev = prev->m_nextpkt;
    } while (prev != t);
    if (prev->m_nextpkt != m)
        return;
    if (prev == m) {
        q->tail_ = nullptr;  // m was the only packet
    } else {
        prev->m_nextpkt = m->m_nextpkt;
        if (m == t)
            q->tail_ = prev;
    }
    q->qlen_--;
    m->m_nextpkt = nullptr;
}

void _flushq(class_queue_t *q)
{
    while (struct mbuf *m = _getq(q))
        m_freem(m);
    ALTQ_ASSERT(qlen(q) == 0);
}

}  // extern "C"
