/*
 * Runs test code either on a new thread, with or without a record that marks it as holder of the
 * stack context, or inside a small stack stepped by hand. Stack puts its own work record, run
 * queue and manual clock into the global state, and its destructor takes them out again. Tests
 * start procs, then call run() or ticks() to let them work.
 */
#include "kern_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "plat/slog.h"
#include "sys/kern/callout.h"
#include "sys/kern/clock.h"
#include "sys/kern/proc.h"
#include "sys/kern/sleep.h"

namespace kern_test {

void run_on_thread(bool holder, const std::function<void()> &fn)
{
    std::thread t([&] {
        struct work_thread wt {};
        wt.stk_context = holder;
        wt.intr_ready = holder;
        wt.tidx = -1;
        nw_wtp_self = holder ? &wt : nullptr;
        fn();
        nw_wtp_self = nullptr;
    });
    t.join();
}

Stack::Stack(int procs, uint64_t start_ns, size_t stacksize)
{
    saved_wtp_ = nw_wtp_self;
    wt_.stk_context = 1;
    wt_.intr_ready = 1;
    wt_.tidx = -1;
    nw_wtp_self = &wt_;
    nw_max_prio = 63;
    runq_.assign((size_t)nw_max_prio + 1, runq_pri{});
    stk_ctl.runq = runq_.data();
    stk_ctl.runq_head = stk_ctl.runq_tail = nullptr;
    stk_ctl.pkt_worklist = nullptr;
    stk_ctl.threads_min = procs;
    stk_ctl.stacksize = stacksize;
    slpq_init();
    callout_startup();
    clock_source_manual(start_ns);
    // The tick counter must match the start time, or callouts and sleeps would begin out of step
    // with the clock.
    hardclock_ticks = (uint32_t)(start_ns >> TICK_SHIFT);
    init_procs(&stk_ctl);
}

Stack::~Stack()
{
    fini_procs(&stk_ctl);
    stk_ctl.runq = nullptr;
    clock_source_platform();
    nw_wtp_self = saved_wtp_;
}

int Stack::run()
{
    struct lwp *p0 = stk_ctl.proc0;
    int r = 0;
    // Procs woken during a pass are served in a further pass; waiting packets end the loop early.
    while (procs_runnable(&stk_ctl) && r != LWAKE_PACKETS) {
        p0->l_stat = LSRUNNABLE;
        r = resched(p0);
    }
    return r;
}

void Stack::ticks(int n)
{
    for (int i = 0; i < n; i++) {
        clock_source_step(1ull << TICK_SHIFT);
        hardclock(&stk_ctl);
        run();
    }
}

struct lwp *Stack::start(int prio, void (*func)(void *), void *arg)
{
    struct lwp *p = proc_take(&stk_ctl);
    if (p == nullptr)
        return nullptr;
    p->l_ctp.info.priority = (int16_t)prio;
    pcreat(p, func, arg);
    return p;
}

} // namespace kern_test
