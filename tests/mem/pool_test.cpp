// Pools and pool caches: item sizes and header placement, water marks, the hard limit and its
// warning, priming, reclaim and drain, caches with constructors, printing and checking, and a
// randomized sequence checked against an independent account of the pool.
#include <cerrno>
#include <cstdarg>
#include <map>
#include <set>
#include <sstream>
#include <future>
#include <thread>

#include "mem_env.h"
#include "plat/mem.h"
#include "sys/mem/mem_poison.h"
#include "sys/kern/exclusion.h"
#include "sys/kern/interrupt.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/korvan_self.h"
#include "sys/kern/sleep.h"
#include <string>
#include <unistd.h>

namespace {

using namespace memtest;

class Pools : public testing::Test, protected PoolMaker {
protected:
    ThreadRecord rec_{true};

    void TearDown() override { destroy_made(); }
    // The thread's interrupt queue 0, emptied, with the thread serving it: deferred work queued
    // there runs when the thread's deferral section ends.
    work_thread *serving_queue_zero()
    {
        irupt_core_reset(&korvan_selfp->irupt[0]);
        work_thread *wtp = rec_.wtp();
        wtp->qidx = 0;
        return wtp;
    }
};

// The free items of a page, by their links (poisoned with the rest of a free item under
// AddressSanitizer: lifted for each read, as the pool does).
std::vector<void *> free_items(const struct pool_item_header *ph)
{
    std::vector<void *> v;
    for (void *pi = ph->ph_itemlist; pi;) {
        v.push_back(pi);
        mem::PoisonLift lift(pi, sizeof pi);
        std::memcpy(&pi, pi, sizeof pi);
    }
    return v;
}

int tree_size(const struct pool_item_header *t)
{
    return t ? 1 + tree_size(t->ph_left) + tree_size(t->ph_right) : 0;
}

// The pool's own account checked against what its pages and the caller's items say.
std::string audit(struct pool *pp, const std::set<void *> &out)
{
    std::ostringstream err;
    if (pool_chk(pp, "audit") != 0)
        err << "pool_chk failed; ";
    size_t pagesz = pp->pr_alloc->pa_pagesz;
    uint32_t ipp = pp->pr_itemsperpage;
    long free_total = 0, missing_total = 0, pages = 0, idle = 0;
    std::set<void *> freeset;
    std::vector<const struct pool_item_header *> all;
    struct List {
        const char *name;
        struct pool_item_header *first;
    } lists[] = {{"empty", pp->pr_emptypages.first}, {"full", pp->pr_fullpages.first},
                 {"partial", pp->pr_partpages.first}};
    bool cur_found = false;
    for (const List &l : lists) {
        for (struct pool_item_header *ph = l.first; ph; ph = ph->ph_pagelist.next) {
            std::vector<void *> fi = free_items(ph);
            long nfree = (long)fi.size();
            std::string which = l.name;
            if (which == "empty" && (ph->ph_nmissing != 0 || nfree != ipp))
                err << "idle page with " << ph->ph_nmissing << " out; ";
            if (which == "full" && (ph->ph_nmissing != (int)ipp || nfree != 0))
                err << "full page with " << nfree << " free; ";
            if (which == "partial" && (ph->ph_nmissing <= 0 || ph->ph_nmissing >= (int)ipp))
                err << "partial page with " << ph->ph_nmissing << " out; ";
            if (nfree + ph->ph_nmissing != (long)ipp)
                err << "page items do not add up; ";
            if (ph->ph_pool != pp)
                err << "page of another pool; ";
            for (void *pi : fi) {
                if (!freeset.insert(pi).second)
                    err << "item free twice; ";
                if ((char *)pi < ph->ph_page || (char *)pi + pp->pr_size > ph->ph_page + pagesz)
                    err << "free item outside its page; ";
            }
            free_total += nfree;
            missing_total += ph->ph_nmissing;
            pages++;
            idle += which == "empty";
            cur_found |= ph == pp->pr_curpage && which != "full";
            all.push_back(ph);
        }
    }
    if (free_total != pp->pr_nitems)
        err << "free items " << pp->pr_nitems << " but pages hold " << free_total << "; ";
    if (missing_total != pp->pr_nout || (long)out.size() != pp->pr_nout)
        err << "items out " << pp->pr_nout << ", pages " << missing_total << ", caller " << out.size() << "; ";
    if (pages != pp->pr_npages)
        err << "pages " << pp->pr_npages << " but lists hold " << pages << "; ";
    if (idle != (long)pp->pr_nidle)
        err << "idle " << pp->pr_nidle << " but the empty list holds " << idle << "; ";
    bool any_usable = pp->pr_emptypages.first || pp->pr_partpages.first;
    if (any_usable != cur_found)
        err << "current page " << (void *)pp->pr_curpage << " wrong; ";
    if (!(pp->pr_roflags & PR_PHINPAGE) && tree_size(pp->pr_phtree) != pages)
        err << "splay tree holds " << tree_size(pp->pr_phtree) << " headers for " << pages << " pages; ";
    for (void *item : out) {
        if (freeset.count(item))
            err << "an item out is on a free list; ";
        bool inside = false;
        for (const struct pool_item_header *ph : all)
            inside |= (char *)item >= ph->ph_page && (char *)item + pp->pr_size <= ph->ph_page + pagesz;
        if (!inside)
            err << "an item out lies in no page; ";
    }
    return err.str();
}

TEST_F(Pools, ItemSizeAndHeaderPlacement)
{
    struct Case {
        size_t size;
        unsigned align;
        uint32_t item;
        bool on_page;
        uint32_t per_page;
    } cases[] = {
        {2, 0, 16, true, 250},      // a free item holds two pointers
        {200, 0, 200, true, 20},
        {512, 0, 512, false, 8},    // on the page only 7 would fit
        {400, 0, 400, true, 10},    // 10 fit either way
        {448, 0, 448, false, 9},
        {20, 4, 24, true, 166},     // alignment is at least a pointer's
        {100, 64, 128, true, 31},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        struct pool *pp = make(c.size, c.align);
        EXPECT_EQ(pp->pr_size, c.item);
        EXPECT_EQ((pp->pr_roflags & PR_PHINPAGE) != 0, c.on_page);
        EXPECT_EQ(pp->pr_itemsperpage, c.per_page);
        std::set<void *> out;
        void *ref = nullptr;
        for (uint32_t k = 0; k < c.per_page + 1; k++) {
            void *item = pool_get_header(pp, 0, &ref);
            ASSERT_NE(item, nullptr);
            EXPECT_EQ((uintptr_t)item % std::max<unsigned>(c.align, sizeof(void *)), 0u);
            EXPECT_EQ(pool_pageref_header(ref)->ph_pool, pp);
            out.insert(item);
        }
        EXPECT_EQ(pp->pr_npages, 2u);
        EXPECT_EQ(audit(pp, out), "");
        for (void *item : out)
            pool_put(pp, item);
    }
}

TEST_F(Pools, PagesAreReleasedAboveTheHighWaterMarkOrAfterIdling)
{
    struct pool *pp = make(512);
    uint32_t ipp = pp->pr_itemsperpage;
    std::vector<void *> items;
    for (uint32_t k = 0; k < 3 * ipp; k++)
        items.push_back(pool_get(pp, 0));
    EXPECT_EQ(pp->pr_npages, 3u);

    pool_sethiwat(pp, (int)ipp);   // one page
    for (uint32_t k = 0; k < ipp; k++)
        pool_put(pp, items[k]);
    EXPECT_EQ(pp->pr_npages, 2u) << "emptied above the maximum: released at once";
    EXPECT_EQ(pp->pr_npagefree, 1u);

    pool_sethiwat(pp, 10 * (int)ipp);
    for (uint32_t k = ipp; k < 2 * ipp; k++)
        pool_put(pp, items[k]);
    EXPECT_EQ(pp->pr_npages, 2u) << "below the maximum: kept idle";
    EXPECT_EQ(pp->pr_nidle, 1u);

    EXPECT_EQ(pool_reclaim(pp), 0) << "idle for less than pool_inactive_time";
    EXPECT_EQ(pp->pr_npages, 2u);
    pool_inactive_time = 0;
    EXPECT_EQ(pool_reclaim(pp), 1);
    EXPECT_EQ(pp->pr_npages, 1u);
    EXPECT_EQ(pp->pr_nidle, 0u);

    std::set<void *> out(items.begin() + 2 * ipp, items.end());
    EXPECT_EQ(audit(pp, out), "");
    for (void *item : out)
        pool_put(pp, item);
}

TEST_F(Pools, LowWaterMarkIsKeptThroughGetsAndReclaim)
{
    struct pool *pp = make(512);
    pool_setlowat(pp, 20);
    EXPECT_GE(pp->pr_nitems, 20u);
    EXPECT_EQ(pp->pr_minpages, 3u);
    std::vector<void *> items;
    for (int k = 0; k < 15; k++)
        items.push_back(pool_get(pp, 0));
    EXPECT_GE(pp->pr_nitems, 20u) << "gets grow the pool back to the mark";
    for (void *item : items)
        pool_put(pp, item);
    pool_inactive_time = 0;
    pool_reclaim(pp);
    EXPECT_GE(pp->pr_nitems, 20u);
    EXPECT_GE(pp->pr_npages, pp->pr_minpages);
    EXPECT_EQ(audit(pp, {}), "");
}

TEST_F(Pools, HardLimitFailsWithAWarning)
{
    LogCapture log;
    struct pool *pp = make(64);
    pool_sethardlimit(pp, 3, "WARNING: testpl limit reached", 60);
    std::vector<void *> items;
    for (int k = 0; k < 3; k++)
        items.push_back(pool_get(pp, PR_WAITOK));
    struct Case {
        int flags;
    } cases[] = {{PR_WAITOK | PR_LIMITFAIL}, {0}, {PR_WAITOK}};   // the last: no proc to sleep in
    for (const Case &c : cases) {
        uint64_t fails = pp->pr_nfail;
        EXPECT_EQ(pool_get(pp, c.flags), nullptr) << c.flags;
        EXPECT_EQ(pp->pr_nfail, fails + 1);
    }
    EXPECT_GE(log.count("WARNING: testpl limit reached"), 1) << log.text();

    pool_put(pp, items.back());
    items.pop_back();
    items.push_back(pool_get(pp, 0));
    EXPECT_NE(items.back(), nullptr) << "a put makes room";

    // A limit set below the items out stops allocation too.
    pool_sethardlimit(pp, 1, nullptr, 0);
    EXPECT_EQ(pool_get(pp, 0), nullptr);
    for (void *item : items)
        pool_put(pp, item);
}

// A put that finds a waiter still moves the page to the list it belongs on before waking: a
// page left on the full list with a free item would never serve again.
TEST_F(Pools, PutWithAWaiterMovesThePageFirst)
{
    struct pool *pp = make(512);
    uint32_t ipp = pp->pr_itemsperpage;
    std::vector<void *> items;
    for (uint32_t k = 0; k < ipp; k++)
        items.push_back(pool_get(pp, 0));
    ASSERT_NE(pp->pr_fullpages.first, nullptr);
    pp->pr_flags |= PR_WANTED;
    pool_put(pp, items.back());
    items.pop_back();
    EXPECT_FALSE(pp->pr_flags & PR_WANTED);
    EXPECT_EQ(pp->pr_fullpages.first, nullptr);
    EXPECT_NE(pp->pr_partpages.first, nullptr);
    EXPECT_EQ(audit(pp, std::set<void *>(items.begin(), items.end())), "");

    // An emptied page with a waiter is kept (idle) even above the high-water mark.
    pool_sethiwat(pp, 0);
    for (size_t k = 1; k < items.size(); k++)
        pool_put(pp, items[k]);
    pp->pr_flags |= PR_WANTED;
    pool_put(pp, items[0]);
    EXPECT_EQ(pp->pr_npages, 1u);
    EXPECT_EQ(pp->pr_nidle, 1u);
    EXPECT_EQ(audit(pp, {}), "");
}

// Outside the stack context the wakeup is handed to the holder; when that cannot be done the
// waiter stays marked for the next put.
TEST_F(Pools, PutOutsideTheStackContextHandsTheWakeupOver)
{
    struct pool *pp = make(128, 0, 0, PR_EXLOCK);
    void *item = pool_get(pp, 0);
    pp->pr_flags |= PR_WANTED;
    OtherThreads others(1);
    std::thread t([&] {
        ThreadRecord rec(false);
        pool_put(pp, item);
    });
    t.join();
    EXPECT_TRUE(pp->pr_flags & PR_WANTED) << "this test has no stack channel to hand over through";
    EXPECT_EQ(pp->pr_wakeup_pending, 0);
    pp->pr_flags &= ~PR_WANTED;
    EXPECT_EQ(audit(pp, {}), "");
}

TEST_F(Pools, HardLimitWarningAtMostOncePerInterval)
{
    ManualClock clock;
    LogCapture log;
    struct pool *pp = make(64);
    pool_sethardlimit(pp, 1, "WARNING: testpl limit reached", 60);
    void *item = pool_get(pp, 0);
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(pool_get(pp, PR_WAITOK | PR_LIMITFAIL), nullptr);
    EXPECT_EQ(log.count("WARNING: testpl limit reached"), 1) << log.text();
    clock.step_ms(30000);
    EXPECT_EQ(pool_get(pp, 0), nullptr);
    EXPECT_EQ(log.count("WARNING: testpl limit reached"), 1) << "30 s later";
    clock.step_ms(40000);
    EXPECT_EQ(pool_get(pp, 0), nullptr);
    EXPECT_EQ(log.count("WARNING: testpl limit reached"), 2) << "70 s later";
    EXPECT_EQ(pp->pr_nfail, 5u);
    EXPECT_EQ(log.text().rfind("2 ", 0), 0u) << "level 3 arrives with severity 2: " << log.text();
    pool_put(pp, item);
}

// A request proc that may wait sleeps at the hard limit and gets the item a put brings back;
// the stack's own context (proc0) never sleeps and fails instead.
TEST_F(Pools, HardLimitSleepsUntilAPut)
{
    ProcStack procs;
    struct pool *pp = make(64);
    pool_sethardlimit(pp, 2, nullptr, 0);
    void *a = pool_get(pp, 0);
    void *b = pool_get(pp, 0);
    EXPECT_EQ(pool_get(pp, PR_WAITOK), nullptr) << "proc0 fails at the limit";
    struct Waiter {
        struct pool *pp;
        void *got = nullptr;
        bool done = false;
    } w{pp};
    procs.start([](void *arg) {
        auto *wt = static_cast<Waiter *>(arg);
        wt->got = pool_get(wt->pp, PR_WAITOK);
        wt->done = true;
    }, &w);
    procs.run();
    EXPECT_FALSE(w.done) << "asleep at the limit";
    EXPECT_TRUE(pp->pr_flags & PR_WANTED);
    pool_put(pp, a);
    procs.run();
    EXPECT_TRUE(w.done);
    EXPECT_EQ(w.got, a);
    EXPECT_EQ(audit(pp, {b, w.got}), "");
    pool_put(pp, b);
    pool_put(pp, w.got);
}

// A driver's interrupt entry that frees an item it held (an mbuf or cluster sent or dropped).
struct FreeingEntry {
    struct ient ient{};
    struct pool *pp = nullptr;
    struct pool_cache *pc = nullptr;   // set: the item goes back through this cache
    void *item = nullptr;
    int runs = 0;
    static int process(void *arg, struct work_thread *)
    {
        auto *e = static_cast<FreeingEntry *>(arg);
        e->runs++;
        if (e->pc)
            pool_cache_put(e->pc, e->item);
        else
            pool_put(e->pp, e->item);
        return 1;
    }
    static int enable(void *) { return 0; }
    // Fresh, for freeing `item` (through `cache` when set) from queue 0.
    void reset(struct pool *pool, void *what, struct pool_cache *cache = nullptr)
    {
        *this = FreeingEntry{};
        ient.process = process;
        ient.enable = enable;
        ient.arg = this;
        ient.qidx = 0;
        pp = pool;
        pc = cache;
        item = what;
    }

