// Allocation by malloc type: the heap calls, their deferral sections, zeroing, resizing and the
// drop counter.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "mem_env.h"
#include "sys/kern/interrupt.h"
#include "sys/kern/korvan_self.h"

namespace {

using namespace memtest;

// Replaces the heap below malloc_bsd, realloc_bsd and free_bsd with one hook that also records how
// it was called. A block with size 0 is a free, and other requests go to realloc unless fail is
// set; frees still work then, so a test can release blocks during a simulated shortage. The hook
// also notes the calling thread's intr_defer, which shows whether the heap ran inside a deferral
// section. The state is static because the hook is a plain function, so the Malloc fixture resets
// it before each test and removes the hook afterwards.
struct HeapSpy {
    static std::atomic<int> calls, frees;
    static std::atomic<bool> fail;
    // Written only when the calling thread has a work record, so the -1 set by reset() survives
    // calls from other threads.
    static int depth_seen;
    static bool mark_pending;

    static void *hook(void *block, size_t size)
    {
        calls++;
        if (work_thread *wtp = nw_wtp_self) {
            depth_seen = wtp->intr_defer;
            if (mark_pending)
                wtp->intr_pending = 1;   // interrupt work arrived while the heap was busy
        }
        if (block && size == 0) {
            frees++;
            std::free(block);
            return nullptr;
        }
        if (fail)
            return nullptr;
        return std::realloc(block, size);
    }
    static void reset()
    {
        calls = 0;
        frees = 0;
        fail = false;
        depth_seen = -1;
        mark_pending = false;
    }
};
std::atomic<int> HeapSpy::calls, HeapSpy::frees;
std::atomic<bool> HeapSpy::fail;
int HeapSpy::depth_seen;
bool HeapSpy::mark_pending;

class Malloc : public testing::Test {
protected:
    ThreadRecord rec_{true};
    void SetUp() override
    {
        HeapSpy::reset();
        malloc_bsd_heap_hook = HeapSpy::hook;
    }
    void TearDown() override { malloc_bsd_heap_hook = nullptr; }
};

TEST_F(Malloc, TypesAreNamedRecords)
{
    struct Case {
        struct malloc_type *type;
        const char *desc;
    } cases[] = {{M_CRYPTO_DATA, "crypto"}, {M_NETADDR, "Export Host"}, {M_FILEDESC, "file desc"},
                 {M_PACKET_TAGS, "packet tags"}, {M_XDATA, "xform"}, {M_MBUF, "mbuf"}};
    for (const Case &c : cases) {
        EXPECT_STREQ(c.type->ks_shortdesc, c.desc);
        EXPECT_EQ(c.type->ks_magic, M_MAGIC);
    }
    EXPECT_EQ(malloc_types[0], M_CRYPTO_DATA);
    EXPECT_EQ(malloc_types[MALLOC_NTYPES - 1], M_XDATA);
}

TEST_F(Malloc, SizeZeroGetsWhatTheHeapGives)
{
    // C lets malloc(0) return null or a pointer, so the result is compared with the host's malloc
    // instead of a fixed expectation.
    void *p = malloc_bsd(0, M_TEMP, 0);
    void *q = std::malloc(0);
    EXPECT_EQ(p != nullptr, q != nullptr);
    std::free(q);
    free_bsd(p, M_TEMP);
}

TEST_F(Malloc, FailedAllocationCountsOneDrop)
{
    HeapSpy::fail = true;
    uint32_t drops = mbstat.m_drops;
    EXPECT_EQ(malloc_bsd(100, M_TEMP, M_ZERO | M_NOWAIT), nullptr);
    EXPECT_EQ(mbstat.m_drops, drops + 1);
    // One heap call means the failed request was not retried.
    EXPECT_EQ(HeapSpy::calls, 1);
    void *p = nullptr;
    HeapSpy::fail = false;
    p = malloc_bsd(16, M_TEMP, 0);
    HeapSpy::fail = true;
    EXPECT_EQ(realloc_bsd(p, 1 << 20, M_TEMP, 0), nullptr);
    EXPECT_EQ(mbstat.m_drops, drops + 2);
    free_bsd(p, M_TEMP);   // a failed resize leaves the block to its owner
}

TEST_F(Malloc, ZeroingCoversNewBlocksAndGrownParts)
{
    auto *p = static_cast<uint8_t *>(malloc_bsd(64, M_TEMP, M_ZERO));
    ASSERT_NE(p, nullptr);
    for (int k = 0; k < 64; k++)
        EXPECT_EQ(p[k], 0);
    // A nonzero pattern makes it visible if the resize zeroes more than the grown part, bytes 64
    // to 4095.
    std::memset(p, 0xaa, 64);
    auto *q = static_cast<uint8_t *>(realloc_bsd(p, 4096, M_TEMP, M_ZERO));
    ASSERT_NE(q, nullptr);
    for (int k = 0; k < 64; k++)
        ASSERT_EQ(q[k], 0xaa) << "the old contents survive a zeroing resize";
    for (int k = 64; k < 4096; k++)
        ASSERT_EQ(q[k], 0) << k;
    free_bsd(q, M_TEMP);
}

TEST_F(Malloc, ResizeToZeroFreesWithoutADrop)
{
    void *p = malloc_bsd(32, M_TEMP, 0);
    uint32_t drops = mbstat.m_drops;
    // Null here means the block is gone, not that the resize failed, so p must not be used again.
    EXPECT_EQ(realloc_bsd(p, 0, M_TEMP, 0), nullptr);
    EXPECT_EQ(HeapSpy::frees, 1);
    EXPECT_EQ(mbstat.m_drops, drops);
}

TEST_F(Malloc, HeapCallsRunInsideADeferralSection)
{
    work_thread *wtp = rec_.wtp();
    HeapSpy::mark_pending = true;
    void *p = malloc_bsd(10, M_TEMP, 0);
    EXPECT_EQ(HeapSpy::depth_seen, 1);
    EXPECT_EQ(wtp->intr_pending, 0) << "work deferred during the call ran when it returned";
    // The heap call raises the depth from 2 to 3 and the return lowers it to 2, not 0, so the
    // pending mark stays.
    wtp->intr_defer = 2;   // an enclosing section: the work waits for its end
    p = realloc_bsd(p, 100, M_TEMP, 0);
    EXPECT_EQ(HeapSpy::depth_seen, 3);
    EXPECT_EQ(wtp->intr_pending, 1);
    // Back to no section by hand; the free then goes from 0 to 1 and back, and clears the mark the
    // hook sets again.
    wtp->intr_defer = 0;
    wtp->intr_pending = 0;
    HeapSpy::depth_seen = -1;
    free_bsd(p, M_TEMP);
    EXPECT_EQ(HeapSpy::depth_seen, 1);
    EXPECT_EQ(wtp->intr_defer, 0);
    EXPECT_EQ(wtp->intr_pending, 0);
}

// A driver's interrupt entry queued on this thread while it is inside free_bsd: the thread
// defers it (it is in a deferral section) and runs it as soon as free_bsd returns.
struct Entry {
    static int runs;
    static int depth_at_run;
    static int process(void *, struct work_thread *wtp)
    {
        // The depth is kept so the test can tell a run after the section, at 0, from one inside
        // it.
        runs++;
        depth_at_run = wtp->intr_defer;
        return 1;
    }
    static int enable(void *) { return 0; }
};
int Entry::runs, Entry::depth_at_run;

TEST_F(Malloc, InterruptWorkQueuedDuringFreeRunsOnReturn)
{
    if (!korvan_selfp) {
        ASSERT_EQ(korvan_self_alloc(1), 0);
    }
    irupt_core_reset(&korvan_selfp->irupt[0]);
    // Static so the hook lambda can reach it without a capture.
    static struct ient entry;
    entry = {};
    entry.process = Entry::process;
    entry.enable = Entry::enable;
    // The entry and the work record both use queue 0, so this thread serves the queue the entry is
    // put on.
    entry.qidx = 0;
    Entry::runs = 0;
    rec_.wtp()->qidx = 0;
    malloc_bsd_heap_hook = [](void *block, size_t size) -> void * {
        if (block && size == 0) {
            std::free(block);
            // Still inside free_bsd: the entry is queued and processing is asked for, yet the run
            // count must stay 0 until the section ends.
            interrupt_queue(korvan_selfp, &entry);
            process_interrupts(nw_wtp_self);   // what the thread does when its queue is poked
            EXPECT_EQ(Entry::runs, 0) << "deferred while the heap is busy";
            return nullptr;
        }
        return std::realloc(block, size);
    };
    void *p = malloc_bsd(64, M_TEMP, 0);
    free_bsd(p, M_TEMP);
    EXPECT_EQ(Entry::runs, 1);
    EXPECT_EQ(Entry::depth_at_run, 0);
    EXPECT_EQ(rec_.wtp()->intr_pending, 0);
    rec_.wtp()->qidx = -1;
}

TEST_F(Malloc, ThreadsWithoutWorkRecordAllocateToo)
{
    std::thread t([] {
        void *p = malloc_bsd(100, M_DEVBUF, M_ZERO);
        EXPECT_NE(p, nullptr);
        // A new thread has no work record, so the hook leaves the depth untouched.
        EXPECT_EQ(HeapSpy::depth_seen, -1) << "no record, no section";
        free_bsd(p, M_DEVBUF);
    });
    t.join();
}

TEST_F(Malloc, DropsFromManyThreadsAreAllCounted)
{
    HeapSpy::fail = true;
    uint32_t drops = mbstat.m_drops;
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; k++)
        threads.emplace_back([] {
            for (int i = 0; i < 2000; i++)
                EXPECT_EQ(malloc_bsd(64, M_TEMP, 0), nullptr);
        });
    for (auto &t : threads)
        t.join();
    // 4 threads with 2000 failures each give 8000; an increment lost between threads would leave
    // the sum short.
    EXPECT_EQ(mbstat.m_drops, drops + 8000);
}

} // namespace
