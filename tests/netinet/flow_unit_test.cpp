// The flow cache's header arithmetic alone: the TTL lowered by one with the checksum mended in
// place must give exactly the checksum a full recomputation gives (the packet checker and
// Linux compare the field with that), across the values where a one's-complement update can go
// wrong (0x0000, 0xfffe, 0xffff and the carries between the bytes), and on random headers.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pktcheck.h"
#include "plat/byteorder.h"
#include "sys/netinet/ip_flow.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace pk = korvan_test::pkt;

uint16_t field(const Bytes &h) { return get_be16(h.data(), 10); }

// The checksum of a header computed from scratch (the field taken as zero).
uint16_t fresh_sum(Bytes h)
{
    put_be16(h.data(), 10, 0);
    return pk::internet_checksum(h);
}

Bytes header(uint16_t id, uint8_t ttl, uint32_t seed)
{
    Bytes h = {0x45, static_cast<uint8_t>(seed), 0, 84, 0, 0, 0x40, 0, ttl, 17, 0, 0, 192, 0, 2,
               static_cast<uint8_t>(seed >> 8), 198, 51, 100, static_cast<uint8_t>(seed >> 16)};
    put_be16(h.data(), 4, id);
    put_be16(h.data(), 10, fresh_sum(h));
    return h;
}

// A header whose checksum field holds `want`, found by trying identifications.
bool header_with_sum(uint16_t want, uint8_t ttl, Bytes *out)
{
    for (uint32_t id = 0; id <= 0xffff; id++) {
        Bytes h = header(static_cast<uint16_t>(id), ttl, 0x123456);
        if (field(h) == want) {
            *out = h;
            return true;
        }
    }
    return false;
}

TEST(FlowHeader, TtlDecrementKeepsTheChecksumARecomputationGives)
{
    struct row {
        uint16_t sum;
        uint8_t ttl;
    };
    // The field's value read as a little-endian word is what the update adds to: these put it
    // on 0xfffe, 0xffff, 0xff00 (carry between the bytes) and plain values, with TTLs whose
    // byte wraps or not.
    const row rows[] = {{0xfeff, 64}, {0xffff, 64}, {0x00ff, 2},  {0xff00, 255}, {0x0000, 128},
                        {0x00fe, 64}, {0x1234, 2},  {0xfffe, 17}, {0x8000, 65},  {0x7fff, 200}};
    for (const row &r : rows) {
        Bytes h;
        if (!header_with_sum(r.sum, r.ttl, &h))
            continue;  // (no identification gives it with this TTL)
        SCOPED_TRACE(::testing::Message() << "checksum 0x" << std::hex << r.sum << " ttl " << std::dec << int(r.ttl));
        ipflow_decttl(h.data());
        EXPECT_EQ(h[8], r.ttl - 1);
        EXPECT_EQ(field(h), fresh_sum(h));
        EXPECT_EQ(pk::internet_checksum(h), 0);
    }
    std::mt19937 rng(7);
    for (int k = 0; k < 20000; k++) {
        Bytes h = header(static_cast<uint16_t>(rng()), static_cast<uint8_t>(2 + rng() % 254), rng());
        Bytes before = h;
        ipflow_decttl(h.data());
        ASSERT_EQ(field(h), fresh_sum(h)) << pk::hexdump(before);
    }
}

TEST(FlowHeader, EveryChecksumValueUpdatesLikeARecomputation)
{
    // Headers of every identification, so that the field takes every value it can (all but
    // 0xffff): each update must equal a recomputation.
    int tried = 0;
    for (uint32_t id = 0; id <= 0xffff; id++) {
        Bytes h = header(static_cast<uint16_t>(id), 9, 0xabcdef);
        ipflow_decttl(h.data());
        if (field(h) != fresh_sum(h)) {
            ADD_FAILURE() << "identification " << id << "\n" << pk::hexdump(h);
            break;
        }
        tried++;
    }
    EXPECT_EQ(tried, 0x10000);
}

TEST(FlowHeader, BucketsSpreadOverTheTable)
{
    // Flows of one source to a range of destinations (and the reverse) fill every bucket: the
    // hash mixes every byte of both addresses into the low bits.
    std::vector<int> seen(IPFLOW_HASHSIZE), seen_rev(IPFLOW_HASHSIZE);
    uint32_t src = hton32(0xc0000201);
    for (uint32_t d = 0; d < 4096; d++) {
        uint32_t dst = hton32(0xc6336400 + d);
        unsigned b = ipflow_hash(dst, src, 0);
        ASSERT_LT(b, unsigned(IPFLOW_HASHSIZE));
        seen[b]++;
        seen_rev[ipflow_hash(src, dst, 0)]++;
    }
    for (int b = 0; b < IPFLOW_HASHSIZE; b++) {
        EXPECT_GT(seen[b], 0) << "bucket " << b;
        EXPECT_GT(seen_rev[b], 0) << "bucket " << b;
    }
    // The TOS is part of the key.
    EXPECT_NE(ipflow_hash(hton32(0xc6336409), src, 0), ipflow_hash(hton32(0xc6336409), src, 0x10));
}

}  // namespace
