// Clocks in nanoseconds and waiting for signals.
#include "plat/kernel.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <unistd.h>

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

} // namespace
