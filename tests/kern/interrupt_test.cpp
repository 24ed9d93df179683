// Interrupt queues: queueing from the interrupt side, draining with re-runs and load
// balancing, deferral sections, registration rules, and producers racing on one entry.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core_env.h"
#include "log_capture.h"
#include "sys/kern/exclusion.h"
#include "sys/kern/interrupt.h"
#include "sys/kern/korvan_self.h"
#include "sys/kern/stk_ctl.h"

namespace {

constexpr int kCoreTarget = 3;

// An entry whose handler records its runs, so a test can check count, order and stack afterwards.
// The entry's arg points back at the probe, so a probe must stay at one address while it is
// queued; tests with many probes keep pointers in their vectors for that reason.
struct probe {
    struct ient ient{};
    std::vector<int> *order = nullptr;
    int id = 0;
    std::atomic<int> runs{0};
    int unfinished = 0;              // runs that report "not finished" first
    const void *stack_seen = nullptr;

    static int process(void *arg, struct work_thread *)
    {
        auto *p = static_cast<probe *>(arg);
        int local = 0;
        // The address of a local in this frame tells which stack the handler ran on;
        // ReceiveThreadsRunEntriesOnTheirPrivateStack compares it with the bounds of that stack.
        p->stack_seen = &local;
        p->runs++;
        if (p->order != nullptr)
            p->order->push_back(p->id);
        // Returning 0 asks the drain for another run, 1 says the entry is done. With unfinished =
        // 2 the handler runs three times, returning 0, 0 and then 1.
        if (p->unfinished > 0) {
            p->unfinished--;
            return 0;
        }
        return 1;
    }
    static int enable(void *) { return 0; }

    explicit probe(int qidx, int ident = 0, std::vector<int> *o = nullptr) : order(o), id(ident)
    {
        ient.process = process;
        ient.enable = enable;
        ient.arg = this;
        ient.qidx = qidx;
    }
};

class Interrupts : public ::testing::Test {
protected:
    void SetUp() override
    {
        core_test::env_init(kCoreTarget);
        // The struct copy keeps the cores pointer but not the slots behind it, which tests
        // overwrite, so the slots are saved one by one up to cap.
        saved_ = iinfo;
        saved_cores_.assign(iinfo.cores, iinfo.cores + iinfo.cap);
        for (int i = 0; i < korvan_self_nqueues; i++)
            irupt_core_reset(&korvan_selfp->irupt[i]);
    }
    void TearDown() override
    {
        // Goes by the saved size and not by iinfo.cap, because the registration tests lower cap to
        // 2. The struct itself is put back after the slots.
        for (size_t i = 0; i < saved_cores_.size(); i++)
            iinfo.cores[i] = saved_cores_[i];
        iinfo = saved_;
    }
    // Drains queue qidx on a tracked receive thread.
    static void drain(int qidx)
    {
        core_test::run_as_holder([qidx] {
            // The thread's qidx selects the queue that is served, so it is set before the call and
            // put back to 0 after it. What the call returns goes straight to irupt_core_release.
            struct work_thread *wtp = nw_thread_istracked();
            wtp->qidx = qidx;
            irupt_core_release(process_interrupts_noswitch(wtp));
            wtp->qidx = 0;
        });
    }
    struct iinfo saved_;
    std::vector<struct irupt_core *> saved_cores_;
};

// interrupt_queue returns the queue's event when the queue goes from idle to notified, and null
// otherwise. The second call for a finds it still queued and counts a hit instead of linking it
// again; b is linked, but the queue is notified already. The drain clears queued and notified, so
// the next queueing returns the event once more.
TEST_F(Interrupts, QueueingTwiceGivesOneEventAndCountsAHit)
{
    struct irupt_core *q = irupt_core_of(1);
    probe a(1), b(1);
    EXPECT_EQ(interrupt_queue(korvan_selfp, &a.ient), q->evp) << "the queue went from idle to busy";
    EXPECT_EQ(interrupt_queue(korvan_selfp, &a.ient), nullptr);
    EXPECT_EQ(a.ient.hits, 1);
    EXPECT_EQ(interrupt_queue(korvan_selfp, &b.ient), nullptr) << "already notified";
    drain(1);
    EXPECT_EQ(a.runs, 1);
    EXPECT_EQ(b.runs, 1);
    EXPECT_EQ(a.ient.queued, 0);
    EXPECT_EQ(q->notified, 0);
    EXPECT_EQ(interrupt_queue(korvan_selfp, &a.ient), q->evp) << "idle again after the drain";
    drain(1);
    probe off(-1);
    EXPECT_EQ(interrupt_queue(korvan_selfp, &off.ient), nullptr) << "an entry on no queue";
}

// An entry that returns 0 goes to the end of the list, so a runs first, then b and c get their
// turn, and a's two remaining runs follow once it is alone: 1, 2, 3, 1, 1.
TEST_F(Interrupts, UnfinishedEntryRunsAgainAfterTheOthers)
{
    std::vector<int> order;
    probe a(2, 1, &order), b(2, 2, &order), c(2, 3, &order);
    a.unfinished = 2;
    for (probe *p : {&a, &b, &c})
        interrupt_queue(korvan_selfp, &p->ient);
    drain(2);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 1, 1}));
}

