// Small thread ids: 1 for the first thread, the lowest free id for the others, and an id given
// again only once its thread is gone; the per-thread record, names and joins by id.
#include "plat/kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <pthread.h>
#include <semaphore.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A thread that takes its id, reports it, and waits for a release before it ends.
struct Parked {
    pthread_t handle{};
    int tid = 0;
    // ready tells the starter that tid is set; release lets the thread end. The thread uses both
    // through a pointer, so the object must stay in place and outlive that use.
    sem_t ready, release;
    Parked() { sem_init(&ready, 0, 0), sem_init(&release, 0, 0); }
    ~Parked() { sem_destroy(&ready), sem_destroy(&release); }
    static void *run(void *arg)
    {
        auto *p = static_cast<Parked *>(arg);
        p->tid = plat_thread_id();
        sem_post(&p->ready);
        sem_wait(&p->release);
        // The id is also the thread's result, so a join can show that it reached the right thread.
        return reinterpret_cast<void *>(static_cast<intptr_t>(p->tid));
    }
    void start(bool detached = false)
    {
        pthread_attr_t a;
        pthread_attr_init(&a);
        if (detached)
            pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
        ASSERT_EQ(pthread_create(&handle, &a, run, this), 0);
        pthread_attr_destroy(&a);
        // start returns only after the thread has stored its id, so callers can read tid without
        // further locking.
        sem_wait(&ready);
    }
};

TEST(ThreadIds, FirstThreadIsOneAndOthersCountUp)
{
    EXPECT_EQ(plat_thread_id(), 1);
    // Asking again must not hand out a second id.
    EXPECT_EQ(plat_thread_id(), 1);
    Parked a, b, c;
    a.start(), b.start(), c.start();
    std::set<int> ids{a.tid, b.tid, c.tid};
    EXPECT_EQ(ids.size(), 3u);
    // The set is sorted, so this is the smallest id; 1 stays with the calling thread.
    EXPECT_GE(*ids.begin(), 2);
    for (Parked *p : {&a, &b, &c}) {
        sem_post(&p->release);
        void *ret = nullptr;
        EXPECT_EQ(plat_thread_join(p->tid, &ret), 0);
        EXPECT_EQ(reinterpret_cast<intptr_t>(ret), p->tid);
    }
}

TEST(ThreadIds, AnIdReturnsOnlyAfterItsThreadIsJoined)
{
    Parked a, b;
    a.start(), b.start();
    // The order in which the two threads took their ids is not assumed; the test works with
    // whichever got the lower one.
    int low = std::min(a.tid, b.tid);
    Parked &lowp = a.tid == low ? a : b;
    Parked &highp = a.tid == low ? b : a;
    sem_post(&lowp.release);

    // Ended but not joined: its id is still taken, so a new thread gets another one.
    Parked c;
    c.start();
    EXPECT_NE(c.tid, low);
    EXPECT_NE(c.tid, highp.tid);

    ASSERT_EQ(plat_thread_join(low, nullptr), 0);
    Parked d;
    d.start();
    // If a and b had 2 and 3, c got 4 while 2 was still unjoined; after the join, d gets 2 and not
    // 5.
    EXPECT_EQ(d.tid, low) << "the lowest free id is given next";

    for (Parked *p : {&highp, &c, &d}) {
        sem_post(&p->release);
        EXPECT_EQ(plat_thread_join(p->tid, nullptr), 0);
    }
}

TEST(ThreadIds, DetachedThreadFreesItsIdAtExit)
{
    Parked a;
    a.start(true);
    int id = a.tid;
    sem_post(&a.release);
    // The id comes back once the thread has ended; poll the allocator with short-lived
    // threads of our own until it does (each of them is joined, so each frees its id).
    int got = 0;
    // The loop ends as soon as a probe is given the old id. The bound turns an id that is never
    // freed into a failed test, not an endless one.
    for (int tries = 0; tries < 100000 && got != id; tries++) {
        Parked probe;
        probe.start();
        got = probe.tid;
        sem_post(&probe.release);
        ASSERT_EQ(plat_thread_join(probe.tid, nullptr), 0);
    }
    EXPECT_EQ(got, id);
}

TEST(ThreadIds, JoinRefusesItselfUnknownAndTwice)
{
    EXPECT_EQ(plat_thread_join(plat_thread_id(), nullptr), EDEADLK);
    // Id 0 stands for the calling thread, so this is a join with itself too.
    EXPECT_EQ(plat_thread_join(0, nullptr), EDEADLK);
    EXPECT_EQ(plat_thread_join(-3, nullptr), ESRCH);
    EXPECT_EQ(plat_thread_join(100000, nullptr), ESRCH);
    Parked a;
    a.start();
    sem_post(&a.release);
    EXPECT_EQ(plat_thread_join(a.tid, nullptr), 0);
    // The first join freed the id and no thread has taken it since, so it is unknown again.
    EXPECT_EQ(plat_thread_join(a.tid, nullptr), ESRCH);
}

