// Concurrency of pools, pool caches and mbufs (also run under ThreadSanitizer): threads with and
// without work records allocate, hand objects to each other and free them, while reclaims run;
// and the holders of one shared cluster are freed from four threads at once.
#include <barrier>
#include <mutex>
#include <set>
#include <thread>

#include "mem_env.h"
#include "sys/mem/mem_poison.h"

namespace {

using namespace memtest;

// Objects handed from one thread to another.
template <class T>
class Exchange {
public:
    // The mutex also orders memory: what the giver wrote into an object before put is visible to
    // the thread that takes it.
    void put(T v)
    {
        std::lock_guard<std::mutex> g(mu_);
        items_.push_back(v);
    }
    // Hands out the newest item first; when empty, *v is left untouched.
    bool take(T *v)
    {
        std::lock_guard<std::mutex> g(mu_);
        if (items_.empty())
            return false;
        *v = items_.back();
        items_.pop_back();
        return true;
    }
    // Moves the whole list out, for use once the threads are joined.
    std::vector<T> drain()
    {
        std::lock_guard<std::mutex> g(mu_);
        return std::move(items_);
    }

private:
    std::mutex mu_;
    std::vector<T> items_;
};

constexpr int kThreads = 6;
constexpr int kRounds = 6000;

// Each object is filled with a tag naming its thread and round, and the tag is checked before
// release. If two threads ever owned one object at the same time, their tags would mix.
TEST(MemStress, PoolCacheAcrossThreads)
{
    ThreadRecord main_rec(true);
    struct pool_allocator alloc{};
    alloc.pa_alloc = pool_page_alloc;
    alloc.pa_free = pool_page_free;
    alloc.pa_pagesz = 4096;
    struct pool pp;
    pool_init(&pp, 200, 0, 0, PR_EXLOCK, "stresspl", &alloc);
    struct pool_cache pc;
    pool_cache_init(&pc, &pp, nullptr, nullptr, nullptr);
    // This setting is global, so the test puts 10 back at its end.
    pool_inactive_time = 0;
    Exchange<uint32_t *> passed;
    // Lives from before the first thread starts until after the joins, so the locks are real for
    // the whole overlap.
    OtherThreads others(kThreads);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            std::unique_ptr<ThreadRecord> rec;
            // Even threads are tracked without the stack context; odd ones run with no record, so
            // both paths meet on the same pool.
            if (t % 2 == 0)
                rec = std::make_unique<ThreadRecord>(false);
            std::mt19937_64 rng((uint64_t)t);
            std::vector<uint32_t *> mine;
            // Words 1 to 49 cover the 200-byte object except its first word. A failed ASSERT
            // leaves only this lambda, so the damaged object is not put back.
            auto release = [&](uint32_t *o) {
                uint32_t tag = o[1];
                for (int k = 2; k < 50; k++)
                    ASSERT_EQ(o[k], tag) << "an object was handed out twice";
                // The route back is chosen independently of the route out, which works because the
                // cache has no constructor or destructor that would make its objects differ from
                // the pool's.
                if (rng() % 2)
                    pool_cache_put(&pc, o);
                else
                    pool_put(&pp, o);
            };
            for (int r = 0; r < kRounds; r++) {
                // Of ten values, 0 to 3 allocate, 4 and 5 hand over, 6 to 8 release, and 9
                // reclaims in rounds divisible by 64. A thread with nothing in hand allocates
                // whatever the value.
                unsigned op = (unsigned)(rng() % 10);
                if (op < 4 || mine.empty()) {
                    auto *o = static_cast<uint32_t *>(rng() % 4 ? pool_cache_get(&pc, 0) : pool_get(&pp, 0));
                    ASSERT_NE(o, nullptr);
                    // Rounds stay below 6000 and fit under the thread number: thread 2 in round 5
                    // gives 0x02000005.
                    uint32_t tag = (uint32_t)(t << 24 | r);
                    for (int k = 1; k < 50; k++)
                        o[k] = tag;
                    mine.push_back(o);
                } else if (op < 6) {
                    passed.put(mine.back());
                    mine.pop_back();
                } else if (op < 9) {
                    uint32_t *o;
                    // Prefers an object from the exchange, often allocated by another thread. The
                    // fallback to mine.back() is valid because an empty list took the first
                    // branch.
                    if (passed.take(&o))
                        release(o);
                    else {
                        release(mine.back());
                        mine.pop_back();
                    }
                } else if (r % 64 == 0) {
                    pool_reclaim(&pp);
                }
            }
            for (uint32_t *o : mine)
                release(o);
        });
    }
    for (auto &th : threads)
        th.join();
    for (uint32_t *o : passed.drain())
        pool_put(&pp, o);
    // Cached objects count as handed out, so they must return to the pool before pr_nout can be
    // zero.
    pool_cache_invalidate(&pc);
    EXPECT_EQ(pp.pr_nout, 0u);
    EXPECT_EQ(pool_chk(&pp, "stress"), 0);
    pool_cache_destroy(&pc);
    pool_destroy(&pp);
    pool_inactive_time = 10;
}

