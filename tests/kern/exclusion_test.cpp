// Exclusion locks in both forms, and the switch between them while a lock is held.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core_env.h"
#include "sys/kern/exclusion.h"
#include "sys/kern/korvan_self.h"

namespace {

class Exclusion : public ::testing::Test {
protected:
    void SetUp() override
    {
        core_test::env_init(2);
        exclusion_init(&lock);
    }
    void TearDown() override { multithread_func_disable(); }
    ex_lock_t lock;
};

uint32_t owner_of(ex_lock_t *l) { return __atomic_load_n(&l->mutex.owner, __ATOMIC_RELAXED); }

TEST_F(Exclusion, SlotsOfTheSelfRecordFollowTheForm)
{
    multithread_func_disable();
    EXPECT_EQ(korvan_selfp->ex_lock, exclusion_lock_up);
    EXPECT_EQ(korvan_selfp->ex_unlock, exclusion_unlock_up);
    EXPECT_EQ(korvan_selfp->ex_init, exclusion_init);
    EXPECT_EQ(korvan_selfp->ex_destroy, exclusion_destroy);
    EXPECT_EQ(korvan_selfp->reserved, 0u);
    multithread_func_enable();
    EXPECT_EQ(ex_multithread(), 1);
    EXPECT_EQ(korvan_selfp->ex_lock, exclusion_lock_mp);
    EXPECT_EQ(korvan_selfp->ex_unlock, exclusion_unlock_mp);
}

TEST_F(Exclusion, RealFormExcludes)
{
    multithread_func_enable();
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                korvan_selfp->ex_lock(&lock);
                counter++;
                korvan_selfp->ex_unlock(&lock);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 8 * 20000);
    EXPECT_EQ(owner_of(&lock), 0u);
    EXPECT_EQ(exclusion_destroy(&lock), 0);
}

TEST_F(Exclusion, DestroyRefusesAHeldLock)
{
    multithread_func_enable();
    ex_lock(&lock);
    EXPECT_EQ(exclusion_destroy(&lock), EBUSY);
    ex_unlock(&lock);
    EXPECT_EQ(exclusion_destroy(&lock), 0);
}

// Taken in the no-op form, released in the real form, with a second thread waiting in
// between: it gets the lock only after the release.
TEST_F(Exclusion, HeldAcrossTheSwitchToTheRealForm)
{
    multithread_func_disable();
    ex_lock(&lock);
    EXPECT_NE(owner_of(&lock), 0u) << "the no-op form still names its owner";
    multithread_func_enable();
    std::atomic<int> got{0};
    std::thread other([&] {
        ex_lock(&lock);
        got = 1;
        ex_unlock(&lock);
    });
    while (!(owner_of(&lock) & PLAT_MUTEX_WAITERS))
        std::this_thread::yield();
    EXPECT_EQ(got.load(), 0);
    ex_unlock(&lock);
    other.join();
    EXPECT_EQ(got.load(), 1);
    EXPECT_EQ(owner_of(&lock), 0u);
}

// Taken in the real form (and waited for), released in the no-op form: really released.
TEST_F(Exclusion, HeldAcrossTheSwitchToTheNoOpForm)
{
    multithread_func_enable();
    ex_lock(&lock);
    std::atomic<int> got{0};
    std::thread other([&] {
        exclusion_lock_mp(&lock);
        got = 1;
        exclusion_unlock_mp(&lock);
    });
    while (!(owner_of(&lock) & PLAT_MUTEX_WAITERS))
        std::this_thread::yield();
    multithread_func_disable();
    ex_unlock(&lock);
    other.join();
    EXPECT_EQ(got.load(), 1);
    EXPECT_EQ(owner_of(&lock), 0u);

    ex_lock(&lock);
    ex_unlock(&lock);
    EXPECT_EQ(owner_of(&lock), 0u);
}

TEST_F(Exclusion, DeferralSectionsNest)
{
    core_test::run_as_holder([this] {
        struct work_thread *wtp = nw_thread_istracked();
        {
            ex_section outer(&lock, wtp);
            EXPECT_EQ(wtp->intr_defer, 1);
            EXPECT_EQ(wtp->ex_held, 1);
            {
                defer_section inner(wtp);
                EXPECT_EQ(wtp->intr_defer, 2);
            }
            EXPECT_EQ(wtp->intr_defer, 1);
            outer.release();
            EXPECT_EQ(wtp->intr_defer, 0);
            EXPECT_EQ(wtp->ex_held, 0);
        }
        EXPECT_EQ(wtp->intr_defer, 0) << "a released section does nothing more";
    });
}

} // namespace
