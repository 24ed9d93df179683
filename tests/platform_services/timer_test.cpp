// Timers delivering signal events: relative, absolute and interval settings, the old setting,
// thread-directed signals, destruction and refused arguments. Signals are taken with a bounded
// wait, never by sleeping.
#include "../../platform/src/thread_service.h"
#include "plat/kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>
#include <csignal>
#include <ctime>
#include <sys/syscall.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Clock readings and _itimer fields are in nanoseconds, so a multiple of this constant gives
// milliseconds: 30 * kMs is 30,000,000.
constexpr uint64_t kMs = 1000000ull;
const timespec kPatience{20, 0};  // generous: a signal that does not come within this is a failure

// Both signals are blocked for the whole test, so an expiry leaves a pending signal that
// sigtimedwait picks up together with its value, instead of running the default action, which
// would end the process. Threads started by a test inherit the mask.
class TimerSignals : public ::testing::Test {
protected:
    void SetUp() override
    {
        sigemptyset(&set_);
        sigaddset(&set_, SIGUSR1);
        sigaddset(&set_, SIGUSR2);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set_, nullptr), 0);
        // The tests share one process, and a signal left pending by an earlier one would otherwise
        // be taken for this test's first expiry.
        drain();
    }
    void drain()
    {
        const timespec zero{0, 0};
        // With a zero timeout sigtimedwait only polls: it returns a signal number while something
        // is pending and -1 once the set is empty, which ends the loop.
        while (sigtimedwait(&set_, nullptr, &zero) > 0) {
        }
    }
    // The next SIGUSR1 or SIGUSR2, or 0 when none comes in time.
    int next(siginfo_t *si)
    {
        // A timeout makes sigtimedwait return -1; it is turned into 0, which equals neither
        // signal, so a comparison with the expected signal fails rather than hangs.
        int s = sigtimedwait(&set_, si, &kPatience);
        return s > 0 ? s : 0;
    }
    static uint64_t now(clockid_t c)
    {
        uint64_t ns = 0;
        EXPECT_EQ(ClockTime_r(c, nullptr, &ns), 0);
        return ns;
    }
    sigset_t set_;
};

plat_event signal_event(int signo, int value)
{
    plat_event ev;
    PEV_SIGNAL_CODE_INIT(&ev, signo, value, 0);
    return ev;
}

TEST_F(TimerSignals, RelativeOneShotFiresOnceAfterItsTime)
{
    plat_event ev = signal_event(SIGUSR1, 41);
    int id = TimerCreate_r(CLOCK_MONOTONIC, &ev);
    ASSERT_GT(id, 0);
    // Read before arming, so the measured span covers the whole 30 ms. A reading taken after the
    // arming could come out short on a busy machine.
    uint64_t start = now(CLOCK_MONOTONIC);
    _itimer it{30 * kMs, 0};
    ASSERT_EQ(TimerSettime_r(id, 0, &it, nullptr), 0);
    siginfo_t si{};
    ASSERT_EQ(next(&si), SIGUSR1);
    EXPECT_GE(now(CLOCK_MONOTONIC) - start, 30 * kMs);
    EXPECT_EQ(si.si_value.sival_int, 41);
    EXPECT_EQ(si.si_code, SI_QUEUE);
    // Filled with ones so that a zero seen below must have been written by the call. A null new
    // setting asks for the current one without changing it.
    _itimer old{1, 1};
    ASSERT_EQ(TimerSettime_r(id, 0, nullptr, &old), 0);
    EXPECT_EQ(old.nsec, 0u) << "a one-shot timer is disarmed once it has fired";
    EXPECT_EQ(TimerDestroy_r(id), 0);
}

TEST_F(TimerSignals, IntervalKeepsFiringUntilDisarmed)
{
    plat_event ev = signal_event(SIGUSR2, 7);
    int id = TimerCreate(CLOCK_MONOTONIC, &ev);
    ASSERT_GT(id, 0);
    // The first value is the time to the first expiry and the second the period after it; with
    // both at 5 ms, five signals take about 25 ms.
    _itimer it{5 * kMs, 5 * kMs};
    ASSERT_EQ(TimerSettime(id, 0, &it, nullptr), 0);
    for (int i = 0; i < 5; i++) {
        siginfo_t si{};
        ASSERT_EQ(next(&si), SIGUSR2) << "expiry " << i;
        EXPECT_EQ(si.si_value.sival_int, 7);
    }
    // A zero first value disarms the timer. The old setting reports the time left until the next
    // expiry, which can't exceed one 5 ms period.
    _itimer off{0, 0}, old{};
    ASSERT_EQ(TimerSettime(id, 0, &off, &old), 0);
    EXPECT_EQ(old.interval_nsec, 5 * kMs);
    EXPECT_LE(old.nsec, 5 * kMs);
    EXPECT_EQ(TimerDestroy(id), 0);
}