// Each window sets load to load + 4 * backlog - load / 8 in integer arithmetic: 575 + 240 - 71 =
// 744 in the third step. Above 306 the queue looks for another one with at most half its load; a
// search that finds none doubles the back-off, the number of windows until the next search.
TEST_F(Interrupts, LoadWindowsPickALighterQueueWithBackOff)
{
    struct irupt_core q{}, light{}, heavy{};
    struct irupt_core *cores[] = {&heavy, &q, &light};
    // A private table, so the search sees these three queues and the global iinfo stays untouched.
    struct iinfo ii{cores, 3, 3, 0, 0, 0, 0};
    struct step {
        int backlog;
        int light_load;
        int want_load;
        bool want_target;
        int want_backoff;
    } steps[] = {
        {50, 1000, 200, false, 0},    // 4*50: not above 306, no search
        {100, 1000, 575, false, 1},   // 200 + 400 - 25: above, nobody at or below 287: back-off 1
        {60, 1000, 744, false, 2},    // checked again (countdown reached 1): doubles to 2
        {60, 1000, 891, false, 2},    // countdown 1 of 2: not checked
        {60, 1000, 1020, false, 4},   // checked: doubles to 4
        {60, 510, 1133, false, 4},    // countdown 1 of 4
        {60, 510, 1232, false, 4},
        {60, 510, 1318, false, 4},
        {60, 510, 1394, true, 0},     // checked: light (510 <= 697) is the target, back-off cleared
    };
    // Far above half of any load q reaches in the steps, so heavy cannot become the target
    // although it comes first in the table.
    heavy.load = 100000;
    int n = 0;
    for (const step &s : steps) {
        q.backlog = s.backlog;
        // Marks the window as full by hand, so that one call closes one window without draining
        // entries.
        q.runs = IRUPT_WINDOW;
        // From the sixth step on light has 510, already below half of q's load (1133 / 2 = 566),
        // but the countdown of 4 holds the search back until the ninth.
        light.load = s.light_load;
        struct irupt_core *t = interrupt_balance_window(&q, &ii);
        EXPECT_EQ(q.load, s.want_load) << "window " << n;
        EXPECT_EQ(t == &light, s.want_target) << "window " << n;
        EXPECT_EQ(q.backoff, s.want_backoff) << "window " << n;
        EXPECT_EQ(q.runs, 0);
        EXPECT_EQ(q.backlog, 0);
        n++;
    }
    // The back-off stops doubling at 16.
    q.load = 100000;
    // With both other queues at 100000 no search finds one at half of q's load or less, so the
    // back-off is not cleared on the way to its limit.
    light.load = 100000;
    for (int i = 0; i < 200; i++)
        interrupt_balance_window(&q, &ii);
    EXPECT_EQ(q.backoff, IRUPT_BACKOFF_MAX);
}

