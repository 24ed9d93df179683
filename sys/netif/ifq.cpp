// The interface send queue and the start contract.
//
// Senders run in any thread. The enqueue path takes the send-queue lock inside a deferral
// section and calls the driver's start with both still held (also after a drop, so that a full
// queue drains); start takes packets off under the lock and, when it is done, leaves exactly
// once more than it entered, which releases the caller's lock and deferral. Output bytes and
// multicasts are counted when a packet is queued.
#include <cerrno>

#include "sys/kern/receive_loop.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if.h"

namespace {

// Puts m on q (discipline or plain queue): 0, or ENOBUFS after which m is gone and one drop
// is counted.
int put(struct ifq *q, struct mbuf *m, struct altq_pktattr *pa)
{
    if (altq_is_enabled(q)) {
        int err = q->altq_enqueue(q, m, pa);
        if (err != 0)
            q->ifq_drops++;
        return err;
    }
    if (q->ifq_len >= q->ifq_maxlen) {
        q->ifq_drops++;
        m_freem(m);
        return ENOBUFS;
    }
    ifq_append(q, m);
    return 0;
}

struct start_slot {
    struct stk_request req;
    int32_t pending;
};
start_slot start_slots[IF_INDEX_MAX];

}  // namespace

extern "C" {

int ifq_enqueue_wtp(struct ifnet *ifp, struct mbuf *m, struct altq_pktattr *pa, struct work_thread *wtp)
{
    int len = m->m_pkthdr.len;
    bool mcast = (m->m_flags & M_MCAST) != 0;
    if_snd_enter(ifp, wtp);
    int err = put(&ifp->if_snd, m, pa);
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
    struct ifq *snd = &ifp->if_snd;
    int err;
    if (q != nullptr && !altq_is_enabled(snd)) {
        if (q->ifq_len < q->ifq_maxlen) {
            ifq_append(q, m);
            return 0;
        }
        m_freem(m);
        err = ENOBUFS;
    } else if (altq_is_enabled(snd)) {
        err = snd->altq_enqueue(snd, m, pa);
    } else if (snd->ifq_len < snd->ifq_maxlen) {
        ifq_append(snd, m);
        return 0;
    } else {
        m_freem(m);
        err = ENOBUFS;
    }
    if (err != 0) {
        snd->ifq_drops++;
        ifp->if_oerrors++;
    }
    return err;
}

// Whether a callback is on its way is kept per index: the queue length says nothing about it
// (packets queued in the stack context, or left by a start that stopped early, have none).
// The records live as long as the process, so a callback that arrives after its interface
// went finds its slot (and at worst starts the newcomer of that index on an empty queue).
int if_ctxt_check(struct ifnet *ifp, struct stk_request *)
{
    if (wtp_in_stack(nw_thread_istracked_fast()))
        return 0;
    start_slot &s = start_slots[ifp->if_index];
    if (__atomic_exchange_n(&s.pending, 1, __ATOMIC_ACQ_REL) == 0) {
        s.req.func = if_start_cb;
        s.req.arg = reinterpret_cast<void *>(static_cast<uintptr_t>(ifp->if_index));
        if (stk_context_callback(&s.req) != 0)
            __atomic_store_n(&s.pending, 0, __ATOMIC_RELEASE);
    }
    return 1;
}

void if_start_cb(void *index_as_ptr)
{
    auto idx = static_cast<unsigned>(reinterpret_cast<uintptr_t>(index_as_ptr));
    if (idx < IF_INDEX_MAX)
        __atomic_store_n(&start_slots[idx].pending, 0, __ATOMIC_RELEASE);
    struct ifnet *ifp = if_byindex(idx);
    if (ifp == nullptr)
        return;
    struct work_thread *wtp = nw_thread_istracked_fast();
    if_snd_enter(ifp, wtp);
    ifp->if_start(ifp);
}

}  // extern "C"
