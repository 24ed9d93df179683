// The interface send queue: its disciplines (the FIFO, and the queueing discipline attached
// through the ALTQ members), the operations every sender and driver uses, and the start
// contract.
//
// Senders run in any thread. The enqueue path takes the send-queue lock inside a deferral
// section and calls the driver's start with both still held (also after a drop, so that a full
// queue drains); start takes packets off under the lock and, when it is done, leaves exactly
// once more than it entered, which releases the caller's lock and deferral. Output bytes and
// multicasts are counted when a packet is queued.
#include "sys/netif/ifq.h"

#include <cerrno>

#include "sys/kern/receive_loop.h"
#include "sys/kern/stk_work.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"

namespace {

// ---- The FIFO: drop-tail up to the queue's limit ----------------------------------------------

void fifo_append(struct ifq *q, struct mbuf *m)
{
    m->m_nextpkt = nullptr;
    if (q->ifq_tail == nullptr)
        q->ifq_head = m;
    else
        q->ifq_tail->m_nextpkt = m;
    q->ifq_tail = m;
    q->ifq_len++;
}

struct mbuf *fifo_take(struct ifq *q)
{
    struct mbuf *m = q->ifq_head;
    if (m != nullptr) {
        q->ifq_head = m->m_nextpkt;
        if (q->ifq_head == nullptr)
            q->ifq_tail = nullptr;
        m->m_nextpkt = nullptr;
        q->ifq_len--;
    }
    return m;
}

int fifo_enqueue(struct ifq *q, struct mbuf *m, struct altq_pktattr *)
{
    if (q->ifq_len >= q->ifq_maxlen) {
        m_freem(m);
        return ENOBUFS;
    }
    fifo_append(q, m);
    return 0;
}

struct mbuf *fifo_dequeue(struct ifq *q, int op)
{
    return op == ALTDQ_POLL ? q->ifq_head : fifo_take(q);
}

int fifo_request(struct ifq *q, int req, void *)
{
    if (req != ALTRQ_PURGE)
        return EINVAL;
    while (struct mbuf *m = fifo_take(q))
        m_freem(m);
    return 0;
}

// ---- The queueing discipline attached through the ALTQ members --------------------------------

int altq_disc_enqueue(struct ifq *q, struct mbuf *m, struct altq_pktattr *pa) { return q->altq_enqueue(q, m, pa); }
struct mbuf *altq_disc_dequeue(struct ifq *q, int op) { return q->altq_dequeue(q, op); }
int altq_disc_request(struct ifq *q, int req, void *arg) { return q->altq_request(q, req, arg); }

const struct ifq_discipline *in_force(const struct ifq *q) { return __atomic_load_n(&q->ifq_disc, __ATOMIC_ACQUIRE); }

// One start callback on its way per interface index; the records live as long as the process,
// so a callback that arrives after its interface went finds its record (and at worst starts
// the newcomer of that index on an empty queue).
struct stk_work start_works[IF_INDEX_MAX];

}  // namespace