TEST_F(Interrupts, AnOverloadedQueueMigratesAFinishedEntry)
{
    korvan_test::LogCapture log;
    // Limits the search to queues 1 and 2, so queue 2 is the one possible target.
    iinfo.count = 2;
    iinfo.cores[0] = irupt_core_of(1);
    iinfo.cores[1] = irupt_core_of(2);
    std::vector<probe *> probes;
    // Exactly one window of entries: the run that closes the window is that of the last probe,
    // which makes it the entry that moves, while the probes before it keep qidx 1.
    for (int i = 0; i < IRUPT_WINDOW; i++)
        probes.push_back(new probe(1, i));
    for (probe *p : probes)
        interrupt_queue(korvan_selfp, &p->ient);
    core_test::run_as_holder([] {
        struct work_thread *wtp = nw_thread_istracked();
        wtp->qidx = 1;
        irupt_core_release(process_interrupts_noswitch(wtp));
        wtp->qidx = 0;
    });
    // The 128th run closed a window with a backlog of 127: load 508, above 306, and queue 2
    // is idle, so the entry that finished next moved there.
    EXPECT_EQ(probes.back()->ient.qidx, 2);
    for (size_t i = 0; i + 1 < probes.size(); i++)
        EXPECT_EQ(probes[i]->ient.qidx, 1);
    EXPECT_EQ(irupt_core_of(1)->load, 0) << "cleared after the migration";
    char want[64];
    std::snprintf(want, sizeof want, "ient %p from 1 to 2", static_cast<void *>(&probes.back()->ient));
    EXPECT_EQ(log.count(want), 1);
    for (probe *p : probes)
        delete p;
}

// The nested scopes matter, because the work runs from a destructor. process_interrupts at depth 2
// just sets intr_pending; the end of inner brings the depth to 1 and runs nothing; the end of
// outer brings it to 0 and runs the entry.
TEST_F(Interrupts, DeferralSectionPostponesInterruptWork)
{
    probe a(0);
    core_test::run_as_holder([&a] {
        struct work_thread *wtp = nw_thread_istracked();
        interrupt_queue(korvan_selfp, &a.ient);
        {
            defer_section outer(wtp);
            {
                defer_section inner(wtp);
                process_interrupts(wtp);
                EXPECT_EQ(a.runs, 0);
                EXPECT_EQ(wtp->intr_pending, 1);
            }
            EXPECT_EQ(a.runs, 0) << "depth 1: still deferred";
        }
        EXPECT_EQ(a.runs, 1) << "run when the depth returned to 0";
        EXPECT_EQ(wtp->intr_pending, 0);
    });
}

TEST_F(Interrupts, ReceiveThreadsRunEntriesOnTheirPrivateStack)
{
    probe a(0);
    const char *lo = nullptr, *hi = nullptr;
    core_test::run_as_holder([&] {
        struct work_thread *wtp = nw_thread_istracked();
        // istack_top is taken to lie 64 bytes below the end of the stack area, so adding 64 and
        // subtracting the size gives the low end.
        lo = static_cast<const char *>(wtp->istack_top) + 64 - WT_ISTACK_SIZE;
        hi = static_cast<const char *>(wtp->istack_top);
        interrupt_queue(korvan_selfp, &a.ient);
        process_interrupts(wtp);
        EXPECT_EQ(wtp->istack_saved_sp, nullptr) << "back on the thread's stack";
    });
    // Checked first, since stack_seen is still null when the handler did not run.
    ASSERT_EQ(a.runs, 1);
    auto *seen = static_cast<const char *>(a.stack_seen);
    EXPECT_TRUE(seen >= lo && seen < hi) << "ran at " << a.stack_seen;
}

// Five sources share two queues. The first gets its override of 10 while each queue has one
// source; with more sources than queues the overrides are dropped, so the 30 and 40 of e3 and e4
// do not last either and both queues end at rx_prio. A priority of 500 is logged and ignored, yet
// the entry is registered.
TEST_F(Interrupts, RegistrationRules)
{
    korvan_test::LogCapture log;
    iinfo.count = 2;
    iinfo.cap = 2;         // no room: no receive thread is created
    iinfo.rr = 0;
    iinfo.override_applied = iinfo.overrides_defaulted = 0;
    iinfo.cores[0] = irupt_core_of(0);
    iinfo.cores[1] = irupt_core_of(1);
    probe e1(-1), e2(-1), e3(-1), e4(-1), bad(-1), both(-1);
    core_test::run_as_holder([&] {
        // Asking for both out-of-band positions is refused, so this entry is not registered and is
        // missing from the removals below.
        EXPECT_EQ(interrupt_entry_init(&both.ient, IENT_OOB_HIGH | IENT_OOB_LOW, nullptr, -1), EINVAL);
        EXPECT_EQ(interrupt_entry_init(&e1.ient, 0, nullptr, 10), 0);
        EXPECT_EQ(irupt_core_of(0)->ev.priority, 10) << "an override";
        EXPECT_EQ(interrupt_entry_init(&e2.ient, 0, nullptr, -1), 0);
        EXPECT_EQ(irupt_core_of(1)->ev.priority, stk_ctl.rx_prio);
        EXPECT_EQ(interrupt_entry_init(&bad.ient, 0, nullptr, 500), 0);
        EXPECT_EQ(interrupt_entry_init(&e3.ient, 0, nullptr, 30), 0);
        EXPECT_EQ(interrupt_entry_init(&e4.ient, 0, nullptr, 40), 0);
        for (probe *p : {&e1, &e2, &bad, &e3, &e4})
            ASSERT_EQ(interrupt_entry_remove(&p->ient, nullptr), 0);
        EXPECT_EQ(interrupt_entry_remove(&e1.ient, nullptr), EINVAL) << "not registered any more";
    });
    EXPECT_EQ(e1.ient.qidx, -1) << "removed";
    EXPECT_EQ(log.count("invalid prio: 500, ignored"), 1);
    EXPECT_EQ(log.count("More interrupt sources than handling threads.  Defaulting all previous priority overrides."), 1)
        << "once";
    EXPECT_EQ(irupt_core_of(0)->ev.priority, stk_ctl.rx_prio) << "overrides defaulted";
    EXPECT_EQ(irupt_core_of(1)->ev.priority, stk_ctl.rx_prio);
}

