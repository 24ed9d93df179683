// Test environment of the memory code: a work record for the calling thread, the mbuf pools,
// chain builders and the structural checks every chain must pass.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "log_capture.h"
#include "sys/mem/malloc.h"
#include "sys/mem/pool.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/mbuf.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/thread.h"
#include "sys/kern/work_thread.h"

namespace memtest {

using Bytes = std::vector<uint8_t>;

// Makes the calling thread a tracked thread (holding the stack context when asked) for its
// lifetime; on the way out its mbuf caches go back to the pool caches.
class ThreadRecord {
public:
    explicit ThreadRecord(bool stack_context = true, int mbuf_max = mbuf_cache_max, int pkt_max = pkt_cache_max)
    {
        std::memset(&wt_, 0, sizeof wt_);
        wt_.tidx = -1;
        wt_.qidx = -1;       // no interrupt queue of its own: nothing ever runs as interrupt work
        wt_.own_qidx = -1;
        wt_.stk_context = stack_context;
        wt_.intr_ready = stack_context;
        wt_.mbuf_cache_max = mbuf_max;
        wt_.pkt_cache_max = pkt_max;
        prev_ = nw_wtp_self;
        nw_wtp_self = &wt_;
    }
    ~ThreadRecord()
    {
        drain();
        nw_wtp_self = prev_;
    }
    ThreadRecord(const ThreadRecord &) = delete;
    ThreadRecord &operator=(const ThreadRecord &) = delete;

    work_thread *wtp() { return &wt_; }

    // Returns every cached mbuf and pair to the pool caches (as the clean-up of a thread does).
    void drain()
    {
        while (wt_.pkt_cache_cnt > 0)
            m_free_wtp(m_getcl_wtp(M_DONTWAIT, MT_DATA, 0, &wt_), nullptr);
        while (wt_.mbuf_cache_cnt > 0)
            m_free_wtp(m_get_wtp(M_DONTWAIT, MT_DATA, &wt_), nullptr);
    }

private:
    work_thread wt_;
    work_thread *prev_;
};

// Announces `n` threads that call into the stack beside the stack-context holder, so that the
// exclusion locks take their real form while they run (the caller holds the stack context).
class OtherThreads {
public:
    explicit OtherThreads(int n) : n_(n)
    {
        for (int k = 0; k < n_; k++)
            EXPECT_EQ(nw_thread_untracked_add(), 0);
    }
    ~OtherThreads()
    {
        for (int k = 0; k < n_; k++)
            EXPECT_EQ(nw_thread_untracked_sub(), 0);
    }

private:
    int n_;
};

// Procs for tests that sleep: a run queue, sleep queues and the first block of procs, with the
// calling thread's work record holding the stack context; proc0 is the test's own context.
class ProcStack {
public:
    explicit ProcStack(int procs = 8);
    ~ProcStack();
    // Starts fn(arg) in a free proc (runnable, not yet run).
    struct lwp *start(void (*fn)(void *), void *arg);
    // Runs the runnable procs until none is left.
    void run();

private:
    std::vector<struct runq_pri> runq_;
};

// The clock stopped at a time of the test's choosing; step() moves it and publishes the time.
class ManualClock {
public:
    ManualClock();
    ~ManualClock();
    void step_ms(uint64_t ms);
};

// Sets up the mbuf pools once per process (the caller's thread must hold the stack context).
void ensure_mbinit();

// Items of the mbuf and cluster pools that are neither free in the pool nor in a pool cache.
long mbufs_out();
long clusters_out();

// A fixture: the test's thread is tracked and holds the stack context; mbufs are ready. The
// test fails when it leaves mbufs or clusters allocated.
class MbufTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    ThreadRecord rec_{true};
    long mbufs_at_start_ = 0;
    long clusters_at_start_ = 0;
};

// Pools a test makes, on 4 KiB pages of the page allocator; destroy_made() ends them all (the
// fixture's TearDown calls it).
class PoolMaker {
public:
    static constexpr size_t kPage = 4096;
    struct pool_allocator alloc_{pool_page_alloc, pool_page_free, kPage, nullptr, 0, 0, 0};
    std::vector<struct pool *> made_;

    struct pool *make(size_t size, unsigned align = 0, unsigned ioff = 0, unsigned flags = 0,
                      const char *name = "testpl")
    {
        auto *pp = new struct pool;
        pool_init(pp, size, align, ioff, flags, name, &alloc_);
        made_.push_back(pp);
        return pp;
    }
    void destroy_made()
    {
        pool_inactive_time = 10;
        for (struct pool *pp : made_) {
            pool_destroy(pp);
            delete pp;
        }
        made_.clear();
    }
};

using korvan_test::LogCapture;

// ---- Building chains ---------------------------------------------------------------------

enum class Piece { Plain, Cluster, SharedCluster, ReadOnly, Malloced };

struct PieceSpec {
    Piece kind;
    int len;
    int lead = 0;   // bytes left free in front
};

// Read-only external storage for tests: a buffer whose bytes must never change, with its own
// count; records when it is released.
struct RoStorage {
    Bytes pristine;
    uint8_t *buf = nullptr;
    uint32_t refcnt = 0;
    bool released = false;
    ~RoStorage();
};

// Builds a chain from pieces filled with bytes from rng (header on the first when hdr). Shared
// clusters are shared with a copy that is freed at once unless `keep` receives it.
struct mbuf *build_chain(const std::vector<PieceSpec> &pieces, bool hdr, std::mt19937_64 &rng,
                         std::vector<std::unique_ptr<RoStorage>> *ro, std::vector<struct mbuf *> *keep = nullptr);

// The bytes of a chain, mbuf by mbuf.
Bytes flatten(struct mbuf *m);
int chain_len(struct mbuf *m);

// Structural checks: header only on the first mbuf (as hdr says), data inside its storage,
// header length equal to the bytes when hdr. Returns an empty string when all hold.
std::string check_chain(struct mbuf *m, bool hdr, bool check_hdr_len = true);

Bytes random_bytes(std::mt19937_64 &rng, size_t n);

} // namespace memtest
