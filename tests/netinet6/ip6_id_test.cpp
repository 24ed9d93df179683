// IPv6 identifications and flow labels: the exponentiation, both generators' cycles with a
// random source the test controls (no repeat within a cycle, the top bit flipping from one
// cycle to the next, the reseed after the cycle's count or 180 TIME units), the constants'
// full-period and field properties, and the stack's own instances drawing from its generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "sys/netinet6/ip6_id.h"

namespace {

std::mt19937 source(1);
uint32_t test_random()
{
    return static_cast<uint32_t>(source());
}

uint32_t slow_pmod(uint32_t base, uint32_t exp, uint32_t mod)
{
    uint64_t r = 1;
    for (uint32_t i = 0; i < exp; i++)
        r = r * base % mod;
    return static_cast<uint32_t>(r);
}

TEST(Ip6Id, Pmod)
{
    EXPECT_EQ(ip6_pmod(7, 0, 279936), 1u);
    EXPECT_EQ(ip6_pmod(2, 10, 2147483629u), 1024u);
    // Squares of values near 2^31 need the 64-bit products.
    EXPECT_EQ(ip6_pmod(2147483628u, 3, 2147483629u), 2147483628u) << "(-1)^3";
    EXPECT_EQ(ip6_pmod(2000000000u, 2, 2147483629u), slow_pmod(2000000000u, 2, 2147483629u));
    std::mt19937 rng(3);
    for (int k = 0; k < 200; k++) {
        uint32_t b = static_cast<uint32_t>(rng()), e = static_cast<uint32_t>(rng() % 2000);
        for (uint32_t m : {524269u, 2147483629u, 1836660096u})
            ASSERT_EQ(ip6_pmod(b, e, m), slow_pmod(b % m, e, m)) << b << "^" << e << " mod " << m;
    }
}

// The constants: n prime with n - 1 = 4 * 9 * (the third factor), and the modulus of the
// congruential step 2^7 * 3^k, whose primes a full-period multiplier must be 1 modulo.
TEST(Ip6Id, ConstantsOfBothInstances)
{
    for (const ip6_idgen *g : {&ip6_idgen32_initial, &ip6_idgen20_initial}) {
        SCOPED_TRACE(g->ru_bits);
        EXPECT_EQ(static_cast<uint64_t>(g->ru_n - 1), 4ull * 9 * g->ru_pfacts[2]);
        for (uint32_t d = 2; static_cast<uint64_t>(d) * d <= g->ru_n; d++)
            ASSERT_NE(g->ru_n % d, 0u) << "n is prime";
        uint32_t m = g->ru_m;
        while (m % 3 == 0)
            m /= 3;
        EXPECT_EQ(m, 128u);
        EXPECT_LT(g->ru_max, g->ru_m) << "a cycle is shorter than the congruential period";
        EXPECT_LT(g->ru_n, 1u << (g->ru_bits - 1)) << "results stay below the top bit";
        EXPECT_EQ(g->ru_counter | g->ru_a | g->ru_msb, 0u) << "the state starts at zero";
    }
}

// Every value of a run, cut into cycles where the counter starts over.
struct Cycle {
    std::vector<uint32_t> values;
};
std::vector<Cycle> cycles_of(ip6_idgen *g, size_t draws, long now)
{
    std::vector<Cycle> out;
    uint32_t last = 0;
    for (size_t i = 0; i < draws; i++) {
        uint32_t v = ip6_idgen_next(g, test_random, now);
        if (out.empty() || g->ru_counter <= last)
            out.emplace_back();
        last = g->ru_counter;
        out.back().values.push_back(v);
    }
    return out;
}

TEST(Ip6Id, CyclesNeverRepeatAndAlternateTheTopBit)
{
    struct Row {
        const ip6_idgen *initial;
        size_t draws;
    };
    // The 20-bit instance through several whole cycles; the 32-bit one over a window of a
    // million values (its cycle is a thousand times longer).
    const Row rows[] = {{&ip6_idgen20_initial, 250000}, {&ip6_idgen32_initial, 1000000}};
    for (const Row &r : rows) {
        for (uint32_t seed : {1u, 77u}) {
            SCOPED_TRACE(testing::Message() << r.initial->ru_bits << " bits, seed " << seed);
            source.seed(seed);
            ip6_idgen g = *r.initial;
            const uint32_t top = 1u << (g.ru_bits - 1);
            std::vector<Cycle> cycles = cycles_of(&g, r.draws, 1000);
            uint32_t msb_prev = 1;
            for (size_t c = 0; c < cycles.size(); c++) {
                std::vector<uint32_t> v = cycles[c].values;
                uint32_t msb = v[0] & top;
                EXPECT_NE(msb, msb_prev) << "cycle " << c << ": the top bit flips";
                msb_prev = msb;
                for (uint32_t x : v) {
                    ASSERT_EQ(x & top, msb) << "one top bit per cycle";
                    if (g.ru_bits < 32) {
                        ASSERT_LT(x, 1u << g.ru_bits);
                    }
                }
                std::sort(v.begin(), v.end());
                ASSERT_EQ(std::adjacent_find(v.begin(), v.end()), v.end()) << "a value repeats in cycle " << c;
                // A cycle hands out at most its count of steps, skipping up to three at a time.
                if (c + 1 < cycles.size()) {
                    EXPECT_LE(cycles[c].values.size(), g.ru_max);
                    EXPECT_GE(cycles[c].values.size(), g.ru_max / 4);
                }
            }
            if (r.initial->ru_bits == 20) {
                EXPECT_GE(cycles.size(), 3u) << "the run crosses whole cycles";
            }
        }
    }
}

// Each bit below the top one is set in about half the values, and consecutive values are no
// counter: neither their differences nor their low bits follow a pattern an onlooker could use.
TEST(Ip6Id, ValuesLookRandom)
{
    for (const ip6_idgen *initial : {&ip6_idgen32_initial, &ip6_idgen20_initial}) {
        SCOPED_TRACE(initial->ru_bits);
        source.seed(5);
        ip6_idgen g = *initial;
        const int n = 20000;
        std::vector<uint32_t> v;
        for (int i = 0; i < n; i++)
            v.push_back(ip6_idgen_next(&g, test_random, 1000));
        for (int bit = 0; bit < initial->ru_bits - 1; bit++) {
            int ones = 0;
            for (uint32_t x : v)
                ones += (x >> bit) & 1;
            EXPECT_GT(ones, n * 45 / 100) << "bit " << bit;
            EXPECT_LT(ones, n * 55 / 100) << "bit " << bit;
        }
        std::set<uint32_t> steps;
        for (int i = 1; i < n; i++)
            steps.insert(v[i] - v[i - 1]);
        EXPECT_GT(steps.size(), static_cast<size_t>(n * 9 / 10)) << "the steps between values hardly repeat";
    }
}

TEST(Ip6Id, FirstCallAndTimeReseed)
{
    source.seed(7);
    ip6_idgen g = ip6_idgen20_initial;
    uint32_t v = ip6_idgen_next(&g, test_random, 500);
    EXPECT_GE(g.ru_counter, 1u) << "the first call seeds";
    EXPECT_LE(g.ru_counter, 4u);
    EXPECT_EQ(g.ru_reseed, 500 + 180);
    EXPECT_EQ(v & 0x80000, 0x80000u);
    for (int k = 0; k < 100; k++)
        ip6_idgen_next(&g, test_random, 500 + 180);
    EXPECT_GT(g.ru_counter, 100u) << "not past the reseed time yet";
    v = ip6_idgen_next(&g, test_random, 500 + 180 + 1);
    EXPECT_LE(g.ru_counter, 4u) << "180 TIME units later the cycle ends";
    EXPECT_EQ(v & 0x80000, 0u);
    for (const ip6_idgen *initial : {&ip6_idgen32_initial, &ip6_idgen20_initial}) {
        for (uint32_t seed = 0; seed < 50; seed++) {
            source.seed(seed);
            ip6_idgen s = *initial;
            ip6_idgen_next(&s, test_random, 1);
            ASSERT_EQ(s.ru_a % 4, 1u) << "the multiplier keeps the full period";
            ASSERT_EQ(s.ru_a % 3, 1u);
            ASSERT_NE(s.ru_b % 3, 0u);
            ASSERT_EQ(s.ru_b % 2, 1u);
            ASSERT_LT(s.ru_x, s.ru_m);
            ASSERT_LT(static_cast<uint64_t>(s.ru_seed2) + s.ru_m, 1ull << 32);
            // g generates the field: g^((n-1)/q) is not 1 for any prime q of n - 1.
            for (int i = 0; i < 3; i++)
                ASSERT_NE(ip6_pmod(s.ru_g, (s.ru_n - 1) / s.ru_pfacts[i], s.ru_n), 1u) << "seed " << seed;
        }
    }
}

// The stack's instances, from its own generator: labels within 20 bits, no repeats over a
// window shorter than a cycle.
TEST(Ip6Id, StackInstances)
{
    std::set<uint32_t> ids, labels;
    for (int i = 0; i < 5000; i++) {
        ids.insert(ip6_randomid());
        uint32_t l = ip6_randomflowlabel();
        ASSERT_LE(l, 0xfffffu);
        labels.insert(l);
    }
    EXPECT_EQ(ids.size(), 5000u);
    EXPECT_EQ(labels.size(), 5000u);
}

}  // namespace
