// Interrupt entries of a real module, fed by descriptor sources: without -t each entry brings
// a receive thread; the entries' process and enable operations run on receive threads each
// time their descriptor becomes readable; unfinished work runs again.
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <vector>

#include "mod_env.h"
#include "stack_child.h"
#include "sys/kern/interrupt.h"
#include "sys/kern/stk_ctl.h"

using mod_test::load;
using stack_test::eventually;
using stack_test::in_stack;

namespace {

constexpr const char *kDrv = "nmod-tm_drv.so";

using start_fn = int (*)(int, unsigned);
using fire_fn = void (*)(int, int);
using count_fn = int (*)(int);
using stop_fn = void (*)();

// Both scenarios call bind() only after load(kDrv) has returned 0, in the same child, because the
// pointers are looked up in that module by symbol name.
struct entries {
    start_fn start;
    fire_fn fire;
    count_fn runs, enables, on_receive_thread;
    stop_fn stop;
    void bind()
    {
        start = reinterpret_cast<start_fn>(mod_test::module_sym(kDrv, "tm_ient_start"));
        fire = reinterpret_cast<fire_fn>(mod_test::module_sym(kDrv, "tm_ient_fire"));
        runs = reinterpret_cast<count_fn>(mod_test::module_sym(kDrv, "tm_ient_runs"));
        enables = reinterpret_cast<count_fn>(mod_test::module_sym(kDrv, "tm_ient_enables"));
        on_receive_thread = reinterpret_cast<count_fn>(mod_test::module_sym(kDrv, "tm_ient_on_receive_thread"));
        stop = reinterpret_cast<stop_fn>(mod_test::module_sym(kDrv, "tm_ient_stop"));
        ASSERT_NE(start, nullptr);
        ASSERT_NE(stop, nullptr);
    }
};

// Success is an ordinary exit with status 0, so a child ended by a signal fails the test too.
void run(const std::vector<std::string> &args, const std::function<void()> &scenario)
{
    mod_test::use_test_modules();
    int status = stack_test::run_stack(args, scenario, 240);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the scenario's child ended with wait status 0x" << std::hex << status;
}

// Fires entry i and waits for its next finished run and enable.
void fire_and_wait(entries &e, int i, int unfinished = 0)
{
    // The counts are taken before the fire: a receive thread may finish the work at once, and
    // counts read afterwards would make the wait expect one run too many.
    int runs = e.runs(i), enables = e.enables(i);
    e.fire(i, unfinished);
    // Both counts must go up by exactly one, whatever `unfinished` is. Waiting for the enable as
    // well keeps the next fire from overlapping this one.
    ASSERT_TRUE(eventually([&] { return e.runs(i) == runs + 1 && e.enables(i) == enables + 1; }))
        << "entry " << i << " runs " << e.runs(i) << " enables " << e.enables(i);
}

} // namespace

TEST(ModuleInterrupts, EntriesBringReceiveThreadsWithoutDashT)
{
    run({}, [] {
        ASSERT_EQ(load(kDrv), 0);
        entries e;
        e.bind();
        EXPECT_EQ(stk_ctl.ncore, 1);
        // Stays -1 if the start is never called, so the assertion below cannot pass by accident.
        int err = -1;
        in_stack([&] { err = e.start(3, 0); });
        ASSERT_EQ(err, 0);
        // The one thread there at the start plus three for the entries makes 4; a target of 2
        // would cap it at 2.
        int want = stk_ctl.ncore_target < 4 ? stk_ctl.ncore_target : 4;
        EXPECT_EQ(stk_ctl.ncore, want) << "one receive thread per entry, up to the target";
        EXPECT_EQ(stack_test::count_threads("korvan#0x"), want);
        EXPECT_EQ(stack_test::count_threads("korvan irq"), 1);
        for (int round = 0; round < 3; round++)
            for (int i = 0; i < 3; i++) {
                fire_and_wait(e, i);
                EXPECT_EQ(e.on_receive_thread(i), 1);
            }
        // Work that is not finished runs again before the entry is enabled.
        fire_and_wait(e, 1, 2);
        // The three rounds gave 3 and this fire adds 1: the two unfinished passes are not counted
        // as runs.
        EXPECT_EQ(e.runs(1), 4);
        in_stack([&] { e.stop(); });
    });
}

TEST(ModuleInterrupts, WithDashTTheThreadsAreThereAlready)
{
    run({"-t", "2"}, [] {
        ASSERT_EQ(load(kDrv), 0);
        entries e;
        e.bind();
        EXPECT_EQ(stk_ctl.ncore, 2);
        int err = -1;
        in_stack([&] { err = e.start(3, 0); });
        ASSERT_EQ(err, 0);
        // Unlike the case without -t, three entries add no thread to the two already there.
        EXPECT_EQ(stk_ctl.ncore, 2);
        for (int i = 0; i < 3; i++)
            fire_and_wait(e, i);
        in_stack([&] { e.stop(); });
    });
}