TEST(ThreadIds, ManyThreadsGetDistinctSmallIds)
{
    constexpr int kThreads = 40;
    // The vector is built at full size and never grows, because each running thread holds the
    // address of its element.
    std::vector<Parked> ps(kThreads);
    for (auto &p : ps)
        p.start();
    std::set<int> ids;
    for (auto &p : ps)
        ids.insert(p.tid);
    EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads));
    // Forty threads beside the first would use 2 to 41; the limit of 48 leaves some room for ids
    // already taken in the process.
    EXPECT_LE(*ids.rbegin(), kThreads + 8) << "ids stay small";
    for (auto &p : ps) {
        sem_post(&p.release);
        EXPECT_EQ(plat_thread_join(p.tid, nullptr), 0);
    }
}

TEST(ThreadIds, ForkedChildIsItsOwnFirstThread)
{
    Parked a;
    // This thread exists only in the parent, which gives the child an id that it must not
    // recognise.
    a.start();
    int parent_owner = static_cast<int>(plat_owner_id());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // fork copies only the calling thread, so the child starts over: id 1, its own process id
        // as owner, and no thread to join under the parent's id.
        bool ok = plat_thread_id() == 1 && static_cast<int>(plat_owner_id()) == getpid() &&
                  plat_thread_join(a.tid, nullptr) == ESRCH;
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The child's new identity must not change the parent's.
    EXPECT_EQ(static_cast<int>(plat_owner_id()), parent_owner);
    sem_post(&a.release);
    EXPECT_EQ(plat_thread_join(a.tid, nullptr), 0);
}

TEST(ThreadRecord, HoldsIdOwnerAndStack)
{
    struct plat_tls *t = plat_tls();
    EXPECT_EQ(t->tid, plat_thread_id());
    EXPECT_EQ(t->owner, plat_owner_id());
    EXPECT_NE(t->owner, 0u);
    // The owner id shares the mutex word with the waiters bit; an id containing that bit would
    // make every lock look contended.
    EXPECT_EQ(t->owner & PLAT_MUTEX_WAITERS, 0u);
    int local = 0;
    // stackaddr is the low end, so a local variable lies between it and stackaddr + stacksize.
    auto lo = reinterpret_cast<uintptr_t>(t->stackaddr);
    auto here = reinterpret_cast<uintptr_t>(&local);
    EXPECT_GT(here, lo);
    EXPECT_LT(here, lo + t->stacksize);
    size_t left = plat_stack_left();
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, t->stacksize);

    // Code that switches stacks records the one in use; outside it nothing is left.
    void *saved = t->stackaddr;
    size_t saved_size = t->stacksize;
    // The recorded range now starts 4096 bytes above the local variable. The running stack is
    // below its low end, and the answer must be 0 and not a difference that wrapped round to a
    // huge size.
    t->stackaddr = reinterpret_cast<void *>(here + 4096);
    t->stacksize = 4096;
    EXPECT_EQ(plat_stack_left(), 0u);
    // This is the thread's live record, so the real values have to go back before other code
    // relies on them.
    t->stackaddr = saved;
    t->stacksize = saved_size;
}

TEST(ThreadNames, SetAndGetByIdWithTheHostLimit)
{
    Parked a;
    a.start();
    EXPECT_EQ(plat_thread_name_set(a.tid, "korvan#0x02"), 0);
    char buf[32];
    EXPECT_EQ(plat_thread_name_get(a.tid, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "korvan#0x02");
    EXPECT_EQ(plat_thread_name_set(a.tid, "a-name-longer-than-fifteen"), 0);
    EXPECT_EQ(plat_thread_name_get(a.tid, buf, sizeof buf), 0);
    // Linux keeps 15 characters and the NUL. The longer name is cut, and setting it still
    // succeeds.
    EXPECT_STREQ(buf, "a-name-longer-t");
    // Reading is stricter: a buffer too small for the name gives an error and not a shortened
    // name.
    EXPECT_EQ(plat_thread_name_get(a.tid, buf, 4), ERANGE);
    EXPECT_EQ(plat_thread_name_set(0, "korvan main"), 0);
    EXPECT_EQ(plat_thread_name_get(0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "korvan main");
    EXPECT_EQ(plat_thread_name_set(100000, "x"), ESRCH);
    EXPECT_EQ(plat_thread_name_set(0, nullptr), EINVAL);
    pthread_t h;
    EXPECT_EQ(plat_thread_handle(a.tid, &h), 0);
    EXPECT_TRUE(pthread_equal(h, a.handle));
    sem_post(&a.release);
    EXPECT_EQ(plat_thread_join(a.tid, nullptr), 0);
    // Once joined, the id no longer leads to a handle.
    EXPECT_EQ(plat_thread_handle(a.tid, &h), ESRCH);
}

TEST(ThreadCtl, IoPrivilegesNeedNothing)
{
    EXPECT_EQ(ThreadCtl(TCTL_IO, nullptr), 0);
    EXPECT_EQ(ThreadCtl_r(TCTL_IO, nullptr), 0);
    // The _r form returns the negative error code itself, while the plain form returns -1 and sets
    // errno.
    EXPECT_EQ(ThreadCtl_r(999, nullptr), -EINVAL);
    errno = 0;
    EXPECT_EQ(ThreadCtl(999, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
