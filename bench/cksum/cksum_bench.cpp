// scripts/bench cksum: the Internet checksum's summing loop, in Gb/s of one core, over flat
// buffers of 64 B to 64 KiB (aligned and one byte off) and over a 64 KiB chain of clusters,
// with a plain loop of 16-bit one's-complement additions over the same bytes in the same run
// as the yardstick.
//
//   cksum_<size>_gbps, cksum_<size>_odd_gbps   in_cksum_buf over a flat buffer
//   naive_<size>_gbps                          the plain 16-bit loop over the same buffer
//   cksum_chain_64k_gbps                       in_cksum over 32 clusters of 2 KiB
//   ratio_cksum_vs_naive                       time of in_cksum_buf / time of the plain loop
//                                              over 1500 bytes, median of paired runs (target: at
//                                              most 0.5)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/support/stack_thread.h"
#include "sys/kern/work_thread.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet/in_cksum.h"

namespace {

template <class T>
inline void keep(T const &v)
{
    asm volatile("" : : "r,m"(v) : "memory");
}

// The plain loop: one 16-bit big-endian word at a time into a 32-bit sum, folded at the end.
__attribute__((noinline)) uint16_t naive_cksum(const uint8_t *p, size_t n)
{
    uint32_t s = 0;
    size_t i = 0;
    for (; i + 1 < n; i += 2)
        s += static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
    if (i < n)
        s += static_cast<uint32_t>(p[i]) << 8;
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

template <class F>
double ns_per_call(long iters, F &&body)
{
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < iters; i++)
        body();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(iters);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long iters_for(size_t n) { return static_cast<long>(std::max<size_t>(2000, (64u << 20) / std::max<size_t>(n, 1))); }

double gbps(size_t n, double ns) { return static_cast<double>(n) * 8.0 / ns; }

template <class F>
double best_of(size_t n, F &&body)
{
    std::vector<double> runs;
    for (int r = 0; r < 7; r++)
        runs.push_back(ns_per_call(iters_for(n), body));
    return median(runs);
}

}  // namespace

int main()
{
    bench_stack::enter_stack();
    mbinit();

    std::vector<uint8_t> buf((64u << 10) + 64);
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = static_cast<uint8_t>(i * 131 + 7);
    uint8_t *aligned = buf.data() + (64 - reinterpret_cast<uintptr_t>(buf.data()) % 64);

    for (size_t n : {64u, 576u, 1500u, 9000u, 65536u}) {
        if (naive_cksum(aligned, n) != in_cksum_buf(aligned, n) &&
            naive_cksum(aligned, n) != static_cast<uint16_t>(in_cksum_buf(aligned, n) << 8 | in_cksum_buf(aligned, n) >> 8)) {
            std::fprintf(stderr, "checksums differ at %zu bytes\n", n);
            return 1;
        }
        double a = best_of(n, [&] { keep(in_cksum_buf(aligned, n)); });
        double o = best_of(n, [&] { keep(in_cksum_buf(aligned + 1, n)); });
        double v = best_of(n, [&] { keep(naive_cksum(aligned, n)); });
        std::printf("cksum_%zu_gbps %.2f\ncksum_%zu_odd_gbps %.2f\nnaive_%zu_gbps %.2f\n", n, gbps(n, a), n,
                    gbps(n, o), n, gbps(n, v));
    }

    struct mbuf *chain = nullptr, **mp = &chain;
    for (int k = 0; k < 32; k++) {
        struct mbuf *m = m_getcl(M_DONTWAIT, MT_DATA, k == 0 ? M_PKTHDR : 0);
        if (m == nullptr)
            return 1;
        m->m_len = 2048;
        std::memcpy(m->m_data, aligned + (k % 30) * 2048, 2048);
        *mp = m;
        mp = &m->m_next;
    }
    chain->m_pkthdr.len = 65536;
    double c = best_of(65536, [&] { keep(in_cksum(chain, 65536)); });
    std::printf("cksum_chain_64k_gbps %.2f\n", gbps(65536, c));
    m_freem(chain);

    // The figure: paired runs over 1500 bytes (a full Ethernet payload), in turn.
    std::vector<double> ratios;
    for (int r = 0; r < 15; r++) {
        double a = ns_per_call(200000, [&] { keep(in_cksum_buf(aligned, 1500)); });
        double v = ns_per_call(200000, [&] { keep(naive_cksum(aligned, 1500)); });
        ratios.push_back(a / v);
    }
    std::printf("ratio_cksum_vs_naive %.3f\n", median(ratios));
    return 0;
}
