// Tracked threads: creation, the work-record table, clean-up and the untracked count.
//
// A new thread is handed its work record through a hand-off record under th_mutex (the
// creator's own, passed as the thread's argument, so that a thread that creates others from
// its start function never overwrites the verdict its creator has yet to read). The child
// enters itself in the table (its index is its thread id minus 2), names itself, runs its init
// function while the creator waits on th_cond, and reports the verdict; on success it goes on
// with its start function. Creation and clean-up run in stack context with every
// other tracked thread quiesced, so the table and the counts never change under a reader.
#include "sys/kern/thread.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "sys/kern/exclusion.h"
#include "sys/kern/interrupt.h"
#include "sys/kern/log.h"
#include "sys/kern/quiesce.h"
#include "sys/kern/receive_loop.h"
#include "sys/mem/mbuf.h"
#include "sys/kern/stk_ctl.h"

extern "C" {
__thread struct work_thread *nw_wtp_self;

// Per-thread slots of the fast-forward cache and the bridge (their owners' interfaces).
int ipflow_register(void **slot);
int ipflow_deregister(void *slot);
int bridge_register(void **slot);
int bridge_deregister(void *slot);
}
#pragma weak ipflow_register
#pragma weak ipflow_deregister
#pragma weak bridge_register
#pragma weak bridge_deregister

namespace {

struct handoff_rec {
    int busy;
    int done;
    int result;
    struct work_thread *wtp;
    nw_start_fn start;
    void *arg;
    nw_init_fn init;
    void *init_arg;
};

pthread_mutex_t th_mutex;
pthread_cond_t th_cond;

// Old work-record tables kept while untracked threads exist, chained through their first word.
void *contexts_to_free;

// "no flow" is logged once per thread; threads above index 63 share one mark.
std::atomic<uint64_t> noflow_marks;
std::atomic<bool> noflow_high_mark;

constexpr size_t kAltStackSize = 64 * 1024;

long page_size() { return sysconf(_SC_PAGESIZE); }

// The lock forms follow the number of threads that may call into the stack.
void update_lock_form()
{
    if (stk_ctl.ntracked + stk_ctl.nuntracked >= 2)
        multithread_func_enable();
    else
        multithread_func_disable();
}

struct work_thread *record_alloc()
{
    void *block = std::calloc(1, sizeof(struct work_thread) + 64);
    if (block == nullptr)
        return nullptr;
    auto addr = (reinterpret_cast<uintptr_t>(block) + 63) & ~static_cast<uintptr_t>(63);
    auto *wtp = reinterpret_cast<struct work_thread *>(addr);
    wtp->block = block;
    wtp->tidx = -1;
    wtp->qidx = -1;
    wtp->own_qidx = -1;
    return wtp;
}

// A private interrupt stack with an inaccessible page below it.
int istack_alloc(struct work_thread *wtp)
{
    size_t guard = static_cast<size_t>(page_size());
    void *p = mmap(nullptr, guard + WT_ISTACK_SIZE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED)
        return ENOMEM;
    mprotect(p, guard, PROT_NONE);
    wtp->istack_block = p;
    wtp->istack_top = static_cast<char *>(p) + guard + WT_ISTACK_SIZE - 64;
    return 0;
}

void istack_free(struct work_thread *wtp)
{
    if (wtp->istack_block != nullptr)
        munmap(wtp->istack_block, static_cast<size_t>(page_size()) + WT_ISTACK_SIZE);
    wtp->istack_block = nullptr;
    wtp->istack_top = nullptr;
}

// The table grows to the new id plus 2 entries; with untracked threads present the old table
// is kept (they may still hold it) until the last of them leaves.
int table_enter(struct work_thread *wtp, int tid)
{
    int idx = tid - 2;
    if (idx < 0)
        return EAGAIN;
    if (idx >= stk_ctl.nwork) {
        int n = tid + 2;
        auto **table = static_cast<struct work_thread **>(std::calloc(static_cast<size_t>(n), sizeof(struct work_thread *)));
        if (table == nullptr)
            return ENOMEM;
        if (stk_ctl.work != nullptr)
            std::memcpy(table, stk_ctl.work, sizeof(*table) * static_cast<size_t>(stk_ctl.nwork));
        struct work_thread **old = stk_ctl.work;
        stk_ctl.work = table;
        stk_ctl.nwork = n;
        if (old != nullptr) {
            if (stk_ctl.nuntracked > 0) {
                *reinterpret_cast<void **>(old) = contexts_to_free;
                contexts_to_free = old;
            } else {
                std::free(old);
            }
        }
    }
    if (stk_ctl.work[idx] != nullptr)
        panic("Thread cleanup");
    stk_ctl.work[idx] = wtp;
    wtp->tidx = idx;
    return 0;
}

// "Threads whose work record marks them as able to hold the stack context" take part in the
// flow cache: the layer asks the slot owners, who answer 1 for any other thread.
int slots_register(struct work_thread *wtp)
{
    // Without a flow cache or bridge in this build there are no slots to own.
    if (!ipflow_register)
        wtp->flags &= ~WT_FLOW;
    if (!bridge_register)
        wtp->flags &= ~WT_BRIDGE;
    if (wtp->flags & WT_FLOW) {
        int err = ipflow_register(&wtp->flow_slot);
        if (err != 0) {
            if (wtp->flags & WT_CORE)
                return err == 1 ? EAGAIN : err;
            wtp->flags &= ~WT_FLOW;
        }
    }
    if (wtp->flags & WT_BRIDGE) {
        int err = bridge_register(&wtp->bridge_slot);
        if (err != 0) {
            if (wtp->flags & WT_CORE) {
                if (wtp->flags & WT_FLOW)
                    ipflow_deregister(wtp->flow_slot);
                wtp->flags &= ~WT_FLOW;
                return err;
            }
            wtp->flags &= ~WT_BRIDGE;
        }
    }
    return 0;
}

int altstack_install(struct work_thread *wtp)
{
    // A thread that has one already (the sanitizers give every thread one) keeps it.
    stack_t cur{};
    if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE) && cur.ss_sp != nullptr)
        return 0;
    void *p = std::malloc(kAltStackSize);
    if (p == nullptr)
        return ENOMEM;
    stack_t ss{};
    ss.ss_sp = p;
    ss.ss_size = kAltStackSize;
    if (sigaltstack(&ss, nullptr) != 0) {
        int err = errno;
        std::free(p);
        return err;
    }
    wtp->altstack = p;
    return 0;
}