    // Queues the entry on the thread's queue as the driver's interrupt side does, while the
    // thread is in a deferral section: the work is marked pending and runs when the section
    // that holds the pool's lock ends.
    void arrive(struct work_thread *wtp)
    {
        interrupt_queue(korvan_selfp, &ient);
        wtp->intr_pending = 1;
    }
};

// Interrupt work deferred while a getter held the pool's lock at the hard limit runs when the
// getter lets go of the lock to sleep. An item it puts back there finds the getter marked as a
// waiter but not asleep yet: the getter must take that item instead of sleeping beside it (with
// no mark left, no later put would wake it either). Both ways to the sleep: straight from the
// limit, and back from the drain hook with the pool still at its limit.
TEST_F(Pools, ItemPutBackByDeferredInterruptWorkIsNotSleptBeside)
{
    if (!korvan_selfp) {
        ASSERT_EQ(korvan_self_alloc(1), 0);
    }
    struct Case {
        const char *name;
        bool drain_hook;
    } cases[] = {{"straight", false}, {"after the drain hook", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProcStack procs;
        work_thread *wtp = serving_queue_zero();
        struct pool *pp = make(64, 0, 0, PR_EXLOCK);
        pool_sethardlimit(pp, 2, nullptr, 0);
        void *a = pool_get(pp, 0);
        void *b = pool_get(pp, 0);

        static FreeingEntry entry;
        entry.reset(pp, a);
        if (c.drain_hook)
            pool_set_drain_hook(pp, [](void *, int) { entry.arrive(nw_wtp_self); }, nullptr);

        struct Waiter {
            struct pool *pp;
            bool arrive_first;
            void *got = nullptr;
            bool done = false;
        } w{pp, !c.drain_hook};
        procs.start([](void *arg) {
            auto *wt = static_cast<Waiter *>(arg);
            if (wt->arrive_first)
                entry.arrive(nw_wtp_self);
            wt->got = pool_get(wt->pp, PR_WAITOK);
            wt->done = true;
        }, &w);
        procs.run();
        EXPECT_EQ(entry.runs, 1);
        EXPECT_EQ(wtp->intr_pending, 0);
        EXPECT_TRUE(w.done) << "asleep although the deferred work put an item back";
        if (!w.done) {   // end the lost sleep, so that the proc can finish
            wakeup(pp);
            procs.run();
        }
        EXPECT_EQ(w.got, a);
        EXPECT_FALSE(pp->pr_flags & PR_WANTED);
        EXPECT_EQ(audit(pp, {b, w.got}), "");
        pool_put(pp, b);
        if (w.got)
            pool_put(pp, w.got);
        pool_set_drain_hook(pp, nullptr, nullptr);
        wtp->qidx = -1;
    }
}

// A getter through a pool cache finds the cache empty and goes on to the pool, at its hard limit.
// An object freed on the way, before the getter is marked as a waiter, goes into the cache: by
// interrupt work deferred in the getter's section (it runs as the miss ends the section), or by
// the pool's drain hook. The getter must not then sleep at the limit beside that cached object.
TEST_F(Pools, ObjectCachedOnTheWayToTheLimitIsNotSleptBeside)
{
    if (!korvan_selfp) {
        ASSERT_EQ(korvan_self_alloc(1), 0);
    }
    struct Case {
        const char *name;
        bool drain_hook;
    } cases[] = {{"deferred work run at the miss", false}, {"the drain hook", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProcStack procs;
        work_thread *wtp = serving_queue_zero();
        struct pool *pp = make(64, 0, 0, PR_EXLOCK);
        static struct pool_cache pc;
        pool_cache_init(&pc, pp, nullptr, nullptr, nullptr);
        pool_sethardlimit(pp, 2, nullptr, 0);
        void *a = pool_cache_get(&pc, 0);
        void *b = pool_cache_get(&pc, 0);

        static FreeingEntry entry;
        entry.reset(pp, a, &pc);
        static bool hook_frees;
        hook_frees = c.drain_hook;
        pool_set_drain_hook(pp, [](void *, int) {
            if (hook_frees) {
                hook_frees = false;
                pool_cache_put(entry.pc, entry.item);
            }
        }, nullptr);

        struct Waiter {
            bool arrive_first;
            void *got = nullptr;
            bool done = false;
        } w{!c.drain_hook};
        procs.start([](void *arg) {
            auto *wt = static_cast<Waiter *>(arg);
            if (wt->arrive_first)
                entry.arrive(nw_wtp_self);
            wt->got = pool_cache_get(entry.pc, PR_WAITOK);
            wt->done = true;
        }, &w);
        procs.run();
        EXPECT_EQ(entry.runs, c.drain_hook ? 0 : 1);
        EXPECT_EQ(wtp->intr_pending, 0);
        EXPECT_TRUE(w.done) << "asleep at the limit beside an object in the cache";
        if (!w.done) {   // hand the cached object to the pool, which wakes the lost sleeper
            pool_cache_invalidate(&pc);
            procs.run();
        }
        EXPECT_EQ(w.got, a);
        EXPECT_EQ(pc.pc_nitems, 0u);
        EXPECT_FALSE(pp->pr_flags & PR_WANTED);
        EXPECT_EQ(audit(pp, {b, w.got}), "");
        pool_cache_put(&pc, b);
        if (w.got)
            pool_cache_put(&pc, w.got);
        pool_set_drain_hook(pp, nullptr, nullptr);
        pool_cache_destroy(&pc);
        wtp->qidx = -1;
    }
}

TEST_F(Pools, IdlePagesGoBackAfterTheInactiveTime)
{
    ManualClock clock;
    struct pool *pp = make(512);
    uint32_t ipp = pp->pr_itemsperpage;
    std::vector<void *> items;
    for (uint32_t k = 0; k < 2 * ipp; k++)
        items.push_back(pool_get(pp, 0));
    for (uint32_t k = ipp; k < 2 * ipp; k++)
        pool_put(pp, items[k]);
    EXPECT_EQ(pp->pr_nidle, 1u);
    clock.step_ms(5000);
    EXPECT_EQ(pool_reclaim(pp), 0) << "idle for 5 s";
    EXPECT_EQ(pp->pr_npages, 2u);
    clock.step_ms(7000);
    EXPECT_EQ(pool_reclaim(pp), 1) << "idle for 12 s";
    EXPECT_EQ(pp->pr_npages, 1u);
    for (uint32_t k = 0; k < ipp; k++)
        pool_put(pp, items[k]);
}

TEST_F(Pools, PrimeRaisesTheMaximumAboveTheMinimum)
{
    struct pool *pp = make(512);
    uint32_t ipp = pp->pr_itemsperpage;
    pool_sethiwat(pp, 2 * (int)ipp);
    EXPECT_EQ(pp->pr_maxpages, 2u);
    EXPECT_EQ(pool_prime(pp, 2 * (int)ipp), 0);
    EXPECT_EQ(pp->pr_npages, 2u);
    EXPECT_EQ(pp->pr_minpages, 2u);
    EXPECT_EQ(pp->pr_maxpages, 3u);
    EXPECT_EQ(pp->pr_nitems, 2 * ipp);
    EXPECT_EQ(audit(pp, {}), "");
}

TEST_F(Pools, DrainReclaimsOnePoolPerCallInTurn)
{
    static std::vector<std::string> order;
    order.clear();
    auto hook = [](void *arg, int) { order.push_back(static_cast<struct pool *>(arg)->pr_wchan); };
    struct pool *a = make(64, 0, 0, 0, "drain-a");
    struct pool *b = make(64, 0, 0, 0, "drain-b");
    pool_set_drain_hook(a, hook, a);
    pool_set_drain_hook(b, hook, b);
    int npools = 0;
    for (struct pool *pp = pool_head; pp; pp = pp->pr_poollist.next)
        npools++;
    for (int k = 0; k < 2 * npools; k++)
        pool_drain();
    EXPECT_EQ(order, (std::vector<std::string>{"drain-b", "drain-a", "drain-b", "drain-a"}))
        << "newest first, each once per round";
}

struct CtorLog {
    int ctors = 0, dtors = 0;
    bool fail = false;
};

TEST_F(Pools, CacheKeepsGroupsOfSixteenAndGivesThemBack)
{
    struct pool *pp = make(128, 0, 0, PR_EXLOCK);
    struct pool_cache pc;
    CtorLog lg;
    uint32_t groups_before = pcgpool.pr_nout;
    pool_cache_init(&pc, pp,
                    [](void *arg, void *, int) { static_cast<CtorLog *>(arg)->ctors++; return 0; },
                    [](void *arg, void *) { static_cast<CtorLog *>(arg)->dtors++; }, &lg);
    std::vector<void *> objs;
    for (int k = 0; k < 17; k++)
        objs.push_back(pool_cache_get(&pc, 0));
    EXPECT_EQ(lg.ctors, 17);
    EXPECT_EQ(pc.pc_misses, 17u);
    for (void *o : objs)
        pool_cache_put(&pc, o);
    EXPECT_EQ(pc.pc_nitems, 17u);
    EXPECT_EQ(pc.pc_ngroups, 2u);
    EXPECT_EQ(pcgpool.pr_nout, groups_before + 2) << "the cache's groups come from the group pool";
    ASSERT_NE(pc.pc_fullgroups.first, nullptr);
    EXPECT_EQ(pc.pc_fullgroups.first->pcg_avail, PCG_NOBJECTS);
    EXPECT_EQ(pc.pc_partgroups.first->pcg_avail, 1);

    void *again = pool_cache_get(&pc, 0);
    EXPECT_EQ(again, objs.back()) << "the last object put is the first taken";
    EXPECT_EQ(pc.pc_hits, 1u);
    EXPECT_EQ(lg.ctors, 17) << "a cached object is not constructed again";
    pool_cache_put(&pc, again);

    EXPECT_EQ(pp->pr_nout, 17u);
    pool_cache_invalidate(&pc);
    EXPECT_EQ(lg.dtors, 17);
    EXPECT_EQ(pp->pr_nout, 0u);
    EXPECT_EQ(pc.pc_nitems, 0u);
    pool_cache_destroy(&pc);
    EXPECT_EQ(pcgpool.pr_nout, groups_before) << "every group went back to the group pool";
    EXPECT_EQ(audit(pp, {}), "");
}

// Each new page's items start one alignment step further into the page than the last page's,
// up to the page's slack, and then from its start again: items of many pages do not all fall
// on the same cache lines.
TEST_F(Pools, EachNewPageShiftsItsItemsByOneAlignmentStep)
{
    constexpr unsigned kAlign = 16;
    struct pool *pp = make(200, kAlign);
    ASSERT_TRUE(pp->pr_roflags & PR_PHINPAGE);
    uint32_t ipp = pp->pr_itemsperpage;
    size_t usable = kPage - sizeof(struct pool_item_header);
    size_t slack = usable - ipp * pp->pr_size;
    int32_t maxcolor = int32_t(slack / kAlign * kAlign);
    ASSERT_GE(maxcolor, int32_t(2 * kAlign)) << "the page must leave room to colour";
    int pages = maxcolor / int32_t(kAlign) + 3;   // past one wrap
    std::vector<void *> out;
    int32_t colour = 0;
    for (int page = 0; page < pages; page++) {
        SCOPED_TRACE(page);
        char *base = nullptr;
        uintptr_t lowest = UINTPTR_MAX, highest_end = 0;
        for (uint32_t k = 0; k < ipp; k++) {
            void *ref = nullptr;
            void *item = pool_get_header(pp, 0, &ref);
            ASSERT_NE(item, nullptr);
            char *pg = pool_pageref_header(ref)->ph_page;
            if (base == nullptr)
                base = pg;
            ASSERT_EQ(pg, base) << "a page's items come before the next page's";
            lowest = std::min(lowest, uintptr_t(item));
            highest_end = std::max(highest_end, uintptr_t(item) + pp->pr_size);
            out.push_back(item);
        }
        EXPECT_EQ(lowest - uintptr_t(base), uintptr_t(colour));
        EXPECT_LE(highest_end - uintptr_t(base), usable) << "the items stay clear of the page's header";
        colour += int32_t(kAlign);
        if (colour > maxcolor)
            colour = 0;
    }
    EXPECT_EQ(audit(pp, std::set<void *>(out.begin(), out.end())), "");
    for (void *item : out)
        pool_put(pp, item);
}

// Destroying a pool unlinks it from the pools and from its allocator, gives its idle pages back
// to the allocator, and leaves the drain's round-robin position on no freed pool.
struct CountingPages {
    static inline int mapped = 0;
    static void *alloc(struct pool *pp, int flags)
    {
        void *page = pool_page_alloc(pp, flags);
        mapped += page != nullptr;
        return page;
    }
    static void free(struct pool *pp, void *page)
    {
        pool_page_free(pp, page);
        mapped--;
    }
};

TEST_F(Pools, DestroyUnlinksThePoolAndGivesItsPagesBack)
{
    static std::vector<std::string> order;
    order.clear();
    auto hook = [](void *arg, int) { order.push_back(static_cast<struct pool *>(arg)->pr_wchan); };
    struct pool *other = make(64, 0, 0, 0, "destroy-other");
    pool_set_drain_hook(other, hook, other);
    struct pool_allocator pages{CountingPages::alloc, CountingPages::free, kPage, nullptr, 0, 0, 0};
    CountingPages::mapped = 0;
    auto *pp = new struct pool;
    pool_init(pp, 512, 0, 0, 0, "destroy-doomed", &pages);
    pool_set_drain_hook(pp, hook, pp);
    pool_inactive_time = 3600;   // idle pages stay until the destroy
    std::vector<void *> items;
    for (uint32_t k = 0; k < 3 * pp->pr_itemsperpage; k++)
        items.push_back(pool_get(pp, 0));
    for (void *item : items)
        pool_put(pp, item);
    EXPECT_EQ(CountingPages::mapped, 3);
    EXPECT_EQ(pool_head, pp) << "the newest pool leads the list";
    EXPECT_EQ(pages.pa_list, pp);
    // The drain's last pool is the doomed one.
    pool_drain();
    ASSERT_EQ(order, std::vector<std::string>{"destroy-doomed"});

    pool_destroy(pp);
    delete pp;
    EXPECT_EQ(CountingPages::mapped, 0) << "the idle pages went back to the allocator";
    EXPECT_EQ(pages.pa_list, nullptr);
    for (struct pool *p = pool_head; p != nullptr; p = p->pr_poollist.next)
        ASSERT_NE(p, pp) << "still listed";
    // The next drain starts from the head again (the remaining newest pool), not from the
    // freed record.
    pool_drain();
    EXPECT_EQ(order, (std::vector<std::string>{"destroy-doomed", "destroy-other"}));
}

TEST_F(Pools, FailingConstructorGivesTheItemBack)
{
    struct pool *pp = make(128, 0, 0, PR_EXLOCK);
    struct pool_cache pc;
    CtorLog lg;
    lg.fail = true;
    pool_cache_init(&pc, pp, [](void *arg, void *, int) { return static_cast<CtorLog *>(arg)->fail ? ENOMEM : 0; },
                    nullptr, &lg);
    work_thread *wtp = rec_.wtp();
    nw_defer_enter(wtp);
    void *ref = nullptr;
    EXPECT_EQ(pool_cache_get_header(&pc, 0, &ref, &wtp), nullptr);
    EXPECT_EQ(wtp, rec_.wtp());
    EXPECT_EQ(rec_.wtp()->intr_defer, 0) << "the call ends the caller's deferral section";
    EXPECT_EQ(pp->pr_nout, 0u);
    EXPECT_EQ(pp->pr_nget, 1u);
    EXPECT_EQ(pp->pr_nput, 1u);
    pool_cache_destroy(&pc);
}

// Reclaim takes each cache's lock only when it is free at once: a cache busy in another thread is
// left for the next time, and the reclaim never waits for it (the cache's lock comes before the
// pool's, which the reclaim holds).
TEST_F(Pools, ReclaimPassesOverACacheInUse)
{
    struct pool *pp = make(128, 0, 0, PR_EXLOCK);
    struct pool_cache pc;
    pool_cache_init(&pc, pp, nullptr, nullptr, nullptr);
    std::vector<void *> objs;
    for (int k = 0; k < 5; k++)
        objs.push_back(pool_cache_get(&pc, 0));
    for (void *o : objs)
        pool_cache_put(&pc, o);
    pool_inactive_time = 0;

    {
        OtherThreads others(1);
        std::promise<void> held, go;
        std::thread t([&] {
            ThreadRecord rec(false);
            ex_lock(&pc.pc_lock);
            held.set_value();
            go.get_future().wait();
            ex_unlock(&pc.pc_lock);
        });
        held.get_future().wait();
        pool_reclaim(pp);
        EXPECT_EQ(pc.pc_nitems, 5u) << "the busy cache was left alone";
        EXPECT_EQ(rec_.wtp()->ex_held, 0);
        go.set_value();
        t.join();
    }
    EXPECT_EQ(pool_reclaim(pp), 1);
    EXPECT_EQ(pc.pc_nitems, 0u);
    EXPECT_EQ(pp->pr_nout, 0u);
    EXPECT_EQ(rec_.wtp()->ex_held, 0) << "the lock taken on trial is released in the same form";
    pool_cache_destroy(&pc);
}

TEST_F(Pools, CacheOnAnUnlockedPoolWarns)
{
    LogCapture log;
    struct pool *pp = make(64);
    struct pool_cache pc;
    pool_cache_init(&pc, pp, nullptr, nullptr, nullptr);
    EXPECT_EQ(log.count("pool_cache_init: redundant locking?"), 1) << log.text();
    pool_cache_destroy(&pc);
}

struct Printed {
    static std::string text;
    static int pr(const char *fmt, ...)
    {
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        text += buf;
        return n;
    }
};
std::string Printed::text;

TEST_F(Pools, PrintShowsPagesAndCaches)
{
    struct pool *pp = make(512, 0, 0, PR_EXLOCK, "printpl");
    struct pool_cache pc;
    pool_cache_init(&pc, pp, nullptr, nullptr, nullptr);
    void *a = pool_get(pp, 0);
    void *b = pool_cache_get(&pc, 0);
    pool_cache_put(&pc, b);
    Printed::text.clear();
    pool_printit(pp, "plc", Printed::pr);
    const std::string &t = Printed::text;
    std::ostringstream head;
    head << "POOL printpl: size 512, align 8, ioff 0, roflags 0x80000000\n";
    EXPECT_EQ(t.rfind(head.str(), 0), 0u) << t;
    EXPECT_NE(t.find("\titemsperpage 8, nitems 6, nout 2, hardlimit 4294967295\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\n\tnget 2, nfail 0, nput 0\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\n\tpartial-page list:\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("\n\tempty page list:\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\tno log\n"), std::string::npos);
    EXPECT_NE(t.find("\t    hits 0 misses 1 ngroups 1 nitems 1\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\t    partial groups:\n\t\tgroup "), std::string::npos) << t;
    Printed::text.clear();
    pool_printit(nullptr, "", Printed::pr);
    EXPECT_EQ(Printed::text, "Must specify a pool to print.\n");
    pool_put(pp, a);
    pool_cache_destroy(&pc);
}

TEST_F(Pools, CheckFindsAFreeItemOutsideItsPage)
{
    struct pool *pp = make(64);
    void *a = pool_get(pp, 0);
    struct pool_item_header *ph = pp->pr_curpage;
    void *saved = ph->ph_itemlist;
    static char elsewhere[64];
    std::memset(elsewhere, 0, sizeof elsewhere);
    ph->ph_itemlist = (struct pool_item *)elsewhere;
    EXPECT_EQ(pool_chk(pp, "corrupt"), 1);
    ph->ph_itemlist = (struct pool_item *)saved;
    EXPECT_EQ(pool_chk(pp, nullptr), 0);
    pool_put(pp, a);
}

TEST_F(Pools, BigPagesAreAlignedToTheirSizeUnlessAskedNotTo)
{
    int saved = pagesize_large;
    pagesize_large = 4 * (int)sysconf(_SC_PAGESIZE);
    size_t big = (size_t)pagesize_large;
    struct pool *aligned = new struct pool;
    pool_init(aligned, 1024, 0, 0, PR_BIGPAGE, "bigpl", nullptr);
    made_.push_back(aligned);
    EXPECT_EQ(aligned->pr_alloc, &pool_allocator_bigpage);
    struct pool *loose = new struct pool;
    pool_init(loose, 1024, 0, 0, PR_BIGPAGE | PR_BIGPAGE_NOALIGN, "loosepl", nullptr);
    made_.push_back(loose);
    std::set<void *> out_a, out_l;
    for (int k = 0; k < 40; k++) {
        out_a.insert(pool_get(aligned, 0));
        out_l.insert(pool_get(loose, 0));
    }
    for (struct pool_item_header *ph = aligned->pr_fullpages.first; ph; ph = ph->ph_pagelist.next)
        EXPECT_EQ((uintptr_t)ph->ph_page % big, 0u);
    EXPECT_EQ(audit(aligned, out_a), "");
    EXPECT_EQ(audit(loose, out_l), "");
    for (void *p : out_a)
        pool_put(aligned, p);   // headers found by masking
    for (void *p : out_l)
        pool_put(loose, p);     // headers found by search
    pagesize_large = saved;
}

TEST_F(Pools, ExtraAreaIsZeroedPerPage)
{
    struct pool *pp = new struct pool;
    pool_init_extra(pp, (size_t)mclbytes, 0, 0, PR_EXLOCK, "extrapl", nullptr, 4, -1);
    made_.push_back(pp);
    void *ref = nullptr;
    void *c = pool_get_header(pp, 0, &ref);
    struct pool_item_header *ph = pool_pageref_header(ref);
    ASSERT_NE(ph->ph_extra, nullptr);
    size_t slots = (size_t)(pagesize_large / mclbytes);
    for (size_t k = 0; k < slots; k++)
        EXPECT_EQ(ph->ph_extra[k], 0u);
    EXPECT_EQ(pp->pr_phpool, &phpool_extra_lock);
    pool_put_header(pp, c, ref);
}

TEST_F(Pools, TypedMemoryAndPageAddresses)
{
    int fd = posix_typed_mem_open("/korvan-mem-test", 2, POSIX_TYPED_MEM_ALLOCATE);
    ASSERT_GE(fd, 0);
    struct pool *pp = new struct pool;
    pool_init_extra(pp, 300, 0, 0, PR_PHYSCONTIG, "typedpl", &alloc_, 0, fd);
    made_.push_back(pp);
    std::set<void *> out;
    void *ref = nullptr;
    for (int k = 0; k < 30; k++) {
        void *item = pool_get_header(pp, 0, &ref);
        ASSERT_NE(item, nullptr);
        std::memset(item, k, 300);
        EXPECT_NE(pool_pageref_header(ref)->ph_paddr, 0u) << "each page records a stand-in address";
        out.insert(item);
    }
    EXPECT_EQ(audit(pp, out), "");
    for (void *item : out)
        pool_put(pp, item);
    close(fd);
}

struct pool tablepl;
POOL_INIT(tablepl, 96, 0, 0, PR_EXLOCK, "tablepl", nullptr);

TEST_F(Pools, StartUpTableAndBigPageOption)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            ThreadRecord rec(true);
            pool_subsystem_birth(1);
            pool_subsystem_init();
            bool ok = tablepl.pr_size == 96 && std::string(tablepl.pr_wchan) == "tablepl" &&
                      (tablepl.pr_roflags & (PR_EXLOCK | PR_BIGPAGE)) == (PR_EXLOCK | PR_BIGPAGE);
            void *item = pool_get(&tablepl, 0);
            ok = ok && item != nullptr;
            pool_put(&tablepl, item);
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

using PoolsDeathTest = Pools;

TEST_F(PoolsDeathTest, BrokenUseStopsTheProcess)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    struct pool *pp = make(64);
    static char foreign[4096 * 2];
    EXPECT_DEATH(pool_put(pp, (char *)(((uintptr_t)foreign + 4095) & ~(uintptr_t)4095) + 64),
                 "pool_put: testpl: page header missing");
    struct pool other;
    EXPECT_DEATH(pool_init(&other, 64, 0, 0, PR_NOTOUCH, "nt", &alloc_), "pool_init: PR_NOTOUCH");
    EXPECT_DEATH(pool_init_extra(&other, 64, 0, 0, 0, "ex", nullptr, 3, -1), "unexpected pool extra");
    EXPECT_DEATH(
        {
            rec_.wtp()->stk_context = 0;
            pool_init(&other, 64, 0, 0, 0, "ns", &alloc_);
        },
        "pool_init: not stack");
    EXPECT_DEATH(
        {
            rec_.wtp()->stk_context = 0;
            pool_drain();
        },
        "pool_drain: not stack");
}

// Random gets, puts (with and without page references), reclaims and tuning, with the pool's
// account and the items' contents checked after every step.
TEST_F(Pools, RandomSequenceKeepsTheAccount)
{
    struct Config {
        const char *name;
        size_t size;
        unsigned align, ioff, flags;
    } configs[] = {
        {"small on page", 48, 0, 0, 0},
        {"off page", 600, 0, 0, PR_EXLOCK},
        {"unaligned pages", 200, 0, 0, PR_NOALIGN},
        {"item offset", 96, 16, 4, 0},
        {"one per page", 3000, 0, 0, 0},
    };
    std::mt19937_64 rng(99);
    for (const Config &cfg : configs) {
        SCOPED_TRACE(cfg.name);
        struct pool *pp = make(cfg.size, cfg.align, cfg.ioff, cfg.flags, cfg.name);
        std::map<void *, std::pair<void *, uint8_t>> out;   // item -> page reference, fill byte
        std::set<void *> keys;
        for (int step = 0; step < 3000; step++) {
            int op = (int)(rng() % 100);
            if (op < 50 || out.empty()) {
                void *ref = nullptr;
                void *item = pool_get_header(pp, 0, &ref);
                ASSERT_NE(item, nullptr);
                ASSERT_EQ(out.count(item), 0u) << "handed out twice";
                uint8_t fill = (uint8_t)rng();
                std::memset(item, fill, pp->pr_size);
                out[item] = {ref, fill};
                keys.insert(item);
            } else if (op < 93) {
                auto it = out.begin();
                std::advance(it, (long)(rng() % out.size()));
                for (size_t k = 0; k < pp->pr_size; k++)
                    ASSERT_EQ(((uint8_t *)it->first)[k], it->second.second) << "item overwritten";
                pool_put_header(pp, it->first, rng() % 2 ? it->second.first : nullptr);
                keys.erase(it->first);
                out.erase(it);
            } else if (op < 96) {
                pool_inactive_time = (int)(rng() % 2) * 10;
                pool_reclaim(pp);
            } else if (op < 98) {
                pool_sethiwat(pp, (int)(rng() % 40));
            } else {
                pool_setlowat(pp, (int)(rng() % 30));
            }
            std::string err = audit(pp, keys);
            ASSERT_EQ(err, "") << "step " << step << " op " << op;
        }
        for (auto &[item, info] : out)
            pool_put_header(pp, item, info.first);
        pool_setlowat(pp, 0);
    }
}

} // namespace
