// Receive loops and the stack context.
//
// Every receive thread is, at any moment, the holder of the stack context, the receiver (the
// one thread blocked on the stack channel), or a pulse waiter (blocked on the private
// interrupt channel, ready to run the queue a pulse names). The stack-held, receiver-waiting
// and message-pending flags change only under the stack-context lock; the work list only under
// the work-list lock, which is taken first when both are needed.
//
// The private interrupt channel is one channel for all receive queues but queue 0 (whose pulse
// goes to the stack channel); each queue's pulse names the queue in its value, so that any idle
// thread serves any busy queue and no queue depends on which thread idles where.
#include "sys/kern/receive_loop.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "plat/procmgr.h"
#include "plat/resmgr.h"
#include "sys/kern/exclusion.h"
#include "sys/kern/hooks.h"
#include "sys/kern/interrupt.h"
#include "sys/kern/intrq.h"
#include "sys/kern/log.h"
#include "sys/kern/lwp.h"
#include "sys/mem/malloc.h"
#include "sys/kern/clock.h"
#include "sys/kern/proc.h"
#include "sys/kern/hostname.h"
#include "sys/kern/quiesce.h"
#include "sys/mem/mbuf.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/thread.h"

extern "C" {
struct pii *pii_list;
int pii_chid = -1;
}

