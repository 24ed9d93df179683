// What raw sockets of IPv4 and IPv6 share: the delivery walk over a family's raw blocks and
// the rule of their ends.
#include "sys/netinet/raw_inet.h"

#include "sys/mem/mbuf.h"
#include "sys/netinet/in_pcb.h"

extern "C" {

enum raw_outcome raw_deliver_all(struct inpcbtable *t, const struct raw_walk *w, struct mbuf *m)
{
    struct inpcb_hdr *last = nullptr;
    struct inpcb_hdr *end = inpcbtable_end(t);
    for (struct inpcb_hdr *h = inpcbtable_first(t); h != end; h = h->inph_queue.cqe_next) {
        if (h->inph_af != w->family || !w->takes(h, w->arg))
            continue;
        if (last != nullptr)
            if (struct mbuf *n = m_copym(m, 0, M_COPYALL, M_DONTWAIT))
                (void)w->deliver(last, n, w->arg);
        last = h;
    }
    if (last == nullptr)
        return RAW_NOBODY;
    return w->deliver(last, m, w->arg) ? RAW_DELIVERED : RAW_REFUSED;
}

int raw_ends_take(const struct inpcb_hdr *pcb, const struct inet_ends *e)
{
    struct inet_ends mine;
    inet_family_of(pcb)->pcb_ends(pcb, &mine);
    if (mine.family != e->family)
        return 0;
    if (!inet_addr_is_any(mine.family, &mine.src) && !inet_addr_eq(mine.family, &mine.src, &e->dst))
        return 0;
    if (!inet_addr_is_any(mine.family, &mine.dst) && !inet_addr_eq(mine.family, &mine.dst, &e->src))
        return 0;
    return 1;
}

}  // extern "C"
