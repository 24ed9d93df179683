// Timers and fork: a child has none of its parent's timers but makes its own. (Apart from the
// concurrency tests: a child that starts threads after a multi-threaded fork is outside what
// ThreadSanitizer supports.)
#include "plat/kernel.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uint64_t kMs = 1000000ull;

TEST(Timers, NoneSurvivesIntoAForkedChild)
{
    plat_event ev;
    PEV_SIGNAL_INIT(&ev, SIGUSR1);
    int id = TimerCreate_r(CLOCK_MONOTONIC, &ev);
    ASSERT_GT(id, 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        _itimer it{kMs, 0};
        bool ok = TimerSettime_r(id, 0, &it, nullptr) == -EINVAL;
        // The child still makes timers of its own.
        int mine = TimerCreate_r(CLOCK_MONOTONIC, &ev);
        ok = ok && mine > 0 && TimerDestroy_r(mine) == 0;
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(TimerDestroy_r(id), 0) << "the parent's timer is untouched";
}

} // namespace
