// Mbufs and clusters: the record's capacities, the per-thread caches, reference counts of shared
// storage, and the edge cases of the chain operations.
#include <cerrno>
#include <climits>
#include <thread>

#include "mem_env.h"
#include "sys/kern/interrupt.h"
#include "sys/kern/korvan_self.h"
#include "sys/kern/stk_ctl.h"

namespace {

using namespace memtest;

// Fixture for the mbuf tests: chain() builds chains from piece lists, and wtp() gives the work
// record whose cache counters and maxima the tests read and change.
class Mbuf : public MbufTest {
protected:
    // The fixed seed makes the random payloads the same on each run, so a failure can be repeated.
    std::mt19937_64 rng_{42};
    std::vector<std::unique_ptr<RoStorage>> ro_;

    struct mbuf *chain(std::vector<PieceSpec> pieces, bool hdr) { return build_chain(pieces, hdr, rng_, &ro_); }
    work_thread *wtp() { return rec_.wtp(); }
};

TEST_F(Mbuf, CapacitiesOfTheRecord)
{
    EXPECT_EQ(msize, (int)sizeof(struct mbuf));
    // The inline room is 200 bytes with a packet header and 224 without, as the prepend limits
    // below show, and 200 + 224 + 1 = 425: the first size that no longer fits a header mbuf plus a
    // plain one.
    EXPECT_EQ(MINCLSIZE, 425);
    EXPECT_EQ(sizeof(struct mbstat), 1052u);

    struct mbuf *m = m_get(M_DONTWAIT, MT_DATA);
    ASSERT_NE(m, nullptr);
    m->m_len = 0;
    EXPECT_EQ(m->m_data, m->m_dat);
    EXPECT_EQ(m_trailingspace(m), MLEN);
    EXPECT_EQ(m->m_flags, 0u);
    struct mbuf *h = m_gethdr(M_DONTWAIT, MT_HEADER);
    h->m_len = 0;
    EXPECT_EQ(m_trailingspace(h), MHLEN);
    EXPECT_EQ(h->m_pkthdr.tags, nullptr);
    EXPECT_EQ(h->m_pkthdr.rcvif, nullptr);
    struct mbuf *c = m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR);
    c->m_len = 0;
    EXPECT_EQ(m_trailingspace(c), mclbytes);
    // The mask keeps the top byte and the two lowest bits. Within those bits the match is exact,
    // so an extra flag fails as surely as a missing one; the bits between are ignored.
    EXPECT_EQ(c->m_flags & 0xff000003u, M_EXT_RW | M_CLUSTER | M_EXT_CLUSTER | M_EXT | M_PKTHDR);
    EXPECT_EQ(*c->m_ext.ext_refcnt, 1u);
    EXPECT_TRUE(m_writable(c));
    m_freem(m);
    m_freem(h);
    m_freem(c);
}

// Takes a fresh snapshot through mbstat_read and picks one counter. Callers compare two snapshots,
// since mbufs from elsewhere may already be counted under the same type.
uint32_t type_count(int type)
{
    struct mbstat st;
    mbstat_read(&st);
    return st.m_mtypes[type];
}

TEST_F(Mbuf, PoolsOfTheStart)
{
    EXPECT_STREQ(mbpool.pr_wchan, "mbpl");
    EXPECT_STREQ(mclpool.pr_wchan, "mclpl");
    // The two expected values differ in a single bit, 0x10000000, the one set for the cluster
    // pool.
    EXPECT_EQ(mbpool.pr_roflags & 0xff000000u, 0xcc000000u);
    EXPECT_EQ(mclpool.pr_roflags & 0xff000000u, 0xdc000000u) << "with the per-page extra area";
    EXPECT_EQ(mbpool.pr_size, (uint32_t)msize);
    EXPECT_EQ(mclpool.pr_size, (uint32_t)mclbytes);
    EXPECT_EQ(mclpool.pr_hardlimit, (uint32_t)nmbclusters);
    EXPECT_STREQ(mclpool.pr_hardlimit_warning, "WARNING: mclpool limit reached; increase NMBCLUSTERS");
    EXPECT_EQ(mclpool.pr_hardlimit_ratecap.tv_sec, 60);
    EXPECT_GE(mbpool.pr_nitems, (uint32_t)mblowat);
    EXPECT_GE(mclpool.pr_nitems, (uint32_t)mcllowat);
    EXPECT_EQ(mbpool.pr_drain_hook, m_reclaim);
    EXPECT_EQ(mbpool_cache.pc_pool, &mbpool);
    EXPECT_EQ(mclpool_cache.pc_pool, &mclpool);
}

// mbinit has to run with the cache option already off, so this uses no fixture and does its work
// in a child process. The threadsafe style starts the test binary afresh for it, and the exit
// status carries the comparison back. The expected 0xec differs from the 0xcc of the test above in
// the bit 0x20000000.
TEST(MbufStart, UncachedPagesWithoutTheCacheOption)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            ThreadRecord rec(true);
            stk_ctl.cache = 0;
            mbinit();
            std::exit((mbpool.pr_roflags & 0xff000000u) == 0xec000000u ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(Mbuf, PerTypeCountersFollowAllocationAndFree)
{
    uint32_t before = type_count(MT_SONAME);
    struct mbuf *a = m_get(M_DONTWAIT, MT_SONAME);
    struct mbuf *b = m_getcl(M_DONTWAIT, MT_SONAME, 0);
    // An mbuf with a cluster counts once, like a plain one, so the two allocations add 2.
    EXPECT_EQ(type_count(MT_SONAME), before + 2);
    m_free(a);
    m_free(b);
    EXPECT_EQ(type_count(MT_SONAME), before);
}

// Counts made by many threads, allocating on one and freeing on another, add up exactly.
TEST_F(Mbuf, PerTypeCountersAddUpAcrossThreads)
{
    uint32_t before = type_count(MT_OOBDATA);
    std::vector<struct mbuf *> made[4];
    OtherThreads others(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&made, t] {
            // The record lives as long as the thread's function, so the total below is read after
            // the four records are gone: what a finished thread counted must not be lost with it.
            ThreadRecord rec(false);
            for (int k = 0; k < 1000; k++)
                made[t].push_back(m_get(M_DONTWAIT, MT_OOBDATA));
        });
    // Each thread fills its own vector and the main thread reads them after the joins, so no lock
    // is needed.
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(type_count(MT_OOBDATA), before + 4000);
    for (auto &v : made)
        for (struct mbuf *m : v)
            m_free(m);
    EXPECT_EQ(type_count(MT_OOBDATA), before);
}