extern "C" {

const struct ifq_discipline ifq_fifo = {"fifo", fifo_enqueue, fifo_dequeue, fifo_request, 0};
const struct ifq_discipline ifq_altq = {"altq", altq_disc_enqueue, altq_disc_dequeue, altq_disc_request, 1};

void ifq_init(struct ifq *q, int maxlen)
{
    *q = {};
    q->ifq_maxlen = maxlen;
    q->ifq_disc = &ifq_fifo;
}

int ifq_put(struct ifq *q, struct mbuf *m, struct altq_pktattr *pa)
{
    int err = q->ifq_disc->enqueue(q, m, pa);
    if (err != 0)
        q->ifq_drops++;
    return err;
}

struct mbuf *ifq_disc_dequeue(struct ifq *q, int op)
{
    return q->ifq_disc->dequeue(q, op);
}

struct mbuf *ifq_get(struct ifq *q)
{
    return tbr_is_on(q) ? tbr_dequeue(q, ALTDQ_REMOVE) : ifq_disc_dequeue(q, ALTDQ_REMOVE);
}

struct mbuf *ifq_poll(struct ifq *q)
{
    return tbr_is_on(q) ? tbr_dequeue(q, ALTDQ_POLL) : ifq_disc_dequeue(q, ALTDQ_POLL);
}

void ifq_purge(struct ifq *q)
{
    q->ifq_disc->request(q, ALTRQ_PURGE, nullptr);
}

int ifq_wants_attributes(const struct ifq *q)
{
    return in_force(q)->wants_attributes;
}

int ifq_regulated(const struct ifq *q)
{
    return in_force(q) != &ifq_fifo || __atomic_load_n(&q->altq_tbr, __ATOMIC_ACQUIRE) != nullptr;
}

void ifq_classify(struct ifq *q, struct mbuf *m, int af, struct altq_pktattr *pa)
{
    *pa = {nullptr, 0, nullptr};
    if (!ifq_wants_attributes(q))
        return;
    pa->pattr_af = af;
    pa->pattr_hdr = mtod(m, char *);
    if ((__atomic_load_n(&q->altq_flags, __ATOMIC_ACQUIRE) & ALTQF_CLASSIFY) && q->altq_classify != nullptr)
        pa->pattr_class = q->altq_classify(q->altq_clfier, m, af);
}

void ifq_set_discipline(struct ifq *q, const struct ifq_discipline *d)
{
    __atomic_store_n(&q->ifq_disc, d, __ATOMIC_RELEASE);
}

int ifq_enqueue_wtp(struct ifnet *ifp, struct mbuf *m, struct altq_pktattr *pa, struct work_thread *wtp)
{
    int len = m->m_pkthdr.len;
    bool mcast = (m->m_flags & M_MCAST) != 0;
    if_snd_enter(ifp, wtp);
    int err = ifq_put(&ifp->if_snd, m, pa);
    if (err == 0) {
        ifp->if_obytes += static_cast<uint64_t>(len);
        if (mcast)
            ifp->if_omcasts++;
    }
    if (ifp->if_flags2 & IFF2_NOSTART)
        if_snd_leave(ifp, wtp);
    else
        ifp->if_start(ifp);
    return err;
}

int ifq_enqueue(struct ifnet *ifp, struct mbuf *m, struct altq_pktattr *pa)
{
    return ifq_enqueue_wtp(ifp, m, pa, nw_thread_istracked_fast());
}

int ifq_enqueue2(struct ifnet *ifp, struct ifq *q, struct mbuf *m, struct altq_pktattr *pa)
{
    // A queue of the caller's own stands in for the send queue only while the FIFO runs it.
    struct ifq *snd = &ifp->if_snd;
    struct ifq *to = q != nullptr && snd->ifq_disc == &ifq_fifo ? q : snd;
    int err = to->ifq_disc->enqueue(to, m, pa);
    if (err != 0) {
        snd->ifq_drops++;
        ifp->if_oerrors++;
    }
    return err;
}

int32_t if_snd_next_len(struct ifnet *ifp)
{
    ex_section guard(&ifp->if_snd_ex, nw_thread_istracked_fast());
    struct mbuf *m = ifq_poll(&ifp->if_snd);
    return m != nullptr ? m->m_pkthdr.len : 0;
}

// Whether a callback is on its way is kept per index: the queue length says nothing about it
// (packets queued in the stack context, or left by a start that stopped early, have none).
int if_ctxt_check(struct ifnet *ifp, struct stk_request *)
{
    if (wtp_in_stack(nw_thread_istracked_fast()))
        return 0;
    stk_work_schedule(&start_works[ifp->if_index], if_start_cb, reinterpret_cast<void *>(static_cast<uintptr_t>(ifp->if_index)));
    return 1;
}

void if_start_cb(void *index_as_ptr)
{
    auto idx = static_cast<unsigned>(reinterpret_cast<uintptr_t>(index_as_ptr));
    struct ifnet *ifp = if_byindex(idx);
    if (ifp == nullptr)
        return;
    struct work_thread *wtp = nw_thread_istracked_fast();
    if_snd_enter(ifp, wtp);
    ifp->if_start(ifp);
}

}  // extern "C"
