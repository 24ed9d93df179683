// Broken invariants of the stack core stop the process with a message naming the operation.
#include <gtest/gtest.h>

#include <cstddef>
#include <thread>

#include "core_env.h"
#include "sys/kern/interrupt.h"
#include "sys/kern/quiesce.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/tpass.h"

using core_test::run_as_holder;

namespace {

// The threadsafe style starts the test program again for each death check, and that child runs
// SetUp and the test body up to the check. The broken state therefore stays in the child, and
// threads in the parent do no harm.
class Misuse : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        core_test::env_init(2);
    }
};

// The test body's thread does not hold the stack context, which is enough to trip both checks.
TEST_F(Misuse, QuiesceOutsideTheStackContext)
{
    EXPECT_DEATH(quiesce_all(), "quiesce_all: not stack");
    EXPECT_DEATH(unquiesce_all(), "unquiesce_all: not stack");
}

TEST_F(Misuse, DieWhileQuiesced)
{
    EXPECT_DEATH(run_as_holder([] {
                     quiesce_all();
                     // The first call leaves the stack quiesced; the die request on top of it is
                     // what stops the process.
                     quiesce_all_arg(1, 0);
                 }),
                 "quiesce_all: die");
}

TEST_F(Misuse, UnquiesceWithoutQuiesce)
{
    EXPECT_DEATH(run_as_holder([] { unquiesce_all(); }), "unquiesce_all: not quiesced");
}

TEST_F(Misuse, StackDataOutsideTheHolder)
{
    EXPECT_DEATH(process_pkts(&stk_ctl, nullptr), "process_pkts: outside the stack context");
    EXPECT_DEATH(process_msg(&stk_ctl, nullptr), "process_msg: outside the stack context");
    struct ient e {};
    EXPECT_DEATH(interrupt_entry_init(&e, 0, nullptr, -1), "interrupt_entry_init: unexpected context");
    EXPECT_DEATH(interrupt_entry_remove(&e, nullptr), "stack_interrupt_remove: unexpected context");
}

// Taking and giving up the context must pair: one case takes it while another thread has it, the
// other gives it up twice.
TEST_F(Misuse, TwoHoldersAtOnce)
{
    // A second thread that takes the stack context while the holder has it.
    EXPECT_DEATH(run_as_holder([] {
                     std::thread other([] {
                         // Static, so the record outlives the lambda that hands it over.
                         static struct work_thread rec;
                         rec.tidx = 9;
                         stk_context_take(&rec);
                     });
                     other.join();
                 }),
                 "stack context: taken by");
    EXPECT_DEATH(run_as_holder([] {
                     struct work_thread *me = nw_thread_istracked();
                     stk_context_give(me);
                     stk_context_give(me);
                 }),
                 "stack context: given up by");
}

TEST_F(Misuse, RemovalOfAnObjectStillPendingSomewhere)
{
    struct object {
        struct tpass_counts counts;
        struct tpass_link links[2];
    } o{};
    // Both lists in heads are empty, so the removal finds no entry that accounts for this count.
    o.counts.pending_ins = 1;     // counted, yet on no thread's list
    struct tpass_head heads[2] = {};
    ex_lock_t lock = EX_LOCK_INITIALIZER;
    // Tells the removal where the links lie in the object, the sizes of a link and a head, and the
    // number of threads; the 2 must match the lengths of links and heads.
    struct tpass_reminfo ri{offsetof(object, links), sizeof(struct tpass_link), sizeof(struct tpass_head), 2,
                            [](void *, int) {}, &lock};
    struct tpass_head done;
    EXPECT_DEATH(tpass_start_rem(&o, heads, &done, 0, &ri), "tpass: creating while destroying");
}

} // namespace