TEST_F(Mbuf, ThreadCachesAreUsedFirst)
{
    struct mbuf *m = m_get(M_DONTWAIT, MT_DATA);
    m_free(m);
    EXPECT_EQ(wtp()->mbuf_cache_cnt, 1);
    struct mbuf *again = m_get(M_DONTWAIT, MT_DATA);
    // Getting the same address back, with the count dropping from 1 to 0, shows that the mbuf came
    // from the thread's cache.
    EXPECT_EQ(again, m);
    EXPECT_EQ(wtp()->mbuf_cache_cnt, 0);

    struct mbuf *c = m_getcl(M_DONTWAIT, MT_DATA, 0);
    char *buf = c->m_ext.ext_buf;
    m_free(c);
    EXPECT_EQ(wtp()->pkt_cache_cnt, 1);
    // The pair was first taken without a header and is asked for again with one. Flags, data
    // pointer and reference count must therefore be set up anew on reuse, while the cluster stays
    // attached.
    struct mbuf *pair = m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR);
    EXPECT_EQ(pair, c);
    EXPECT_EQ(pair->m_ext.ext_buf, buf);
    EXPECT_EQ(pair->m_data, buf);
    EXPECT_TRUE(pair->m_flags & M_PKTHDR);
    EXPECT_EQ(pair->m_ext.ext_refcnt, &pair->m_ext.ext_refcnt_own);
    EXPECT_EQ(*pair->m_ext.ext_refcnt, 1u);
    m_freem(again);
    m_freem(pair);
}

// m_getclr hands out an mbuf whose data area is all zero, even when the mbuf comes back from a
// thread cache with the bytes of its last use.
TEST_F(Mbuf, GetclrZeroesTheWholeDataArea)
{
    struct mbuf *m = m_get(M_DONTWAIT, MT_DATA);
    ASSERT_NE(m, nullptr);
    // The pattern guarantees that the bytes are not zero beforehand, so a missing or short clear
    // shows up.
    std::memset(m->m_dat, 0xa5, MLEN);
    m_free(m);
    struct mbuf *clr = m_getclr(M_DONTWAIT, MT_DATA);
    // Without reuse of this very mbuf the loop below might look at memory that was zero anyway, so
    // the test stops here if another one comes back.
    ASSERT_EQ(clr, m) << "the cached mbuf is reused";
    EXPECT_EQ(clr->m_type, MT_DATA);
    EXPECT_EQ(clr->m_len, 0);
    for (int i = 0; i < MLEN; i++)
        ASSERT_EQ(clr->m_dat[i], 0) << "byte " << i;
    m_free(clr);
}

// The pools' drain hook gives the calling thread's cached mbufs and pairs back and counts the
// pass.
TEST_F(Mbuf, ReclaimEmptiesTheThreadsCachesAndCountsAPass)
{
    struct mbuf *m = m_get(M_DONTWAIT, MT_DATA);
    struct mbuf *pair = m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR);
    m_free(m);
    m_free(pair);
    ASSERT_EQ(wtp()->mbuf_cache_cnt, 1);
    ASSERT_EQ(wtp()->pkt_cache_cnt, 1);
    // The cached items are confirmed first; with empty caches the zero counts after the call would
    // prove nothing.
    uint32_t passes = mbstat.m_drain;
    m_reclaim(nullptr, 0);
    EXPECT_EQ(wtp()->mbuf_cache_cnt, 0);
    EXPECT_EQ(wtp()->pkt_cache_cnt, 0);
    EXPECT_EQ(mbstat.m_drain, passes + 1);
}

// Three holders of one cluster: whatever the order, only the last free returns the cluster.
TEST_F(Mbuf, LastOfThreeHoldersFreesTheClusterOnce)
{
    for (int last : {0, 1, 2}) {
        SCOPED_TRACE(last);
        struct mbuf *h[3];
        h[0] = m_getcl(M_DONTWAIT, MT_DATA, 0);
        h[0]->m_len = 100;
        // Both copies refer to the cluster instead of copying its bytes, the second one to a part
        // of it, which brings the count to 3.
        h[1] = m_copym(h[0], 0, 100, M_DONTWAIT);
        h[2] = m_copym(h[0], 10, 50, M_DONTWAIT);
        ASSERT_TRUE(h[1] && h[2]);
        EXPECT_EQ(h[0]->m_ext.ext_refcnt, h[1]->m_ext.ext_refcnt);
        EXPECT_NE(h[0]->m_ext.ext_refcnt, &h[0]->m_ext.ext_refcnt_own) << "the count moved to the page slot";
        EXPECT_EQ(*h[0]->m_ext.ext_refcnt, 3u);
        EXPECT_FALSE(m_writable(h[0]));

        // The baseline is read after the allocations, because m_getcl and m_copym may themselves
        // take items out of these caches. From the second round on, the pair cached by the round
        // before is there to be taken.
        int pairs = wtp()->pkt_cache_cnt, mbufs = wtp()->mbuf_cache_cnt;
        for (int k = 0; k < 3; k++) {
            if (k == last)
                continue;
            m_free(h[k]);
        }
        EXPECT_EQ(wtp()->pkt_cache_cnt, pairs) << "an earlier free returned the cluster";
        // The two earlier frees give up a reference each and leave a bare mbuf, hence + 2. The
        // last one still has its cluster and is cached as a pair, hence pairs + 1 below.
        EXPECT_EQ(wtp()->mbuf_cache_cnt, mbufs + 2);
        EXPECT_EQ(*h[last]->m_ext.ext_refcnt, 1u);
        m_free(h[last]);
        EXPECT_EQ(wtp()->pkt_cache_cnt, pairs + 1);
    }
}