TEST_F(TimerSignals, AbsoluteExpiryOnEitherClockAndFlag)
{
    struct Case {
        clockid_t clock;
        unsigned flag;
    } cases[] = {{CLOCK_MONOTONIC, TIMER_ABSTIME_FLAG}, {CLOCK_REALTIME, TIMER_ABSTIME_FLAG},
                 {CLOCK_MONOTONIC, TIMER_ABSTIME}};
    for (const Case &c : cases) {
        plat_event ev = signal_event(SIGUSR1, 3);
        int id = TimerCreate_r(c.clock, &ev);
        ASSERT_GT(id, 0);
        // The expiry is computed on the clock the timer was created for, because the monotonic and
        // real-time clocks count from different origins.
        uint64_t at = now(c.clock) + 20 * kMs;
        _itimer it{at, 0};
        ASSERT_EQ(TimerSettime_r(id, c.flag, &it, nullptr), 0);
        siginfo_t si{};
        ASSERT_EQ(next(&si), SIGUSR1);
        EXPECT_GE(now(c.clock), at);
        EXPECT_EQ(TimerDestroy_r(id), 0);
    }
}

TEST_F(TimerSignals, AbsoluteTimeInThePastFiresAtOnce)
{
    plat_event ev = signal_event(SIGUSR1, 9);
    int id = TimerCreate_r(CLOCK_MONOTONIC, &ev);
    ASSERT_GT(id, 0);
    // One nanosecond after the clock's origin is long past, yet not zero, since a zero value would
    // disarm the timer instead of firing it.
    _itimer it{1, 0};
    ASSERT_EQ(TimerSettime_r(id, TIMER_ABSTIME_FLAG, &it, nullptr), 0);
    siginfo_t si{};
    EXPECT_EQ(next(&si), SIGUSR1);
    EXPECT_EQ(TimerDestroy_r(id), 0);
}

TEST_F(TimerSignals, ThreadSignalGoesToTheCreatingThread)
{
    std::atomic<pid_t> target{0};
    std::atomic<int> got{0};
    std::thread creator([&] {
        target = static_cast<pid_t>(syscall(SYS_gettid));
        plat_event ev;
        PEV_SIGNAL_CODE_INIT(&ev, SIGUSR1, 5, 0);
        // PEV_SIGNAL_CODE_INIT fills in the signal, value and code; overwriting the kind
        // afterwards turns the event into one directed at the thread. Doing it before the macro
        // would risk losing it.
        ev.notify = PEV_SIGNAL_THREAD;
        int id = TimerCreate_r(CLOCK_MONOTONIC, &ev);
        // A failing ASSERT in here leaves just the lambda; got then stays 0 and the check after
        // the join reports it on the main thread as well.
        ASSERT_GT(id, 0);
        _itimer it{10 * kMs, 0};
        ASSERT_EQ(TimerSettime_r(id, 0, &it, nullptr), 0);
        siginfo_t si{};
        // Only this thread's pending set has it: sigtimedwait here takes it.
        if (sigtimedwait(&set_, &si, &kPatience) == SIGUSR1 && si.si_value.sival_int == 5)
            got = 1;
        EXPECT_EQ(TimerDestroy_r(id), 0);
    });
    creator.join();
    EXPECT_EQ(got.load(), 1);
    // sigpending reports the calling thread's own pending signals and those of the whole process.
    // With the creating thread gone, a SIGUSR1 seen here would have been sent to the process.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGUSR1)) << "the process got it as well";
}

TEST_F(TimerSignals, RearmingReplacesTheOldSetting)
{
    plat_event ev = signal_event(SIGUSR1, 1);
    int id = TimerCreate_r(CLOCK_MONOTONIC, &ev);
    ASSERT_GT(id, 0);
    // One hour, 3,600,000 ms, so it can't expire during the test. The timer was never armed
    // before, hence the zero old value.
    _itimer far{3600ull * 1000 * kMs, 0}, old{};
    ASSERT_EQ(TimerSettime_r(id, 0, &far, &old), 0);
    EXPECT_EQ(old.nsec, 0u);
    _itimer soon{10 * kMs, 0};
    ASSERT_EQ(TimerSettime_r(id, 0, &soon, &old), 0);
    // The time left is a little under 3600 s; the bound of 3500 s allows 100 s for a slow run
    // while still proving that the old setting was reported as a remaining time.
    EXPECT_GT(old.nsec, 3500ull * 1000 * kMs);
    siginfo_t si{};
    EXPECT_EQ(next(&si), SIGUSR1);
    EXPECT_EQ(TimerDestroy_r(id), 0);
}

