// The PPP layers' packet queues.
#include "sys/ppp/ppp_pktq.h"

#include <cerrno>

#include "sys/mem/mbuf.h"

extern "C" {

void ppp_pktq_init(struct ppp_pktq *q, int maxlen)
{
    q->head = q->tail = nullptr;
    q->len = 0;
    q->maxlen = maxlen;
    q->drops = 0;
}

// On refusal the caller still holds the packet; the oldest queued ones are never pushed out to
// make room.
int ppp_pktq_put(struct ppp_pktq *q, struct mbuf *m)
{
    if (q->maxlen > 0 && q->len >= q->maxlen) {
        q->drops++;
        return ENOBUFS;
    }
    m->m_nextpkt = nullptr;
    if (q->tail != nullptr)
        q->tail->m_nextpkt = m;
    else
        q->head = m;
    q->tail = m;
    q->len++;
    return 0;
}

struct mbuf *ppp_pktq_get(struct ppp_pktq *q)
{
    struct mbuf *m = q->head;
    if (m == nullptr)
        return nullptr;
    q->head = m->m_nextpkt;
    // Without this, the next put would link its packet behind one the caller now holds, and head
    // would stay null.
    if (q->head == nullptr)
        q->tail = nullptr;
    m->m_nextpkt = nullptr;
    q->len--;
    return m;
}

void ppp_pktq_purge(struct ppp_pktq *q)
{
    // Each packet is unlinked before it is freed, so no link is read from freed memory.
    while (struct mbuf *m = ppp_pktq_get(q))
        m_freem(m);
}

}  // extern "C"