// Where a freed mbuf-and-cluster pair goes, by the room left in the thread's two caches.
TEST_F(Mbuf, FullCachesSendStorageToThePoolCaches)
{
    struct Case {
        int pkt_max, mbuf_max;
        bool pair_cached, mbuf_cached;
    } cases[] = {
        {1, 1, true, false},
        {0, 1, false, true},   // the cluster goes to its pool cache, the mbuf stays in the thread
        {0, 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pkt_max << "/" << c.mbuf_max);
        // The checks below compare the thread's counts with 0 and 1, so each case has to start
        // with both caches empty.
        rec_.drain();
        wtp()->pkt_cache_max = c.pkt_max;
        wtp()->mbuf_cache_max = c.mbuf_max;
        struct mbuf *m = m_getcl(M_DONTWAIT, MT_DATA, 0);
        // Read after m_getcl, which may take the mbuf and the cluster out of these pool caches;
        // the differences then come from the free alone.
        uint64_t mcl_cached = mclpool_cache.pc_nitems, mb_cached = mbpool_cache.pc_nitems;
        m_free(m);
        EXPECT_EQ(wtp()->pkt_cache_cnt, c.pair_cached ? 1 : 0);
        EXPECT_EQ(wtp()->mbuf_cache_cnt, c.mbuf_cached ? 1 : 0);
        EXPECT_EQ(mclpool_cache.pc_nitems, mcl_cached + (c.pair_cached ? 0 : 1));
        // The mbuf reaches its pool cache just when neither thread cache took it: with maxima 0/1
        // it stays in the thread and the count is unchanged, with 0/0 it rises by 1.
        EXPECT_EQ(mbpool_cache.pc_nitems, mb_cached + (c.pair_cached || c.mbuf_cached ? 0 : 1));
    }
}

TEST_F(Mbuf, ThreadWithoutWorkRecordUsesThePoolCaches)
{
    // Clearing this pointer makes the thread look like one without a record. wtp() still works,
    // because it goes through rec_ and not through the pointer.
    nw_wtp_self = nullptr;
    struct mbuf *m = m_getcl(M_WAIT, MT_DATA, M_PKTHDR);
    ASSERT_NE(m, nullptr);
    m->m_len = 10;
    // The copy shares the cluster, so this also covers dropping a reference, and then the last
    // one, without a thread cache.
    struct mbuf *n = m_copypacket(m, M_WAIT);
    m_freem(m);
    m_freem(n);
    // Put back before the check, so that what runs afterwards finds the record again.
    nw_wtp_self = wtp();
    EXPECT_EQ(wtp()->pkt_cache_cnt + wtp()->mbuf_cache_cnt, 0);
}

// At the cluster limit a request proc that may wait sleeps; a cluster freed while it waits goes
// past the caches to the pool and wakes it.
// A driver's interrupt entry that frees the packet it held.
struct FreeingEntry {
    struct ient ient{};
    // Points at the test's own variable rather than at the mbuf, so that process() can clear it
    // and the test can see that the packet is gone.
    struct mbuf **held = nullptr;
    int runs = 0;
    static int process(void *arg, struct work_thread *)
    {
        auto *e = static_cast<FreeingEntry *>(arg);
        e->runs++;
        m_freem(*e->held);
        *e->held = nullptr;
        return 1;
    }
    static int enable(void *) { return 0; }
};

