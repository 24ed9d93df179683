// Interrupt dispatch: per-thread queues of interrupt entries, draining with load balancing,
// registration and removal of entries, and the queues of threads that went away.
//
// Queue lists, the entries' queued flags and queue numbers, and the notified flags change only
// under the queue's spin word. A producer reads an entry's queue number, takes that queue's
// spin word and checks the number again, so that an entry moved to another queue is never
// appended to two lists at once.
#include "sys/kern/interrupt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "plat/irq.h"
#include "sys/kern/korvan_self.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/kern/oob.h"
#include "sys/kern/quiesce.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/thread.h"

#if defined(KORVAN_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" {
struct iinfo iinfo;
struct ient *inter_all;
struct plat_event ev_dead_thread;

// Runs fn(arg) on the stack whose top is `top`; the caller's stack pointer is kept in *saved.
void nw_call_on_stack(void (*fn)(void *), void *arg, void *top, void **saved);
}

namespace {

pid_t irupt_pid;

template <typename T> T ld(const T *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
template <typename T> void st(T *p, T v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

// An entry's queue number is published with release and read with acquire: a producer that
// follows an entry to its new queue sees everything done to the entry before it moved (its
// queued flag cleared under the old queue's spin word).
int qidx_load(const struct ient *e) { return __atomic_load_n(&e->qidx, __ATOMIC_ACQUIRE); }
void qidx_store(struct ient *e, int idx) { __atomic_store_n(&e->qidx, idx, __ATOMIC_RELEASE); }

int qidx_of(const struct irupt_core *q) { return static_cast<int>(q - korvan_selfp->irupt); }

// Appends a list (first .. *tailp) to q; with q's spin word held.
void q_append_locked(struct irupt_core *q, struct ient *first, struct ient **tailp)
{
    if (first == nullptr)
        return;
    st(q->tailp, first);
    q->tailp = tailp;
}

// Takes q's whole list; with q's spin word held.
struct ient *q_take_locked(struct irupt_core *q, struct ient ***tailpp)
{
    struct ient *first = q->head;
    *tailpp = q->tailp;
    st(&q->head, static_cast<struct ient *>(nullptr));
    q->tailp = &q->head;
    return first;
}

void q_set_qidx(struct ient *first, int idx)
{
    for (struct ient *e = first; e != nullptr; e = e->next)
        qidx_store(e, idx);
}

// Moves every entry of `from` to `to` (renumbering them); the event of `to` goes out when
// it was idle.
void q_move(struct irupt_core *from, struct irupt_core *to)
{
    if (from == to)
        return;
    plat_spin_lock(&from->spin);
    struct ient **tailp;
    struct ient *first = q_take_locked(from, &tailp);
    q_set_qidx(first, qidx_of(to));
    from->notified = 0;
    plat_spin_unlock(&from->spin);
    if (first == nullptr)
        return;
    struct plat_event *ev = nullptr;
    plat_spin_lock(&to->spin);
    q_append_locked(to, first, tailp);
    if (!to->notified) {
        to->notified = 1;
        ev = to->evp;
    }
    plat_spin_unlock(&to->spin);
    if (ev != nullptr)
        nw_event_send(ev);
}

bool unlink_from(struct ient **headp, struct ient ***tailpp, struct ient *e)
{
    for (struct ient **pp = headp; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == e) {
            *pp = e->next;
            if (*tailpp == &e->next)
                *tailpp = pp;
            e->next = nullptr;
            return true;
        }
    }
    return false;
}

void iinfo_remove(struct irupt_core *q)
{
    for (int i = 0; i < iinfo.count; i++) {
        if (iinfo.cores[i] == q) {
            std::memmove(&iinfo.cores[i], &iinfo.cores[i + 1],
                         sizeof(iinfo.cores[0]) * static_cast<size_t>(iinfo.count - i - 1));
            iinfo.cores[--iinfo.count] = nullptr;
            return;
        }
    }
    log(LOG_ERR, "irupt core dereg");
}

// Turns a thread's own queue into a dead one: its entries go to `dest`, producers that still
// queue there get the dead-thread event, and a receive queue leaves the balancing table.
void queue_retire(int own, struct irupt_core *dest, bool core)
{
    struct irupt_core *dq = irupt_core_of(own);
    if (dq == nullptr)
        return;
    plat_spin_lock(&dq->spin);
    for (struct ient *e = inter_all; e != nullptr; e = e->next_all)
        if (qidx_load(e) == own)
            qidx_store(e, dest != nullptr ? qidx_of(dest) : 0);
    dq->evp = &ev_dead_thread;
    plat_spin_unlock(&dq->spin);
    if (dest != nullptr)
        q_move(dq, dest);
    if (core)
        iinfo_remove(dq);
}

struct irupt_core *dest_queue_of(struct work_thread *caller)
{
    struct irupt_core *q = caller != nullptr ? irupt_core_of(caller->qidx) : nullptr;
    return q != nullptr ? q : irupt_core_of(0);
}

void create_receive_thread()
{
    int err = nw_pthread_create(nullptr, nullptr, receive_loop_multi, nullptr,
                                WT_CORE | WT_IRUPT | WT_FLOW | WT_BRIDGE, receive_loop_init, nullptr);
    if (err != 0)
        log(LOG_ERR, "irupt thread creation: %d", err);
}

int entry_prio(int prio)
{
    if (prio == -1 || iinfo.overrides_defaulted)
        return stk_ctl.rx_prio;
    if (prio >= 1 && prio <= nw_max_prio) {
        iinfo.override_applied = 1;
        return prio;
    }
    log(LOG_ERR, "invalid prio: %d, ignored", prio);
    return stk_ctl.rx_prio;
}

int oob_entry_init(struct ient *ient, struct plat_event **evp)
{
    struct oob_ctl *ctl = (ient->flags & IENT_OOB_HIGH) ? &oob_ctl_high : &oob_ctl_low;
    if (!ctl->running) {
        int err = nw_pthread_create(nullptr, nullptr, receive_loop_oob, ctl,
                                    WT_OOB | WT_IRUPT | WT_FLOW, oob_init, ctl);
        if (err != 0)
            return err;
    }
    if (evp == nullptr) {
        qidx_store(ient, ctl->wtp->own_qidx);
        ient->next_all = inter_all;
        inter_all = ient;
        return 0;
    }
    int slot = -1;
    for (int i = 0; i < ctl->nreg; i++)
        if (ctl->reg[i].ient == nullptr && ctl->reg[i].ev == nullptr) {
            slot = i;
            break;
        }
    struct oob_reg *table = ctl->reg;
    int count = ctl->nreg;
    if (slot < 0) {
        table = static_cast<struct oob_reg *>(malloc_bsd(sizeof(*table) * static_cast<size_t>(count + 1),
                                                         M_SOFTINTR, M_NOWAIT | M_ZERO));
        if (table == nullptr)
            return ENOMEM;
        if (count > 0)
            std::memcpy(table, ctl->reg, sizeof(*table) * static_cast<size_t>(count));
        slot = count++;
    }
    auto *ev = static_cast<struct plat_event *>(malloc_bsd(sizeof(struct plat_event), M_SOFTINTR, M_NOWAIT | M_ZERO));
    if (ev == nullptr) {
        if (table != ctl->reg)
            free_bsd(table, M_SOFTINTR);
        return ENOMEM;
    }
    PEV_PULSE_INIT(ev, ctl->coid, ctl->prio, IRUPT_CODE_OOB, slot);
    table[slot].ev = ev;
    table[slot].ient = ient;
    qidx_store(ient, -1);
    ient->next_all = inter_all;
    inter_all = ient;
    if (table != ctl->reg) {
        struct oob_table_msg msg{OOB_MSG_TABLE, 0, static_cast<uint32_t>(count), table};
        if (MsgSend(ctl->coid, &msg, sizeof msg, nullptr, 0) == -1)
            log(LOG_ERR, "oob table: %d", errno);
    }
    *evp = ev;
    return 0;
}

void istack_body(void *arg)
{
    auto *wtp = static_cast<struct work_thread *>(arg);
#if defined(KORVAN_ASAN)
    const void *old_bottom = nullptr;
    size_t old_size = 0;
    __sanitizer_finish_switch_fiber(nullptr, &old_bottom, &old_size);
#endif
    irupt_core_release(process_interrupts_noswitch(wtp));
#if defined(KORVAN_ASAN)
    __sanitizer_start_switch_fiber(nullptr, old_bottom, old_size);
#endif
}

} // namespace

extern "C" {

void irupt_core_reset(struct irupt_core *q)
{
    std::memset(q, 0, sizeof *q);
    q->tailp = &q->head;
    q->evp = &q->ev;
}

struct irupt_core *irupt_core_of(int qidx)
{
    if (korvan_selfp == nullptr || qidx < 0 || qidx >= korvan_self_nqueues)
        return nullptr;
    return &korvan_selfp->irupt[qidx];
}

int nw_event_send(const struct plat_event *ev)
{
    if (ev == nullptr || ev->notify != PEV_PULSE)
        return EINVAL;
    int r = MsgSendPulsePtr(ev->coid, ld(&ev->priority), ev->code, ev->value.sival_ptr);
    return r == -1 ? errno : 0;
}

struct plat_event *interrupt_queue(struct korvan_self *selfp, struct ient *ient)
{
    for (;;) {
        int idx = qidx_load(ient);
        if (idx < 0 || idx >= korvan_self_nqueues)
            return nullptr;
        struct irupt_core *q = &selfp->irupt[idx];
        plat_spin_lock(&q->spin);
        if (qidx_load(ient) != idx) {      // moved meanwhile: follow it
            plat_spin_unlock(&q->spin);
            continue;
        }
        if (ient->queued) {
            ient->hits++;
            plat_spin_unlock(&q->spin);
            return nullptr;
        }
        ient->next = nullptr;
        ient->queued = 1;
        q_append_locked(q, ient, &ient->next);
        struct plat_event *ev = nullptr;
        if (!q->notified) {
            q->notified = 1;
            ev = q->evp;
        }
        plat_spin_unlock(&q->spin);
        return ev;
    }
}

void interrupt_queue_deliver(struct korvan_self *selfp, struct ient *ient)
{
    if (struct plat_event *ev = interrupt_queue(selfp, ient))
        nw_event_send(ev);
}

struct irupt_core *interrupt_balance_window(struct irupt_core *q, const struct iinfo *ii)
{
    int load = ld(&q->load);
    load = load + 4 * q->backlog - (load >> 3);
    st(&q->load, load);
    q->runs = 0;
    q->backlog = 0;
    if (q->backoff != 0 && ++q->countdown < q->backoff)
        return nullptr;
    q->countdown = 0;
    if (load <= IRUPT_LOAD_HIGH)
        return nullptr;
    for (int i = 0; i < ii->count; i++) {
        struct irupt_core *r = ii->cores[i];
        if (r != nullptr && r != q && ld(&r->load) <= load / 2) {
            q->backoff = 0;
            return r;
        }
    }
    q->backoff = q->backoff == 0 ? 1 : (q->backoff * 2 > IRUPT_BACKOFF_MAX ? IRUPT_BACKOFF_MAX : q->backoff * 2);
    return nullptr;
}

struct irupt_core *process_interrupts_noswitch(struct work_thread *wtp)
{
    struct irupt_core *q = irupt_core_of(wtp->qidx);
    if (q == nullptr)
        panic("process_interrupts: no queue %d", wtp->qidx);
    if (wtp->ilist_tailp == nullptr)
        wtp->ilist_tailp = &wtp->ilist;
    const bool core = (wtp->flags & WT_CORE) != 0;
    struct irupt_core *target = q;
    for (;;) {
        plat_spin_lock(&q->spin);
        struct ient **tailp;
        if (struct ient *first = q_take_locked(q, &tailp)) {
            *wtp->ilist_tailp = first;
            wtp->ilist_tailp = tailp;
        }
        if (wtp->ilist == nullptr) {
            wtp->intr_ready = 1;
            q->notified = 0;
            return q;
        }
        plat_spin_unlock(&q->spin);

        while (ld(&q->head) == nullptr && wtp->ilist != nullptr) {
            struct ient *e = wtp->ilist;
            wtp->ilist = e->next;
            if (wtp->ilist == nullptr)
                wtp->ilist_tailp = &wtp->ilist;
            else
                q->backlog++;
            if (core && ++q->runs >= IRUPT_WINDOW) {
                if (struct irupt_core *t = interrupt_balance_window(q, &iinfo))
                    target = t;
            }
            if (e->process(e->arg, wtp) == 0) {
                e->next = nullptr;
                *wtp->ilist_tailp = e;
                wtp->ilist_tailp = &e->next;
            } else if (!(e->flags & IENT_DETACHED)) {
                int from = -1, to = -1;
                plat_spin_lock(&q->spin);
                e->queued = 0;
                if (target != q) {
                    from = e->qidx;
                    to = qidx_of(target);
                    qidx_store(e, to);
                    st(&q->load, 0);
                    target = q;
                }
                plat_spin_unlock(&q->spin);
                if (to >= 0)
                    log(LOG_INFO, "ient %p from %d to %d", static_cast<void *>(e), from, to);
                wtp->stack_poke = e->enable(e->arg);
            }
            if (wtp->ending) {
                // Told to end: what was taken and not run goes back to the queue, from where
                // the thread's clean-up hands it on.
                plat_spin_lock(&q->spin);
                if (wtp->ilist != nullptr) {
                    *wtp->ilist_tailp = q->head;
                    if (q->head == nullptr)
                        q->tailp = wtp->ilist_tailp;
                    st(&q->head, wtp->ilist);
                    wtp->ilist = nullptr;
                    wtp->ilist_tailp = &wtp->ilist;
                }
                return q;
            }
        }
    }
}

void process_interrupts(struct work_thread *wtp)
{
    if (wtp == nullptr || wtp->qidx < 0)
        return;
    if (wtp->intr_defer > 0) {
        wtp->intr_pending = 1;
        return;
    }
    if (wtp->istack_top == nullptr || wtp->istack_saved_sp != nullptr) {
        irupt_core_release(process_interrupts_noswitch(wtp));
        return;
    }
#if defined(KORVAN_ASAN)
    void *fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, static_cast<char *>(wtp->istack_top) + 64 - WT_ISTACK_SIZE,
                                   WT_ISTACK_SIZE);
#endif
    nw_call_on_stack(istack_body, wtp, wtp->istack_top, &wtp->istack_saved_sp);
#if defined(KORVAN_ASAN)
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
}

int interrupt_thread_reg(struct work_thread *wtp, int core)
{
    int max = korvan_self_nqueues;
    int found = -1;
    for (int n = 0; n < max && found < 0; n++) {
        bool used = false;
        for (int i = 0; i < stk_ctl.nwork && !used; i++) {
            struct work_thread *t = stk_ctl.work[i];
            used = t != nullptr && t != wtp && (t->flags & WT_IRUPT) && t->own_qidx == n;
        }
        if (!used)
            found = n;
    }
    if (found < 0)
        return EAGAIN;
    struct irupt_core *q = irupt_core_of(found);
    // Entries a stale producer left on a dead queue go to the holder's queue first.
    if (ld(&q->head) != nullptr && found != 0)
        q_move(q, irupt_core_of(0));
    plat_spin_lock(&q->spin);
    q->evp = &q->ev;
    q->ev.priority = 0;
    q->notified = 0;
    q->runs = q->backlog = q->countdown = q->backoff = 0;
    st(&q->load, 0);
    plat_spin_unlock(&q->spin);
    wtp->own_qidx = found;
    wtp->qidx = found;
    if (core) {
        if (iinfo.count >= iinfo.cap) {
            log(LOG_ERR, "irupt core reg");
        } else {
            if (iinfo.cores[iinfo.count] != nullptr)
                log(LOG_ERR, "irupt core reg");
            iinfo.cores[iinfo.count++] = q;
        }
    }
    return 0;
}

void interrupt_thread_dereg(struct work_thread *wtp)
{
    int own = wtp->own_qidx;
    if (own < 0)
        return;
    wtp->own_qidx = -1;
    // Queue 0 belongs to whichever thread holds the stack context, not to the thread that
    // registered it: it stays as it is.
    if (own == 0)
        return;
    struct irupt_core *dest = nw_wtp_self != nullptr ? dest_queue_of(nw_wtp_self) : nullptr;
    queue_retire(own, dest, (wtp->flags & WT_CORE) != 0);
}

void interrupt_thread_to_queue0(struct work_thread *wtp)
{
    int own = wtp->own_qidx;
    if (own > 0)
        queue_retire(own, irupt_core_of(0), true);
    wtp->own_qidx = 0;
    wtp->qidx = 0;
    pii_release(wtp);
}

void interrupt_process_dead(struct work_thread *wtp)
{
    log(LOG_INFO, "dead itp");
    struct irupt_core *dest = dest_queue_of(wtp);
    for (int i = 0; i < korvan_self_nqueues; i++) {
        struct irupt_core *q = &korvan_selfp->irupt[i];
        if (q != dest && q->evp == &ev_dead_thread)
            q_move(q, dest);
    }
    process_interrupts(wtp);
}

int interrupt_pre_main_init(void)
{
    int cap = stk_ctl.ncore_target > 0 ? stk_ctl.ncore_target : 1;
    iinfo = {};
    iinfo.cores = static_cast<struct irupt_core **>(std::calloc(static_cast<size_t>(cap), sizeof(struct irupt_core *)));
    if (iinfo.cores == nullptr)
        return ENOMEM;
    iinfo.cap = cap;
    return 0;
}

void interrupt_pre_main_fini(void)
{
    std::free(iinfo.cores);
    iinfo = {};
}

int interrupt_init(void)
{
    PEV_PULSE_INIT(&ev_dead_thread, stk_ctl.coid, STK_RX_PRIO_DEFAULT, IRUPT_CODE_DEAD, 0);
    irupt_pid = getpid();
    return 0;
}

void interrupt_fini(void) {}

int interrupt_entry_init(struct ient *ient, uint32_t flags, struct plat_event **evp, int prio)
{
    struct work_thread *wtp = nw_wtp_self;
    if (wtp == nullptr || !wtp->stk_context)
        panic("interrupt_entry_init: unexpected context");
    if ((flags & (IENT_OOB_HIGH | IENT_OOB_LOW)) == (IENT_OOB_HIGH | IENT_OOB_LOW))
        return EINVAL;
    ient->flags = flags;
    ient->queued = 0;
    ient->hits = 0;
    ient->next = nullptr;
    qidx_store(ient, -1);
    if (flags & (IENT_OOB_HIGH | IENT_OOB_LOW))
        return oob_entry_init(ient, evp);

    bool made = false;
    if (!(flags & IENT_SINGLE)) {
        if (iinfo.nsingle == 0 && iinfo.count < iinfo.cap) {
            int before = iinfo.count;
            create_receive_thread();
            made = iinfo.count > before;
        }
    } else if (iinfo.nsingle++ == 0) {
        quiesce_all_arg(1, WT_CORE);
        interrupt_thread_to_queue0(wtp);
        unquiesce_all();
    }
    int p = entry_prio(prio);
    if (iinfo.count == 0)
        return EAGAIN;
    if (!iinfo.overrides_defaulted && iinfo.override_applied &&
        iinfo.rr >= static_cast<uint32_t>(iinfo.count)) {
        iinfo.overrides_defaulted = 1;
        log(LOG_INFO, "More interrupt sources than handling threads.  Defaulting all previous priority overrides.");
        for (int i = 0; i < iinfo.count; i++)
            st(&iinfo.cores[i]->ev.priority, static_cast<int16_t>(stk_ctl.rx_prio));
        p = stk_ctl.rx_prio;
    }
    // A source that brought a receive thread of its own goes to that thread's queue, so that
    // its receive work runs beside the stack context's holder instead of in it (queue 0 is the
    // holder's); past the last thread the sources share the queues in turn.
    struct irupt_core *q =
        made ? iinfo.cores[iinfo.count - 1] : iinfo.cores[iinfo.rr % static_cast<uint32_t>(iinfo.count)];
    iinfo.rr++;
    st(&q->ev.priority, static_cast<int16_t>(p));
    qidx_store(ient, qidx_of(q));
    ient->next_all = inter_all;
    inter_all = ient;
    return 0;
}

int interrupt_entry_channel(const struct ient *ient)
{
    // Queue 0 is run by whichever thread holds the stack context, and its pulse goes to the
    // stack channel, which nobody may be receiving on while a thread holds the context: such
    // an entry stays with the interrupt thread. Out-of-band entries have threads of their own.
    int idx = qidx_load(ient);
    return idx > 0 && pii_chid > 0 ? pii_chid : 0;
}

int interrupt_entry_wait_with(struct ient *ient, int irq, int *chidp)
{
    int chid = interrupt_entry_channel(ient);
    if (chid == *chidp)
        return 0;
    if (int err = -plat_irq_wait_with_r(irq, chid))
        return err;
    *chidp = chid;
    return 0;
}

int interrupt_entry_remove(struct ient *ient, struct plat_event *ev)
{
    struct work_thread *wtp = nw_wtp_self;
    if (wtp == nullptr || !wtp->stk_context)
        panic("stack_interrupt_remove: unexpected context");
    struct ient **pp = &inter_all;
    while (*pp != nullptr && *pp != ient)
        pp = &(*pp)->next_all;
    if (*pp == nullptr)
        return EINVAL;
    *pp = ient->next_all;
    ient->next_all = nullptr;

    quiesce_all();
    // Off its queue and off every queue number under the queue's spin word, so that a driver
    // queueing it right now finds it gone.
    for (;;) {
        int idx = qidx_load(ient);
        struct irupt_core *q = irupt_core_of(idx);
        if (q == nullptr)
            break;
        plat_spin_lock(&q->spin);
        bool same = qidx_load(ient) == idx;
        if (same) {
            unlink_from(&q->head, &q->tailp, ient);
            ient->queued = 0;
            qidx_store(ient, -1);
        }
        plat_spin_unlock(&q->spin);
        if (same)
            break;
    }
    // A parked thread may hold the entry among those it took and has not run yet.
    for (int i = 0; i < stk_ctl.nwork; i++) {
        struct work_thread *t = stk_ctl.work[i];
        if (t != nullptr && t->ilist_tailp != nullptr && unlink_from(&t->ilist, &t->ilist_tailp, ient))
            ient->queued = 0;
    }

    if (ev == nullptr) {
        unquiesce_all();
        if ((ient->flags & IENT_SINGLE) && --iinfo.nsingle == 0) {
            int receive_entries = 0;
            for (struct ient *e = inter_all; e != nullptr; e = e->next_all) {
                if (e->flags & IENT_SINGLE)
                    log(LOG_ERR, "irupt rem nothread mismatch");
                else if (!(e->flags & (IENT_OOB_HIGH | IENT_OOB_LOW)) && ++receive_entries >= 2 &&
                         iinfo.count < iinfo.cap)
                    create_receive_thread();
            }
        }
        return 0;
    }
    int found = 0;
    struct oob_ctl *ctls[] = {&oob_ctl_high, &oob_ctl_low};
    for (struct oob_ctl *ctl : ctls) {
        for (int i = 0; i < ctl->nreg; i++) {
            if (ctl->reg[i].ev != ev)
                continue;
            if (ctl->reg[i].ient != ient)
                log(LOG_WARNING, "oob rem mismatch\n");
            ctl->reg[i].ev = nullptr;
            ctl->reg[i].ient = nullptr;
            found++;
        }
    }
    // Only an event the registration made is freed: a stray one is not ours to free.
    if (found > 0)
        free_bsd(ev, M_SOFTINTR);
    if (found != 1)
        log(LOG_WARNING, "oob rem found count: %d\n", found);
    unquiesce_all();
    return 0;
}

} // extern "C"