// Logs "<what>: <err>", through the start-up log when the caller is the process's first thread.
void cleanup_log(struct work_thread *caller, const char *what, int err)
{
    if (caller == nullptr)
        log_init(LOG_ERR, "%s: %d", what, err);
    else
        log(LOG_ERR, "%s: %d", what, err);
}

void move_caches(struct work_thread *from, struct work_thread *to)
{
    while (from->mbuf_cache_cnt > 0) {
        struct mbuf *m = m_get_wtp(M_DONTWAIT, MT_DATA, from);
        if (m == nullptr)
            break;
        m_free_wtp(m, to);
    }
    while (from->pkt_cache_cnt > 0) {
        struct mbuf *m = m_getcl_wtp(M_DONTWAIT, MT_DATA, M_PKTHDR, from);
        if (m == nullptr)
            break;
        m_freem_wtp(m, to);
    }
    if (from->mbuf_cache_cnt != 0)
        cleanup_log(to, "mzone out of sync", from->mbuf_cache_cnt);
    if (from->pkt_cache_cnt != 0)
        cleanup_log(to, "mzone out of sync", from->pkt_cache_cnt);
}

void uncount(struct work_thread *wtp)
{
    stk_ctl.ntracked--;
    if (wtp->flags & WT_CORE)
        stk_ctl.ncore--;
    else if (wtp->flags & WT_OOB)
        stk_ctl.noob--;
    update_lock_form();
}