// A proc waits for a cluster at the hard limit; the cluster held elsewhere is freed. It reaches
// the waiter whether or not the thread's pair cache has room (a pair freed into that cache would
// be slept beside): freed after the waiter sleeps, by the drain hook the waiter runs first, or
// by interrupt work deferred in the waiter's section, which runs (and fills the pair cache) on
// its way to the limit, before it is marked as a waiter.
TEST_F(Mbuf, WaitingForAClusterAtTheLimit)
{
    // The self record is allocated once and kept for later tests in the same process.
    if (!korvan_selfp) {
        ASSERT_EQ(korvan_self_alloc(1), 0);
    }
    enum class Free { AfterTheSleep, ByTheDrainHook, ByDeferredWork };
    struct Case {
        const char *name;
        int pkt_max;
        Free how;
    } cases[] = {
        {"no room in the pair cache", 0, Free::AfterTheSleep},
        {"room in the pair cache", pkt_cache_max, Free::AfterTheSleep},
        {"freed by the drain hook, room in the pair cache", pkt_cache_max, Free::ByTheDrainHook},
        {"freed by deferred interrupt work, room in the pair cache", pkt_cache_max, Free::ByDeferredWork},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProcStack procs;
        irupt_core_reset(&korvan_selfp->irupt[0]);
        rec_.drain();
        wtp()->pkt_cache_max = c.pkt_max;
        // Empties the pool cache after the thread's own caches. A cluster left in either place
        // could satisfy the requests below without reaching the pool's limit.
        pool_cache_invalidate(&mclpool_cache);
        // Static, because the drain hook below is a lambda without captures and could not name a
        // local variable of the test.
        static struct mbuf *held;
        held = m_getcl(M_DONTWAIT, MT_DATA, 0);
        char *buf = held->m_ext.ext_buf;
        // The limit is set to the number of clusters now out, held included, so the next one is
        // refused. The expectation below confirms this before the waiter starts.
        pool_sethardlimit(&mclpool, (int)mclpool.pr_nout, nullptr, 0);
        EXPECT_EQ(m_getcl(M_DONTWAIT, MT_DATA, 0), nullptr);
        if (c.how == Free::ByTheDrainHook)
            pool_set_drain_hook(&mclpool, [](void *, int) {
                m_freem(held);
                held = nullptr;
            }, nullptr);
        static FreeingEntry entry;
        // The object is static and keeps its state between cases; assigning a new one sets runs
        // back to 0.
        entry = FreeingEntry{};
        entry.ient.process = FreeingEntry::process;
        entry.ient.enable = FreeingEntry::enable;
        entry.ient.arg = &entry;
        entry.ient.qidx = 0;
        entry.held = &held;
        // Queue index 0 matches that of the entry, and just the deferred case uses it; the other
        // cases run with -1.
        wtp()->qidx = c.how == Free::ByDeferredWork ? 0 : -1;
        struct Waiter {
            bool arrive_first;
            struct mbuf *got = nullptr;
            bool done = false;
        } w{c.how == Free::ByDeferredWork};
        // The waiter starts inside the proc. In the deferred case it queues the interrupt entry
        // itself, so the work is already pending when m_getcl is entered, and the free happens on
        // the waiter's own path to the limit.
        procs.start([](void *arg) {
            auto *wt = static_cast<Waiter *>(arg);
            if (wt->arrive_first) {   // queued as the driver's interrupt side does, marked pending
                interrupt_queue(korvan_selfp, &entry.ient);
                nw_wtp_self->intr_pending = 1;
            }
            wt->got = m_getcl(M_WAIT, MT_DATA, M_PKTHDR);
            wt->done = true;
        }, &w);
        // Comes back with the waiter either finished or asleep. In the drain hook and deferred
        // work cases the cluster is freed during this run, so the waiter should already be done.
        procs.run();
        pool_set_drain_hook(&mclpool, m_reclaim, nullptr);
        EXPECT_EQ(entry.runs, c.how == Free::ByDeferredWork ? 1 : 0);
        EXPECT_EQ(wtp()->intr_pending, 0);
        wtp()->qidx = -1;
        // Still set when nothing freed the cluster during the first run. The waiter must then be
        // asleep, and this free has to wake it, so that the second run lets it finish.
        if (held) {
            EXPECT_FALSE(w.done);
            m_freem(held);
            held = nullptr;
            procs.run();
        }
        EXPECT_TRUE(w.done) << "asleep at the limit beside a cached pair";
        if (!w.done) {   // the pair goes to the pool, which wakes the lost sleeper
            pool_sethardlimit(&mclpool, nmbclusters, nullptr, 0);
            rec_.drain();
            procs.run();
        }
        ASSERT_TRUE(w.done);
        ASSERT_NE(w.got, nullptr);
        // The same buffer shows that the waiter got the cluster that was freed, not one the pool
        // made beyond its limit.
        EXPECT_EQ(w.got->m_ext.ext_buf, buf);
        EXPECT_FALSE(mclpool.pr_flags & PR_WANTED);
        m_freem(w.got);
        // The pools and the cache maxima outlast the case, so the normal limit and the pair
        // cache's size are put back before the next one.
        pool_sethardlimit(&mclpool, nmbclusters, nullptr, 0);
        wtp()->pkt_cache_max = pkt_cache_max;
    }
}

TEST_F(Mbuf, MallocedStorageCountsBehindItsData)
{
    struct mbuf *m = m_get(M_DONTWAIT, MT_CONTROL);
    m_extmalloc(m, 3000, M_DONTWAIT);
    ASSERT_TRUE(m->m_flags & M_EXT);
    EXPECT_EQ(m->m_ext.ext_type, M_MBUF);
    // The reference count lies in the same allocation, at or after byte 3000, so data that fills
    // the whole requested size cannot overwrite it. The next check asks for the alignment of a
    // 32-bit counter.
    EXPECT_GE((char *)m->m_ext.ext_refcnt, m->m_ext.ext_buf + 3000);
    EXPECT_EQ((uintptr_t)m->m_ext.ext_refcnt % 4, 0u);
    m->m_len = 3000;
    // Copying shares malloced storage too: both mbufs point at one counter, which goes from 1 to 2
    // and back to 1 with the first free.
    struct mbuf *c = m_copym(m, 0, M_COPYALL, M_DONTWAIT);
    EXPECT_EQ(*m->m_ext.ext_refcnt, 2u);
    EXPECT_EQ(c->m_ext.ext_refcnt, m->m_ext.ext_refcnt);
    m_freem(m);
    EXPECT_EQ(*c->m_ext.ext_refcnt, 1u);
    m_freem(c);   // the storage goes back to the heap (the leak checker would see it otherwise)
}

