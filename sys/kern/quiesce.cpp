// Quiescing: the holder parks (or ends) the other tracked threads one at a time.
//
// A thread is reached through its quiesce function, which puts the single request entry on
// an interrupt queue that an idle thread of its kind serves; whoever runs the request parks
// in quiesce_block until the quiesce ends. A thread told to end returns from quiesce_block
// with 1 and unwinds to its start function, which returns; the holder joins it.
#include "sys/kern/quiesce.h"

#include <cerrno>
#include <cstdint>
#include <pthread.h>
#include <cstdlib>

#include "sys/kern/exclusion.h"
#include "sys/kern/interrupt.h"
#include "sys/kern/korvan_self.h"
#include "sys/kern/log.h"
#include "sys/kern/oob.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/thread.h"

namespace {

struct qu_state {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t holder_cv = PTHREAD_COND_INITIALIZER;   // the holder waits for parks and leaves
    pthread_cond_t parked_cv = PTHREAD_COND_INITIALIZER;   // parked threads wait for the end
    int quiescing = 0;
    int parked = 0;
    int holder_waits = 0;
};

qu_state qu;

int intr_enable(void *) { return 0; }

// The single request entry; its argument is the die flag. The thread that runs it leaves it
// alone afterwards (IENT_DETACHED): the holder may already be filling it for the next thread.
struct ient intr_struct = {nullptr, 0, 0, -1, nullptr, nullptr, nullptr, IENT_DETACHED, nullptr};
// Set while the request sits on a queue (taken off once a thread starts running it).
int intr_on_list;

void check_holder(struct work_thread *wtp, const char *what)
{
    if (wtp == nullptr || !wtp->stk_context || !(wtp->flags & WT_CORE))
        panic("%s", what);
}

// Waits (with qu.mutex held) until the parked count reaches n.
void wait_parked_locked(int n)
{
    qu.holder_waits = 1;
    while (qu.parked < n)
        pthread_cond_wait(&qu.holder_cv, &qu.mutex);
    qu.holder_waits = 0;
}

void fill_request(int die)
{
    intr_struct.process = intr_callout;
    intr_struct.enable = intr_enable;
    intr_struct.arg = reinterpret_cast<void *>(static_cast<intptr_t>(die));
}

// Appends the request to q; true when the queue's pulse must go out.
bool append_request(struct irupt_core *q)
{
    plat_spin_lock(&q->spin);
    intr_struct.next = nullptr;
    intr_struct.queued = 1;
    __atomic_store_n(&intr_struct.qidx, static_cast<int>(q - korvan_selfp->irupt), __ATOMIC_RELAXED);
    __atomic_store_n(&intr_on_list, 1, __ATOMIC_RELAXED);
    __atomic_store_n(q->tailp, &intr_struct, __ATOMIC_RELAXED);
    q->tailp = &intr_struct.next;
    bool notify = !q->notified;
    q->notified = 1;
    plat_spin_unlock(&q->spin);
    return notify;
}

bool is_receive_queue(const struct irupt_core *q)
{
    return q->evp == &q->ev && q->ev.notify == PEV_PULSE && q->ev.code == IRUPT_CODE_CORE;
}

} // namespace

