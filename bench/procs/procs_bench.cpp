// Proc switches against a swapcontext round trip measured in the same run, and the cost of
// arming and firing callouts.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <ucontext.h>
#include <vector>

#include "sys/kern/callout.h"
#include "sys/kern/clock.h"
#include "sys/kern/proc.h"
#include "sys/kern/sleep.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/work_thread.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Mean nanoseconds per operation since t0: 2000000 round trips in 0.1 s give 50 ns.
double ns_since(clock_type::time_point t0, long n)
{
    return std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() / (double)n;
}

// ---- Proc switches ------------------------------------------------------------------------------

long switch_rounds;

// Two procs at one priority hand the stack context to each other: each resched_force is one
// switch, so one loop pass of one proc is a round trip.
void bouncer(void *)
{
    for (long i = 0; i < switch_rounds; i++)
        resched_force(curlwp, 10);
}

// Sets up two bouncers of equal priority, then drives them from proc0 until none is runnable.
// switch_rounds must be set before they run, since each reads it as its loop bound.
double proc_round_trip_ns(long rounds)
{
    switch_rounds = rounds;
    stk_ctl.proc0->l_stat = LSRUNNABLE;
    for (int i = 0; i < 2; i++) {
        struct lwp *p = proc_take(&stk_ctl);
        p->l_ctp.info.priority = 10;
        pcreat(p, bouncer, nullptr);
    }
    // The clock starts after both procs exist, so creating them is not in the figure.
    auto t0 = clock_type::now();
    while (procs_runnable(&stk_ctl))
        resched(stk_ctl.proc0);
    // Each proc makes `rounds` switches, 2 * rounds in all, so dividing by `rounds` gives the cost
    // of a pair: there and back.
    return ns_since(t0, rounds);
}

// ---- swapcontext ------------------------------------------------------------------------------

ucontext_t main_ctx, other_ctx;
long swap_rounds;

// Must not return: uc_link is null, so falling off the end would end the thread. It stays
// suspended inside the loop between runs.
void swap_peer()
{
    for (;;)
        swapcontext(&other_ctx, &main_ctx);
}

double swapcontext_round_trip_ns(long rounds)
{
    // Static, because other_ctx still points into this stack after the function returns; the next
    // call starts the peer afresh on it.
    static std::vector<char> stack(256 * 1024);
    // makecontext needs a context already filled in by getcontext.
    getcontext(&other_ctx);
    other_ctx.uc_stack.ss_sp = stack.data();
    other_ctx.uc_stack.ss_size = stack.size();
    other_ctx.uc_link = nullptr;
    makecontext(&other_ctx, swap_peer, 0);
    swap_rounds = rounds;
    auto t0 = clock_type::now();
    for (long i = 0; i < rounds; i++)
        swapcontext(&main_ctx, &other_ctx);
    return ns_since(t0, rounds);
}

// ---- Callouts ---------------------------------------------------------------------------------

long fired;
void count_fired(void *)
{
    fired++;
}

// 100 000 callouts over 2000 ticks, armed and fired: ns per callout.
double callout_ns(int n)
{
    static std::vector<struct callout> cs;
    cs.assign((size_t)n, {});
    std::mt19937 rng(1);
    fired = 0;
    auto t0 = clock_type::now();
    for (auto &c : cs) {
        callout_init(&c);
        // The remainder is 0 to 1999, so delays run from 1 to 2000 ticks, about 50 callouts per
        // tick for 100 000.
        callout_reset(&c, 1 + (int)(rng() % 2000), count_fired, nullptr);
    }
    // Time is stepped by hand, one tick before each hardclock; the loop ends only when every
    // callout has counted itself in `fired`.
    while (fired < n) {
        clock_source_step(1ull << TICK_SHIFT);
        hardclock(&stk_ctl);
    }
    return ns_since(t0, n);
}

} // namespace

int main()
{
    static struct work_thread wt;
    wt.stk_context = 1;
    wt.intr_ready = 1;
    wt.tidx = -1;
    nw_wtp_self = &wt;
    nw_max_prio = 63;
    // One queue for each priority from 0 to nw_max_prio (63).
    static std::vector<struct runq_pri> runq(64);
    stk_ctl.runq = runq.data();
    stk_ctl.threads_min = 8;
    slpq_init();
    callout_startup();
    clock_source_manual(1ull << 40);
    // The tick count starts at the manual clock's own time, so the two agree from the first step.
    hardclock_ticks = (uint32_t)((1ull << 40) >> TICK_SHIFT);
    if (init_procs(&stk_ctl) != 0) {
        std::fprintf(stderr, "init_procs failed\n");
        return 1;
    }
    constexpr long rounds = 2000000;
    proc_round_trip_ns(rounds / 10);      // warm up
    swapcontext_round_trip_ns(rounds / 10);
    // The lowest of the interleaved runs is kept, as the one least disturbed by other load.
    double best_proc = 1e18, best_swap = 1e18;
    for (int run = 0; run < 5; run++) {
        double p = proc_round_trip_ns(rounds);
        double s = swapcontext_round_trip_ns(rounds);
        best_proc = p < best_proc ? p : best_proc;
        best_swap = s < best_swap ? s : best_swap;
    }
    double callout = 1e18;
    for (int run = 0; run < 3; run++) {
        double c = callout_ns(100000);
        callout = c < callout ? c : callout;
    }
    std::printf("proc_switch_round_trip_ns %.1f\n", best_proc);
    std::printf("swapcontext_round_trip_ns %.1f\n", best_swap);
    std::printf("callout_arm_and_fire_ns %.1f\n", callout);
    std::printf("ratio_switch_vs_swapcontext %.3f\n", best_proc / best_swap);
    fini_procs(&stk_ctl);
    return 0;
}
