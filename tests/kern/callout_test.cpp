// Callouts on the timing wheel, driven by a clock the test steps: exact firing ticks across
// every level, re-arming and stopping, catch-up after a jump, the wrap of the tick count, the
// yield to waiting packets, and a randomised run against a reference model.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "kern_support.h"
#include "sys/kern/callout.h"
#include "sys/kern/clock.h"
#include "sys/kern/exclusion.h"
#include "sys/kern/intrq.h"

namespace {

constexpr uint64_t tick_ns = 1ull << TICK_SHIFT;

// A clock started at a chosen tick count, stepped by hand; hardclock run by this thread, which
// holds the stack context.
class Wheel : public testing::Test {
protected:
    void start_at(uint32_t ticks)
    {
        uint64_t ns = (uint64_t)ticks << TICK_SHIFT;
        clock_source_manual(ns);
        hardclock_ticks = ticks;
    }
    void SetUp() override
    {
        saved_ = nw_wtp_self;
        wt_.stk_context = 1;
        wt_.intr_ready = 1;
        nw_wtp_self = &wt_;
        stk_ctl.pkt_worklist = nullptr;
        callout_startup();
        start_at(1000);
    }
    void TearDown() override
    {
        clock_source_platform();
        nw_wtp_self = saved_;
    }
    int step(uint64_t ticks = 1)
    {
        clock_source_step(ticks * tick_ns);
        return hardclock(&stk_ctl);
    }
    struct work_thread wt_ {};
    struct work_thread *saved_ = nullptr;
};

struct Fired {
    int count = 0;
    uint32_t at = 0;
};

void note_fired(void *arg)
{
    auto *f = static_cast<Fired *>(arg);
    f->count++;
    f->at = ticks_now();
}

TEST_F(Wheel, FiresAtExactlyItsTickOnEveryLevel)
{
    const int cases[] = {0, 1, 2, 5, 255, 256, 257, 300, 511, 512, 65535, 65536, 65537, 70000, 200000};
    for (int ticks : cases) {
        uint32_t start = ticks_now();
        struct callout c;
        callout_init(&c);
        Fired f;
        callout_reset(&c, ticks, note_fired, &f);
        EXPECT_TRUE(callout_pending(&c));
        uint32_t expect = start + (uint32_t)(ticks == 0 ? 1 : ticks);
        while (tick_before(ticks_now(), expect)) {
            EXPECT_EQ(f.count, 0) << ticks << " fired early at " << ticks_now() - start;
            if (f.count)
                break;
            step();
        }
        EXPECT_EQ(f.count, 1) << ticks;
        EXPECT_EQ(f.at, expect) << ticks;
        EXPECT_FALSE(callout_pending(&c));
        EXPECT_TRUE(callout_expired(&c));
        EXPECT_TRUE(callout_invoking(&c));
        step(3);
        EXPECT_EQ(f.count, 1);
    }
}

TEST_F(Wheel, RearmingMovesThePendingCallout)
{
    struct callout c;
    callout_init(&c);
    Fired f;
    uint32_t start = ticks_now();
    callout_reset(&c, 300, note_fired, &f);
    step(100);
    callout_reset(&c, 500, note_fired, &f);     // later: fires only at 600
    step(250);
    EXPECT_EQ(f.count, 0);
    callout_reset(&c, 10, note_fired, &f);      // earlier again: fires at 360
    step(10);
    EXPECT_EQ(f.count, 1);
    EXPECT_EQ(f.at, start + 360);
    step(400);
    EXPECT_EQ(f.count, 1);
}

TEST_F(Wheel, StoppedCalloutNeverFires)
{
    struct callout c;
    callout_init(&c);
    Fired f;
    callout_reset(&c, 300, note_fired, &f);
    step(299);
    callout_stop(&c);
    EXPECT_FALSE(callout_pending(&c));
    step(10);
    EXPECT_EQ(f.count, 0);
    callout_stop(&c);   // stopping an idle callout is harmless
    callout_schedule(&c, 2);
    step(2);
    EXPECT_EQ(f.count, 1);
}

TEST_F(Wheel, MillisecondsBecomeTicks)
{
    struct callout c;
    callout_init(&c);
    Fired f;
    uint32_t start = ticks_now();
    callout_msec(&c, 1000, note_fired, &f);
    step(119);
    EXPECT_EQ(f.count, 0);
    step(1);
    EXPECT_EQ(f.at, start + 120);
}

struct Periodic {
    struct callout c;
    int count = 0;
};

void rearm_now(void *arg)
{
    auto *p = static_cast<Periodic *>(arg);
    p->count++;
    callout_schedule(&p->c, 0);
}

TEST_F(Wheel, ZeroTickRearmFromItsOwnFunctionWaitsForTheNextTick)
{
    Periodic p;
    callout_init(&p.c);
    callout_reset(&p.c, 0, rearm_now, &p);
    step(10);
    EXPECT_EQ(p.count, 10);
    callout_stop(&p.c);
}

struct Seen {
    std::vector<std::pair<int, uint32_t>> order;
};
Seen seen;
struct Tagged {
    int id;
};

void note_order(void *arg)
{
    seen.order.push_back({static_cast<Tagged *>(arg)->id, ticks_now()});
}

TEST_F(Wheel, CatchUpRunsEachCalloutAtItsOwnTick)
{
    seen.order.clear();
    const int delays[] = {7000, 1, 300, 4999, 65537, 2};
    std::vector<struct callout> cs(std::size(delays));
    std::vector<Tagged> tags(std::size(delays));
    uint32_t start = ticks_now();
    for (size_t i = 0; i < std::size(delays); i++) {
        callout_init(&cs[i]);
        tags[i].id = (int)i;
        callout_reset(&cs[i], delays[i], note_order, &tags[i]);
    }
    EXPECT_EQ(step(70000), 0);   // one call catches up every tick
    ASSERT_EQ(seen.order.size(), std::size(delays));
    const int order[] = {1, 5, 2, 3, 0, 4};
    for (size_t i = 0; i < std::size(order); i++) {
        EXPECT_EQ(seen.order[i].first, order[i]);
        EXPECT_EQ(seen.order[i].second, start + (uint32_t)delays[order[i]]);
    }
}

TEST_F(Wheel, YieldsToWaitingPacketsAndCatchesUpLater)
{
    struct callout a, b;
    callout_init(&a);
    callout_init(&b);
    Fired fa, fb;
    uint32_t start = ticks_now();
    callout_reset(&a, 1, note_fired, &fa);
    callout_reset(&b, 3, note_fired, &fb);
    struct intrq q {};
    stk_ctl.pkt_worklist = &q;
    EXPECT_EQ(step(5), HARDCLOCK_PACKETS_WAIT);
    EXPECT_EQ(fa.count + fb.count, 0);
    EXPECT_EQ(ticks_now(), start + 1) << "the remaining ticks wait for the next call";
    stk_ctl.pkt_worklist = nullptr;
    EXPECT_EQ(hardclock(&stk_ctl), HARDCLOCK_CAUGHT_UP);
    EXPECT_EQ(fa.at, start + 1);
    EXPECT_EQ(fb.at, start + 3);
    EXPECT_EQ(ticks_now(), start + 5);
}

TEST_F(Wheel, SurvivesTheWrapOfTheTickCount)
{
    start_at(0xffffffffu - 150);
    struct callout c, d;
    callout_init(&c);
    callout_init(&d);
    Fired fc, fd;
    callout_reset(&c, 300, note_fired, &fc);
    callout_reset(&d, 70000, note_fired, &fd);
    EXPECT_EQ(step(299), 0);
    EXPECT_EQ(fc.count, 0);
    EXPECT_EQ(step(1), 0);
    EXPECT_EQ(fc.count, 1);
    EXPECT_EQ(fc.at, 149u);
    step(69700);
    EXPECT_EQ(fd.count, 1);
    EXPECT_EQ(fd.at, (uint32_t)(0xffffffffu - 150 + 70000));
}

// The reference: every armed callout fires exactly at its expiry, in any order within a tick;
// stopped ones never.
struct Model {
    struct Entry {
        struct callout c;
        uint32_t expiry = 0;
        bool armed = false;
        int fired = 0;
        uint32_t fired_at = 0;
    };
    std::vector<Entry> entries;
};

void model_fired(void *arg)
{
    auto *e = static_cast<Model::Entry *>(arg);
    e->fired++;
    e->fired_at = ticks_now();
}

class WheelModel : public Wheel {
protected:
    void run_model(uint32_t seed, int n, uint32_t horizon);
};

void WheelModel::run_model(uint32_t seed, int n, uint32_t horizon)
{
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Model m;
    m.entries.resize((size_t)n);
    for (auto &e : m.entries)
        callout_init(&e.c);
    auto arm = [&](Model::Entry &e) {
        uint32_t r = rng() % 10;
        uint32_t d = r < 6 ? rng() % 256 : r < 9 ? rng() % 65536 : rng() % horizon;
        if (d == 0)
            d = 1;
        e.expiry = ticks_now() + d;
        e.armed = true;
        callout_reset(&e.c, (int)d, model_fired, &e);
    };
    for (auto &e : m.entries)
        arm(e);
    // Meanwhile re-arm or stop some, at random moments, until everything armed is due.
    uint32_t start = ticks_now();
    auto all_fired = [&] {
        for (auto &e : m.entries)
            if (e.armed && !e.fired)
                return false;
        return true;
    };
    uint32_t elapsed = 0;
    while (elapsed < horizon || !all_fired()) {
        ASSERT_LT(ticks_now() - start, 4 * horizon) << "callouts never fired";
        uint32_t gap = 1 + rng() % 4096;
        for (uint32_t i = 0; i < gap; i++) {
            step();
            elapsed++;
        }
        for (int k = 0; k < 20; k++) {
            auto &e = m.entries[rng() % (size_t)n];
            if (!e.armed || e.fired)
                continue;
            if (rng() % 2) {
                callout_stop(&e.c);
                e.armed = false;
            } else if (elapsed + 65536 < horizon) {
                arm(e);
            }
        }
    }
    int checked = 0;
    for (auto &e : m.entries) {
        if (!e.armed) {
            EXPECT_EQ(e.fired, 0);
            continue;
        }
        EXPECT_EQ(e.fired, 1);
        EXPECT_EQ(e.fired_at, e.expiry);
        checked++;
    }
    EXPECT_GT(checked, n / 2);
}

TEST_F(WheelModel, RandomCalloutsFireAtTheirTicks)
{
    const uint32_t seeds[] = {1, (uint32_t)std::random_device{}()};
    for (uint32_t seed : seeds) {
        start_at(5000);
        run_model(seed, 20000, 1u << 20);
    }
}

TEST_F(WheelModel, RandomCalloutsAcrossTheWrap)
{
    start_at(0xffffffffu - (1u << 19));
    run_model(7, 20000, 1u << 20);
}

// Arming and stopping from other threads while the holder runs the clock.
TEST_F(Wheel, ArmAndStopFromOtherThreads)
{
    constexpr int threads = 4, per_thread = 64, rounds = 200;
    multithread_func_enable();
    struct Slot {
        struct callout c;
        std::atomic<int> fired{0};
    };
    std::vector<Slot> slots(threads * per_thread);
    for (auto &s : slots)
        callout_init(&s.c);
    auto fire = [](void *arg) { static_cast<Slot *>(arg)->fired.fetch_add(1, std::memory_order_relaxed); };
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            std::mt19937 rng((unsigned)t);
            for (int r = 0; r < rounds; r++) {
                Slot &s = slots[(size_t)(t * per_thread) + rng() % per_thread];
                if (rng() % 3)
                    callout_reset(&s.c, 1 + (int)(rng() % 300), fire, &s);
                else
                    callout_stop(&s.c);
            }
        });
    }
    std::thread clock([&] {
        nw_wtp_self = &wt_;
        while (!done.load())
            step();
        nw_wtp_self = nullptr;
    });
    for (auto &w : workers)
        w.join();
    done = true;
    clock.join();
    for (auto &s : slots)
        callout_stop(&s.c);
    step(400);
    for (auto &s : slots)
        EXPECT_FALSE(callout_pending(&s.c));
    multithread_func_disable();
}

} // namespace
