// The GRE and minimal-encapsulation layouts on byte fixtures: header lengths by flags, the
// version and the bits no receiver here knows, and the forwarding header's length by its S bit.
#include <gtest/gtest.h>

#include <cstdint>

#include "sys/netif/gre_wire.h"

namespace {

TEST(GreWire, HeaderLengthByFlags)
{
    struct {
        uint16_t flags;
        unsigned len;
    } const cases[] = {
        {0x0000, 4},  {0x8000, 8}, {0x2000, 8}, {0x1000, 8},  {0xa000, 12},
        {0xb000, 16}, {0x4000, 8}, {0xc000, 8}, {0x3000, 12}, {0x0007, 4},
    };
    for (const auto &c : cases)
        EXPECT_EQ(greh_len(c.flags), c.len) << std::hex << c.flags;
}

TEST(GreWire, FieldsAndUnknownBits)
{
    const uint8_t h[] = {0xb0, 0x01, 0x86, 0xdd};
    EXPECT_EQ(greh_flags(h), 0xb001);
    EXPECT_EQ(greh_ptype(h), GRE_PTYPE_IPV6);
    EXPECT_EQ(greh_version(h), 1u);
    struct {
        uint16_t flags;
        bool unknown;
    } const cases[] = {{0x0000, false}, {0xb000, false}, {0x4000, false}, {0x0800, true},
                       {0x0100, true},  {0x0080, true},  {0x0008, true},  {0x0007, false}};
    for (const auto &c : cases)
        EXPECT_EQ(greh_unknown_bits(c.flags) != 0, c.unknown) << std::hex << c.flags;
    uint8_t w[4] = {};
    greh_set(w, 0x2000, GRE_PTYPE_IPV4);
    EXPECT_EQ(w[0], 0x20);
    EXPECT_EQ(w[1], 0x00);
    EXPECT_EQ(w[2], 0x08);
    EXPECT_EQ(w[3], 0x00);
}

TEST(GreWire, ForwardingHeaderLength)
{
    const uint8_t plain[] = {1, 0x00, 0, 0, 198, 51, 100, 1};
    const uint8_t with_source[] = {6, 0x80, 0, 0, 198, 51, 100, 1, 203, 0, 113, 7};
    EXPECT_EQ(mobh_len(plain), unsigned(MOB_HDR_LEN));
    EXPECT_EQ(mobh_len(with_source), unsigned(MOB_HDR_LEN_S));
}

}  // namespace