TEST_F(Mbuf, DriverStorageIsReturnedThroughItsFreeFunction)
{
    static int calls;
    static struct mbuf *seen;
    calls = 0;
    // The driver owns this counter and hands it over with its own reference already in it, so it
    // starts at 1.
    uint32_t count = 1;
    static char storage[512];
    uint32_t before = type_count(MT_DATA);
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
    // The free function gets the mbuf along with the storage and has to release it as well. When
    // mb is null there is no mbuf to release, so it checks first.
    m_extadd(m, storage, sizeof storage, [](struct mbuf *mb, char *, size_t, void *) {
        calls++;
        seen = mb;
        if (mb)
            m_free_extfree_wtp(mb, nw_wtp_self);
    }, nullptr, &count);
    m->m_len = 100;
    m->m_pkthdr.len = 100;
    // The copy raises the count to 2. The first m_freem then just drops a reference, and the
    // second calls the free function with the mbuf that was last to hold the storage.
    struct mbuf *copy = m_copypacket(m, M_DONTWAIT);
    m_freem(m);
    EXPECT_EQ(calls, 0);
    m_freem(copy);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, copy);
    EXPECT_EQ(type_count(MT_DATA), before) << "m_free_extfree balances the per-type counter";

    struct mbuf *r = m_get(M_DONTWAIT, MT_DATA);
    // The releases above used the counter up, so it is set to 1 again before the storage is
    // attached a second time.
    count = 1;
    m_extadd(r, storage, sizeof storage, [](struct mbuf *mb, char *, size_t, void *) { seen = mb; calls++; },
             nullptr, &count);
    // Takes the storage off but keeps the mbuf, which is why the flags and the size can be checked
    // afterwards and the mbuf still needs its own m_free.
    mextremove(r);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(seen, nullptr) << "mextremove calls the free function without an mbuf";
    EXPECT_EQ(r->m_flags & (M_EXT | M_EXT_FLAGS), 0u);
    EXPECT_EQ(r->m_ext.ext_size, 0u);
    m_free(r);
}

TEST_F(Mbuf, MextremoveReturnsAClusterToItsPoolCache)
{
    struct mbuf *m = m_getcl(M_DONTWAIT, MT_DATA, 0);
    uint64_t cached = mclpool_cache.pc_nitems;
    mextremove(m);
    EXPECT_EQ(mclpool_cache.pc_nitems, cached + 1);
    EXPECT_FALSE(m->m_flags & M_EXT);
    // The cluster is gone from this mbuf, so its data pointer is set to the inline area before it
    // is freed.
    m->m_data = m->m_dat;
    m_free(m);
}

TEST_F(Mbuf, CopyAllOfAHeaderPacketCarriesThePacketLength)
{
    // 100 + 1500 + 60 = 1660 bytes, the length expected in the full copy's header; the copy from
    // offset 1 has 1659.
    struct mbuf *m = chain({{Piece::Plain, 100}, {Piece::Cluster, 1500}, {Piece::Plain, 60}}, true);
    struct mbuf *c = m_copym(m, 0, M_COPYALL, M_DONTWAIT);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->m_flags & M_PKTHDR);
    EXPECT_EQ(c->m_pkthdr.len, 1660);
    EXPECT_EQ(flatten(c), flatten(m));
    struct mbuf *tail = m_copym(m, 1, M_COPYALL, M_DONTWAIT);
    EXPECT_FALSE(tail->m_flags & M_PKTHDR) << "only a copy from offset 0 gets the header";
    EXPECT_EQ(chain_len(tail), 1659);
    struct mbuf *part = m_copym(m, 0, 50, M_DONTWAIT);
    EXPECT_EQ(part->m_pkthdr.len, 50);
    m_freem(m);
    m_freem(c);
    m_freem(tail);
    m_freem(part);
}

TEST_F(Mbuf, SplitAtTheEndOfAPlainMbufMovesTheRestWithoutAllocating)
{
    struct mbuf *m = chain({{Piece::Plain, 100}, {Piece::Plain, 80}, {Piece::Cluster, 300}}, false);
    struct mbuf *second = m->m_next;
    long before = mbufs_out();
    struct mbuf *t = m_split(m, 100, M_DONTWAIT);
    // Offset 100 is exactly where the first mbuf ends, so the second mbuf itself becomes the tail.
    // That works without an allocation because the chain has no packet header; a tail with a
    // header of its own is tested next.
    EXPECT_EQ(t, second);
    EXPECT_EQ(m->m_next, nullptr);
    EXPECT_EQ(mbufs_out(), before);
    // After the first split m holds just 100 bytes, so 101 lies beyond its end. The call must
    // leave m usable, as it is freed below.
    EXPECT_EQ(m_split(m, 101, M_DONTWAIT), nullptr) << "past the end: nothing changes";
    EXPECT_EQ(m->m_len, 100);
    m_freem(m);
    m_freem(t);
}

TEST_F(Mbuf, SplitOfAHeaderPacket)
{
    struct Case {
        std::vector<PieceSpec> pieces;
        int len0;
        int first_len;   // bytes in the tail's first mbuf
    } cases[] = {
        {{{Piece::Plain, 150}, {Piece::Plain, 224}}, 160, 0},        // 214 plain bytes: an empty header mbuf, then a plain one
        {{{Piece::Plain, 150}, {Piece::Plain, 224}}, 180, 194},      // a short remainder goes into the header mbuf
        {{{Piece::Plain, 150}, {Piece::Cluster, 1000}}, 400, 750},   // cluster remainder: shared
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len0);
        struct mbuf *m = chain(c.pieces, true);
        // Taken before the split, since m itself is shortened; head and tail joined must give
        // these bytes again.
        Bytes all = flatten(m);
        struct mbuf *t = m_split(m, c.len0, M_DONTWAIT);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(check_chain(m, true), "");
        EXPECT_EQ(check_chain(t, true), "");
        EXPECT_EQ(m->m_pkthdr.len, c.len0);
        EXPECT_EQ(t->m_len, c.first_len);
        Bytes joined = flatten(m), rest = flatten(t);
        joined.insert(joined.end(), rest.begin(), rest.end());
        EXPECT_EQ(joined, all);
        m_freem(m);
        m_freem(t);
    }
}

