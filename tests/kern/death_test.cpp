// Broken invariants that end the process: a proc overrunning its stack (the guard area and the
// fault handler turn it into the blown-stack report), an overwritten guard word found when the
// proc ends, and proc0 asked to sleep without a time-out. Fork-style death tests: kept out of
// the ThreadSanitizer build.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>

#include "kern_support.h"
#include "log_capture.h"
#include "sys/kern/proc.h"
#include "sys/kern/sleep.h"

using korvan_test::LogCapture;
using kern_test::Stack;

namespace {

void segv_to_proc_check(int, siginfo_t *info, void *)
{
    proc_stack_fault(info->si_addr);
    signal(SIGSEGV, SIG_DFL);
}

void install_segv_handler()
{
    static char altstack[64 * 1024];
    stack_t ss = {};
    ss.ss_sp = altstack;
    ss.ss_size = sizeof altstack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa = {};
    sa.sa_sigaction = segv_to_proc_check;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigaction(SIGSEGV, &sa, nullptr);
}

__attribute__((noinline)) int recurse(int depth)
{
    volatile char frame[512];
    frame[0] = (char)depth;
    if (depth > (1 << 30))   // never: the guard area stops it long before
        return 0;
    return recurse(depth + 1) + frame[0];
}

void overrun(void *)
{
    curlwp->l_msgtype = 0x102;
    recurse(0);
}

TEST(ProcsDeathTest, OverrunReportsTheMessageType)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    LogCapture sink;
    EXPECT_EXIT(
        {
            Stack stack;
            install_segv_handler();
            stack.start(10, overrun, nullptr);
            stack.run();
        },
        testing::KilledBySignal(SIGABRT), "");
    auto recs = sink.matching("blown stack");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "tcpip: blown stack handling 0x102.  See \"stacksize\" option.");
    EXPECT_EQ(recs[0].severity, 1);
}

// One frame far larger than the stack: its page probes meet the guard area first, instead of
// its writes landing in another proc's stack.
__attribute__((noinline)) void huge_frame()
{
    volatile char big[2 << 20];
    big[0] = 1;
    big[sizeof big - 1] = big[0];
}

void huge_request(void *)
{
    curlwp->l_msgtype = 0x113;
    huge_frame();
}

TEST(ProcsDeathTest, HugeFrameHitsTheGuardArea)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    LogCapture sink;
    EXPECT_EXIT(
        {
            Stack stack;
            install_segv_handler();
            stack.start(10, huge_request, nullptr);
            stack.run();
        },
        testing::KilledBySignal(SIGABRT), "blown stack handling 0x113");
}

void clobber_guard_word(void *)
{
    curlwp->l_msgtype = 0x106;
    *static_cast<volatile uint32_t *>(curlwp->l_stackbase) = 0;
}

TEST(ProcsDeathTest, OverwrittenGuardWordIsCaughtAtExit)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    LogCapture sink;
    EXPECT_EXIT(
        {
            Stack stack;
            stack.start(10, clobber_guard_word, nullptr);
            stack.run();
        },
        testing::KilledBySignal(SIGABRT), "");
    EXPECT_EQ(sink.matching("tcpip: blown stack handling 0x106.").size(), 1u);
}

TEST(SleepDeathTest, Proc0UntimedSleepIsABrokenInvariant)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    LogCapture sink;
    EXPECT_EXIT(
        {
            Stack stack;
            int chan;
            ltsleep(&chan, 0, "netio", 0, nullptr);
        },
        testing::KilledBySignal(SIGABRT), "");
    EXPECT_EQ(sink.matching("ltsleep: proc0 may not sleep on netio").size(), 1u);
}

} // namespace