TEST(MemStress, MbufsAcrossThreads)
{
    ThreadRecord main_rec(true);
    ensure_mbinit();
    Exchange<struct mbuf *> passed;
    OtherThreads others(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            std::unique_ptr<ThreadRecord> rec;
            if (t != 0)
                rec = std::make_unique<ThreadRecord>(false, 4, 4);
            std::mt19937_64 rng((uint64_t)t + 100);
            for (int r = 0; r < kRounds; r++) {
                unsigned op = (unsigned)(rng() % 8);
                if (op < 3) {
                    struct mbuf *m = rng() % 2 ? m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR) : m_gethdr(M_DONTWAIT, MT_DATA);
                    ASSERT_NE(m, nullptr);
                    m->m_len = 64;
                    m->m_pkthdr.len = 64;
                    // The payload is written before the copy is made; after that a cluster may be
                    // shared, and nobody writes to it again.
                    std::memset(m->m_data, t, 64);
                    if (rng() % 2) {
                        struct mbuf *c = m_copypacket(m, M_DONTWAIT);
                        ASSERT_NE(c, nullptr);
                        passed.put(c);
                    }
                    passed.put(m);
                } else {
                    struct mbuf *m;
                    if (passed.take(&m)) {
                        uint8_t b = (uint8_t)m->m_data[0];
                        for (int k = 1; k < 64; k++)
                            ASSERT_EQ((uint8_t)m->m_data[k], b);
                        m_freem(m);
                    }
                }
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (struct mbuf *m : passed.drain())
        m_freem(m);
    // The workers' records drained themselves when their threads ended; the main record is still
    // alive and has to be emptied before the counts can reach zero.
    main_rec.drain();
    EXPECT_EQ(mbufs_out(), 0);
    EXPECT_EQ(clusters_out(), 0);
    EXPECT_EQ(pool_chk(&mbpool, "mbpl"), 0);
    EXPECT_EQ(pool_chk(&mclpool, "mclpl"), 0);
}

// Four holders of one cluster freed at the same moment by four threads: the cluster comes back
// exactly once, into one place.
TEST(MemStress, FourThreadsFreeTheHoldersOfOneCluster)
{
    ThreadRecord main_rec(true);
    ensure_mbinit();
    constexpr int kHolders = 4;
    constexpr int kIterations = 1500;
    struct mbuf *slot[kHolders];
    work_thread *records[kHolders];
    // Five parties each: the four freeing threads and the main thread.
    std::barrier start(kHolders + 1), done(kHolders + 1);
    OtherThreads others(kHolders);
    std::vector<std::thread> threads;
    for (int t = 0; t < kHolders; t++) {
        threads.emplace_back([&, t] {
            ThreadRecord rec(false, 8, 8);
            // Points into the worker's stack, so it is valid only while that thread stays inside
            // its function.
            records[t] = rec.wtp();
            for (int i = 0; i < kIterations; i++) {
                start.arrive_and_wait();
                m_freem(slot[t]);
                done.arrive_and_wait();
            }
            start.arrive_and_wait();   // the main thread has checked the last iteration
        });
    }
    long baseline = clusters_out();
    int first_bad = -1;
    for (int i = 0; i < kIterations; i++) {
        struct mbuf *m = m_getcl(M_DONTWAIT, MT_DATA, 0);
        m->m_len = 100;
        slot[0] = m;
        for (int k = 1; k < kHolders; k++)
            slot[k] = m_copym(m, 0, 100, M_DONTWAIT);
        bool ok = *m->m_ext.ext_refcnt == (uint32_t)kHolders;
        // Saved now, because m belongs to a worker from the start barrier on.
        char *buf = m->m_ext.ext_buf;
        start.arrive_and_wait();
        // Past this point the workers only wait at the next start, so the main thread can walk
        // their caches without a lock.
        done.arrive_and_wait();
        // The cluster is now in exactly one thread's pair cache, or in the cluster pool cache.
        int places = 0;
        long cached_pairs = 0;
        for (work_thread *w : records) {
            for (struct mbuf *p = w->pkt_cache; p;) {
                mem::PoisonLift lift(p, sizeof *p);   // a cached pair is poisoned under AddressSanitizer
                places += p->m_ext.ext_buf == buf;
                p = p->m_next;
            }
            cached_pairs += w->pkt_cache_cnt;
        }
        // Covers a cluster that was separated from its mbuf and returned to the pool cache, in
        // either full or partly filled groups.
        for (struct pool_cache_group *g : {mclpool_cache.pc_fullgroups.first, mclpool_cache.pc_partgroups.first})
            for (; g; g = g->pcg_list.next)
                for (int k = 0; k < g->pcg_avail; k++)
                    places += g->pcg_objects[k] == buf;
        // A cluster in a cached pair still counts as out: with a baseline of 0 and one cached
        // pair, 1 - 1 matches the baseline.
        ok = ok && places == 1 && clusters_out() - cached_pairs == baseline;
        // Failures are recorded and not asserted here, since leaving the loop early would strand
        // the workers at a barrier.
        if (!ok && first_bad < 0)
            first_bad = i;
    }
    EXPECT_EQ(first_bad, -1) << "the cluster came back other than once";
    // Lets the workers leave and drain their records, so the last count needs no correction for
    // cached pairs.
    start.arrive_and_wait();
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(clusters_out(), baseline);
}

} // namespace