TEST_F(Mbuf, PullupLimits)
{
    struct Case {
        const char *name;
        std::vector<PieceSpec> pieces;
        int len;
        bool ok;
        bool same_first;
    } cases[] = {
        {"201 bytes never fit a header mbuf", {{Piece::Plain, 100}, {Piece::Plain, 200}}, 201, false, false},
        {"first mbuf already holds len", {{Piece::Plain, 150}, {Piece::Plain, 50}}, 120, true, true},
        {"a cluster already holding len", {{Piece::Cluster, 300}, {Piece::Plain, 50}}, 250, true, true},
        {"pulled into the first mbuf", {{Piece::Plain, 50}, {Piece::Plain, 100}, {Piece::Plain, 100}}, 180, true, true},
        {"more than the packet", {{Piece::Plain, 50}, {Piece::Plain, 20}}, 100, false, false},
        {"short cluster: a new mbuf takes the header", {{Piece::Cluster, 10}, {Piece::Plain, 100}}, 60, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct mbuf *m = chain(c.pieces, true);
        Bytes all = flatten(m);
        // Each failed pullup must count exactly once; the counter is global, so the difference is
        // compared.
        int fails = MPFail;
        struct mbuf *r = m_pullup(m, c.len);
        if (!c.ok) {
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(MPFail, fails + 1);
            continue;   // the chain was freed (the fixture checks for leaks)
        }
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r == m, c.same_first);
        EXPECT_GE(r->m_len, c.len);
        EXPECT_EQ(flatten(r), all);
        EXPECT_EQ(check_chain(r, true), "");
        m_freem(r);
    }
}

TEST_F(Mbuf, CopyupPlacesTheRangeAtTheOffset)
{
    struct mbuf *m = chain({{Piece::Cluster, 30}, {Piece::Plain, 100}}, true);
    Bytes all = flatten(m);
    // The 80 bytes are 30 from the cluster and 50 from the next mbuf. They start 16 bytes into the
    // new mbuf, which leaves room in front for a header.
    struct mbuf *r = m_copyup(m, 80, 16);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->m_data, r->m_pktdat + 16);
    EXPECT_GE(r->m_len, 80);
    EXPECT_EQ(flatten(r), all);
    int fails = MSFail;
    // 200 - 15 = 185 bytes behind an offset of 16 would need 201, one more than fits. A failed
    // call frees the chain it was given, so r is not freed again afterwards.
    EXPECT_EQ(m_copyup(r, MHLEN - 15, 16), nullptr) << "len above 200 - dstoff";
    EXPECT_EQ(MSFail, fails + 1);
}

TEST_F(Mbuf, PrependIsBoundedByTheInlineArea)
{
    struct Case {
        bool hdr;
        int len;
        bool ok;
    } cases[] = {{true, 200, true}, {true, 201, false}, {false, 224, true}, {false, 225, false}, {true, 14, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.hdr << " " << c.len);
        struct mbuf *m = chain({{Piece::Plain, 40}}, c.hdr);
        struct mbuf *r = m_prepend(m, c.len, M_DONTWAIT);
        if (!c.ok) {
            EXPECT_EQ(r, nullptr);
            // A failed prepend has freed the chain, so m must not be touched or freed here.
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->m_len, c.len);
        EXPECT_EQ(r->m_next, m);
        EXPECT_EQ((r->m_flags & M_PKTHDR) != 0, c.hdr);
        // The header moves to the new first mbuf; left on the old one too, the chain would have
        // two.
        EXPECT_FALSE(m->m_flags & M_PKTHDR);
        EXPECT_LE(r->m_data + r->m_len, m_buf_start(r) + m_buf_size(r));
        if (c.len < MHLEN) {
            // The bytes are placed as far back as a 4-byte boundary allows, so that later prepends
            // find room. For 14 bytes that is (200 - 14) & ~3 = 184, ending at 198 of 200.
            EXPECT_EQ(r->m_data - m_buf_start(r), (MHLEN - c.len) & ~3);
        }
        m_freem(r);
    }
}

TEST_F(Mbuf, AdjustBothWays)
{
    struct Case {
        int req;
        int left;
    } cases[] = {{30, 270}, {-30, 270}, {-250, 50}, {-1000, 0}, {1000, 0}, {0, 300}, {INT_MIN, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.req);
        struct mbuf *m = chain({{Piece::Plain, 100}, {Piece::Cluster, 150}, {Piece::Plain, 50}}, true);
        Bytes all = flatten(m);
        m_adj(m, c.req);
        EXPECT_EQ(m->m_pkthdr.len, c.left);
        EXPECT_EQ(check_chain(m, true), "");
        // After trimming the front the last c.left bytes remain, after trimming the end the first
        // c.left. For -250 these are the first 50, so the cut passes through two whole mbufs into
        // the first.
        Bytes want = c.req >= 0 ? Bytes(all.begin() + (300 - c.left), all.end()) : Bytes(all.begin(), all.begin() + c.left);
        EXPECT_EQ(flatten(m), want);
        m_freem(m);
    }
}

TEST_F(Mbuf, CatCopiesIntoWritableRoomAndLinksTheRest)
{
    struct mbuf *m = chain({{Piece::Plain, 20}}, true);
    struct mbuf *n = chain({{Piece::Plain, 30}, {Piece::Cluster, 400}}, false);
    // Remembered now, because m_cat takes over n: its first mbuf is copied from and released, and
    // n must not be used afterwards.
    struct mbuf *second = n->m_next;
    Bytes want = flatten(m), tail = flatten(n);
    want.insert(want.end(), tail.begin(), tail.end());
    m_cat(m, n);
    EXPECT_EQ(m->m_len, 50) << "the 30 bytes were copied in";
    EXPECT_EQ(m->m_next, second) << "the cluster did not fit and was linked";
    // m_cat leaves the packet header's length to its caller, so the test sets it: 20 + 30 + 400 =
    // 450.
    m->m_pkthdr.len = 450;
    EXPECT_EQ(flatten(m), want);
    m_freem(m);
}

