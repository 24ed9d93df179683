// Tracked threads, lock forms and quiescing, driven from a receive thread that holds the stack
// context, with module threads that park or end when quiesced.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core_env.h"
#include "sys/kern/exclusion.h"
#include "sys/kern/quiesce.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/thread.h"

using core_test::module_thread;
using core_test::run_as_holder;

namespace {

// The receive-thread target given to env_init. The holder itself counts as one, so a test can add
// three more before creation is refused.
constexpr int kCoreTarget = 4;

class Threads : public ::testing::Test {
protected:
    void SetUp() override { core_test::env_init(kCoreTarget); }
};

// Does nothing when asked to park or end, which is enough only for threads such as start_nothing
// that return at once.
void quiesce_nothing(void *, int) {}
// Runs on the new thread, so the lookup yields that thread's own record. Setting the quiesce
// function is mandatory: creation fails with EINVAL if init returns 0 without it.
int init_ok(void *)
{
    struct work_thread *wtp = nw_thread_istracked();
    wtp->quiesce = quiesce_nothing;
    wtp->quiesce_arg = wtp;
    return 0;
}
int init_without_quiesce(void *) { return 0; }
int init_fails(void *) { return ENOMEM; }
void *start_nothing(void *) { return nullptr; }

// A module that joins its own thread and then has it cleaned up.
void join_and_clean(int tid)
{
    // Thread ids run two ahead of table indexes, so thread 5 has record 3.
    struct work_thread *wtp = nw_thread_at(tid - 2);
    ASSERT_NE(wtp, nullptr);
    // The thread must have ended before its record is given up, hence the join before the cleanup.
    ASSERT_EQ(plat_thread_join(tid, nullptr), 0);
    ASSERT_EQ(nw_pthread_cleanup(wtp), 0);
}

int init_that_creates(void *arg)
{
    // The ordinary setup comes first so that the outer creation still succeeds. Only the nested
    // attempt fails, and its result travels back through `arg`.
    init_ok(nullptr);
    *static_cast<int *>(arg) = nw_pthread_create(nullptr, nullptr, start_nothing, nullptr, 0, init_ok, nullptr);
    return 0;
}

std::string comm_of_self()
{
    // The name is read back from the kernel, which files threads under their own ids; that is why
    // gettid is used here and not plat_thread_id.
    std::ifstream in("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
    std::string s;
    std::getline(in, s);
    return s;
}

TEST_F(Threads, CreationRefusesBadRequests)
{
    run_as_holder([] {
        pthread_attr_t detached;
        pthread_attr_init(&detached);
        pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
        struct Case {
            const char *what;
            const pthread_attr_t *attr;
            unsigned flags;
            nw_init_fn init;
            int want;
        } cases[] = {
            {"core and oob together", nullptr, WT_CORE | WT_OOB, init_ok, EINVAL},
            {"no init function", nullptr, 0, nullptr, EINVAL},
            {"detached attributes", &detached, 0, init_ok, EINVAL},
            {"init sets no quiesce function", nullptr, 0, init_without_quiesce, EINVAL},
            {"init fails", nullptr, 0, init_fails, ENOMEM},
        };
        // Taken before the loop as the baseline: a refused creation must undo its counting and its
        // switch of lock form, even when the failure comes as late as the init function.
        int tracked = stk_ctl.ntracked;
        for (const Case &c : cases) {
            EXPECT_EQ(nw_pthread_create(nullptr, c.attr, start_nothing, nullptr, c.flags, c.init, nullptr), c.want)
                << c.what;
            EXPECT_EQ(stk_ctl.ntracked, tracked) << c.what << ": nothing is left counted";
            EXPECT_EQ(ex_multithread(), 0) << c.what << ": the locks are back to no-ops";
        }
        pthread_attr_destroy(&detached);
    });
}

TEST_F(Threads, LimitsOfCoreAndOutOfBandThreads)
{
    run_as_holder([] {
        // The holder is one receive thread; the target leaves room for three more.
        std::vector<std::unique_ptr<module_thread>> cores, oobs;
        // Starts at 1 because the holder already fills one of the four places.
        for (int i = 1; i < kCoreTarget; i++) {
            cores.push_back(std::make_unique<module_thread>());
            EXPECT_EQ(cores.back()->start(WT_CORE), 0);
        }
        EXPECT_EQ(module_thread().start(WT_CORE), EAGAIN) << "over the receive-thread target";
        for (int i = 0; i < STK_NOOB_MAX; i++) {
            oobs.push_back(std::make_unique<module_thread>());
            EXPECT_EQ(oobs.back()->start(WT_OOB), 0);
        }
        EXPECT_EQ(module_thread().start(WT_OOB), EAGAIN) << "a third out-of-band thread";
        EXPECT_EQ(stk_ctl.ncore, kCoreTarget);
        EXPECT_EQ(stk_ctl.noob, STK_NOOB_MAX);
        // The first argument asks threads to end instead of park, and a mask of 0 selects them
        // all, receive and out-of-band threads included. The caller is spared, which is why one
        // receive thread and one tracked thread remain.
        quiesce_all_arg(1, 0);
        EXPECT_EQ(stk_ctl.ncore, 1);
        EXPECT_EQ(stk_ctl.noob, 0);
        EXPECT_EQ(stk_ctl.ntracked, 1);
        for (auto &t : cores)
            EXPECT_TRUE(t->ended());
        for (auto &t : oobs)
            EXPECT_TRUE(t->ended());
        unquiesce_all();
    });
}

TEST_F(Threads, CallerRules)
{
    int from_init = 0;
    run_as_holder([&from_init] {
        int tid = 0;
        // The outer call must return 0 although its init function was refused a creation of its
        // own; the inner result is checked once the holder has finished.
        EXPECT_EQ(nw_pthread_create(&tid, nullptr, start_nothing, nullptr, 0, init_that_creates, &from_init), 0);
        join_and_clean(tid);
    });
    EXPECT_EQ(from_init, EDEADLK) << "an init function runs under the one hand-off record";

    // A tracked thread that does not hold the stack context may not create or clean up.
    int from_other = 0;
    run_as_holder([&from_other] {
        struct work_thread *me = nw_thread_istracked();
        std::atomic<int> done{0};
        // Clearing the flag makes the holder look like a tracked thread without the stack context.
        // It is set again before the lambda returns, because the thread does still hold the
        // context.
        me->stk_context = 0;
        from_other = nw_pthread_create(nullptr, nullptr, start_nothing, nullptr, 0, init_ok, nullptr);
        done = nw_pthread_cleanup(me);
        me->stk_context = 1;
        EXPECT_EQ(done.load(), EPERM);
    });
    EXPECT_EQ(from_other, EPERM);
}

TEST_F(Threads, WorkRecordLookupAndNames)
{
    EXPECT_EQ(nw_thread_istracked(), nullptr) << "the test's own thread";
    // A thread started outside nw_pthread_create has no work record, so the lookup must give null
    // and not some other thread's record.
    std::thread foreign([] { EXPECT_EQ(nw_thread_istracked(), nullptr); });
    foreign.join();
    run_as_holder([] {
        struct work_thread *wtp = nw_thread_istracked();
        ASSERT_NE(wtp, nullptr);
        EXPECT_EQ(wtp, nw_thread_istracked_fast());
        EXPECT_EQ(wtp->tidx, plat_thread_id() - 2);
        EXPECT_EQ(nw_thread_at(wtp->tidx), wtp);
        EXPECT_EQ(nw_thread_at(stk_ctl.nwork + 5), nullptr) << "an index beyond the table";
        // Records start on a 64-byte boundary.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(wtp) % 64, 0u);
        char want[18];
        // For index 3 this gives "korvan#0x03", 11 characters, which fits the 15 that Linux keeps
        // of a thread name.
        std::snprintf(want, sizeof want, "korvan#0x%.2x", wtp->tidx);
        EXPECT_EQ(comm_of_self(), want);
    });
}

TEST_F(Threads, LockFormsFollowTheThreads)
{
    run_as_holder([] {
        EXPECT_EQ(ex_multithread(), 0) << "one tracked thread";
        EXPECT_EQ(nw_thread_untracked_sub(), EINVAL) << "none counted";
        // Untracked threads are counted, not flagged: after two announcements the real locks stay
        // until the second withdrawal. A withdrawal with none counted is refused, so the count
        // cannot go below zero.
        EXPECT_EQ(nw_thread_untracked_add(), 0);
        EXPECT_EQ(ex_multithread(), 1) << "an untracked thread announced";
        EXPECT_EQ(nw_thread_untracked_add(), 0);
        EXPECT_EQ(nw_thread_untracked_sub(), 0);
        EXPECT_EQ(ex_multithread(), 1) << "one untracked thread left";
        EXPECT_EQ(nw_thread_untracked_sub(), 0);
        EXPECT_EQ(ex_multithread(), 0);

        module_thread m;
        ASSERT_EQ(m.start(), 0);
        EXPECT_EQ(ex_multithread(), 1) << "two tracked threads";
        // Reaping ends the thread and takes it off the count, so the locks can return to no-ops
        // with no further call.
        ASSERT_EQ(nw_pthread_reap(m.tid()), 0);
        EXPECT_TRUE(m.ended());
        EXPECT_EQ(ex_multithread(), 0) << "back to one";
    });
    // Run on the test's own thread, which has no work record and does not hold the stack context.
    EXPECT_EQ(nw_thread_untracked_add(), EPERM) << "outside the stack context";
    EXPECT_EQ(nw_thread_untracked_sub(), EPERM);
}

TEST_F(Threads, NestedQuiesceResumesAtTheOuterEnd)
{
    run_as_holder([] {
        module_thread a, b;
        ASSERT_EQ(a.start(), 0);
        ASSERT_EQ(b.start(), 0);
        // Creating b quiesces the threads that exist already, so a has been through one round
        // before the test starts its own.
        ASSERT_TRUE(a.wait_parked(1)) << "parked while b was created, and resumed";
        // Baselines for the end of the test. The two nested calls must cost each thread one more
        // round, which is what waiting for a0 + 1 and b0 + 1 looks for.
        int a0 = a.parks(), b0 = b.parks();
        quiesce_all();
        quiesce_all();
        EXPECT_EQ(quiesce_depth(), 2);
        EXPECT_TRUE(a.parked());
        EXPECT_TRUE(b.parked());
        unquiesce_all();
        EXPECT_EQ(quiesce_depth(), 1);
        EXPECT_TRUE(a.parked()) << "still parked after the inner end";
        EXPECT_TRUE(b.parked());
        unquiesce_all();
        EXPECT_EQ(quiesce_depth(), 0);
        EXPECT_TRUE(a.wait_parked(a0 + 1)) << "resumed at the outer end";
        EXPECT_TRUE(b.wait_parked(b0 + 1));
        // Ends both threads while a and b still exist, as they are locals of this lambda.
        quiesce_all_arg(1, 0);
        unquiesce_all();
    });
}

TEST_F(Threads, ReapingAParkedThreadLeavesTheOthersParked)
{
    run_as_holder([] {
        module_thread a, b, c;
        ASSERT_EQ(a.start(), 0);
        ASSERT_EQ(b.start(), 0);
        ASSERT_EQ(c.start(), 0);
        int a0 = a.parks(), c0 = c.parks();
        int tracked = stk_ctl.ntracked;
        quiesce_all();
        // The reap happens inside a quiesce already in force, so b has to be woken to end while a
        // and c stay where they are.
        EXPECT_EQ(nw_pthread_reap(b.tid()), 0);
        EXPECT_TRUE(b.ended());
        EXPECT_EQ(stk_ctl.ntracked, tracked - 1);
        EXPECT_TRUE(a.parked());
        EXPECT_TRUE(c.parked());
        unquiesce_all();
        EXPECT_TRUE(a.wait_parked(a0 + 1));
        EXPECT_TRUE(c.wait_parked(c0 + 1));

        // Without a quiesce in force the reaped thread alone stops.
        EXPECT_EQ(nw_pthread_reap(c.tid()), 0);
        EXPECT_TRUE(c.ended());
        EXPECT_FALSE(a.ended());
        EXPECT_EQ(nw_pthread_reap(c.tid()), 3) << "no such thread any more";
        EXPECT_EQ(nw_pthread_reap(plat_thread_id()), 3) << "not the caller itself";
        module_thread core;
        // A receive thread cannot be reaped, so this one is ended by the quiesce below, together
        // with a.
        ASSERT_EQ(core.start(WT_CORE), 0);
        EXPECT_EQ(nw_pthread_reap(core.tid()), 22) << "receive threads are not reaped";
        quiesce_all_arg(1, 0);
        unquiesce_all();
        EXPECT_TRUE(a.ended());
    });
}

TEST_F(Threads, QuiesceMaskPicksTheThreads)
{
    run_as_holder([] {
        module_thread plain, oob;
        ASSERT_EQ(plain.start(), 0);
        ASSERT_EQ(oob.start(WT_OOB), 0);
        // With a mask, only threads created with that flag are asked to end. The plain thread
        // survives until the second call, whose mask of 0 takes in everyone.
        quiesce_all_arg(1, WT_OOB);
        EXPECT_TRUE(oob.ended());
        EXPECT_FALSE(plain.ended());
        unquiesce_all();
        quiesce_all_arg(1, 0);
        unquiesce_all();
        EXPECT_TRUE(plain.ended());
    });
}

// Threads come and go while others take an exclusion lock in a loop: the lock form switches
// under them only with everyone parked, and the lock keeps excluding.
TEST_F(Threads, CreateAndReapUnderLoad)
{
    // Static, so that the local struct's member functions can use them. The counter is
    // deliberately not atomic: only the lock protects it, so a failure to exclude shows up as lost
    // increments.
    static ex_lock_t lock = EX_LOCK_INITIALIZER;
    static long counter;
    static std::atomic<int> stop;
    struct worker {
        // The request is stored as die + 1 so that 0 can mean "nothing asked": 1 is a request to
        // park and 2 a request to end. The worker takes it with an exchange and subtracts the one
        // again.
        static void quiesce_fn(void *arg, int die) { static_cast<worker *>(arg)->asked.store(die + 1); }
        static int init(void *arg)
        {
            auto *w = static_cast<worker *>(arg);
            w->wtp = nw_thread_istracked();
            w->wtp->quiesce = quiesce_fn;
            w->wtp->quiesce_arg = w;
            return 0;
        }
        static void *run(void *arg)
        {
            auto *w = static_cast<worker *>(arg);
            while (!stop.load()) {
                // The loop adds to the shared counter and to its own tally under the lock, and
                // looks for a quiesce request only after leaving it. A worker therefore never
                // parks while holding the lock.
                nw_ex_enter(&lock, w->wtp);
                counter++;
                // Written atomically because the holder polls it while the worker runs. This
                // thread is the only writer, so the plain read of the old value is enough.
                __atomic_store_n(&w->mine, w->mine + 1, __ATOMIC_RELAXED);
                nw_ex_leave(&lock, w->wtp);
                int a = w->asked.exchange(0);
                if (a != 0 && quiesce_block(a - 1))
                    return nullptr;
            }
            // Parked until reaped.
            for (;;) {
                // Requests must still be answered after `stop`, since each reap of another worker
                // may quiesce this one. It leaves only when told to end.
                int a = w->asked.exchange(0);
                if (a != 0 && quiesce_block(a - 1))
                    return nullptr;
                std::this_thread::yield();
            }
        }
        struct work_thread *wtp = nullptr;
        std::atomic<int> asked{0};
        long mine = 0;
        int tid = 0;
    };
    counter = 0;
    stop = 0;
    run_as_holder([] {
        worker steady[2];
        for (auto &w : steady)
            ASSERT_EQ(nw_pthread_create(&w.tid, nullptr, worker::run, &w, 0, worker::init, &w), 0);
        long reaped = 0;
        for (int round = 0; round < 200; round++) {
            // The thread works on this local object, so it must be reaped before the round ends.
            // Its tally is read after the reap, when it can no longer change.
            worker w;
            ASSERT_EQ(nw_pthread_create(&w.tid, nullptr, worker::run, &w, 0, worker::init, &w), 0);
            ASSERT_EQ(nw_pthread_reap(w.tid), 0);
            reaped += w.mine;
        }
        stop = 1;
        long steady_sum = 0;
        for (auto &w : steady) {
            ASSERT_EQ(nw_pthread_reap(w.tid), 0);
            steady_sum += w.mine;
        }
        // If two threads had ever been inside the lock together, an increment could be lost and
        // the counter would fall short of the tallies.
        EXPECT_EQ(counter, steady_sum + reaped) << "every increment under the lock counted once";
        EXPECT_EQ(ex_multithread(), 0);

        // A lock held across the switch to the real form keeps excluding: the new thread
        // waits for the holder's release, which the real form then performs.
        for (int round = 0; round < 50; round++) {
            struct work_thread *me = nw_thread_istracked();
            // The previous round left it at 1, which would send the new worker straight to its
            // parking loop without taking the lock.
            stop = 0;
            // Taken while the locks are still no-ops. The creation below then switches to the real
            // form with this lock held, and the switch has to carry the ownership over.
            nw_ex_enter(&lock, me);
            EXPECT_EQ(ex_multithread(), 0);
            worker w;
            ASSERT_EQ(nw_pthread_create(&w.tid, nullptr, worker::run, &w, 0, worker::init, &w), 0);
            EXPECT_EQ(ex_multithread(), 1);
            long before = counter;
            // A plain, wide update made while the worker is competing for the lock; if the lock
            // let it in, the sum checked below could be wrong.
            counter += 1000;
            EXPECT_EQ(__atomic_load_n(&w.mine, __ATOMIC_RELAXED), 0) << "it cannot have taken the lock";
            nw_ex_leave(&lock, me);
            // Waits until the worker has been inside once, which proves that the release really
            // handed the lock on.
            while (__atomic_load_n(&w.mine, __ATOMIC_RELAXED) == 0)
                std::this_thread::yield();
            stop = 1;
            ASSERT_EQ(nw_pthread_reap(w.tid), 0);
            // With 5 increments by the worker, the counter must stand at before + 1005.
            EXPECT_EQ(counter, before + 1000 + w.mine);
            EXPECT_EQ(ex_multithread(), 0);
            EXPECT_EQ(__atomic_load_n(&lock.mutex.owner, __ATOMIC_RELAXED), 0u) << "released";
        }
    });
}

} // namespace
