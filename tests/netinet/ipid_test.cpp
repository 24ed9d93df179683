// IPv4 identification: the exponentiation, the random generator's cycles with a random source
// the test controls (no repeat within a cycle, the top bit flipping between cycles, the reseed
// after 30000 values or 180 TIME units), and the sequential counter.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "sys/netinet/ip_var.h"

namespace {

// Checks the IPv4 identification code against a slow reference and the state it keeps. Two cases
// hand ip_randomid_next a zeroed state, a clock value and test_random, which draws from this
// shared generator; both reseed it first, so their sequences do not depend on test order. The last
// case goes through ip_newid with its global switch and counter.
std::mt19937 source(1);
uint32_t test_random() { return static_cast<uint32_t>(source()); }

// The plain definition, one multiplication at a time in 64 bits.
uint32_t slow_pmod(uint32_t base, uint32_t exp, uint32_t mod)
{
    uint64_t r = 1;
    // A remainder and a base below 2^32 have a product that fits 64 bits, so no step overflows.
    for (uint32_t i = 0; i < exp; i++)
        r = r * base % mod;
    return static_cast<uint32_t>(r);
}

TEST(IpId, Pmod)
{
    EXPECT_EQ(pmod(7, 0, 31104), 1);
    EXPECT_EQ(pmod(2, 3, 32749), 8);
    // Squares of values near 2^15 overflow 16 bits: the products must be taken in 32.
    EXPECT_EQ(pmod(30000, 2, 32749), slow_pmod(30000, 2, 32749));
    EXPECT_EQ(pmod(32748, 3, 32749), 32748u) << "(-1)^3";
    std::mt19937 rng(3);
    for (int k = 0; k < 200; k++) {
        uint16_t b = static_cast<uint16_t>(rng()), e = static_cast<uint16_t>(rng() % 3000), m = 32749;
        ASSERT_EQ(pmod(b, e, m), slow_pmod(b, e, m)) << b << "^" << e;
    }
}

TEST(IpId, CyclesNeverRepeatAndAlternateTheTopBit)
{
    for (uint32_t seed : {1u, 2u, 99u}) {
        source.seed(seed);
        ip_randomid_state st{};
        // The clock stands still, so a cycle here can end only by count.
        const int32_t now = 1000;
        // Neither 0 nor 0x8000, so the first cycle passes the flip check with no earlier cycle to
        // compare.
        uint16_t msb_prev = 0xffff;
        for (int cycle = 0; cycle < 3; cycle++) {
            std::set<uint16_t> seen;
            uint16_t msb = 0;
            for (int k = 0; k < RU_MAX; k++) {
                uint16_t v = ip_randomid_next(&st, test_random, now);
                if (k == 0)
                    msb = v & 0x8000;
                ASSERT_EQ(v & 0x8000, msb) << "one top bit per cycle";
                ASSERT_TRUE(seen.insert(v).second) << "value " << v << " repeats in cycle " << cycle << " at " << k;
            }
            EXPECT_EQ(st.ru_counter, RU_MAX);
            EXPECT_NE(msb, msb_prev) << "the top bit flips from one cycle to the next";
            msb_prev = msb;
        }
    }
}

TEST(IpId, FirstCallAndTimeReseed)
{
    source.seed(7);
    ip_randomid_state st{};
    uint16_t v = ip_randomid_next(&st, test_random, 500);
    EXPECT_EQ(st.ru_counter, 1) << "the first call seeds";
    EXPECT_EQ(st.ru_reseed, 500 + RU_OUT);
    EXPECT_EQ(v & 0x8000, 0x8000);
    // Exactly RU_OUT after seeding still belongs to the cycle: the counter goes from 1 to 101.
    for (int k = 0; k < 100; k++)
        ip_randomid_next(&st, test_random, 500 + RU_OUT);
    EXPECT_EQ(st.ru_counter, 101) << "not past the end of the cycle yet";
    v = ip_randomid_next(&st, test_random, 500 + RU_OUT + 1);
    EXPECT_EQ(st.ru_counter, 1) << "180 TIME units later the cycle ends";
    EXPECT_EQ(v & 0x8000, 0);
    // Together these four checks are the Hull-Dobell conditions for a modulus with only the prime
    // factors 2 and 3, such as 31104 = 2^7 * 3^5.
    EXPECT_EQ(st.ru_a % 4, 1) << "the multiplier keeps the full period";
    EXPECT_EQ(st.ru_a % 3, 1);
    EXPECT_NE(st.ru_b % 3, 0);
    EXPECT_EQ(st.ru_b % 2, 1);
}

TEST(IpId, SequentialCounterAndSegmentAccounting)
{
    int saved = ip_do_randomid;
    ip_do_randomid = 0;
    ip_id = 0xfffe;
    EXPECT_EQ(ip_newid(1), 0xfffe);
    // Five values from 0xffff are 0xffff and 0 to 3, so the 16-bit counter lands on 4; zero is not
    // skipped.
    EXPECT_EQ(ip_newid(5), 0xffff) << "a segmentation request of five segments";
    EXPECT_EQ(ip_newid(1), 4) << "wrapped past five values";
    EXPECT_EQ(ip_id, 5);
    ip_do_randomid = 1;
    std::set<uint16_t> vals;
    for (int k = 0; k < 50; k++)
        vals.insert(ip_newid(1));
    EXPECT_EQ(ip_id, 5) << "the random generator leaves the counter alone";
    EXPECT_EQ(vals.size(), 50u);
    ip_do_randomid = saved;
}

}  // namespace