TEST_F(Mbuf, CopybackExtendsWithZeroes)
{
    struct mbuf *m = chain({{Piece::Plain, 10}}, true);
    Bytes all = flatten(m);
    Bytes data(600, 0xab);
    // Writing starts 40 bytes past the end of a 10-byte packet. Bytes 10 to 49 must come out as
    // zeroes, and the length becomes 50 + 600 = 650.
    m_copyback(m, 50, 600, data.data());
    EXPECT_EQ(m->m_pkthdr.len, 650);
    EXPECT_EQ(check_chain(m, true), "");
    Bytes want = all;
    want.resize(50, 0);
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(flatten(m), want);
    m_freem(m);
}

// A chain that cannot grow reports ENOBUFS instead of success, and m_copyback counts it.
TEST_F(Mbuf, CopybackExtendFailureIsReported)
{
    struct mbuf *m = chain({{Piece::Plain, 10}}, true);
    rec_.drain();
    wtp()->mbuf_cache_max = 0;
    wtp()->pkt_cache_max = 0;
    pool_cache_invalidate(&mbpool_cache);
    // Set last, after the thread's caches and the pool cache have given their mbufs back. pr_nout
    // then counts the mbufs really in use, and the next allocation has no source left.
    pool_sethardlimit(&mbpool, (int)mbpool.pr_nout, nullptr, 0);
    Bytes data(700, 1);
    // 700 bytes do not fit the one mbuf there is, so extending has to allocate and fails. The
    // chain must still be consistent, with the header length equal to the bytes present.
    EXPECT_EQ(m_copyback0(&m, 0, 700, data.data(), M_COPYBACK0_COPYBACK | M_COPYBACK0_EXTEND, M_DONTWAIT), ENOBUFS);
    EXPECT_EQ(check_chain(m, true), "");
    EXPECT_EQ(m->m_pkthdr.len, chain_len(m)) << "the header covers what was written";
    int fails = MCFail;
    m_copyback(m, 0, 700, data.data());
    EXPECT_EQ(MCFail, fails + 1);
    // Lifts the limit again for the tests that follow.
    pool_sethardlimit(&mbpool, INT_MAX, nullptr, 0);
    m_freem(m);
}

TEST_F(Mbuf, CopybackCowLeavesSharedStorageAlone)
{
    struct mbuf *m = chain({{Piece::Plain, 40}, {Piece::Cluster, 1000}}, true);
    // This copy shares the cluster, so writing to m in place would change other too.
    struct mbuf *other = m_copypacket(m, M_DONTWAIT);
    Bytes orig = flatten(other);
    Bytes data(300, 0x5a);
    // Offset 100 is byte 60 of the shared cluster, and the range ends within it, so the written
    // part needs new storage while the bytes around it keep their values. The result replaces m.
    struct mbuf *r = m_copyback_cow(m, 100, 300, data.data(), M_DONTWAIT);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(flatten(other), orig);
    Bytes want = orig;
    std::copy(data.begin(), data.end(), want.begin() + 100);
    EXPECT_EQ(flatten(r), want);
    EXPECT_EQ(check_chain(r, true), "");
    m_freem(r);
    m_freem(other);
}

TEST_F(Mbuf, MakewritableGivesPrivateStorageWithTheSameBytes)
{
    struct mbuf *m = chain({{Piece::ReadOnly, 300}, {Piece::Cluster, 600}}, true);
    // With the copy alive the cluster has two holders, so neither piece of m is writable in place:
    // the first is read-only, the second shared.
    struct mbuf *other = m_copypacket(m, M_DONTWAIT);
    Bytes orig = flatten(m);
    // Takes the address of m because the first mbuf may itself be replaced.
    ASSERT_EQ(m_makewritable(&m, 0, 900, M_DONTWAIT), 0);
    EXPECT_EQ(flatten(m), orig);
    EXPECT_EQ(check_chain(m, true), "");
    for (struct mbuf *n = m; n; n = n->m_next)
        EXPECT_TRUE(m_writable(n));
    m_freem(m);
    m_freem(other);
    // The copy still referred to the read-only storage, so its release is checked after both
    // chains are freed.
    EXPECT_TRUE(ro_[0]->released);
}

TEST_F(Mbuf, NmbclustersNeverDecreases)
{
    int cur = nmbclusters;
    struct Case {
        int value;
        int err;
    } cases[] = {{cur - 1, EINVAL}, {-1, EINVAL}, {cur, 0}, {cur + 100, 0}, {cur + 99, EINVAL}};
    // Order matters: once cur + 100 is accepted it is the new floor, and cur + 99, which would
    // have passed before, is refused. Setting the current value again is allowed.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(mbuf_set_nmbclusters(c.value), c.err);
    }
    EXPECT_EQ(nmbclusters, cur + 100);
    EXPECT_EQ(mclpool.pr_hardlimit, (uint32_t)(cur + 100));
    EXPECT_EQ(mbuf_set_mblowat(-1), EINVAL);
    EXPECT_EQ(mbuf_set_mcllowat(-5), EINVAL);
    EXPECT_EQ(mbuf_set_mblowat(40), 0);
    EXPECT_EQ(mbpool.pr_minitems, 40u);
    // Raising the low-water mark must also fill the pool up to it at once.
    EXPECT_GE(mbpool.pr_nitems, 40u);
    EXPECT_EQ(mbuf_set_mcllowat(3), 0);
    EXPECT_EQ(mclpool.pr_minitems, 3u);
}