namespace {

// Offset of a received message in the first cluster (room for a packet header in front).
constexpr int kRecvSkew = 12;
constexpr uint16_t kNoMessage = 0x3fe;
constexpr int kPktBurst = 100;

int pii_refs;
int rloop_event_kind = PEV_PULSE;
// The stack's start and end, from the first receive thread's arguments.
const struct rcv_stack_ops *stack_ops;

alignas(16) char no_res_msg_buf[68];
// Receives pulses when no proc exists yet to carry them.
struct lwp pulse_lwp;

std::atomic<struct work_thread *> stk_holder{nullptr};
std::atomic<uint64_t> stk_generation{0};
std::atomic<int> lowres_procs_logged{0};
std::atomic<int> lowres_mbufs_logged{0};

struct lwp *pulse_proc(struct stk_ctl *sc) { return sc->proc0 != nullptr ? sc->proc0 : &pulse_lwp; }

void reserve_proc(struct stk_ctl *sc)
{
    if (sc->proc_reserved == nullptr && sc->nprocs > 0)
        sc->proc_reserved = proc_take(sc);
}

void grow_procs(struct stk_ctl *sc)
{
    if (sc->nprocs == 0 || sc->nprocs > sc->nprocs_used)
        return;
    int n = sc->threads_max - sc->nprocs;
    if (sc->threads_incr < n)
        n = sc->threads_incr;
    if (n > 0)
        add_procs(sc, n, n);
}

int pii_make(struct work_thread *wtp)
{
    if (pii_chid == -1) {
        int chid = ChannelCreate(0);
        if (chid == -1)
            return errno;
        pii_chid = chid;
    }
    int coid = ConnectAttach(0, 0, pii_chid, SIDE_CHANNEL, 0);
    if (coid == -1) {
        int err = errno;
        if (pii_refs == 0) {
            ChannelDestroy(pii_chid);
            pii_chid = -1;
        }
        return err;
    }
    auto *pii = static_cast<struct pii *>(malloc_bsd(sizeof(struct pii), M_INIT, M_NOWAIT | M_ZERO));
    if (pii == nullptr) {
        ConnectDetach(coid);
        if (pii_refs == 0) {
            ChannelDestroy(pii_chid);
            pii_chid = -1;
        }
        return ENOMEM;
    }
    pii->qidx = wtp->own_qidx;
    pii->chid = pii_chid;
    pii->coid = coid;
    pii_refs++;
    wtp->pii = pii;
    return 0;
}

// Receives on the stack channel into the receive vector (or pulses only, into proc0's buffer,
// when no proc or no cluster is at hand). Returns the receive id (-1: nothing to process).
int stack_receive(struct stk_ctl *sc, struct work_thread *wtp)
{
    replenish_recv_buf(sc, wtp);
    struct lwp *p = sc->proc_reserved;
    int filled = sc->recv_avail;
    int rcvid;
    if (p == nullptr || filled == 0) {
        lowres_log(p == nullptr, filled == 0);
        p = pulse_proc(sc);
        resmgr_context_t *ctp = &p->l_ctp;
        ctp->msg = no_res_msg_buf;
        ctp->msg_max_size = sizeof no_res_msg_buf;
        ctp->rcvid = -1;
        wtp->receiver = wtp->blocked_rcv = 1;
        rcvid = MsgReceivePulse(sc->chid, no_res_msg_buf, sizeof(struct _pulse), &ctp->info);
        wtp->receiver = wtp->blocked_rcv = 0;
        ctp->rcvid = rcvid;
    } else {
        int first = sc->recv_start;
        struct mbuf *m = sc->recv_mbuf[first];
        resmgr_context_t *ctp = &p->l_ctp;
        ctp->msg = m->m_data;
        ctp->msg_max_size = static_cast<size_t>(mclbytes - kRecvSkew);
        std::memcpy(ctp->msg, &kNoMessage, sizeof kNoMessage);
        ctp->rcvid = -1;
        wtp->receiver = wtp->blocked_rcv = 1;
        rcvid = MsgReceivev(sc->chid, &sc->recv_iov[first], sc->recv_max - first, &ctp->info);
        wtp->receiver = wtp->blocked_rcv = 0;
        ctp->rcvid = rcvid;
        if (rcvid > 0 && ctp->info.msglen < ctp->info.srcmsglen &&
            ctp->info.msglen < static_cast<size_t>(mclbytes) * static_cast<size_t>(filled) - kRecvSkew) {
            network_read(p, sc);
            rcvid = ctp->rcvid;
        }
        ctp->size = rcvid > 0 ? ctp->info.msglen : 0;
    }
    p->l_ctp.dpp = static_cast<dispatch_t *>(sc->dpp);
    p->l_ctp.offset = 0;
    sc->proc_recv = p;
    return rcvid < 0 ? -1 : rcvid;
}

void stack_shutdown(struct stk_ctl *sc, struct work_thread *wtp, struct stk_shutdown *rec)
{
    (void)sc;
    quiesce_all_arg(1, 0);
    doshutdownhooks();
    if (stack_ops != nullptr)
        stack_ops->fini(-1, 0, nullptr);
    stk_context_give(wtp);
    if (rec != nullptr) {
        pthread_sleepon_lock();
        rec->wtp = wtp;
        rec->tid = wtp->tid;
        pthread_sleepon_signal(rec);
        pthread_sleepon_unlock();
    }
    wtp->ending = 1;
}

void pulse_to_resmgr(struct lwp *p)
{
    p->l_priority = p->l_ctp.info.priority;
    p->l_msgtype = 0x107;
    _resmgr_handler(&p->l_ctp);
    p->l_msgtype = 0;
}

// Waits on the private interrupt channel and runs the queue the pulse names.
void pulse_wait(struct work_thread *wtp)
{
    struct _pulse pulse;
    wtp->blocked_rcv = 1;
    int rc = MsgReceivePulse(pii_chid, &pulse, sizeof pulse, nullptr);
    wtp->blocked_rcv = 0;
    if (rc == -1) {
        if (errno == EINTR || errno == ETIMEDOUT)
            return;
        panic("rloop pulse wait: %d", errno);
    }
    if (pulse.code != IRUPT_CODE_CORE)
        return;
    int v = pulse.value.sival_int;
    if (v <= 0 || irupt_core_of(v) == nullptr)
        return;
    wtp->qidx = v;
    wtp->takes_stack_next = 1;
    irupt_core_release(process_interrupts_noswitch(wtp));
    wtp->takes_stack_next = 0;
}

void first_thread_start(struct stk_ctl *sc, struct work_thread *wtp, struct rcv_loop_args *args)
{
    if (sc->proc0 != nullptr) {
        sc->proc0->l_ctp.msg = no_res_msg_buf;
        sc->proc0->l_ctp.msg_max_size = sizeof no_res_msg_buf;
        sc->proc0->l_stackbase = wtp->stack_base;
    }
    if (stack_ops != nullptr)
        stack_ops->load_modules(args->argc, args->argv);
    sc->proc_rec.p_pid = static_cast<uint32_t>(getpid());
}

} // namespace

