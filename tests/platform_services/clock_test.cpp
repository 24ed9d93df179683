// Clocks in nanoseconds and waiting for signals.
#include "plat/fastclock.h"
#include "plat/kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <ctime>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

uint64_t host_ns(clockid_t c)
{
    timespec ts;
    clock_gettime(c, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

TEST(ClockTime, ReadsTheHostsClocksInNanoseconds)
{
    for (clockid_t c : {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME}) {
        uint64_t before = host_ns(c), ns = 0;
        ASSERT_EQ(ClockTime_r(c, nullptr, &ns), 0);
        uint64_t after = host_ns(c);
        EXPECT_LE(before, ns);
        EXPECT_LE(ns, after);
    }
    uint64_t ns = 0;
    EXPECT_EQ(ClockTime_r(static_cast<clockid_t>(12345), nullptr, &ns), -EINVAL);
    errno = 0;
    EXPECT_EQ(ClockTime(static_cast<clockid_t>(12345), nullptr, &ns), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ClockTime_r(static_cast<clockid_t>(12345), nullptr, nullptr), -EINVAL);
}

// The fast clock next to CLOCK_MONOTONIC read just before and just after it: the tightest of a
// few tries, so that a preempted try does not count. Returns the fast clock minus the middle.
int64_t fast_minus_host(uint64_t *fast_out = nullptr)
{
    uint64_t best_span = ~0ull;
    int64_t diff = 0;
    for (int i = 0; i < 50; i++) {
        uint64_t a = host_ns(CLOCK_MONOTONIC), f = plat_fast_monotonic_ns(), b = host_ns(CLOCK_MONOTONIC);
        if (b - a < best_span) {
            best_span = b - a;
            diff = static_cast<int64_t>(f - (a + (b - a) / 2));
            if (fast_out != nullptr)
                *fast_out = f;
        }
    }
    return diff;
}

// Threads read the fast clock from its first reading on, through the switch from the host's
// clock to the cycle counter: none sees it go back. Then it tells nanoseconds of
// CLOCK_MONOTONIC: within a millisecond of it, and 200 ms of it are 200 ms within 1 %.
TEST(FastMonotonic, NanosecondsOfTheMonotonicClockThatNeverGoBack)
{
    std::atomic<bool> stop{false};
    std::atomic<int> backwards{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; i++)
        readers.emplace_back([&] {
            uint64_t last = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                uint64_t t = plat_fast_monotonic_ns();
                if (t < last)
                    backwards++;
                last = t;
            }
        });
    usleep(100000);  // past the 20 ms of measuring
    uint64_t f1 = 0, f2 = 0;
    int64_t d1 = fast_minus_host(&f1);
    usleep(200000);
    int64_t d2 = fast_minus_host(&f2);
    stop.store(true);
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_LT(std::llabs(d1), 1000000) << "fast clock minus CLOCK_MONOTONIC, ns";
    EXPECT_LT(std::llabs(d2), 1000000);
    // The interval as each clock saw it (the host's from the differences).
    double fast_span = static_cast<double>(f2 - f1);
    double host_span = fast_span - static_cast<double>(d2 - d1);
    EXPECT_NEAR(fast_span / host_span, 1.0, 0.01);
    EXPECT_GT(host_span, 1.9e8);
    // A host whose own clock is the counter lets it be read directly.
    std::ifstream source("/sys/devices/system/clocksource/clocksource0/current_clocksource");
    std::string name;
    if (source >> name && name == "tsc") {
        EXPECT_EQ(plat_fast_monotonic_counter(), 1);
    }
    RecordProperty("reads_the_counter", plat_fast_monotonic_counter());
}

TEST(ClockTime, SettingTheMonotonicClockIsRefused)
{
    uint64_t ns = 5;
    EXPECT_EQ(ClockTime_r(CLOCK_MONOTONIC, &ns, nullptr), -EINVAL);
}

TEST(SignalWaitinfo, TakesAQueuedSignalWithItsValue)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
    sigval v;
    v.sival_ptr = &set;
    ASSERT_EQ(sigqueue(getpid(), SIGUSR2, v), 0);
    siginfo_t si{};
    EXPECT_EQ(SignalWaitinfo(&set, &si), SIGUSR2);
    EXPECT_EQ(si.si_value.sival_ptr, &set);
    EXPECT_EQ(si.si_pid, getpid());
    ASSERT_EQ(sigqueue(getpid(), SIGUSR2, v), 0);
    EXPECT_EQ(SignalWaitinfo_r(&set, nullptr), SIGUSR2);
    EXPECT_EQ(SignalWaitinfo_r(nullptr, &si), -EINVAL);
}

}  // namespace