TEST_F(Mbuf, DevgetBuildsAPacket)
{
    max_linkhdr = 16;
    struct Case {
        int totlen, off0;
        std::vector<int> lens;
        bool cluster_first;
    } cases[] = {
        {100, 0, {100}, false},
        {190, 0, {190}, false},              // 190 + 16 > 200: no reserve in front
        {500, 0, {500}, true},
        {3000, 0, {2048, 952}, true},
        {3000, 100, {2048, 948}, true},      // 4 bytes less, wrapping to the start of the buffer
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.totlen);
        Bytes buf = random_bytes(rng_, (size_t)c.totlen);
        struct mbuf *m = m_devget((char *)buf.data(), c.totlen, c.off0, nullptr, nullptr);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(check_chain(m, true), "");
        std::vector<int> lens;
        for (struct mbuf *n = m; n; n = n->m_next)
            lens.push_back(n->m_len);
        EXPECT_EQ(lens, c.lens);
        EXPECT_EQ((m->m_flags & M_EXT) != 0, c.cluster_first);
        if (c.totlen == 100) {
            EXPECT_EQ(m->m_data, m->m_pktdat + 16);
        }
        if (c.totlen == 190) {
            EXPECT_EQ(m->m_data, m->m_pktdat);
        }
        Bytes want = buf;
        // Builds the expected bytes in the same order: from off0 + 4 to the end, followed by the
        // off0 bytes at the start.
        if (c.off0) {
            want.assign(buf.begin() + c.off0 + 4, buf.end());
            want.insert(want.end(), buf.begin(), buf.begin() + c.off0);
        }
        EXPECT_EQ(flatten(m), want);
        m_freem(m);
    }
    max_linkhdr = 0;
}

TEST_F(Mbuf, ApplyStopsAtTheFirstNonZeroResult)
{
    struct mbuf *m = chain({{Piece::Plain, 10}, {Piece::Plain, 0}, {Piece::Plain, 10}, {Piece::Plain, 10}}, true);
    int calls = 0;
    // The lambda counts its calls through arg and returns 7 on the second, with bytes of the range
    // still to come; that value must be passed on and no further call made.
    int rc = m_apply(m, 5, 20, [](void *arg, void *, unsigned) { return ++*static_cast<int *>(arg) == 2 ? 7 : 0; },
                     &calls);
    EXPECT_EQ(rc, 7);
    EXPECT_EQ(calls, 2);
    // The chain has 30 bytes and the range would end at 35. The callback returns 0 throughout, so
    // the error comes from m_apply itself.
    EXPECT_EQ(m_apply(m, 25, 10, [](void *, void *, unsigned) { return 0; }, nullptr), EINVAL)
        << "a range past the end";
    int off = -1;
    // Offset 30 is exactly the end of the chain and still valid: it gives the last mbuf with
    // offset 10, one past its data. Offset 31 gives null.
    EXPECT_EQ(m_getptr(m, 30, &off), m->m_next->m_next->m_next);
    EXPECT_EQ(off, 10);
    EXPECT_EQ(m_getptr(m, 31, &off), nullptr);
    m_freem(m);
}

TEST_F(Mbuf, MovePkthdrKeepsTheTravellingFlags)
{
    struct mbuf *from = m_gethdr(M_DONTWAIT, MT_DATA);
    from->m_flags |= M_BCAST | M_PROTO1 | M_LINK7 | M_NOTIFICATION | M_DECAPSULATED | M_EOR;
    from->m_pkthdr.len = 77;
    from->m_len = 0;
    struct mbuf *to = m_get(M_DONTWAIT, MT_DATA);
    m_move_pkthdr(to, from);
    // An exact comparison: broadcast, decapsulated and end-of-record move along with the header,
    // while M_PROTO1, M_LINK7 and M_NOTIFICATION are dropped.
    EXPECT_EQ(to->m_flags, M_PKTHDR | M_BCAST | M_DECAPSULATED | M_EOR);
    EXPECT_EQ(to->m_pkthdr.len, 77);
    // The packet header takes up the front of the inline area, so the data pointer has to move
    // behind it.
    EXPECT_EQ(to->m_data, to->m_pktdat);
    EXPECT_FALSE(from->m_flags & M_PKTHDR);
    to->m_len = 0;
    m_free(from);
    m_free(to);
}

} // namespace

namespace {

// Broken arguments of the copy and read operations stop the process with a message that names
// the operation and the arguments.
TEST(MbufDeathTest, BrokenArgumentsStopTheProcess)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    struct Case {
        // op picks the call: 0 is m_copym, 1 is m_copydata, and the remaining one is m_pulldown,
        // whose arguments are fixed below.
        int op, off, len;
        const char *message;
    } cases[] = {
        {0, -1, 10, "m_copym: off -1, len 10"},
        {0, 500, 10, "m_copym: m == 0, off 400"},
        {0, 10, 500, "m_copym: m == 0, len 410 \\[!COPYALL\\]"},
        {1, 0, -3, "m_copydata: off 0, len -3"},
        {1, 500, 1, "m_copydata: m == NULL, off 400"},
        {1, 50, 100, "m_copydata: m == NULL, len 50"},
        {2, 0, 0, "m == NULL in m_pulldown\\(\\)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // The block runs in a child process, so it sets up its own thread record and pools, and
        // the mbuf it allocates does not count as a leak in the parent.
        EXPECT_DEATH(
            {
                ThreadRecord rec(true);
                ensure_mbinit();
                struct mbuf *m = m_get(M_DONTWAIT, MT_DATA);
                m->m_len = 100;
                char buf[600];
                if (c.op == 0)
                    m_copym(m, c.off, c.len, M_DONTWAIT);
                else if (c.op == 1)
                    m_copydata(m, c.off, c.len, buf);
                else
                    m_pulldown(nullptr, 0, 1, nullptr);
            },
            c.message);
    }
}

} // namespace