// The creation proper, with the other threads quiesced.
int create_quiesced(int *tid, const pthread_attr_t *attr, nw_start_fn start, void *arg, unsigned flags,
                    nw_init_fn init, void *init_arg)
{
    struct work_thread *wtp = record_alloc();
    if (wtp == nullptr)
        return ENOMEM;
    wtp->flags = flags & (WT_CORE | WT_OOB | WT_IRUPT | WT_FLOW | WT_BRIDGE);
    stk_ctl.ntracked++;
    if (wtp->flags & WT_CORE)
        stk_ctl.ncore++;
    else if (wtp->flags & WT_OOB)
        stk_ctl.noob++;
    update_lock_form();

    int err = 0;
    if (wtp->flags & WT_IRUPT)
        err = interrupt_thread_reg(wtp, (wtp->flags & WT_CORE) != 0);
    if (err == 0 && (wtp->flags & WT_CORE))
        err = istack_alloc(wtp);
    if (err == 0)
        err = slots_register(wtp);
    if (err != 0) {
        nw_pthread_cleanup(wtp);
        return err;
    }

    handoff_rec handoff{1, 0, 0, wtp, start, arg, init, init_arg};
    pthread_mutex_lock(&th_mutex);
    pthread_t thr;
    err = pthread_create(&thr, attr, thread_init, &handoff);
    bool started = err == 0;
    if (started) {
        while (!handoff.done)
            pthread_cond_wait(&th_cond, &th_mutex);
        err = handoff.result;
    }
    handoff.busy = 0;
    pthread_mutex_unlock(&th_mutex);
    if (err != 0) {
        if (started && wtp->tid > 0)
            plat_thread_join(wtp->tid, nullptr);
        else if (started)
            pthread_join(thr, nullptr);
        nw_pthread_cleanup(wtp);
        return err;
    }
    if (tid != nullptr)
        *tid = wtp->tid;
    return 0;
}

} // namespace