TEST_F(TimerSignals, DestroyedTimerIsGoneAndItsIdReused)
{
    plat_event ev = signal_event(SIGUSR1, 1);
    int a = TimerCreate_r(CLOCK_MONOTONIC, &ev);
    int b = TimerCreate_r(CLOCK_MONOTONIC, &ev);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_NE(a, b);
    // The timer is destroyed while armed with a period, so destruction has to cope with a running
    // timer and not just an idle one.
    _itimer it{10 * kMs, 10 * kMs};
    ASSERT_EQ(TimerSettime_r(a, 0, &it, nullptr), 0);
    EXPECT_EQ(TimerDestroy_r(a), 0);
    EXPECT_EQ(TimerDestroy_r(a), -EINVAL);
    EXPECT_EQ(TimerSettime_r(a, 0, &it, nullptr), -EINVAL);
    // b is still held, so the id freed by a is the lowest one available. An id kept after
    // destruction may therefore come to name a different timer.
    int c = TimerCreate_r(CLOCK_MONOTONIC, &ev);
    EXPECT_EQ(c, a) << "the lowest free id";
    EXPECT_EQ(TimerDestroy_r(b), 0);
    EXPECT_EQ(TimerDestroy_r(c), 0);
}

TEST(Timers, BadArgumentsAreRefused)
{
    plat_event ok;
    PEV_SIGNAL_INIT(&ok, SIGUSR1);
    // Each bad event is a copy of the good one with a single field changed, so a refusal can be
    // put down to that field.
    plat_event bad_kind = ok;
    bad_kind.notify = 99;
    plat_event bad_signal = ok;
    bad_signal.coid = 0;
    plat_event huge_signal = ok;
    huge_signal.coid = SIGRTMAX + 1;
    EXPECT_EQ(TimerCreate_r(CLOCK_MONOTONIC, nullptr), -EINVAL);
    EXPECT_EQ(TimerCreate_r(CLOCK_MONOTONIC, &bad_kind), -EINVAL);
    EXPECT_EQ(TimerCreate_r(CLOCK_MONOTONIC, &bad_signal), -EINVAL);
    EXPECT_EQ(TimerCreate_r(CLOCK_MONOTONIC, &huge_signal), -EINVAL);
    EXPECT_EQ(TimerCreate_r(CLOCK_PROCESS_CPUTIME_ID, &ok), -EINVAL);
    // The plain call returns -1 and sets errno, whereas the _r form returns the negated error;
    // errno is cleared first so that EINVAL must come from this call.
    errno = 0;
    EXPECT_EQ(TimerCreate(static_cast<clockid_t>(12345), &ok), -1);
    EXPECT_EQ(errno, EINVAL);
    int id = TimerCreate_r(CLOCK_MONOTONIC, &ok);
    ASSERT_GT(id, 0);
    _itimer it{kMs, 0};
    // The id is valid here, so only the flag can be the cause of the refusal; the two calls after
    // it use acceptable flags and vary the id.
    EXPECT_EQ(TimerSettime_r(id, 0x4, &it, nullptr), -EINVAL);
    EXPECT_EQ(TimerSettime_r(0, 0, &it, nullptr), -EINVAL);
    EXPECT_EQ(TimerSettime_r(-1, 0, &it, nullptr), -EINVAL);
    EXPECT_EQ(TimerDestroy_r(id), 0);
    EXPECT_EQ(TimerDestroy_r(0), -EINVAL);
}

// Timers delivering pulses to a channel of this process.
class TimerPulses : public TimerSignals {
protected:
    void SetUp() override
    {
        // The signals must be blocked and drained here too, because a pulse test may use a signal
        // timer as its marker.
        TimerSignals::SetUp();
        chid_ = ChannelCreate(0);
        ASSERT_GE(chid_, 0);
        coid_ = ConnectAttach(0, 0, chid_, SIDE_CHANNEL, 0);
        ASSERT_GE(coid_, 0);
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp: the connection goes before the channel it leads
        // to.
        ConnectDetach(coid_);
        ChannelDestroy(chid_);
    }
    // Returns what TimerCreate_r gives, an id above 0 or a negated errno, so that tests can also
    // check refusals through it.
    int pulse_timer(int prio, int code, uintptr_t value)
    {
        plat_event ev;
        PEV_PULSE_INIT(&ev, coid_, prio, code, value);
        return TimerCreate_r(CLOCK_MONOTONIC, &ev);
    }
    // One timer's expiry as early as possible: an absolute time long past.
    static void fire_now(int id)
    {
        _itimer past{1, 0};
        ASSERT_EQ(TimerSettime_r(id, TIMER_ABSTIME_FLAG, &past, nullptr), 0);
    }
    static bool expired(int id)
    {
        // Meant for one-shot timers: the time left reads zero once they have expired, whether or
        // not the event was delivered yet. A periodic timer would show the time to its next
        // expiry.
        _itimer left{};
        return TimerSettime_r(id, 0, nullptr, &left) == 0 && left.nsec == 0;
    }
    int chid_ = -1, coid_ = -1;
};

