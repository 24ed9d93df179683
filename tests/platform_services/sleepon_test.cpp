// Sleepon locks between threads: a signal wakes exactly the oldest waiter of its address, a
// broadcast all of them, other addresses are left alone, and misuse is refused.
#include "plat/kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace {

struct Waiters {
    int flag_a = 0, flag_b = 0;     // wait channels
    std::atomic<int> queued{0};     // threads that have reached the wait
    std::atomic<int> woke{0};
    std::vector<int> order;         // under the sleepon lock

    // Waits once on `chan`; records who woke.
    void wait_once(int *chan, int who)
    {
        ASSERT_EQ(pthread_sleepon_lock(), 0);
        queued++;
        ASSERT_EQ(pthread_sleepon_wait(chan), 0);
        order.push_back(who);
        woke++;
        ASSERT_EQ(pthread_sleepon_unlock(), 0);
    }
};

// Starts waiters one after the other, so their arrival order is known.
void start_in_order(Waiters &w, std::vector<std::thread> &ts, int *chan, int n, int first_id)
{
    for (int i = 0; i < n; i++) {
        int before = w.queued.load();
        ts.emplace_back([&w, chan, id = first_id + i] { w.wait_once(chan, id); });
        while (w.queued.load() == before)
            std::this_thread::yield();
        // queued counts before the wait; the lock is only given back inside it.
        ASSERT_EQ(pthread_sleepon_lock(), 0);
        ASSERT_EQ(pthread_sleepon_unlock(), 0);
    }
}

TEST(Sleepon, SignalWakesTheOldestWaiterOnly)
{
    Waiters w;
    std::vector<std::thread> ts;
    start_in_order(w, ts, &w.flag_a, 3, 1);
    for (int expected = 1; expected <= 3; expected++) {
        ASSERT_EQ(pthread_sleepon_lock(), 0);
        ASSERT_EQ(pthread_sleepon_signal(&w.flag_a), 0);
        ASSERT_EQ(pthread_sleepon_unlock(), 0);
        while (w.woke.load() < expected)
            std::this_thread::yield();
        ASSERT_EQ(pthread_sleepon_lock(), 0);
        EXPECT_EQ(w.order.size(), static_cast<size_t>(expected));
        EXPECT_EQ(w.order.back(), expected);
        ASSERT_EQ(pthread_sleepon_unlock(), 0);
    }
    for (auto &t : ts)
        t.join();
}

TEST(Sleepon, BroadcastWakesAllOfOneAddress)
{
    Waiters w;
    std::vector<std::thread> ts;
    start_in_order(w, ts, &w.flag_a, 4, 1);
    start_in_order(w, ts, &w.flag_b, 2, 10);
    ASSERT_EQ(pthread_sleepon_lock(), 0);
    ASSERT_EQ(pthread_sleepon_broadcast(&w.flag_a), 0);
    ASSERT_EQ(pthread_sleepon_unlock(), 0);
    while (w.woke.load() < 4)
        std::this_thread::yield();
    ASSERT_EQ(pthread_sleepon_lock(), 0);
    for (int who : w.order)
        EXPECT_LT(who, 10) << "a waiter of the other address woke";
    ASSERT_EQ(pthread_sleepon_broadcast(&w.flag_b), 0);
    ASSERT_EQ(pthread_sleepon_unlock(), 0);
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(w.woke.load(), 6);
}

TEST(Sleepon, SignalWithoutWaiterIsLost)
{
    Waiters w;
    ASSERT_EQ(pthread_sleepon_lock(), 0);
    EXPECT_EQ(pthread_sleepon_signal(&w.flag_a), 0);
    EXPECT_EQ(pthread_sleepon_broadcast(&w.flag_a), 0);
    ASSERT_EQ(pthread_sleepon_unlock(), 0);
    std::vector<std::thread> ts;
    start_in_order(w, ts, &w.flag_a, 1, 1);
    EXPECT_EQ(w.woke.load(), 0);
    ASSERT_EQ(pthread_sleepon_lock(), 0);
    EXPECT_EQ(pthread_sleepon_signal(&w.flag_a), 0);
    ASSERT_EQ(pthread_sleepon_unlock(), 0);
    ts[0].join();
    EXPECT_EQ(w.woke.load(), 1);
}

TEST(Sleepon, HandOffBetweenTwoThreadsAsCleanupDoes)
{
    // One thread waits on a variable that another sets and signals under the lock.
    int tid_var = 0;
    std::thread stack([&] {
        ASSERT_EQ(pthread_sleepon_lock(), 0);
        tid_var = 7;
        ASSERT_EQ(pthread_sleepon_signal(&tid_var), 0);
        ASSERT_EQ(pthread_sleepon_unlock(), 0);
    });
    ASSERT_EQ(pthread_sleepon_lock(), 0);
    while (tid_var == 0)
        ASSERT_EQ(pthread_sleepon_wait(&tid_var), 0);
    EXPECT_EQ(tid_var, 7);
    ASSERT_EQ(pthread_sleepon_unlock(), 0);
    stack.join();
}

TEST(Sleepon, MisuseIsRefused)
{
    int chan = 0;
    EXPECT_EQ(pthread_sleepon_wait(&chan), EPERM);
    EXPECT_EQ(pthread_sleepon_signal(&chan), EPERM);
    EXPECT_EQ(pthread_sleepon_broadcast(&chan), EPERM);
    EXPECT_EQ(pthread_sleepon_unlock(), EPERM);
    ASSERT_EQ(pthread_sleepon_lock(), 0);
    EXPECT_EQ(pthread_sleepon_lock(), EDEADLK);
    std::thread other([] { EXPECT_EQ(pthread_sleepon_unlock(), EPERM); });
    other.join();
    EXPECT_EQ(pthread_sleepon_unlock(), 0);
}

} // namespace

namespace {

TEST(Sleepon, ForkWhileHoldingTheLock)
{
    ASSERT_EQ(pthread_sleepon_lock(), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child's only thread holds it as its parent's thread did.
        bool ok = pthread_sleepon_unlock() == 0 && pthread_sleepon_lock() == 0 && pthread_sleepon_unlock() == 0;
        _exit(ok ? 0 : 1);
    }
    EXPECT_EQ(pthread_sleepon_unlock(), 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(pthread_sleepon_lock() == 0 && pthread_sleepon_unlock() == 0 ? 0 : 1);
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

} // namespace
