// ECN at tunnel ends, exhaustively: every inner TOS at ingress and every outer codepoint at
// egress in each mode, and the IPv6 forms on flow words (version and flow label untouched).
#include <gtest/gtest.h>

#include <cstdint>

#include "plat/byteorder.h"
#include "sys/netinet/ip_ecn.h"

namespace {

// Runs whole ranges of input bytes through the ingress and egress functions and compares the
// results with two small model functions. The IPv6 test uses the same models and wraps their
// answer in a flow word. The mode 7 is expected to act like ECN_NOCARE and pass the byte through.
constexpr int kModes[] = {ECN_ALLOWED, ECN_FORBIDDEN, ECN_NOCARE, 7};

// What each mode makes of the outer TOS at ingress.
uint8_t expected_ingress(int mode, uint8_t inner)
{
    // Clears the two low ECN bits and keeps the upper six, so an inner 0xb9 gives 0xb8.
    if (mode == ECN_ALLOWED || mode == ECN_FORBIDDEN)
        return inner & 0xfc;
    return inner;
}

// What each mode makes of the inner TOS at egress.
uint8_t expected_egress(int mode, uint8_t outer, uint8_t inner)
{
    // A nonzero outer codepoint sets both low bits: outer 0xb9 turns inner 0x00 into 0x03, while
    // outer 0xb8 leaves it alone.
    if (mode == ECN_ALLOWED && (outer & 3) != 0)
        return inner | 3;
    return inner;
}

TEST(Ecn, IngressOfEveryInnerTos)
{
    for (int mode : kModes)
        for (int tos = 0; tos < 256; tos++) {
            // The outer byte starts as 0x5a so that a call which fails to write it shows up.
            uint8_t inner = static_cast<uint8_t>(tos), outer = 0x5a;
            ip_ecn_ingress(mode, &outer, &inner);
            EXPECT_EQ(outer, expected_ingress(mode, inner)) << "mode " << mode << " tos " << tos;
            EXPECT_EQ(inner, tos) << "the inner byte is only read";
        }
}

TEST(Ecn, EgressOfEveryOuterCodepoint)
{
    for (int mode : kModes)
        for (int outer_ecn = 0; outer_ecn < 4; outer_ecn++)
            for (int tos = 0; tos < 256; tos++) {
                // 0xb8 has its low two bits clear, so the OR sets exactly the codepoint, and its
                // upper bits would show if they leaked into inner.
                uint8_t outer = static_cast<uint8_t>(0xb8 | outer_ecn), inner = static_cast<uint8_t>(tos);
                ip_ecn_egress(mode, &outer, &inner);
                EXPECT_EQ(inner, expected_egress(mode, outer, static_cast<uint8_t>(tos)))
                    << "mode " << mode << " outer " << outer_ecn << " inner " << tos;
            }
}

TEST(Ecn, NamedCases)
{
    struct {
        int mode;
        uint8_t inner, outer;
    } const ingress[] = {
        {ECN_NOCARE, 0x03, 0x03}, {ECN_ALLOWED, 0x03, 0x00}, {ECN_FORBIDDEN, 0x03, 0x00}, {ECN_ALLOWED, 0xb9, 0xb8}};
    for (const auto &c : ingress) {
        uint8_t out = 0xff;
        ip_ecn_ingress(c.mode, &out, &c.inner);
        EXPECT_EQ(out, c.outer);
    }
}

// Builds the word in network byte order, as it lies in a packet: version 6, class 0x11 and label
// 0x12345 give the bytes 61 11 23 45.
uint32_t word(unsigned version, uint8_t tclass, uint32_t label)
{
    uint32_t w;
    put_be32(&w, 0, version << 28 | uint32_t(tclass) << 20 | (label & 0xfffff));
    return w;
}

TEST(Ecn, Ipv6FlowWords)
{
    for (int mode : kModes)
        for (int tc = 0; tc < 256; tc++) {
            // The two labels differ, so copying the whole word instead of the class would be
            // caught.
            uint32_t inner = word(6, static_cast<uint8_t>(tc), 0xabcde), outer = word(6, 0x11, 0x12345);
            ip6_ecn_ingress(mode, &outer, &inner);
            EXPECT_EQ(outer, word(6, expected_ingress(mode, static_cast<uint8_t>(tc)), 0x12345))
                << "ingress mode " << mode << " class " << tc;
            EXPECT_EQ(inner, word(6, static_cast<uint8_t>(tc), 0xabcde));
            for (int ecn = 0; ecn < 4; ecn++) {
                uint32_t o = word(6, static_cast<uint8_t>(0x20 | ecn), 0x1),
                         in = word(6, static_cast<uint8_t>(tc), 0xfedcb);
                ip6_ecn_egress(mode, &o, &in);
                uint8_t want = expected_egress(mode, static_cast<uint8_t>(ecn), static_cast<uint8_t>(tc));
                EXPECT_EQ(in, word(6, want, 0xfedcb)) << "egress mode " << mode << " outer " << ecn << " class " << tc;
                EXPECT_EQ(o, word(6, static_cast<uint8_t>(0x20 | ecn), 0x1));
            }
        }
}

TEST(EcnDeathTest, NullPointersStopTheProcess)
{
    uint8_t b = 0;
    uint32_t w = 0;
    // Each death test passes only one null pointer, so the message must come from the check of
    // that argument.
    EXPECT_DEATH(ip_ecn_ingress(ECN_ALLOWED, nullptr, &b), "NULL pointer passed to ip_ecn_ingress");
    EXPECT_DEATH(ip_ecn_egress(ECN_ALLOWED, &b, nullptr), "NULL pointer passed to ip_ecn_egress");
    EXPECT_DEATH(ip6_ecn_ingress(ECN_ALLOWED, &w, nullptr), "NULL pointer passed to ip6_ecn_ingress");
    EXPECT_DEATH(ip6_ecn_egress(ECN_ALLOWED, nullptr, &w), "NULL pointer passed to ip6_ecn_egress");
}

}  // namespace