TEST_F(TimerPulses, PulseCarriesCodeValueAndPriority)
{
    int id = pulse_timer(15, 7, 0x1234);
    ASSERT_GT(id, 0);
    _itimer it{10 * kMs, 10 * kMs};
    ASSERT_EQ(TimerSettime_r(id, 0, &it, nullptr), 0);
    for (int i = 0; i < 3; i++) {
        _pulse p{};
        _msg_info info{};
        ASSERT_EQ(MsgReceivePulse(chid_, &p, sizeof p, &info), 0);
        EXPECT_EQ(p.code, 7);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p.value.sival_ptr), 0x1234u);
        EXPECT_EQ(info.priority, 15);
    }
    EXPECT_EQ(TimerDestroy_r(id), 0);
}

TEST_F(TimerPulses, InheritedPriorityIsTheDefault)
{
    // A priority of -1 asks for the inherited one, which the pulse then reports as 10.
    int id = pulse_timer(-1, 3, 0);
    ASSERT_GT(id, 0);
    fire_now(id);
    _pulse p{};
    _msg_info info{};
    ASSERT_EQ(MsgReceivePulse(chid_, &p, sizeof p, &info), 0);
    EXPECT_EQ(p.code, 3);
    EXPECT_EQ(info.priority, 10);
    EXPECT_EQ(TimerDestroy_r(id), 0);
}

TEST_F(TimerPulses, PulsesQueuedTogetherComeInPriorityOrder)
{
    // Expiries are made while the service thread cannot deliver (its lock is held here); a
    // last timer signals once the others are delivered (it expires last, so the service thread
    // delivers it in the same round as the others or after them).
    const int prios[] = {10, 30, 20, 30};
    std::vector<int> ids;
    plat_event sentinel;
    PEV_SIGNAL_CODE_INIT(&sentinel, SIGUSR1, 99, 0);
    int last = TimerCreate_r(CLOCK_MONOTONIC, &sentinel);
    ASSERT_GT(last, 0);
    for (size_t i = 0; i < std::size(prios); i++) {
        // The code is the position plus one, giving the pairs 10/1, 30/2, 20/3 and 30/4, so a
        // received pulse can be traced back to its timer.
        ids.push_back(pulse_timer(prios[i], static_cast<int>(i + 1), i));
        ASSERT_GT(ids.back(), 0);
    }
    // Held until all timers have expired, so that the pulses are queued together. Without it the
    // first pulse could be delivered alone and received order would say nothing about priority.
    plat::svc_lock();
    for (int id : ids)
        fire_now(id);
    for (int id : ids)
        while (!expired(id)) {
        }
    // Armed only once all the others read as expired, which makes its expiry the latest of the
    // five.
    fire_now(last);
    while (!expired(last)) {
    }
    plat::svc_unlock();
    siginfo_t si{};
    ASSERT_EQ(next(&si), SIGUSR1);
    plat::svc_lock();  // the round that delivered the sentinel is over
    plat::svc_unlock();

    // Nothing is received until all four pulses are queued; taking them out one by one then shows
    // the queue's order.
    std::vector<std::pair<int, int>> got;  // {priority, code}
    for (size_t i = 0; i < std::size(prios); i++) {
        _pulse p{};
        _msg_info info{};
        ASSERT_EQ(MsgReceivePulse(chid_, &p, sizeof p, &info), 0);
        got.emplace_back(info.priority, p.code);
    }
    // Highest priority first; within one priority, in the order they were sent.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].first, 30);
    EXPECT_EQ(got[1].first, 30);
    EXPECT_EQ(got[2], std::make_pair(20, 3));
    EXPECT_EQ(got[3], std::make_pair(10, 1));
    for (int id : ids)
        EXPECT_EQ(TimerDestroy_r(id), 0);
    EXPECT_EQ(TimerDestroy_r(last), 0);
}

TEST_F(TimerPulses, PulseCodeMustFitEightBits)
{
    // 200 and -129 lie outside the signed 8-bit range of -128 to 127, while -128 is its lowest
    // value and must be accepted.
    EXPECT_EQ(pulse_timer(10, 200, 0), -EINVAL);
    EXPECT_EQ(pulse_timer(10, -129, 0), -EINVAL);
    int id = pulse_timer(10, -128, 0);
    EXPECT_GT(id, 0);
    EXPECT_EQ(TimerDestroy_r(id), 0);
}

} // namespace
