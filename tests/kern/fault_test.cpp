// A fault in a stack thread: the shutdown hooks run (unless -S) and the process ends with the
// fault. The sanitizers take faults over, so these run in the checked build only.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "marker.h"
#include "stack_child.h"
#include "sys/kern/hooks.h"
#include "sys/kern/receive_loop.h"

using stack_test::marker;

namespace {

class StackFault : public ::testing::TestWithParam<bool> {};

TEST_P(StackFault, EndsWithTheFault)
{
    bool no_handler = GetParam();
    marker m;
    std::vector<std::string> args{"-t", "2"};
    if (no_handler)
        args.push_back("-S");
    int status = stack_test::run_stack(args, [] {
        ASSERT_NE(shutdownhook_establish(stack_test::mark_from_hook, nullptr), nullptr);
        static struct stk_request fault{[](void *) { *static_cast<volatile int *>(nullptr) = 1; }, nullptr};
        ASSERT_EQ(stk_context_callback(&fault), 0);
        for (;;)
            pause();
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status 0x" << std::hex << status;
    EXPECT_EQ(m.present(), !no_handler) << (no_handler ? "no handler: no hooks" : "the hooks ran");
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutHandler, StackFault, ::testing::Values(false, true));

} // namespace
