// scripts/bench mbuf: the cost of the packet buffers' hot paths, with the C library's heap
// measured in the same run as the yardstick.
//
//   pair_getcl_freem_ns     m_getcl_wtp + m_freem_wtp through the thread's pair cache
//   malloc_free_2k_ns       malloc(2048) + free
//   pool_cache_get_put_ns   pool_cache_get_header + pool_cache_put_header (mbuf records)
//   m_copym_64k_ns          m_copym of a 64 KiB chain of clusters, and freeing the copy
//   m_dup_64k_ns            the same with private copies of the clusters
//   ratio_pair_vs_malloc    pair / malloc, the median of runs taken in turn (target: at most 0.3)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <vector>

#include "sys/mem/pool.h"
#include "sys/mem/mbuf.h"
#include "sys/kern/work_thread.h"

namespace {

template <class T>
inline void keep(T const &v)
{
    asm volatile("" : : "r,m"(v) : "memory");
}

// Nanoseconds per iteration of one timed run.
template <class F>
double once(long iters, F &body)
{
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < iters; i++)
        body();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / (double)iters;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median of several runs, in nanoseconds per iteration.
template <class F>
double measure(long iters, F &&body)
{
    std::vector<double> runs;
    for (int run = 0; run < 9; run++)
        runs.push_back(once(iters, body));
    return median(runs);
}

// Two bodies timed in turn (A B A B ...), so that a drift of the machine's speed hits both:
// the medians of each and the median of the ratios of the pairs.
template <class A, class B>
void measure_pair(long iters, A &&a, B &&b, double *ma, double *mb, double *ratio)
{
    std::vector<double> ra, rb, rr;
    for (int run = 0; run < 21; run++) {
        double x = once(iters, a), y = once(iters, b);
        ra.push_back(x);
        rb.push_back(y);
        rr.push_back(x / y);
    }
    *ma = median(ra);
    *mb = median(rb);
    *ratio = median(rr);
}

} // namespace

int main()
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);

    static work_thread wt;
    std::memset(&wt, 0, sizeof wt);
    wt.tidx = -1;
    wt.stk_context = 1;
    wt.intr_ready = 1;
    wt.mbuf_cache_max = mbuf_cache_max;
    wt.pkt_cache_max = pkt_cache_max;
    nw_wtp_self = &wt;
    mbinit();

    const long n = 1000000;
    m_freem_wtp(m_getcl_wtp(M_DONTWAIT, MT_DATA, M_PKTHDR, &wt), &wt);
    double pair, heap, ratio;
    measure_pair(
        n,
        [] {
            struct mbuf *m = m_getcl_wtp(M_DONTWAIT, MT_DATA, M_PKTHDR, &wt);
            keep(m);
            m_freem_wtp(m, &wt);
        },
        [] {
            void *p = std::malloc(2048);
            keep(p);
            std::free(p);
        },
        &pair, &heap, &ratio);

    void *ref;
    struct work_thread *wtp = &wt;
    nw_defer_enter(&wt);
    pool_cache_put_header(&mbpool_cache, pool_cache_get_header(&mbpool_cache, 0, &ref, &wtp), ref, &wt);
    double cache = measure(n, [&] {
        nw_defer_enter(&wt);
        void *o = pool_cache_get_header(&mbpool_cache, 0, &ref, &wtp);
        keep(o);
        nw_defer_enter(&wt);
        pool_cache_put_header(&mbpool_cache, o, ref, &wt);
    });

    struct mbuf *chain = m_gethdr_wtp(M_DONTWAIT, MT_DATA, &wt);
    chain->m_len = 0;
    struct mbuf *last = chain;
    for (int k = 0; k < 32; k++) {
        struct mbuf *c = m_getcl_wtp(M_DONTWAIT, MT_DATA, 0, &wt);
        c->m_len = mclbytes;
        std::memset(c->m_data, k, (size_t)mclbytes);
        last->m_next = c;
        last = c;
    }
    chain->m_pkthdr.len = 32 * mclbytes;
    double copym = measure(20000, [&] {
        struct mbuf *c = m_copym(chain, 0, M_COPYALL, M_DONTWAIT);
        keep(c);
        m_freem(c);
    });
    double dup = measure(2000, [&] {
        struct mbuf *c = m_dup(chain, 0, M_COPYALL, M_DONTWAIT);
        keep(c);
        m_freem(c);
    });
    m_freem(chain);

    std::printf("pair_getcl_freem_ns %.1f\n", pair);
    std::printf("malloc_free_2k_ns %.1f\n", heap);
    std::printf("pool_cache_get_put_ns %.1f\n", cache);
    std::printf("m_copym_64k_ns %.0f\n", copym);
    std::printf("m_dup_64k_ns %.0f\n", dup);
    std::printf("ratio_pair_vs_malloc %.3f\n", ratio);
    return 0;
}
