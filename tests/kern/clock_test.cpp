// The 50 ms kernel timer that wakes the receive loop: pulse 7 on the stack's self connection
// from clock_intr_init until the shutdown hooks destroy it.
#include <gtest/gtest.h>

#include <cerrno>

#include "plat/kernel.h"
#include "sys/kern/clock.h"
#include "sys/kern/hooks.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/stk_ctl.h"

namespace {

int receive_pulse(int chid, uint64_t timeout_ns, struct _pulse *p)
{
    timer_timeout(CLOCK_MONOTONIC, TIMEOUT_RECEIVE, nullptr, &timeout_ns, nullptr);
    return MsgReceivePulse_r(chid, p, sizeof *p, nullptr);
}

TEST(ClockTimer, PulsesUntilTheShutdownHooksRun)
{
    clock_source_platform();
    int chid = ChannelCreate(0);
    ASSERT_GT(chid, 0);
    int coid = ConnectAttach(0, 0, chid, SIDE_CHANNEL, 0);
    PEV_PULSE_INIT(&stk_ctl.timer_event, coid, 21, CLOCK_PULSE_CODE, 0);
    stk_ctl.timer_id = -1;
    uint32_t before = (uint32_t)(currtime_vyo(0) >> TICK_SHIFT);
    ASSERT_EQ(clock_intr_init(&stk_ctl), 0);
    uint32_t after = (uint32_t)(currtime_vyo(0) >> TICK_SHIFT);
    EXPECT_NE(stk_ctl.timer_id, -1);
    // The count starts at the uptime.
    EXPECT_FALSE(tick_before(ticks_now(), before));
    EXPECT_FALSE(tick_before(after, ticks_now()));
    for (int i = 0; i < 3; i++) {
        struct _pulse p {};
        ASSERT_EQ(receive_pulse(chid, 10000000000ull, &p), 0);
        EXPECT_EQ(p.code, CLOCK_PULSE_CODE);
    }
    doshutdownhooks();
    EXPECT_EQ(stk_ctl.timer_id, -1);
    // Pulses of expiries before the destruction may still be queued: take them, then a live
    // timer would pulse again within its 50 ms period.
    struct _pulse p {};
    while (receive_pulse(chid, 20000000ull, &p) == 0) {
    }
    EXPECT_EQ(receive_pulse(chid, 500000000ull, &p), -ETIMEDOUT);
    clock_intr_destroy(&stk_ctl);   // a second destroy does nothing
    ConnectDetach(coid);
    ChannelDestroy(chid);
}

TEST(ClockTimer, FailureToCreateTheTimerIsReported)
{
    stk_ctl.timer_id = -1;
    stk_ctl.timer_event = {};
    stk_ctl.timer_event.notify = 99;   // no such kind of event
    EXPECT_EQ(clock_intr_init(&stk_ctl), EINVAL);
    EXPECT_EQ(stk_ctl.timer_id, -1);
}

} // namespace