extern "C" {

uint64_t stk_context_generation(void) { return stk_generation.load(std::memory_order_acquire); }

void stk_context_take(struct work_thread *wtp)
{
    struct work_thread *prev = stk_holder.exchange(wtp, std::memory_order_acq_rel);
    if (prev != nullptr)
        panic("stack context: taken by %d while %d holds it", wtp->tidx, prev->tidx);
    stk_generation.fetch_add(1, std::memory_order_acq_rel);
    stk_ctl.stack_held = 1;
    wtp->stk_context = 1;
    wtp->qidx = 0;
}

void stk_context_give(struct work_thread *wtp)
{
    if (stk_holder.exchange(nullptr, std::memory_order_acq_rel) != wtp)
        panic("stack context: given up by %d, which does not hold it", wtp->tidx);
    stk_ctl.stack_held = 0;
    wtp->stk_context = 0;
    // Queue 0 stays with the stack context; the thread is back on its own queue, if any.
    wtp->qidx = wtp->own_qidx > 0 ? wtp->own_qidx : -1;
}

int stk_context_held_by_me(void)
{
    struct work_thread *wtp = nw_wtp_self;
    return wtp != nullptr && wtp->stk_context && stk_holder.load(std::memory_order_relaxed) == wtp;
}

void stk_assert_holder(const char *what)
{
    if (!stk_context_held_by_me())
        panic("%s: outside the stack context", what);
}

void pii_release(struct work_thread *wtp)
{
    struct pii *pii = wtp->pii;
    if (pii == nullptr)
        return;
    {
        ex_section section(&stk_ctl.stk_ex, nw_wtp_self);
        for (struct pii **pp = &pii_list; *pp != nullptr; pp = &(*pp)->next) {
            if (*pp == pii) {
                *pp = pii->next;
                break;
            }
        }
    }
    ConnectDetach(pii->coid);
    free_bsd(pii, M_INIT);
    wtp->pii = nullptr;
    if (--pii_refs == 0 && pii_chid != -1) {
        ChannelDestroy(pii_chid);
        pii_chid = -1;
    }
}

int receive_loop_init(void *arg)
{
    struct work_thread *wtp = nw_wtp_self;
    auto *args = static_cast<struct rcv_loop_args *>(arg);
    wtp->intr_ready = 1;
    if (args != nullptr) {
        stack_ops = args->stack_ops;
        int err = stack_ops != nullptr ? stack_ops->init(args->proto_opts, args->argc, args->argv) : 0;
        if (err != 0)
            return err;
        rloop_event_kind = args->event_kind;
    } else {
        int err = pii_make(wtp);
        if (err != 0) {
            log(LOG_ERR, "rloop init: %d", err);
            return err;
        }
    }
    wtp->mbuf_cache_max = mbuf_cache_max;
    wtp->pkt_cache_max = pkt_cache_max;
    wtp->quiesce = quiesce_core;
    wtp->quiesce_arg = wtp;
    if (rloop_event_kind != PEV_PULSE)
        panic("Unknown or disabled event type %d", rloop_event_kind);

    struct irupt_core *q = irupt_core_of(wtp->own_qidx);
    int prio = q->ev.priority > 0 ? q->ev.priority : stk_ctl.rx_prio;
    int coid = wtp->pii != nullptr ? wtp->pii->coid : stk_ctl.coid;
    int value = wtp->pii != nullptr ? wtp->own_qidx : 0;
    PEV_PULSE_INIT(&q->ev, coid, prio, IRUPT_CODE_CORE, value);
    q->evp = &q->ev;
    if (!wtp->stk_context)
        wtp->qidx = wtp->own_qidx;
    process_interrupts(wtp);
    if (wtp->pii != nullptr) {
        ex_section section(&stk_ctl.stk_ex, wtp);
        wtp->pii->next = pii_list;
        pii_list = wtp->pii;
    }
    return 0;
}

void *receive_loop_multi(void *arg)
{
    struct stk_ctl *sc = &stk_ctl;
    struct work_thread *wtp = nw_wtp_self;
    auto *args = static_cast<struct rcv_loop_args *>(arg);
    if (args != nullptr) {
        if (!wtp->stk_context)
            panic("rloop init");
        first_thread_start(sc, wtp, args);
        if (args->threads_given) {
            while (sc->ncore < sc->ncore_target) {
                int err = nw_pthread_create(nullptr, nullptr, receive_loop_multi, nullptr,
                                            WT_CORE | WT_IRUPT | WT_FLOW | WT_BRIDGE, receive_loop_init, nullptr);
                if (err != 0) {
                    log(LOG_ERR, "rloop thread create: %d", err);
                    break;
                }
            }
        }
    }

    bool have_msg = false;
    while (!wtp->ending) {
        struct irupt_core *own = irupt_core_of(wtp->own_qidx >= 0 ? wtp->own_qidx : 0);
        if (own == nullptr || own->ev.notify != PEV_PULSE)
            panic("rloop multi");

        // Take the stack context when nobody holds it. Packets this thread queued meanwhile are
        // then its own to run, or the holder's, who runs the work list before it gives up.
        if (!wtp->stk_context) {
            ex_section section(&sc->stk_ex, wtp);
            if (wtp->receiver) {
                wtp->receiver = 0;
                sc->recv_waiting = 0;
            }
            if (!sc->stack_held)
                stk_context_take(wtp);
        }
        wtp->pkts_poke_due = 0;

        while (wtp->stk_context && !wtp->ending) {
            if (hardclock(sc) == HARDCLOCK_PACKETS_WAIT) {
                process_pkts(sc, wtp);
                nw_ex_leave(&sc->pkt_ex, wtp);
                continue;
            }
            if (have_msg) {
                have_msg = false;
                process_msg(sc, wtp);
                if (wtp->ending)
                    break;
                grow_procs(sc);
            }
            if (procs_runnable(sc)) {
                if (__atomic_load_n(&sc->pkt_worklist, __ATOMIC_RELAXED) == nullptr) {
                    sc->proc0->l_stackbase = wtp->stack_base;
                    resched(sc->proc0);
                } else {
                    process_pkts(sc, wtp);
                    nw_ex_leave(&sc->pkt_ex, wtp);
                    continue;
                }
            }
            int n = process_pkts(sc, wtp);          // returns holding the work-list lock
            if (n >= kPktBurst || procs_runnable(sc)) {
                nw_ex_leave(&sc->pkt_ex, wtp);
                continue;
            }
            ex_lock(&sc->stk_ex);
            if (sc->msg_pending) {
                sc->msg_pending = 0;
                ex_unlock(&sc->stk_ex);
                nw_ex_leave(&sc->pkt_ex, wtp);
                have_msg = true;
                continue;
            }
            // Give the context up: as the receiver when nobody receives yet (with a proc
            // reserved while still holding it), else to wait for interrupt pulses.
            bool receiver = !sc->recv_waiting;
            if (receiver) {
                sc->recv_waiting = 1;
                reserve_proc(sc);
            }
            stk_context_give(wtp);
            ex_unlock(&sc->stk_ex);
            nw_ex_leave(&sc->pkt_ex, wtp);
            if (!receiver)
                break;                               // to the pulse wait

            int rcvid = stack_receive(sc, wtp);

            ex_section section(&sc->stk_ex, wtp);
            sc->recv_waiting = 0;
            if (!sc->stack_held) {
                stk_context_take(wtp);
                have_msg = rcvid != -1;
            } else if (rcvid != -1) {
                sc->msg_pending = 1;
            }
        }
        if (wtp->ending)
            break;
        if (!wtp->stk_context)
            pulse_wait(wtp);
    }
    if (wtp->pkts_poke_due) {
        wtp->pkts_poke_due = 0;
        MsgSendPulse(sc->coid, sc->rx_prio, STK_PULSE_PKTS, 0);
    }
    return nullptr;
}

void *receive_loop_uni(void *arg)
{
    struct stk_ctl *sc = &stk_ctl;
    struct work_thread *wtp = nw_wtp_self;
    auto *args = static_cast<struct rcv_loop_args *>(arg);
    if (args != nullptr)
        first_thread_start(sc, wtp, args);
    if (!wtp->stk_context) {
        ex_section section(&sc->stk_ex, wtp);
        stk_context_take(wtp);
    }
    while (!wtp->ending) {
        int r = 0;
        if (hardclock(sc) == HARDCLOCK_CAUGHT_UP && procs_runnable(sc)) {
            sc->proc0->l_stackbase = wtp->stack_base;
            r = resched(sc->proc0);
        }
        int n = process_pkts(sc, wtp);
        if (n + r >= kPktBurst || procs_runnable(sc)) {
            nw_ex_leave(&sc->pkt_ex, wtp);
            continue;
        }
        // Not held while receiving, so that producers of packets pulse the stack.
        reserve_proc(sc);
        ex_lock(&sc->stk_ex);
        stk_context_give(wtp);
        sc->recv_waiting = 1;
        ex_unlock(&sc->stk_ex);
        nw_ex_leave(&sc->pkt_ex, wtp);

        int rcvid = stack_receive(sc, wtp);

        {
            ex_section section(&sc->stk_ex, wtp);
            sc->recv_waiting = 0;
            stk_context_take(wtp);
        }
        if (rcvid == -1)
            continue;
        process_msg(sc, wtp);
        if (wtp->ending)
            break;
        grow_procs(sc);
    }
    return nullptr;
}

void process_msg(struct stk_ctl *sc, struct work_thread *wtp)
{
    stk_assert_holder("process_msg");
    struct lwp *p = sc->proc_recv;
    if (p == nullptr)
        return;
    resmgr_context_t *ctp = &p->l_ctp;
    if (ctp->rcvid > 0) {
        sc->proc_reserved = nullptr;
        pcreat(p, startproc, sc);
        return;
    }
    if (ctp->rcvid != 0)
        return;
    struct _pulse pulse;
    std::memcpy(&pulse, ctp->msg, sizeof pulse);
    switch (pulse.code) {
    case STK_PULSE_IRUPT:
        irupt_core_release(process_interrupts_noswitch(wtp));
        break;
    case STK_PULSE_SHUTDOWN:
        stack_shutdown(sc, wtp, static_cast<struct stk_shutdown *>(pulse.value.sival_ptr));
        break;
    case STK_PULSE_HOSTNAME:
        hostname_reread();
        break;
    case STK_PULSE_DEAD:
        interrupt_process_dead(wtp);
        pulse_to_resmgr(p);
        break;
    case STK_PULSE_PKTS:
        break;          // the wake-up alone makes the holder drain the work list
    case STK_PULSE_CALLBACK: {
        auto *req = static_cast<struct stk_request *>(pulse.value.sival_ptr);
        req->func(req->arg);
        break;
    }
    default:
        pulse_to_resmgr(p);
        break;
    }
}

int process_pkts(struct stk_ctl *sc, struct work_thread *wtp)
{
    stk_assert_holder("process_pkts");
    int n = 0;
    nw_ex_enter(&sc->pkt_ex, wtp);
    for (;;) {
        struct intrq *q = sc->pkt_worklist;
        if (q == nullptr)
            return n;
        // Read without the lock by the holder's "packets waiting?" tests.
        __atomic_store_n(&sc->pkt_worklist, q->next, __ATOMIC_RELEASE);
        struct mbuf *m;
        if (q->dequeue != nullptr) {
            m = q->dequeue(q);
        } else {
            m = q->head;
            if (m != nullptr) {
                q->head = m->m_nextpkt;
                if (q->head == nullptr)
                    q->tail = nullptr;
                m->m_nextpkt = nullptr;
                q->len--;
            }
        }
        if (q->len <= 0 || m == nullptr) {
            if (q->next == q) {
                __atomic_store_n(&sc->pkt_worklist, static_cast<struct intrq *>(nullptr), __ATOMIC_RELEASE);
            } else {
                *q->prevp = q->next;
                q->next->prevp = q->prevp;
            }
            q->next = q;
            q->prevp = nullptr;
        }
        nw_ex_leave(&sc->pkt_ex, wtp);
        if (m != nullptr) {
            q->handler(m);
            n++;
        }
        nw_ex_enter(&sc->pkt_ex, wtp);
    }
}

void replenish_recv_buf(struct stk_ctl *sc, struct work_thread *wtp)
{
    int total = sc->recv_max;
    if (sc->recv_iov == nullptr || sc->recv_mbuf == nullptr || sc->recv_avail >= total)
        return;
    int first = sc->recv_start;
    // Only a first cluster that carries the header gives it up: after a request took the
    // clusters in front of it (a write's clusters, or the cluster of its message), the first
    // filled one is a plain cluster whose data already starts at the cluster's start.
    if (sc->recv_avail > 0 && (sc->recv_mbuf[first]->m_flags & M_PKTHDR)) {
        struct mbuf *m = sc->recv_mbuf[first];
        m->m_flags &= ~M_PKTHDR;
        m->m_data -= kRecvSkew;
        m->m_len += kRecvSkew;
        sc->recv_iov[first].iov_base = m->m_data;
        sc->recv_iov[first].iov_len += kRecvSkew;
    }
    int i = first - 1;
    for (; i >= 0; i--) {
        struct mbuf *m = m_getcl_wtp(M_DONTWAIT, MT_DATA, 0, wtp);
        if (m == nullptr)
            break;
        m->m_len = mclbytes;
        m->m_next = sc->recv_mbuf[i + 1];
        sc->recv_mbuf[i] = m;
        sc->recv_iov[i].iov_base = m->m_data;
        sc->recv_iov[i].iov_len = static_cast<size_t>(mclbytes);
        sc->recv_avail++;
    }
    sc->recv_start = i + 1;
    if (sc->recv_avail > 0) {
        struct mbuf *m = sc->recv_mbuf[sc->recv_start];
        m->m_flags |= M_PKTHDR;
        std::memset(&m->m_pkthdr, 0, sizeof m->m_pkthdr);
        m->m_data += kRecvSkew;
        m->m_len -= kRecvSkew;
        sc->recv_iov[sc->recv_start].iov_base = m->m_data;
        sc->recv_iov[sc->recv_start].iov_len -= kRecvSkew;
    }
}

void network_read(struct lwp *l, struct stk_ctl *sc)
{
    resmgr_context_t *ctp = &l->l_ctp;
    size_t got = ctp->info.msglen;
    int idx = sc->recv_start;
    size_t off = got;
    while (idx < sc->recv_max && off >= sc->recv_iov[idx].iov_len) {
        off -= sc->recv_iov[idx].iov_len;
        idx++;
    }
    int parts = sc->recv_max - idx;
    if (parts <= 0)
        return;
    iov_t iov[parts];
    for (int k = 0; k < parts; k++)
        iov[k] = sc->recv_iov[idx + k];
    iov[0].iov_base = static_cast<char *>(iov[0].iov_base) + off;
    iov[0].iov_len -= off;
    ssize_t n = MsgReadv_r(ctp->rcvid, iov, parts, got);
    if (n < 0) {
        MsgError(ctp->rcvid, static_cast<int>(-n));
        ctp->rcvid = -1;
        return;
    }
    ctp->info.msglen += static_cast<size_t>(n);
}

void poke_stack_pkt_q(void)
{
    struct stk_ctl *sc = &stk_ctl;
    struct intrq *q = sc->pkt_worklist;
    bool poke = false;
    if (q != nullptr && q->next == q && q->len == 1) {
        ex_lock(&sc->stk_ex);
        poke = !sc->stack_held;
        ex_unlock(&sc->stk_ex);
    }
    ex_unlock(&sc->pkt_ex);
    // A receive thread that queued the packet from its interrupt queue takes the context itself
    // next (or finds a holder, who runs the work list before it lets the context go): waking
    // the stack channel's receiver for it would only cost the wake-up, before the packet's own
    // processing, and a thread that finds nothing to do.
    if (poke) {
        struct work_thread *self = nw_wtp_self;
        if (self != nullptr && self->takes_stack_next) {
            self->pkts_poke_due = 1;
            return;
        }
        MsgSendPulse(sc->coid, sc->rx_prio, STK_PULSE_PKTS, 0);
    }
}

int stk_context_callback(struct stk_request *req)
{
    if (MsgSendPulsePtr(stk_ctl.coid, stk_ctl.rx_prio, STK_PULSE_CALLBACK, req) == -1)
        return errno;
    return 0;
}

void lowres_log(int no_proc, int no_cluster)
{
    if (no_proc && lowres_procs_logged.exchange(1, std::memory_order_relaxed) == 0)
        log(LOG_WARNING, "Threads exhausted.  See \"threads_max\" option");
    if (no_cluster && lowres_mbufs_logged.exchange(1, std::memory_order_relaxed) == 0)
        log(LOG_WARNING, "Mbufs exhausted.  May be temporarily unable to handle userland IO");
}

} // extern "C"
