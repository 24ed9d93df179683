// Sleep and wakeup: channels sharing a bucket, time-outs in ticks, wakeup racing a time-out,
// unblock by receive id on a file's list, wakeup_one, and the yield of a waking request proc.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kern_support.h"
#include "sys/kern/file.h"
#include "sys/kern/clock.h"
#include "sys/kern/exclusion.h"
#include "sys/kern/proc.h"
#include "sys/kern/sleep.h"

using kern_test::Stack;

namespace {

struct Sleeper {
    const void *chan;
    int ticks = 0;
    int result = -1;
    bool done = false;
    struct file *fp = nullptr;
    int rcvid = 0;
    int pri = 0;
};

void sleep_once(void *arg)
{
    auto *s = static_cast<Sleeper *>(arg);
    curlwp->l_fp = s->fp;
    curlwp->l_ctp.rcvid = s->rcvid;
    s->result = ltsleep(s->chan, s->pri, "test", s->ticks, nullptr);
    s->done = true;
}

TEST(Sleep, ChannelsInOneBucketStayApart)
{
    Stack stack;
    alignas(64) static char area[SLPQUE_BUCKETS * 256 * 2];
    const void *a = area;
    const void *b = area + SLPQUE_BUCKETS * 256;
    ASSERT_EQ(SLPQUE_INDEX(a), SLPQUE_INDEX(b));
    Sleeper sa{a}, sb{b};
    stack.start(10, sleep_once, &sa);
    stack.start(10, sleep_once, &sb);
    stack.run();
    wakeup(a);
    stack.run();
    EXPECT_TRUE(sa.done);
    EXPECT_EQ(sa.result, 0);
    EXPECT_FALSE(sb.done);
    wakeup(b);
    stack.run();
    EXPECT_TRUE(sb.done);
}

TEST(Sleep, TimeOutEndsTheSleepAfterItsTicks)
{
    struct Case {
        int ticks;
    };
    for (int ticks : {1, 2, 119}) {
        Stack stack;
        int chan;
        Sleeper s{&chan, ticks};
        stack.start(10, sleep_once, &s);
        stack.run();
        stack.ticks(ticks - 1);
        EXPECT_FALSE(s.done) << ticks;
        stack.ticks(1);
        EXPECT_TRUE(s.done) << ticks;
        EXPECT_EQ(s.result, EAGAIN);
    }
}

TEST(Sleep, WakeupBeforeTheTimeOutWins)
{
    Stack stack;
    int chan;
    Sleeper s{&chan, 5};
    struct lwp *p = stack.start(10, sleep_once, &s);
    stack.run();
    EXPECT_EQ(p->l_stat, LSSLEEP | LSTIMEOUT);
    stack.ticks(2);
    wakeup(&chan);
    stack.run();
    EXPECT_TRUE(s.done);
    EXPECT_EQ(s.result, 0);
    stack.ticks(10);   // the stopped time-out never comes back
    EXPECT_EQ(s.result, 0);
}

TEST(Sleep, UnblockFindsTheProcByReceiveId)
{
    Stack stack;
    int chan;
    struct file file_a {}, file_b {};
    auto *fa = &file_a;
    auto *fb = &file_b;
    Sleeper s1{&chan, 0, -1, false, fa, 101};
    Sleeper s2{&chan, 50, -1, false, fa, 102};
    Sleeper s3{&chan, 0, -1, false, fb, 103};
    stack.start(10, sleep_once, &s1);
    stack.start(10, sleep_once, &s2);
    stack.start(10, sleep_once, &s3);
    stack.run();
    EXPECT_EQ(unblock(&stack.ctl(), fa, 999, EINTR), 0) << "no proc serves that receive id";
    EXPECT_EQ(unblock(&stack.ctl(), fa, 103, EINTR), 0) << "blocked on another file";
    stack.run();
    EXPECT_FALSE(s1.done || s2.done || s3.done);
    EXPECT_EQ(unblock(&stack.ctl(), fa, 102, EINTR), 1);
    stack.run();
    EXPECT_TRUE(s2.done);
    EXPECT_EQ(s2.result, EINTR);
    stack.ticks(60);   // its time-out was stopped
    EXPECT_EQ(unblock(&stack.ctl(), fa, 102, EINTR), 0) << "no longer blocked";
    EXPECT_EQ(unblock(&stack.ctl(), fa, 101, EBADF), 1);
    stack.run();
    EXPECT_EQ(s1.result, EBADF);
    EXPECT_EQ(fa->f_blocked, nullptr);
    wakeup(&chan);
    stack.run();
    EXPECT_EQ(s3.result, 0);
    EXPECT_EQ(fb->f_blocked, nullptr) << "a woken proc leaves its file's list";
}

// A client's handler that restarts calls ran: a timed wait (a socket's timeout) or one marked
// PNORESTART ends with EINTR, any other goes on, whether the unblock finds the proc asleep or
// queued; it never takes the place of an unblock that came before it.
TEST(Sleep, RestartingUnblockEndsOnlyWaitsWithATimeout)
{
    struct Case {
        const char *what;
        int ticks, pri;
        bool queued;       // the unblock comes before the proc runs
        bool eintr_first;  // an unblock with EINTR came before the restarting one
        bool ends;
    } cases[] = {
        {"asleep, untimed", 0, 0, false, false, false},
        {"asleep, timed", 50, 0, false, false, true},
        {"asleep, marked", 0, PNORESTART, false, false, true},
        {"queued, untimed", 0, 0, true, false, false},
        {"queued, timed", 50, 0, true, false, true},
        {"queued, marked", 0, PNORESTART, true, false, true},
        {"queued after an interrupting one", 0, 0, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Stack stack;
        int chan;
        struct file file {};
        Sleeper s{&chan, c.ticks, -1, false, &file, 401, c.pri};
        struct lwp *p = stack.start(10, sleep_once, &s);
        p->l_ctp.rcvid = 401;
        if (!c.queued)
            stack.run();
        if (c.eintr_first) {
            EXPECT_EQ(unblock(&stack.ctl(), &file, 401, EINTR), 1);
        }
        EXPECT_EQ(unblock(&stack.ctl(), &file, 401, LWAKE_RESTART), 1);
        stack.run();
        EXPECT_EQ(s.done, c.ends);
        if (c.ends) {
            EXPECT_EQ(s.result, EINTR);
            continue;
        }
        EXPECT_EQ(LSSTATE(p->l_stat), LSSLEEP);
        wakeup(&chan);
        stack.run();
        EXPECT_TRUE(s.done);
        EXPECT_EQ(s.result, 0) << "the wait went on until its event";
    }
}

// A request proc that sleeps twice: the second sleep shows whether an early unblock is used
// up by the first.
struct TwoSleeps {
    Sleeper first, second;
    const void *yield_chan = nullptr;   // wakes this channel before its first sleep
};

void sleep_twice(void *arg)
{
    auto *t = static_cast<TwoSleeps *>(arg);
    curlwp->l_fp = t->first.fp;
    curlwp->l_ctp.rcvid = t->first.rcvid;
    if (t->yield_chan != nullptr)
        wakeup(t->yield_chan);   // yields to the woken proc before it sleeps itself
    t->first.result = ltsleep(t->first.chan, 0, "first", t->first.ticks, nullptr);
    t->first.done = true;
    t->second.result = ltsleep(t->second.chan, 0, "second", t->second.ticks, nullptr);
    t->second.done = true;
}

struct EarlyUnblock {
    struct file *fp;
    int rcvid;
    int found = -1;
};

void unblock_then_end(void *arg)
{
    auto *u = static_cast<EarlyUnblock *>(arg);
    u->found = unblock(&stk_ctl, u->fp, u->rcvid, EINTR);
}

TEST(Sleep, UnblockBeforeTheSleepEndsTheNextSleep)
{
    // Queued: the unblock comes while the request proc has not run yet.
    {
        Stack stack;
        int chan;
        struct file file {};
        TwoSleeps t{{&chan, 0, -1, false, &file, 201}, {&chan, 7}};
        struct lwp *p = stack.start(10, sleep_twice, &t);
        ASSERT_EQ(LSSTATE(p->l_stat), LSNEW);
        p->l_ctp.rcvid = 201;
        EXPECT_EQ(unblock(&stack.ctl(), &file, 201, EINTR), 1) << "the request's proc is found";
        stack.run();
        EXPECT_TRUE(t.first.done);
        EXPECT_EQ(t.first.result, EINTR);
        EXPECT_FALSE(t.second.done) << "the unblock ends one sleep only";
        stack.ticks(7);
        EXPECT_EQ(t.second.result, EAGAIN);
    }
    // Running: the request proc yields to a proc it wakes, which unblocks it, before it sleeps.
    {
        Stack stack;
        int chan, gate;
        struct file file {};
        TwoSleeps t{{&chan, 0, -1, false, &file, 202}, {&chan}, &gate};
        EarlyUnblock u{&file, 202};
        struct Gate {
            const void *chan;
            EarlyUnblock *u;
        } g{&gate, &u};
        stack.start(20, [](void *arg) {
            auto *gp = static_cast<Gate *>(arg);
            ltsleep(gp->chan, 0, "gate", 0, nullptr);
            unblock_then_end(gp->u);
        }, &g);
        stack.run();
        struct lwp *p = stack.start(10, sleep_twice, &t);
        stack.run();
        EXPECT_EQ(u.found, 1);
        EXPECT_TRUE(t.first.done);
        EXPECT_EQ(t.first.result, EINTR);
        EXPECT_FALSE(t.second.done);
        EXPECT_EQ(LSSTATE(p->l_stat), LSSLEEP);
        wakeup(&chan);
        stack.run();
        EXPECT_EQ(t.second.result, 0);
    }
}

TEST(Sleep, EarlyUnblockEndsWithItsRequest)
{
    Stack stack;
    int chan;
    struct file file {};
    // A request that ends without sleeping leaves nothing behind for the next one on its proc.
    struct lwp *p = stack.start(10, [](void *) { curlwp->l_ctp.rcvid = 301; }, nullptr);
    p->l_ctp.rcvid = 301;
    EXPECT_EQ(unblock(&stack.ctl(), &file, 301, EINTR), 1);
    stack.run();
    EXPECT_EQ(LSSTATE(p->l_stat), LSFREE);
    EXPECT_EQ(unblock(&stack.ctl(), &file, 301, EINTR), 0) << "a free proc serves no request";
    Sleeper s{&chan, 0, -1, false, &file, 301};
    struct lwp *q = stack.start(10, sleep_once, &s);
    ASSERT_EQ(q, p) << "the freed proc is taken again";
    stack.run();
    EXPECT_FALSE(s.done);
    wakeup(&chan);
    stack.run();
    EXPECT_EQ(s.result, 0);
    // A kernel thread on that proc again serves no request: an unblock with the id the proc
    // last served finds nothing to end.
    ASSERT_EQ(LSSTATE(p->l_stat), LSFREE);
    Sleeper k{&chan};
    struct lwp *kt = nullptr;
    ASSERT_EQ(kthread_create1(sleep_once, &k, &kt), 0);
    ASSERT_EQ(kt, p);
    EXPECT_EQ(unblock(&stack.ctl(), &file, 301, EINTR), 0);
    stack.run();
    EXPECT_FALSE(k.done);
    wakeup(&chan);
    stack.run();
    EXPECT_EQ(k.result, 0);
}

TEST(Sleep, WakeupOneTakesTheLongestSleeper)
{
    Stack stack;
    int chan;
    Sleeper s[3] = {{&chan}, {&chan}, {&chan}};
    for (auto &x : s)
        stack.start(10, sleep_once, &x);
    stack.run();
    wakeup_one(&chan);
    stack.run();
    EXPECT_TRUE(s[0].done);
    EXPECT_FALSE(s[1].done || s[2].done);
    wakeup_one(&chan);
    stack.run();
    EXPECT_TRUE(s[1].done);
    EXPECT_FALSE(s[2].done);
    wakeup(&chan);
    stack.run();
    EXPECT_TRUE(s[2].done);
}

TEST(Sleep, Proc0NeverWaits)
{
    Stack stack;
    int chan;
    EXPECT_EQ(ltsleep(&chan, 0, "p0", 5, nullptr), EAGAIN);
    EXPECT_EQ(curlwp, stack.ctl().proc0);
    EXPECT_EQ(sched_slpque[SLPQUE_INDEX(&chan)].sq_head, nullptr);
}

std::vector<std::string> order;

struct Waker {
    const void *chan;
    std::string name;
    bool defer = false;
};

void wake_and_note(void *arg)
{
    auto *w = static_cast<Waker *>(arg);
    order.push_back(w->name + " wakes");
    if (w->defer)
        nw_defer_enter(nw_thread_istracked());
    wakeup(w->chan);
    if (w->defer)
        nw_defer_leave(nw_thread_istracked());
    order.push_back(w->name + " goes on");
}

struct Woken {
    const void *chan;
    std::string name;
};

void sleep_and_note(void *arg)
{
    auto *w = static_cast<Woken *>(arg);
    ltsleep(w->chan, 0, "woken", 0, nullptr);
    order.push_back(w->name + " runs");
}

struct YieldCase {
    int waker_prio, woken_prio;
    bool defer;
    std::vector<std::string> want;
};

TEST(Sleep, RequestProcYieldsToTheProcsItWakes)
{
    const YieldCase cases[] = {
        {10, 20, false, {"A wakes", "B runs", "A goes on"}},
        {20, 10, false, {"A wakes", "B runs", "A goes on"}},   // it yields at the woken priority
        {10, 20, true, {"A wakes", "A goes on", "B runs"}},    // not inside a deferral section
    };
    for (const auto &c : cases) {
        Stack stack;
        order.clear();
        int chan;
        Woken b{&chan, "B"};
        Waker a{&chan, "A", c.defer};
        stack.start(c.woken_prio, sleep_and_note, &b);
        stack.run();
        stack.start(c.waker_prio, wake_and_note, &a);
        stack.run();
        EXPECT_EQ(order, c.want);
    }
}

TEST(Sleep, Proc0DoesNotYieldWhenItWakes)
{
    Stack stack;
    order.clear();
    int chan;
    Woken b{&chan, "B"};
    stack.start(30, sleep_and_note, &b);
    stack.run();
    order.push_back("proc0 wakes");
    wakeup(&chan);
    order.push_back("proc0 goes on");
    stack.run();
    EXPECT_EQ(order, (std::vector<std::string>{"proc0 wakes", "proc0 goes on", "B runs"}));
}

TEST(Sleep, TimeOutOfAnAlreadyRunnableProcDoesNothing)
{
    Stack stack;
    int chan;
    Sleeper s{&chan, 3};
    struct lwp *p = stack.start(10, sleep_once, &s);
    stack.run();
    // Woken by a waker that has not been run yet: the time-out then finds it runnable.
    p->l_stat &= ~LSTIMEOUT;
    wakeup(&chan);
    EXPECT_EQ(LSSTATE(p->l_stat), LSRUNNABLE);
    endtsleep(p);
    EXPECT_EQ(p->l_wakeval, 0);
    stack.run();
    EXPECT_EQ(s.result, 0);
}

} // namespace