extern "C" {

struct work_thread *nw_thread_istracked(void) { return nw_wtp_self; }

struct work_thread *wtp_self(void)
{
    struct work_thread *wtp = nw_wtp_self;
    if (wtp == nullptr)
        panic("wtp_self: untracked thread");
    return wtp;
}

struct work_thread *nw_thread_at(int tidx)
{
    if (tidx < 0 || tidx >= stk_ctl.nwork || stk_ctl.work == nullptr)
        return nullptr;
    return stk_ctl.work[tidx];
}

int nw_thread_init(void)
{
    int err = pthread_mutex_init(&th_mutex, nullptr);
    if (err != 0)
        return err;
    err = pthread_cond_init(&th_cond, nullptr);
    if (err != 0) {
        pthread_mutex_destroy(&th_mutex);
        return err;
    }
    if (stk_ctl.noob_max == 0)
        stk_ctl.noob_max = STK_NOOB_MAX;
    multithread_func_disable();
    return 0;
}

void nw_thread_fini(void) {}

void *thread_init(void *arg)
{
    auto *handoff = static_cast<handoff_rec *>(arg);
    pthread_mutex_lock(&th_mutex);
    if (handoff == nullptr || !handoff->busy) {
        pthread_mutex_unlock(&th_mutex);
        return nullptr;
    }
    struct work_thread *wtp = handoff->wtp;
    nw_start_fn start = handoff->start;
    void *start_arg = handoff->arg;
    int tid = plat_thread_id();
    wtp->tid = tid;
    wtp->tls = plat_tls();
    wtp->stack_base = wtp->tls != nullptr ? wtp->tls->stackaddr : nullptr;
    int err = table_enter(wtp, tid);
    if (err == 0) {
        char name[18];
        std::snprintf(name, sizeof name, "korvan#0x%.2x", static_cast<unsigned>(wtp->tidx));
        pthread_setname_np(pthread_self(), name);
        nw_wtp_self = wtp;
        err = altstack_install(wtp);
    }
    if (err == 0) {
        wtp->in_init = 1;
        err = handoff->init(handoff->init_arg);
        wtp->in_init = 0;
        if (err == 0 && wtp->quiesce == nullptr)
            err = EINVAL;
    }
    if (err == 0)
        pthread_setspecific(stk_ctl.work_key, wtp);
    else
        nw_wtp_self = nullptr;
    handoff->result = err;
    handoff->done = 1;
    pthread_cond_broadcast(&th_cond);
    pthread_mutex_unlock(&th_mutex);
    if (err != 0) {
        if (wtp->altstack != nullptr) {
            stack_t ss{};
            ss.ss_flags = SS_DISABLE;
            sigaltstack(&ss, nullptr);
        }
        return nullptr;
    }
    return start(start_arg);
}

int nw_pthread_create(int *tid, const pthread_attr_t *attr, nw_start_fn start, void *arg,
                      unsigned flags, nw_init_fn init, void *init_arg)
{
    struct work_thread *caller = nw_wtp_self;
    if (caller != nullptr) {
        if (caller->in_init)
            return EDEADLK;      // the hand-off record is the caller's own, under th_mutex
        if (!caller->stk_context)
            return EPERM;
    } else if (stk_ctl.ntracked > 0) {
        return EPERM;
    }
    if ((flags & (WT_CORE | WT_OOB)) == (WT_CORE | WT_OOB) || init == nullptr || start == nullptr)
        return EINVAL;
    if (attr != nullptr) {
        int ds = PTHREAD_CREATE_JOINABLE;
        if (pthread_attr_getdetachstate(attr, &ds) != 0 || ds == PTHREAD_CREATE_DETACHED)
            return EINVAL;
    }
    if ((flags & WT_CORE) && stk_ctl.ncore >= stk_ctl.ncore_target)
        return EAGAIN;
    if ((flags & WT_OOB) && stk_ctl.noob >= stk_ctl.noob_max)
        return EAGAIN;

    if (caller != nullptr)
        quiesce_all();
    int err = create_quiesced(tid, attr, start, arg, flags, init, init_arg);
    if (caller != nullptr)
        unquiesce_all();
    return err;
}

int nw_pthread_cleanup(struct work_thread *wtp)
{
    struct work_thread *caller = nw_wtp_self;
    if (caller != nullptr && !caller->stk_context)
        return EPERM;
    // The thread is gone (joined): out of the table first, so that the quiesce skips it.
    bool entered = wtp->tidx >= 0;
    if (entered && nw_thread_at(wtp->tidx) == wtp)
        stk_ctl.work[wtp->tidx] = nullptr;
    if (caller != nullptr)
        quiesce_all();

    move_caches(wtp, caller);
    uncount(wtp);
    if (wtp->flags & WT_FLOW) {
        int err = ipflow_deregister(wtp->flow_slot);
        if (err != 0)
            cleanup_log(caller, "dereg_flow", err);
    }
    if (wtp->flags & WT_BRIDGE) {
        int err = bridge_deregister(wtp->bridge_slot);
        if (err != 0)
            cleanup_log(caller, "dereg_bridge", err);
    }
    if (entered) {
        if (caller != nullptr && (wtp->flags & WT_IRUPT))
            interrupt_thread_dereg(wtp);
    } else if ((wtp->flags & WT_IRUPT) && wtp->own_qidx >= 0) {
        // Registered but never entered: the queue number is simply given back.
        interrupt_thread_dereg(wtp);
    }
    pii_release(wtp);
    istack_free(wtp);
    std::free(wtp->altstack);
    std::free(wtp->block);

    if (caller != nullptr)
        unquiesce_all();
    return 0;
}

int nw_pthread_reap(int tid)
{
    struct work_thread *wtp = nullptr;
    int err = quiesce_force_exit(tid - 2, &wtp);
    if (err != 0)
        return err;
    plat_thread_join(tid, nullptr);
    return nw_pthread_cleanup(wtp);
}

int nw_thread_untracked_add(void)
{
    struct work_thread *caller = nw_wtp_self;
    if (caller == nullptr || !caller->stk_context)
        return EPERM;
    stk_ctl.nuntracked++;
    update_lock_form();
    return 0;
}

int nw_thread_untracked_sub(void)
{
    struct work_thread *caller = nw_wtp_self;
    if (caller == nullptr || !caller->stk_context)
        return EPERM;
    if (stk_ctl.nuntracked <= 0)
        return EINVAL;
    if (--stk_ctl.nuntracked == 0) {
        defer_section section(caller);
        while (contexts_to_free != nullptr) {
            void *old = contexts_to_free;
            contexts_to_free = *static_cast<void **>(old);
            std::free(old);
        }
    }
    update_lock_form();
    return 0;
}

void nw_thread_log_noflow(struct work_thread *wtp)
{
    if (wtp == nullptr)
        return;
    int idx = wtp->tidx;
    if (idx >= 0 && idx < 64) {
        uint64_t bit = uint64_t{1} << idx;
        if (noflow_marks.fetch_or(bit, std::memory_order_relaxed) & bit)
            return;
    } else if (noflow_high_mark.exchange(true, std::memory_order_relaxed)) {
        return;
    }
    log(LOG_WARNING, "no flow: %d", idx);
}

} // extern "C"
