// Weak stand-ins until the queueing disciplines land (owner: the ALTQ task): no discipline or
// regulator is ever attached, so the regulator's dequeue takes the plain queue's head and
// disable and detach have nothing to undo.
#include <cerrno>

#include "sys/netif/if.h"

extern "C" {
__attribute__((weak)) struct mbuf *tbr_dequeue(struct ifq *q, int op)
{
    if (op == ALTDQ_POLL)
        return q->ifq_head;
    return ifq_take(q);
}

__attribute__((weak)) int altq_disable(struct ifq *q)
{
    if (!altq_is_enabled(q))
        return 0;
    if (q->altq_request != nullptr)
        q->altq_request(q, ALTRQ_PURGE, nullptr);
    q->altq_flags &= ~(ALTQF_ENABLED | ALTQF_CLASSIFY);
    return 0;
}

__attribute__((weak)) int altq_detach(struct ifq *q)
{
    if (!(q->altq_flags & ALTQF_READY))
        return ENXIO;
    if (altq_is_enabled(q))
        return EBUSY;
    if (!altq_is_attached(q))
        return 0;
    q->altq_type = 0;
    q->altq_disc = nullptr;
    q->altq_enqueue = nullptr;
    q->altq_dequeue = nullptr;
    q->altq_request = nullptr;
    q->altq_clfier = nullptr;
    q->altq_classify = nullptr;
    q->altq_flags &= ALTQF_READY;
    return 0;
}
}
