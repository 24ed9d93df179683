// Weak stand-ins until the queueing disciplines land: no regulator is ever installed by the
// stack itself, so the regulator's dequeue only takes from the discipline in force, and
// disable puts the FIFO back in force after the discipline's purge.
#include <cerrno>

#include "sys/netif/if.h"

extern "C" {
__attribute__((weak)) struct mbuf *tbr_dequeue(struct ifq *q, int op)
{
    return ifq_disc_dequeue(q, op);
}

__attribute__((weak)) int altq_disable(struct ifq *q)
{
    if (!altq_is_enabled(q))
        return 0;
    ifq_purge(q);
    q->altq_flags &= ~(ALTQF_ENABLED | ALTQF_CLASSIFY);
    ifq_set_discipline(q, &ifq_fifo);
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
