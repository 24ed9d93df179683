// Futex mutexes used the way the stack's exclusion locks use them (its own compare-exchange and
// exchange, the calls only on contention), and spin words, under contention from many threads.
#include "plat/kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The stack's side of the protocol.
void ex_lock(plat_mutex_t *m)
{
    // A free mutex has owner word 0. The compare-exchange puts the caller's id there without a
    // call; if the word is anything else, SyncMutexLock_r does the waiting.
    uint32_t expected = 0;
    if (!__atomic_compare_exchange_n(const_cast<uint32_t *>(&m->owner), &expected, plat_owner_id(), false,
                                     __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        ASSERT_EQ(SyncMutexLock_r(m), 0);
    }
}

void ex_unlock(plat_mutex_t *m)
{
    // Clearing the word and fetching its old value is one atomic step. With a separate load and
    // store, a waiter could set its bit in between, have it wiped unseen, and sleep on.
    uint32_t old = __atomic_exchange_n(const_cast<uint32_t *>(&m->owner), 0u, __ATOMIC_RELEASE);
    // By now the word is already 0; the call is made for the sake of the waiters that the old
    // value announced.
    if (old & PLAT_MUTEX_WAITERS) {
        ASSERT_EQ(SyncMutexUnlock_r(m), 0);
    }
}

uint32_t owner_of(const plat_mutex_t &m) { return __atomic_load_n(&m.owner, __ATOMIC_RELAXED); }

TEST(SyncMutex, ExcludesUnderContentionWithTheStacksFastPath)
{
    constexpr int kThreads = 16, kRounds = 20000;
    plat_mutex_t m = PLAT_MUTEX_INITIALIZER;
    long counter = 0;       // guarded by m only
    // Counts the threads inside the locked section. fetch_add returns the value before the
    // addition, so anything but 0 means a second thread got in.
    std::atomic<int> inside{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                ex_lock(&m);
                EXPECT_EQ(inside.fetch_add(1), 0);
                // Another thread may set the waiters bit at any moment while the lock is held, so
                // it is masked out before comparing.
                EXPECT_EQ(owner_of(m) & ~PLAT_MUTEX_WAITERS, plat_owner_id());
                counter++;
                // This must come before the unlock, or the next holder could still find 1 here.
                inside.fetch_sub(1);
                ex_unlock(&m);
            }
        });
    for (auto &t : ts)
        t.join();
    // The increments are plain, so two threads inside at once could lose some and end below 16 *
    // 20000 = 320000.
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    EXPECT_EQ(owner_of(m), 0u);
}

TEST(SyncMutex, CallsAloneLockAndUnlock)
{
    constexpr int kThreads = 8, kRounds = 5000;
    plat_mutex_t m = PLAT_MUTEX_INITIALIZER;
    long counter = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                // Without the fast path, the calls themselves must also take a free mutex and
                // release one that nobody waits for.
                ASSERT_EQ(SyncMutexLock_r(&m), 0);
                counter++;
                ASSERT_EQ(SyncMutexUnlock_r(&m), 0);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    EXPECT_EQ(owner_of(m), 0u);
}

TEST(SyncMutex, WaiterSetsTheBitAndIsWokenByTheRelease)
{
    plat_mutex_t m = PLAT_MUTEX_INITIALIZER;
    ex_lock(&m);
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        ex_lock(&m);
        got = true;
        ex_unlock(&m);
    });
    // The waiter announces itself in the owner word before it sleeps.
    while (!(owner_of(m) & PLAT_MUTEX_WAITERS))
        std::this_thread::yield();
    // The bit is added to the holder's id and does not replace it.
    EXPECT_EQ(owner_of(m), plat_owner_id() | PLAT_MUTEX_WAITERS);
    EXPECT_FALSE(got.load());
    // The old word carries the bit, so ex_unlock makes the call; without that wake-up the join
    // below could hang.
    ex_unlock(&m);
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(owner_of(m), 0u);
}

TEST(SyncMutex, RefusesTheHolderAndNull)
{
    plat_mutex_t m = PLAT_MUTEX_INITIALIZER;
    ASSERT_EQ(SyncMutexLock_r(&m), 0);
    EXPECT_EQ(owner_of(m), plat_owner_id());
    // The holder gets an error at once and does not sleep waiting for itself. The refused attempt
    // leaves nothing behind: one unlock brings the word back to 0.
    EXPECT_EQ(SyncMutexLock_r(&m), -EDEADLK);
    EXPECT_EQ(SyncMutexUnlock_r(&m), 0);
    EXPECT_EQ(owner_of(m), 0u);
    EXPECT_EQ(SyncMutexLock_r(nullptr), -EINVAL);
    EXPECT_EQ(SyncMutexUnlock_r(nullptr), -EINVAL);
}

TEST(SpinWord, ExcludesUnderContention)
{
    constexpr int kThreads = 8, kRounds = 20000;
    // volatile makes nothing atomic; exclusion and the ordering of counter come from the two spin
    // calls alone.
    volatile uint32_t word = 0;
    long counter = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                plat_spin_lock(&word);
                counter++;
                plat_spin_unlock(&word);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    EXPECT_EQ(word, 0u);
}

} // namespace