extern "C" {

int quiesce_depth(void) { return stk_ctl.quiesce_depth; }

int quiesce_parked_count(void)
{
    pthread_mutex_lock(&qu.mutex);
    int n = qu.parked;
    pthread_mutex_unlock(&qu.mutex);
    return n;
}

int quiesce_init(void)
{
    int err = pthread_mutex_init(&qu.mutex, nullptr);
    if (err != 0) {
        log(LOG_ERR, "quiesce_ithreads_init: pthread_mutex_init: %d\n", err);
        return err;
    }
    err = pthread_cond_init(&qu.holder_cv, nullptr);
    if (err == 0)
        err = pthread_cond_init(&qu.parked_cv, nullptr);
    if (err != 0) {
        log(LOG_ERR, "quiesce_ithreads_init: pthread_cond_init: %d\n", err);
        return err;
    }
    qu.quiescing = qu.parked = qu.holder_waits = 0;
    return 0;
}

void quiesce_fini(void) {}

void quiesce_all(void) { quiesce_all_arg(0, 0); }

void quiesce_all_arg(int die, unsigned mask)
{
    struct work_thread *wtp = nw_wtp_self;
    check_holder(wtp, "quiesce_all: not stack");
    if (die) {
        if (stk_ctl.quiesce_depth != 0)
            panic("quiesce_all: die");
        stk_ctl.quiesce_depth = 1;
    } else if (stk_ctl.quiesce_depth++ > 0) {
        return;
    }

    // No pulse for the caller's own queue meanwhile; it runs again at the end.
    if (struct irupt_core *q = irupt_core_of(wtp->qidx)) {
        plat_spin_lock(&q->spin);
        q->notified = 1;
        plat_spin_unlock(&q->spin);
    }
    wtp->intr_ready = 0;
    pthread_mutex_lock(&qu.mutex);
    qu.quiescing = 1;
    pthread_mutex_unlock(&qu.mutex);

    // With die, the threads handled are joined and cleaned up once all are stopped.
    struct work_thread **gone = nullptr;
    if (die && stk_ctl.nwork > 0) {
        gone = static_cast<struct work_thread **>(std::calloc(static_cast<size_t>(stk_ctl.nwork), sizeof(*gone)));
        if (gone == nullptr)
            panic("quiesce_all: out of memory");
    }
    int handled = 0;
    for (int i = 0; i < stk_ctl.nwork; i++) {
        struct work_thread *t = stk_ctl.work[i];
        if (t == nullptr || t == wtp || (mask != 0 && !(t->flags & mask)))
            continue;
        if (gone != nullptr)
            gone[handled] = t;
        handled++;
        t->quiesce(t->quiesce_arg, die);
        pthread_mutex_lock(&qu.mutex);
        wait_parked_locked(handled);
        pthread_mutex_unlock(&qu.mutex);
    }
    if (!die)
        return;
    pthread_mutex_lock(&qu.mutex);
    qu.parked = 0;
    pthread_mutex_unlock(&qu.mutex);
    for (int i = 0; i < handled; i++) {
        plat_thread_join(gone[i]->tid, nullptr);
        nw_pthread_cleanup(gone[i]);
    }
    std::free(gone);
}

void unquiesce_all(void)
{
    struct work_thread *wtp = nw_wtp_self;
    check_holder(wtp, "unquiesce_all: not stack");
    if (stk_ctl.quiesce_depth <= 0)
        panic("unquiesce_all: not quiesced");
    if (--stk_ctl.quiesce_depth > 0)
        return;
    pthread_mutex_lock(&qu.mutex);
    qu.quiescing = 0;
    pthread_cond_broadcast(&qu.parked_cv);
    qu.holder_waits = 1;
    while (qu.parked > 0)
        pthread_cond_wait(&qu.holder_cv, &qu.mutex);
    qu.holder_waits = 0;
    pthread_mutex_unlock(&qu.mutex);
    process_interrupts(wtp);
}

int quiesce_block(int die)
{
    struct work_thread *wtp = nw_wtp_self;
    int end = 0;
    pthread_mutex_lock(&qu.mutex);
    qu.parked++;
    while (qu.quiescing) {
        if (qu.holder_waits)
            pthread_cond_signal(&qu.holder_cv);
        if (die || (wtp != nullptr && (wtp->flags & WT_MUST_EXIT))) {
            end = 1;
            break;
        }
        pthread_cond_wait(&qu.parked_cv, &qu.mutex);
    }
    if (!end && --qu.parked == 0 && qu.holder_waits)
        pthread_cond_signal(&qu.holder_cv);
    pthread_mutex_unlock(&qu.mutex);
    if (end && wtp != nullptr)
        wtp->ending = 1;
    return end;
}

int quiesce_force_exit(int tidx, struct work_thread **wtpp)
{
    struct work_thread *wtp = nw_wtp_self;
    if (wtp == nullptr || !wtp->stk_context || !(wtp->flags & WT_CORE))
        return 1;
    struct work_thread *t = nw_thread_at(tidx);
    if (t == nullptr || t == wtp)
        return 3;
    if (t->flags & WT_CORE)
        return 22;
    defer_section section(wtp);
    pthread_mutex_lock(&qu.mutex);
    if (!qu.quiescing) {
        qu.quiescing = 1;
        int base = qu.parked;
        pthread_mutex_unlock(&qu.mutex);
        t->quiesce(t->quiesce_arg, 1);
        pthread_mutex_lock(&qu.mutex);
        wait_parked_locked(base + 1);
        qu.quiescing = 0;
    } else {
        // The target is parked by the quiesce in force: it leaves, the others stay parked.
        t->flags |= WT_MUST_EXIT;
        pthread_cond_broadcast(&qu.parked_cv);
    }
    qu.parked--;
    pthread_mutex_unlock(&qu.mutex);
    stk_ctl.work[tidx] = nullptr;
    *wtpp = t;
    return 0;
}

void quiesce_core(void *arg, int die)
{
    auto *t = static_cast<struct work_thread *>(arg);
    if ((t->flags & (WT_CORE | WT_IRUPT)) != (WT_CORE | WT_IRUPT))
        panic("quiesce_core: invalid");
    if (__atomic_load_n(&intr_on_list, __ATOMIC_RELAXED))
        panic("quiesce_core on list");
    fill_request(die);
    struct irupt_core *q0 = irupt_core_of(0);
    if (q0 == nullptr || q0->ev.notify != PEV_PULSE)
        panic("quiesce_core");

    // The rank of the target among the other receive threads picks the queue: the threads
    // handled before it are parked on the queues of the lower ranks.
    struct work_thread *self = nw_wtp_self;
    int rank = 0;
    for (int i = 0; i < stk_ctl.nwork; i++) {
        struct work_thread *o = stk_ctl.work[i];
        if (o == t)
            break;
        if (o != nullptr && o != self && (o->flags & WT_CORE))
            rank++;
    }
    // A thread blocked as the receiver on the stack channel wakes to this pulse and goes to
    // wait for interrupt pulses, where the request reaches it.
    if (rank == 0)
        nw_event_send(&q0->ev);
    struct irupt_core *q = nullptr;
    for (int i = 1, r = 0; i < korvan_self_nqueues; i++) {
        struct irupt_core *c = &korvan_selfp->irupt[i];
        if (is_receive_queue(c) && r++ == rank) {
            q = c;
            break;
        }
    }
    if (q == nullptr)
        panic("quiesce_core: no queue for rank %d", rank);
    if (append_request(q))
        nw_event_send(q->evp);
}

void quiesce_oob(void *arg, int die)
{
    auto *t = static_cast<struct work_thread *>(arg);
    if ((t->flags & (WT_OOB | WT_IRUPT)) != (WT_OOB | WT_IRUPT) || t->oob == nullptr)
        panic("quiesce_oob: invalid");
    if (__atomic_load_n(&intr_on_list, __ATOMIC_RELAXED))
        panic("quiesce_oob on list");
    fill_request(die);
    struct irupt_core *q = irupt_core_of(t->own_qidx);
    if (q == nullptr)
        panic("quiesce_oob: invalid");
    if (append_request(q))
        MsgSendPulse(t->oob->coid, 22, IRUPT_CODE_OOB, IRUPT_OOB_DRAIN);
}

int intr_callout(void *die, struct work_thread *wtp)
{
    // Off the queue and running: the request may be queued again once this thread parked.
    intr_struct.queued = 0;
    __atomic_store_n(&intr_on_list, 0, __ATOMIC_RELAXED);
    int d = static_cast<int>(reinterpret_cast<intptr_t>(die));
    if (d && (wtp->flags & WT_OOB) && wtp->oob != nullptr)
        oob_fini(wtp->oob);
    quiesce_block(d);
    return 1;
}

} // extern "C"
