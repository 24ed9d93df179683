// Poisoning under AddressSanitizer of what the pools and the mbuf caches hold: free pool items,
// objects in pool caches, mbufs and clusters in a thread's caches. A read of any of them is
// reported as a use after poison; what is in use, even beside a free neighbour in a shared
// granule, stays addressable; the pools keep working over poisoned free lists (gets and puts,
// cache groups, reclaim, shared clusters). Built in the AddressSanitizer build only.
#include <cstring>
#include <set>

#include "mem_env.h"
#include "sys/mem/mem_poison.h"

#if defined(KORVAN_POISON)

namespace {

using namespace memtest;


bool addressable(const void *p, size_t n)
{
    return __asan_region_is_poisoned(const_cast<void *>(p), n) == nullptr;
}

bool all_poisoned(const void *p, size_t n)
{
    for (size_t k = 0; k < n; k++)
        if (!__asan_address_is_poisoned((const char *)p + k))
            return false;
    return true;
}

void touch(const void *p)
{
    (void)*(const volatile char *)p;
}

// The free items of a page, read as the pool reads them.
std::vector<char *> free_items(const struct pool_item_header *ph)
{
    std::vector<char *> v;
    for (void *pi = ph->ph_itemlist; pi;) {
        v.push_back((char *)pi);
        mem::PoisonLift lift(pi, sizeof pi);
        std::memcpy(&pi, pi, sizeof pi);
    }
    return v;
}

class Poison : public MbufTest, public PoolMaker {
public:
    struct pool *make(size_t size, unsigned align = 0, unsigned ioff = 0, unsigned flags = 0)
    {
        return PoolMaker::make(size, align, ioff, flags, "poisonpl");
    }
    void TearDown() override
    {
        destroy_made();
        MbufTest::TearDown();
    }
    work_thread *wtp() { return rec_.wtp(); }
};

// Items of every placement: poisoned while free, addressable over the size asked for while out,
// the rounding after it poisoned; the pool's own walk (pool_chk) reads the poisoned lists.
TEST_F(Poison, PoolItemsArePoisonedWhileFree)
{
    struct Case {
        const char *name;
        size_t size;
        unsigned align, ioff, flags;
        bool aligned_edges;   // items start and end on 8-byte granules
    } cases[] = {
        {"small, header on the page", 48, 0, 0, 0, true},
        {"asked 20 of 24", 20, 0, 0, 0, true},
        {"asked 2 of 16", 2, 0, 0, 0, true},
        {"header off the page", 600, 0, 0, PR_EXLOCK, true},
        {"unaligned pages", 200, 0, 0, PR_NOALIGN, true},
        {"item offset 4", 96, 16, 4, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct pool *pp = make(c.size, c.align, c.ioff, c.flags);
        const size_t size = pp->pr_size;
        EXPECT_EQ(pp->pr_reqsize, c.size);
        const uint32_t n = 2 * pp->pr_itemsperpage + 1;   // three pages
        std::vector<char *> items;
        for (uint32_t k = 0; k < n; k++) {
            auto *item = (char *)pool_get(pp, 0);
            ASSERT_NE(item, nullptr);
            ASSERT_EQ((uintptr_t)item % 8 == 0, c.aligned_edges);
            EXPECT_TRUE(addressable(item, c.size)) << k;
            std::memset(item, (int)k, c.size);
            if (c.aligned_edges && size > c.size) {
                EXPECT_TRUE(all_poisoned(item + c.size, size - c.size)) << "the rounding of item " << k;
            }
            items.push_back(item);
        }
        // The third page's unused items are poisoned from the start.
        EXPECT_EQ(pool_chk(pp, "fresh"), 0);
        std::vector<char *> fresh = free_items(pp->pr_curpage);
        EXPECT_EQ(fresh.size(), pp->pr_itemsperpage - 1);
        for (char *item : fresh)
            EXPECT_TRUE(all_poisoned(item + 8, size - 16)) << "a fresh item";
        // Every other item back: each poisoned, its neighbours still whole.
        for (uint32_t k = 0; k < n; k += 2) {
            pool_put(pp, items[k]);
            size_t lo = c.aligned_edges ? 0 : 8, hi = c.aligned_edges ? size : size - 8;
            EXPECT_TRUE(all_poisoned(items[k] + lo, hi - lo)) << k;
        }
        EXPECT_EQ(pool_chk(pp, "half"), 0);
        for (uint32_t k = 1; k < n; k += 2) {
            ASSERT_TRUE(addressable(items[k], c.size)) << "an item out beside free ones, " << k;
            for (size_t b = 0; b < c.size; b++)
                ASSERT_EQ(items[k][b], (char)k) << "item " << k << " byte " << b;
        }
        // Gets take the freed items again (unpoisoned), puts return everything.
        std::set<char *> again, evens;
        for (uint32_t k = 0; k < n; k += 2) {
            auto *item = (char *)pool_get(pp, 0);
            EXPECT_TRUE(addressable(item, c.size));
            std::memset(item, 0x5a, c.size);
            again.insert(item);
            evens.insert(items[k]);
        }
        EXPECT_EQ(again, evens) << "the freed items are handed out again";
        for (uint32_t k = 1; k < n; k += 2)
            pool_put(pp, items[k]);
        for (char *item : again)
            pool_put(pp, item);
        EXPECT_EQ(pool_chk(pp, "all back"), 0);
        EXPECT_EQ(pp->pr_nout, 0u);
    }
}

// Pages given back leave without poison (the range may be mapped again for anything), and new
// pages come poisoned but for their on-page header.
TEST_F(Poison, ReleasedPagesLeaveUnpoisoned)
{
    struct pool *pp = make(64);
    uint32_t ipp = pp->pr_itemsperpage;
    std::vector<void *> items;
    for (uint32_t k = 0; k < 2 * ipp; k++)
        items.push_back(pool_get(pp, 0));
    struct pool_item_header *ph = pp->pr_fullpages.first;
    ASSERT_NE(ph, nullptr);
    char *page = ph->ph_page;
    EXPECT_TRUE(addressable(ph, sizeof *ph)) << "the header on the page";
    for (void *item : items)
        if ((char *)item >= page && (char *)item < page + kPage)
            pool_put(pp, item);
    EXPECT_TRUE(all_poisoned(page, (size_t)pp->pr_phoffset)) << "an idle page";
    pool_inactive_time = 0;
    EXPECT_EQ(pool_reclaim(pp), 1);
    EXPECT_TRUE(addressable(page, kPage)) << "the released page";
    for (void *item : items)
        if ((char *)item < page || (char *)item >= page + kPage)
            pool_put(pp, item);
}

// Objects in a pool cache: poisoned whole while cached, their constructed state kept for the
// next get (beyond the first word, where the cache keeps the page reference); the destructor of
// an invalidate or reclaim sees the object unpoisoned; then the items are poisoned in the pool.
TEST_F(Poison, CachedObjectsArePoisonedAndKeepTheirState)
{
    struct pool *pp = make(120, 0, 0, PR_EXLOCK);
    struct Log {
        int ctors = 0, dtors = 0, dtor_bad = 0;
    } lg;
    struct pool_cache pc;
    pool_cache_init(
        &pc, pp,
        [](void *arg, void *o, int) {
            static_cast<Log *>(arg)->ctors++;
            std::memset((char *)o + 8, 0xc7, 112);
            return 0;
        },
        [](void *arg, void *o) {
            auto *l = static_cast<Log *>(arg);
            l->dtors++;
            for (int b = 8; b < 120; b++)
                l->dtor_bad += ((unsigned char *)o)[b] != 0xc7;
        },
        &lg);
    std::vector<char *> objs;
    for (int k = 0; k < 17; k++)
        objs.push_back((char *)pool_cache_get(&pc, 0));
    for (char *o : objs)
        pool_cache_put(&pc, o);
    EXPECT_EQ(pc.pc_ngroups, 2u) << "a full group of 16 and one of 1";
    for (char *o : objs)
        EXPECT_TRUE(all_poisoned(o, pp->pr_size));

    char *o = (char *)pool_cache_get(&pc, 0);
    EXPECT_EQ(o, objs.back());
    EXPECT_TRUE(addressable(o, 120));
    EXPECT_EQ(lg.ctors, 17) << "taken constructed";
    for (int b = 8; b < 120; b++)
        ASSERT_EQ((unsigned char)o[b], 0xc7) << b;
    pool_cache_put(&pc, o);

    pool_inactive_time = 0;
    EXPECT_EQ(pool_reclaim(pp), 1);
    EXPECT_EQ(lg.dtors, 17);
    EXPECT_EQ(lg.dtor_bad, 0);
    EXPECT_EQ(pp->pr_nout, 0u);
    EXPECT_EQ(pool_chk(pp, "reclaimed"), 0);
    pool_cache_destroy(&pc);
}

// Mbufs and pairs in the thread's caches and in the pool caches: the record poisoned whole (its
// cache link too), a pair's cluster with it; taken again, both addressable.
TEST_F(Poison, FreedMbufsAndClustersArePoisonedWhereverTheyWait)
{
    struct Case {
        const char *name;
        bool cluster;
        int cache_max;   // 0: past the thread's caches, into the pool caches
    } cases[] = {
        {"mbuf in the thread's cache", false, 32},
        {"mbuf in the pool cache", false, 0},
        {"pair in the thread's cache", true, 32},
        {"pair through the pool caches", true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rec_.drain();
        wtp()->mbuf_cache_max = wtp()->pkt_cache_max = c.cache_max;
        struct mbuf *m = c.cluster ? m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR) : m_gethdr(M_DONTWAIT, MT_DATA);
        ASSERT_NE(m, nullptr);
        char *data = mtod(m, char *);
        size_t room = c.cluster ? (size_t)mclbytes : (size_t)MHLEN;
        std::memset(data, 1, room);
        m_freem(m);
        EXPECT_TRUE(all_poisoned(m, sizeof *m));
        EXPECT_TRUE(all_poisoned(data, room));
        struct mbuf *again = c.cluster ? m_getcl(M_DONTWAIT, MT_DATA, 0) : m_get(M_DONTWAIT, MT_DATA);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again, m) << "the last freed is taken first";
        EXPECT_TRUE(addressable(again, sizeof *again));
        if (c.cluster) {
            EXPECT_EQ(again->m_ext.ext_buf, data);
            EXPECT_TRUE(addressable(data, (size_t)mclbytes));
        }
        m_freem(again);
        wtp()->mbuf_cache_max = mbuf_cache_max;
        wtp()->pkt_cache_max = pkt_cache_max;
    }
}

// A shared cluster is poisoned only when its last holder goes, whichever holder that is and
// wherever the cluster then waits; until then the other holders read it whole.
TEST_F(Poison, SharedClusterIsPoisonedWithItsLastHolder)
{
    struct Case {
        const char *name;
        bool original_first;
        int holders;
        int pkt_cache_max;
    } cases[] = {
        {"original first, pair cache", true, 2, 32},
        {"copy first, pair cache", false, 2, 32},
        {"three holders, pool cache", true, 3, 0},
        {"copies first, pool cache", false, 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rec_.drain();
        wtp()->pkt_cache_max = c.pkt_cache_max;
        struct mbuf *m = m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR);
        ASSERT_NE(m, nullptr);
        m->m_len = m->m_pkthdr.len = mclbytes;
        char *buf = m->m_ext.ext_buf;
        for (int b = 0; b < mclbytes; b++)
            buf[b] = (char)b;
        std::vector<struct mbuf *> holders{m};
        for (int k = 1; k < c.holders; k++)
            holders.push_back(m_copym(m, 0, M_COPYALL, M_DONTWAIT));
        if (!c.original_first)
            std::reverse(holders.begin(), holders.end());
        for (size_t k = 0; k + 1 < holders.size(); k++) {
            m_freem(holders[k]);
            EXPECT_TRUE(all_poisoned(holders[k], sizeof(struct mbuf))) << "the holder's record";
            ASSERT_TRUE(addressable(buf, (size_t)mclbytes)) << "held by " << holders.size() - k - 1 << " more";
        }
        struct mbuf *last = holders.back();
        EXPECT_EQ(mtod(last, char *), buf);
        for (int b = 0; b < mclbytes; b++)
            ASSERT_EQ(mtod(last, char *)[b], (char)b) << b;
        m_freem(last);
        EXPECT_TRUE(all_poisoned(buf, (size_t)mclbytes));
        wtp()->pkt_cache_max = pkt_cache_max;
    }
}

// Drain and invalidate of the mbuf pool caches over poisoned objects: everything out stays
// whole, everything cached goes back to the pools poisoned.
TEST_F(Poison, InvalidatingTheMbufCachesKeepsWhatIsOut)
{
    std::mt19937_64 rng(7);
    std::vector<struct mbuf *> out;
    for (int k = 0; k < 200; k++) {
        struct mbuf *m = k % 3 ? m_get(M_DONTWAIT, MT_DATA) : m_getcl(M_DONTWAIT, MT_DATA, 0);
        ASSERT_NE(m, nullptr);
        m->m_len = 100;
        std::memset(mtod(m, char *), k & 0xff, 100);
        out.push_back(m);
    }
    std::shuffle(out.begin(), out.end(), rng);
    for (size_t k = 0; k < out.size() / 2; k++)
        m_freem(out[k]);
    out.erase(out.begin(), out.begin() + (long)out.size() / 2);
    rec_.drain();
    pool_cache_invalidate(&mbpool_cache);
    pool_cache_invalidate(&mclpool_cache);
    EXPECT_EQ(pool_chk(&mbpool, "mbpl"), 0);
    EXPECT_EQ(pool_chk(&mclpool, "mclpl"), 0);
    for (struct mbuf *m : out) {
        ASSERT_TRUE(addressable(m, sizeof *m));
        ASSERT_TRUE(addressable(mtod(m, char *), 100));
        char first = mtod(m, char *)[0];
        for (int b = 1; b < 100; b++)
            ASSERT_EQ(mtod(m, char *)[b], first);
        m_freem(m);
    }
}

// ---- What AddressSanitizer reports ----------------------------------------------------------

using PoisonDeathTest = Poison;

TEST_F(PoisonDeathTest, TouchOfWhatWasFreedIsReported)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    struct Case {
        const char *name;
        void (*run)(Poison &);
    } cases[] = {
        {"pool item, inside", [](Poison &t) {
             char *p = (char *)pool_get(t.make(64), 0);
             pool_put(t.made_.back(), p);
             touch(p + 40);
         }},
        {"pool item, its link word", [](Poison &t) {
             char *p = (char *)pool_get(t.make(64), 0);
             pool_put(t.made_.back(), p);
             touch(p);
         }},
        {"pool item, past the size asked for", [](Poison &t) {
             char *p = (char *)pool_get(t.make(20), 0);
             *(volatile char *)(p + 20) = 1;
         }},
        {"object in a pool cache", [](Poison &t) {
             static struct pool_cache pc;
             pool_cache_init(&pc, t.make(64, 0, 0, PR_EXLOCK), nullptr, nullptr, nullptr);
             char *p = (char *)pool_cache_get(&pc, 0);
             pool_cache_put(&pc, p);
             touch(p + 16);
         }},
        {"mbuf data, thread cache", [](Poison &) {
             struct mbuf *m = m_get(M_DONTWAIT, MT_DATA);
             m_free(m);
             touch(m->m_dat);
         }},
        {"mbuf link, thread cache", [](Poison &) {
             struct mbuf *m = m_get(M_DONTWAIT, MT_DATA);
             m->m_next = m_get(M_DONTWAIT, MT_DATA);
             m_freem(m);
             touch(&m->m_next);
         }},
        {"mbuf data, pool cache", [](Poison &t) {
             t.wtp()->mbuf_cache_max = 0;
             struct mbuf *m = m_gethdr(M_DONTWAIT, MT_DATA);
             m_free(m);
             touch(m->m_pktdat + 10);
         }},
        {"cluster, pair cache", [](Poison &) {
             struct mbuf *m = m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR);
             char *buf = m->m_ext.ext_buf;
             m_freem(m);
             touch(buf + 1000);
         }},
        {"cluster, pool cache", [](Poison &t) {
             t.wtp()->pkt_cache_max = 0;
             struct mbuf *m = m_getcl(M_DONTWAIT, MT_DATA, 0);
             char *buf = m->m_ext.ext_buf;
             m_freem(m);
             touch(buf + 2047);
         }},
        {"shared cluster after its last holder", [](Poison &) {
             struct mbuf *m = m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR);
             m->m_len = m->m_pkthdr.len = 64;
             struct mbuf *n = m_copym(m, 0, M_COPYALL, M_DONTWAIT);
             char *buf = m->m_ext.ext_buf;
             m_freem(m);
             touch(buf);   // still held by n
             m_freem(n);
             touch(buf + 8);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.run(*this), "use-after-poison");
    }
}

} // namespace

#endif
