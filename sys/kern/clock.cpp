// The stack's clock: ticks derived from the uptime, caught up one at a time by hardclock; the
// 50 ms kernel timer that wakes the receive loop.
#include "sys/kern/clock.h"

#include "plat/kernel.h"
#include "sys/kern/callout.h"
#include "sys/kern/hooks.h"
#include "sys/kern/kern_time.h"

volatile uint32_t hardclock_ticks;
int hz = 119;
int tick = 8403;

namespace {

uint32_t uptime_ticks()
{
    return (uint32_t)(currtime_vyo(0) >> TICK_SHIFT);
}

// softclock stopped for waiting packets with due callouts left: the next call finishes that tick
// before it advances, so that nothing runs a tick late.
bool softclock_cut;

void clock_hook(void *arg)
{
    clock_intr_destroy(static_cast<struct stk_ctl *>(arg));
}

} // namespace

extern "C" uint32_t ticks_now(void)
{
    return __atomic_load_n(&hardclock_ticks, __ATOMIC_ACQUIRE);
}

extern "C" int hardclock(struct stk_ctl *stk)
{
    if (softclock_cut) {
        if (softclock(stk))
            return HARDCLOCK_PACKETS_WAIT;
        softclock_cut = false;
    }
    uint32_t target = uptime_ticks();
    // Signed differences, so that the catch-up survives the wrap of the count.
    while (tick_before(ticks_now(), target)) {
        __atomic_store_n(&hardclock_ticks, ticks_now() + 1, __ATOMIC_RELEASE);
        if (callout_hardclock() && softclock(stk)) {
            softclock_cut = true;
            return HARDCLOCK_PACKETS_WAIT;
        }
    }
    return HARDCLOCK_CAUGHT_UP;
}

extern "C" int clock_intr_init(struct stk_ctl *stk)
{
    __atomic_store_n(&hardclock_ticks, uptime_ticks(), __ATOMIC_RELEASE);
    int id = TimerCreate_r(CLOCK_MONOTONIC, &stk->timer_event);
    if (id < 0)
        return -id;
    struct _itimer period = {CLOCK_TIMER_NS, CLOCK_TIMER_NS};
    int r = TimerSettime_r(id, 0, &period, nullptr);
    if (r < 0) {
        TimerDestroy_r(id);
        return -r;
    }
    shutdownhook_establish(clock_hook, stk);
    stk->timer_id = id;
    return 0;
}

extern "C" void clock_intr_destroy(struct stk_ctl *stk)
{
    if (stk->timer_id != -1)
        TimerDestroy_r(stk->timer_id);
    stk->timer_id = -1;
}
