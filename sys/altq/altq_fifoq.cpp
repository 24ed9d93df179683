// The FIFO queue discipline: one drop-tail queue with a limit of its own and statistics.
#include <cerrno>

#include "sys/altq/altq.h"
#include "sys/altq/altq_dev.h"
#include "sys/altq/altq_red.h"
#include "sys/altq/altq_wire.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"

namespace {

// Keeps one drop-tail packet queue for each attached interface and carries out the device commands
// that manage it. fifoq_ifattach hangs a fifoq_state on the interface's send queue as altq_disc,
// and the enqueue, dequeue and request functions find it there again. The same states are chained
// on fifoq_list, which close and interface removal walk. Packets are linked through m_nextpkt, and
// both the state's own length and the send queue's ifq_len follow each packet in and out.
constexpr int kDefaultLimit = 50;

// q_head and q_tail are both null or both set. q_len may exceed q_limit for a while after the
// limit is lowered: nothing queued is dropped, but new packets are refused until the queue has
// drained.
struct fifoq_state {
    struct fifoq_state *q_next;
    struct ifq *q_ifq;
    struct mbuf *q_head;
    struct mbuf *q_tail;
    int q_len;
    int q_limit;
    struct pktcnt xmit_cnt;
    struct pktcnt drop_cnt;
    // Counts how often a dequeue has emptied the queue; a purge does not count.
    uint32_t period;
};

struct fifoq_state *fifoq_list;

// Takes over the packet in either case: it is queued, or freed with ENOBUFS. With a limit of 2 the
// third packet waiting is dropped, and with 0 each one is.
int fifoq_enqueue(struct ifq *ifq, struct mbuf *m, struct altq_pktattr *)
{
    auto *q = static_cast<struct fifoq_state *>(ifq->altq_disc);
    if (q->q_len >= q->q_limit) {
        q->drop_cnt.packets++;
        q->drop_cnt.bytes += static_cast<uint64_t>(m->m_pkthdr.len);
        m_freem(m);
        return ENOBUFS;
    }
    // The new tail must end the chain, since fifoq_dequeue takes its next head from this link.
    m->m_nextpkt = nullptr;
    if (q->q_tail == nullptr)
        q->q_head = m;
    else
        q->q_tail->m_nextpkt = m;
    q->q_tail = m;
    q->q_len++;
    ifq->ifq_len++;
    return 0;
}

struct mbuf *fifoq_dequeue(struct ifq *ifq, int op)
{
    auto *q = static_cast<struct fifoq_state *>(ifq->altq_disc);
    struct mbuf *m = q->q_head;
    // A poll only shows the head, so the remove that follows returns the same packet.
    if (op == ALTDQ_POLL || m == nullptr)
        return m;
    q->q_head = m->m_nextpkt;
    if (q->q_head == nullptr) {
        q->q_tail = nullptr;
        q->period++;
    }
    m->m_nextpkt = nullptr;
    q->q_len--;
    ifq->ifq_len--;
    q->xmit_cnt.packets++;
    q->xmit_cnt.bytes += static_cast<uint64_t>(m->m_pkthdr.len);
    return m;
}

// Frees the packets without counting them as drops and leaves ifq_len alone, which fifoq_request
// resets itself.
void fifoq_purge(struct fifoq_state *q)
{
    while (struct mbuf *m = q->q_head) {
        q->q_head = m->m_nextpkt;
        m->m_nextpkt = nullptr;
        m_freem(m);
    }
    q->q_tail = nullptr;
    q->q_len = 0;
}

int fifoq_request(struct ifq *ifq, int req, void *)
{
    auto *q = static_cast<struct fifoq_state *>(ifq->altq_disc);
    if (req == ALTRQ_PURGE) {
        fifoq_purge(q);
        if (altq_is_enabled(ifq))
            ifq->ifq_len = 0;
    }
    return 0;
}

struct fifoq_state *fifoq_find(char *name)
{
    return static_cast<struct fifoq_state *>(altq_lookup(altq_ifname(name), ALTQT_FIFOQ));
}

void list_remove(struct fifoq_state *q)
{
    // Walks the links rather than the states, so that removing the first entry needs no special
    // case.
    for (struct fifoq_state **pp = &fifoq_list; *pp != nullptr; pp = &(*pp)->q_next)
        if (*pp == q) {
            *pp = q->q_next;
            return;
        }
    log(LOG_ERR, "fifoq_detach: no state in fifoq_list!\n");
}

void fifoq_ifgone(struct ifnet *ifp);

int fifoq_ifattach(char *name)
{
    struct ifnet *ifp = ifunit(altq_ifname(name));
    if (ifp == nullptr)
        return ENXIO;
    auto *q = static_cast<struct fifoq_state *>(malloc_bsd(sizeof(struct fifoq_state), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (q == nullptr)
        return ENOMEM;
    q->q_ifq = &ifp->if_snd;
    q->q_limit = kDefaultLimit;
    int err = altq_attach(q->q_ifq, ALTQT_FIFOQ, q, fifoq_enqueue, fifoq_dequeue, fifoq_request, nullptr, nullptr);
    if (err != 0) {
        free_bsd(q, M_DEVBUF);
        return err;
    }
    // Linked only after the attach has succeeded, so a failure has nothing but the memory to undo.
    q->q_next = fifoq_list;
    fifoq_list = q;
    altq_on_ifgone(ALTQT_FIFOQ, fifoq_ifgone);
    return 0;
}

// If altq_detach refuses, q is emptied but stays allocated and on fifoq_list; otherwise q is gone
// on return.
int fifoq_ifdetach(struct fifoq_state *q)
{
    struct ifq *ifq = q->q_ifq;
    if (ifq->altq_disc == q) {
        if (altq_is_enabled(ifq))
            altq_disable(ifq);
        fifoq_purge(q);
        if (int err = altq_detach(ifq))
            return err;
    }
    fifoq_purge(q);
    list_remove(q);
    free_bsd(q, M_DEVBUF);
    return 0;
}

void fifoq_ifgone(struct ifnet *ifp)
{
    struct fifoq_state **pp = &fifoq_list;
    while (*pp != nullptr) {
        struct fifoq_state *q = *pp;
        if (q->q_ifq == &ifp->if_snd) {
            *pp = q->q_next;
            fifoq_purge(q);
            free_bsd(q, M_DEVBUF);
        } else {
            pp = &q->q_next;
        }
    }
}

}  // namespace

extern "C" {

int fifoqopen(uint32_t, int, int, struct lwp *)
{
    altq_on_ifgone(ALTQT_FIFOQ, fifoq_ifgone);
    return 0;
}

int fifoqclose(uint32_t, int, int, struct lwp *)
{
    int first = 0;
    while (fifoq_list != nullptr) {
        struct fifoq_state *q = fifoq_list;
        int err = fifoq_ifdetach(q);
        if (err != 0) {
            if (first == 0)
                first = err;
            // A state that could not be detached is still at the head. Taking it off here lets the
            // loop end.
            if (fifoq_list == q) {
                fifoq_list = q->q_next;
                fifoq_purge(q);
                free_bsd(q, M_DEVBUF);
            }
        }
    }
    return first;
}

int fifoqioctl(uint32_t, unsigned long cmd, void *data, int, struct lwp *l)
{
    // Reading statistics needs no authorization; the other commands do.
    if (cmd != FIFOQ_GETSTATS)
        if (int err = altq_auth(l, KAUTH_REQ_NETWORK_ALTQ_FIFOQ))
            return err;
    if (cmd == FIFOQ_IF_ATTACH)
        return fifoq_ifattach(static_cast<struct altq_ifreq *>(data)->ifname);
    if (cmd != FIFOQ_IF_DETACH && cmd != FIFOQ_ENABLE && cmd != FIFOQ_DISABLE && cmd != FIFOQ_CONFIG &&
        cmd != FIFOQ_GETSTATS)
        return EINVAL;
    struct fifoq_state *q = fifoq_find(static_cast<struct altq_ifreq *>(data)->ifname);
    if (q == nullptr)
        return EBADF;
    switch (cmd) {
    case FIFOQ_IF_DETACH:
        return fifoq_ifdetach(q);
    case FIFOQ_ENABLE:
        return altq_enable(q->q_ifq);
    case FIFOQ_DISABLE:
        return altq_disable(q->q_ifq);
    case FIFOQ_CONFIG: {
        auto *c = static_cast<struct fifoq_conf *>(data);
        // A negative limit becomes 0, so -5 is stored as 0, and the caller gets the value used
        // back in its record.
        int limit = c->fifoq_limit < 0 ? 0 : c->fifoq_limit;
        altq_queue_lock(q->q_ifq);
        q->q_limit = limit;
        altq_queue_unlock(q->q_ifq);
        c->fifoq_limit = limit;
        return 0;
    }
    default: {
        auto *s = static_cast<struct fifoq_getstats *>(data);
        // The lock keeps the counters from changing between one copy and the next.
        altq_queue_lock(q->q_ifq);
        s->q_len = q->q_len;
        s->q_limit = q->q_limit;
        s->xmit_packets = q->xmit_cnt.packets;
        s->xmit_bytes = q->xmit_cnt.bytes;
        s->drop_packets = q->drop_cnt.packets;
        s->drop_bytes = q->drop_cnt.bytes;
        s->period = q->period;
        altq_queue_unlock(q->q_ifq);
        return 0;
    }
    }
}

}  // extern "C"
