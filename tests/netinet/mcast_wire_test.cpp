// The IGMP and PIM wire headers on messages made by an outside packet tool, read at every
// alignment an mbuf may give them, and messages written by the setters summed by the packet
// checker's own checksum.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pktcheck.h"
#include "sys/netinet/igmp_wire.h"
#include "sys/netinet/pim_wire.h"

// Checks the header accessors in both directions. Known messages are placed at shifted addresses
// and read back field by field; then the setters fill a buffer of junk bytes, and the result must
// match the expected bytes exactly. Checksums are written in two passes: zero the field, sum the
// header, store the sum in wire order.
extern "C" int mcast_wire_c_type(const void *p);

namespace {

using Bytes = std::vector<uint8_t>;
namespace pk = korvan_test::pkt;

// Holds a message at a chosen offset from an 8-byte boundary. A shift of up to 8 leaves room for
// 128 bytes, and nothing checks this. p points into the object's own buf, so a copy would still
// point at the original's bytes.
struct Placed {
    alignas(8) uint8_t buf[128 + 8];
    uint8_t *p;
    Placed(const Bytes &b, size_t shift)
    {
        std::memset(buf, 0xee, sizeof buf);
        p = buf + shift;
        std::memcpy(p, b.data(), b.size());
    }
};

uint16_t sum_of(const uint8_t *p, size_t n) { return pk::internet_checksum(std::span<const uint8_t>(p, n)); }

// Gives the four bytes as they lie in memory, the form igmph_group returns, so the comparison
// holds on hosts of either byte order.
uint32_t raw(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    uint8_t x[4] = {a, b, c, d};
    uint32_t v;
    std::memcpy(&v, x, 4);
    return v;
}

// sum is a host-order number, while group keeps wire order as made by raw().
struct IgmpCase {
    const char *what, *hex;
    uint8_t type, code;
    uint16_t sum;
    uint32_t group;
};

// IGMP(type=..., mrcode=..., gaddr=...) from scapy's contrib layer, its checksums its own.
const IgmpCase kIgmp[] = {
    {"v2 general query, 10 s", "1164ee9b00000000", IGMP_HOST_MEMBERSHIP_QUERY, 100, 0xee9b, 0},
    {"v1 query", "1100eeff00000000", IGMP_HOST_MEMBERSHIP_QUERY, 0, 0xeeff, 0},
    {"v2 report", "1600fffbe9fc0007", IGMP_v2_HOST_MEMBERSHIP_REPORT, 0, 0xfffb, raw(233, 252, 0, 7)},
    {"v1 report", "120003fce9fc0007", IGMP_v1_HOST_MEMBERSHIP_REPORT, 0, 0x03fc, raw(233, 252, 0, 7)},
    {"leave", "1700fefbe9fc0007", IGMP_HOST_LEAVE_MESSAGE, 0, 0xfefb, raw(233, 252, 0, 7)},
};

TEST(IgmpWire, ToolMadeMessagesAtEveryAlignment)
{
    for (const IgmpCase &c : kIgmp)
        for (size_t shift = 0; shift < 8; shift++) {
            Bytes b = pk::from_hex(c.hex);
            Placed m(b, shift);
            EXPECT_EQ(igmph_type(m.p), c.type) << c.what;
            EXPECT_EQ(igmph_code(m.p), c.code) << c.what;
            EXPECT_EQ(igmph_cksum(m.p), c.sum) << c.what;
            EXPECT_EQ(igmph_group(m.p), c.group) << c.what;
            // Summing a message with its checksum in place gives 0: for the first case 0x1164 +
            // 0xee9b = 0xffff, whose complement is 0.
            EXPECT_EQ(sum_of(b.data(), b.size()), 0) << c.what;
            EXPECT_EQ(igmp_type_is_report(c.type) != 0, c.type == 0x12 || c.type == 0x16) << c.what;
        }
}

TEST(IgmpWire, SettersWriteWhatTheToolWrites)
{
    for (const IgmpCase &c : kIgmp) {
        // The 0x55 filler makes a byte that no setter wrote show up in the comparison. Shift 3
        // puts the checksum and the group at odd addresses.
        Placed m(Bytes(8, 0x55), 3);
        igmph_set_type(m.p, c.type);
        igmph_set_code(m.p, c.code);
        igmph_set_group(m.p, c.group);
        // The field must be zero while summing, or the filler would be counted in.
        igmph_set_cksum_raw(m.p, 0);
        uint16_t sum = sum_of(m.p, IGMP_MINLEN);
        // High byte first, so the raw setter gets wire order on any host: 0xee9b becomes ee 9b.
        uint8_t be[2] = {uint8_t(sum >> 8), uint8_t(sum)};
        uint16_t raw_sum;
        std::memcpy(&raw_sum, be, 2);
        igmph_set_cksum_raw(m.p, raw_sum);
        EXPECT_EQ(Bytes(m.p, m.p + 8), pk::from_hex(c.hex)) << c.what;
    }
    EXPECT_EQ(mcast_wire_c_type(pk::from_hex("1600fffbe9fc0007").data()), 0x16);
}

// PIMv2Hdr(type=0)/PIMv2Hello(holdtime 105), and PIMv2Hdr(type=1)/null-register flags/an inner
// UDP packet 198.51.100.1 > 233.252.0.9 (scapy sums a register over the whole message).
const Bytes kHello = pk::from_hex("2000df93000100020069");
// The message is 41 bytes, an odd length, so its last byte is summed as if a zero followed it.
const Bytes kRegister = pk::from_hex("2100b3584000000045000021000100003f116791c6336401e9fc000913881389000d80b668656c6c6f");

TEST(PimWire, ToolMadeMessagesAtEveryAlignment)
{
    for (size_t shift = 0; shift < 8; shift++) {
        Placed h(kHello, shift);
        EXPECT_EQ(pimh_version(h.p), 2u);
        EXPECT_EQ(pimh_type(h.p), 0u);
        EXPECT_EQ(pimh_cksum(h.p), 0xdf93);
        Placed r(kRegister, shift);
        EXPECT_EQ(pimh_version(r.p), unsigned(PIM_VERSION));
        EXPECT_EQ(pimh_type(r.p), unsigned(PIM_REGISTER));
        EXPECT_EQ(r.p[PIMH_VT], PIM_REG_VT);
        EXPECT_EQ(pimh_reg_flags(r.p), PIM_NULL_REGISTER);
        const uint8_t *inner = r.p + PIMH_REG_INNER;
        EXPECT_EQ(inner[0], 0x45);
        EXPECT_EQ(inner[16], 233);
    }
    EXPECT_EQ(sum_of(kRegister.data(), kRegister.size()), 0);
}

TEST(PimWire, RegisterHeaderWrittenWithItsEightByteChecksum)
{
    Placed r(Bytes(PIM_REG_HDR_LEN, 0xaa), 5);
    pimh_set_vt(r.p, PIM_VERSION, PIM_REGISTER);
    // Cleared by hand, or the 0xaa filler would stay in the header and in the sum.
    r.p[PIMH_RESERVED] = 0;
    pimh_set_reg_flags(r.p, PIM_BORDER_REGISTER);
    pimh_set_cksum_raw(r.p, 0);
    // Only the eight header bytes are summed, not an inner packet: 0x2100 + 0x8000 = 0xa100, whose
    // complement is 0x5eff.
    uint16_t sum = sum_of(r.p, PIM_REG_HDR_LEN);
    uint8_t be[2] = {uint8_t(sum >> 8), uint8_t(sum)};
    uint16_t raw_sum;
    std::memcpy(&raw_sum, be, 2);
    pimh_set_cksum_raw(r.p, raw_sum);
    EXPECT_EQ(Bytes(r.p, r.p + 8), pk::from_hex("21005eff80000000"));
    EXPECT_EQ(sum_of(r.p, PIM_REG_HDR_LEN), 0);
}

}  // namespace