// Starting at rr = 0, five entries land on queues 0, 1, 0, 1, 0.
TEST_F(Interrupts, RoundRobinOverTheReceiveQueues)
{
    iinfo.count = 2;
    iinfo.cap = 2;
    iinfo.rr = 0;
    iinfo.cores[0] = irupt_core_of(0);
    iinfo.cores[1] = irupt_core_of(1);
    std::vector<probe *> ps;
    core_test::run_as_holder([&] {
        for (int i = 0; i < 5; i++) {
            ps.push_back(new probe(-1));
            ASSERT_EQ(interrupt_entry_init(&ps.back()->ient, 0, nullptr, -1), 0);
        }
        // Compared before the removal, which sets qidx back to -1.
        for (size_t i = 0; i < ps.size(); i++)
            EXPECT_EQ(ps[i]->ient.qidx, static_cast<int>(i % 2));
        for (probe *p : ps)
            interrupt_entry_remove(&p->ient, nullptr);
    });
    for (probe *p : ps)
        delete p;
}

// Producers on several threads queue the same entries while a thread drains: every queueing
// that was not counted as a hit leads to exactly one run, and the list never breaks.
TEST_F(Interrupts, ProducersRacingOnOneEntry)
{
    constexpr int kProducers = 6, kEntries = 3, kRounds = 20000;
    std::vector<probe *> ps;
    for (int i = 0; i < kEntries; i++)
        ps.push_back(new probe(1, i));
    std::atomic<long> queued_calls{0};
    core_test::run_as_holder([&] {
        struct work_thread *wtp = nw_thread_istracked();
        std::atomic<int> running{kProducers};
        std::vector<std::thread> producers;
        for (int t = 0; t < kProducers; t++)
            producers.emplace_back([&, t] {
                for (int r = 0; r < kRounds; r++) {
                    // Producer t starts at entry t % 3, so two of the six producers begin on each
                    // entry and contend for it.
                    interrupt_queue(korvan_selfp, &ps[(r + t) % kEntries]->ient);
                    queued_calls++;
                }
                running--;
            });
        wtp->qidx = 1;
        // A producer lowers running after its last queueing, so the loop ends when no more work
        // can arrive.
        while (running.load() > 0)
            irupt_core_release(process_interrupts_noswitch(wtp));
        for (auto &p : producers)
            p.join();
        // Picks up entries queued after the last pass of the loop had looked at the list.
        irupt_core_release(process_interrupts_noswitch(wtp));
        wtp->qidx = 0;
    });
    long runs = 0, hits = 0;
    for (probe *p : ps) {
        runs += p->runs;
        hits += p->ient.hits;
        EXPECT_EQ(p->ient.queued, 0);
        delete p;
    }
    // Each call either links the entry, giving one run, or counts as a hit, so both sums together
    // must give 6 * 20000 = 120000. A lost run or hit makes the sum smaller, a double run makes it
    // larger.
    EXPECT_EQ(runs + hits, queued_calls.load());
    EXPECT_EQ(irupt_core_of(1)->head, nullptr);
}

} // namespace
