// The spanning-tree frames on byte fixtures (made with an outside packet tool): a
// configuration BPDU and a notification read through the accessors at every alignment, the
// same frames written by them, and the classification of frames spoiled one field at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sys/bridge/bpdu_wire.h"
#include "sys/bridge/bridge_ioctl.h"

// C linkage keeps the name unmangled, so this links to the function built by the C compiler and
// both languages' reading of the header can be compared.
extern "C" int bpdu_wire_c_classify(const uint8_t *p, size_t len);

namespace {

using Bytes = std::vector<uint8_t>;

// Turns each pair of digits into one byte, so "0180" gives 0x01, 0x80. An odd last digit is
// dropped silently; std::stoul throws if a pair does not start with a hex digit.
Bytes hex(const std::string &s)
{
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

// Root 4096/00:11:22:33:44:55, cost 19, bridge 32768/aa:bb:cc:dd:ee:ff, port 0x8002, age 1 s,
// max age 20 s, hello 2 s, forward delay 15 s, flags TC and TCA.
const Bytes kConfig = hex("0180c2000000020000000001002642420300000000811000001122334455000000138000aabbccddeeff80020100"
                          "140002000f00");
// The length field 0x0007 counts the three LLC bytes 42 42 03 and the four BPDU bytes, not the
// 14-byte Ethernet header: 21 bytes in all.
const Bytes kTcn = hex("0180c2000000020000000001000742420300000080");
// Must equal bytes 6 to 11 of both fixtures, since the write test compares whole frames.
const uint8_t kSrc[6] = {0x02, 0, 0, 0, 0, 0x01};

TEST(BpduWire, ConfigReadsAtEveryAlignment)
{
    ASSERT_EQ(kConfig.size(), static_cast<size_t>(BPDU_CONFIG_FRAME_LEN));
    // Eight successive start offsets cover every address modulo 8, so the 16, 32 and 64-bit fields
    // are each read from misaligned places too.
    for (size_t align = 0; align < 8; align++) {
        Bytes buf(align + kConfig.size());
        std::memcpy(buf.data() + align, kConfig.data(), kConfig.size());
        const uint8_t *f = buf.data() + align;
        EXPECT_TRUE(bpdu_is_group_addr(f));
        EXPECT_EQ(get_be16(f, BPDU_LEN_OFF), BPDU_CONFIG_LEN);
        const uint8_t *p = f + BPDU_ETHER_HDR_LEN;
        // Classification starts at the DSAP, after the Ethernet header. A failed assertion ends
        // the test before the fields are read.
        ASSERT_EQ(bpdu_classify(p, BPDU_CONFIG_LEN), BPDU_TYPE_CONFIG) << "alignment " << align;
        struct bpdu_config c;
        bpdu_config_read(p, &c);
        EXPECT_EQ(c.root, 0x1000001122334455ull);
        EXPECT_EQ(c.cost, 19u);
        EXPECT_EQ(c.bridge, 0x8000aabbccddeeffull);
        EXPECT_EQ(c.port, 0x8002);
        // Times are in units of 1/256 second: the wire bytes 01 00 are 256, which is 1 s.
        EXPECT_EQ(c.message_age, 256);
        EXPECT_EQ(c.max_age, 20 * 256);
        EXPECT_EQ(c.hello_time, 2 * 256);
        EXPECT_EQ(c.forward_delay, 15 * 256);
        EXPECT_EQ(c.flags, BPDU_FLAG_TC | BPDU_FLAG_TCA);
    }
}

TEST(BpduWire, WrittenFramesMatchTheFixtures)
{
    struct bpdu_config c = {0x1000001122334455ull, 19, 0x8000aabbccddeeffull, 0x8002, 256, 5120, 512, 3840,
                            BPDU_FLAG_TC | BPDU_FLAG_TCA};
    // The 0xee fill exposes any byte the writer leaves unset, because the fixture comparison
    // covers the full frame.
    Bytes f(BPDU_CONFIG_FRAME_LEN, 0xee);
    bpdu_config_write(f.data(), kSrc, &c);
    EXPECT_EQ(f, kConfig);
    Bytes t(BPDU_TCN_FRAME_LEN, 0xee);
    bpdu_tcn_write(t.data(), kSrc);
    EXPECT_EQ(t, kTcn);
    EXPECT_EQ(bpdu_classify(t.data() + BPDU_ETHER_HDR_LEN, BPDU_TCN_LEN), BPDU_TYPE_TCN);
}

TEST(BpduWire, SpoiledFramesAreRefused)
{
    struct row {
        const char *what;
        size_t off;       // from the DSAP on
        uint8_t value;
        size_t len;       // bytes offered from the DSAP on
        int expect;
    } rows[] = {
        {"as made", 0, 0x42, BPDU_CONFIG_LEN, BPDU_TYPE_CONFIG},
        {"DSAP", BPDU_DSAP_OFF, 0x43, BPDU_CONFIG_LEN, -1},
        {"SSAP", BPDU_SSAP_OFF, 0xaa, BPDU_CONFIG_LEN, -1},
        {"control", BPDU_CTL_OFF, 0x13, BPDU_CONFIG_LEN, -1},
        {"protocol identifier", BPDU_PROTO_OFF + 1, 0x01, BPDU_CONFIG_LEN, -1},
        {"version 2 (rapid)", BPDU_VERSION_OFF, 0x02, BPDU_CONFIG_LEN, -1},
        {"unknown type", BPDU_TYPE_OFF, 0x02, BPDU_CONFIG_LEN, -1},
        {"37 bytes of a config", 0, 0x42, BPDU_CONFIG_LEN - 1, -1},
        {"6 bytes", 0, 0x42, 6, -1},
        {"a notification's 7 bytes", BPDU_TYPE_OFF, BPDU_TYPE_TCN, BPDU_TCN_LEN, BPDU_TYPE_TCN},
    };
    for (const row &r : rows) {
        Bytes b(kConfig.begin() + BPDU_ETHER_HDR_LEN, kConfig.end());
        // A fresh copy per row keeps the faults separate. Rows that store 0x42 at offset 0 change
        // nothing, so only their length is on trial.
        b[r.off] = r.value;
        EXPECT_EQ(bpdu_classify(b.data(), r.len), r.expect) << r.what;
        EXPECT_EQ(bpdu_wire_c_classify(b.data(), r.len), r.expect) << r.what << " (from C)";
    }
}

TEST(BpduWire, BridgeIdKeepsThePriorityInTheTopBits)
{
    // Bytes of 0x80 and above matter here: 0x90 shifted left by 24 as a 32-bit int would turn
    // negative, and widening it would fill the priority bits with ones.
    const uint8_t high[6] = {0xff, 0x80, 0x90, 0xa0, 0xb0, 0xc0};
    uint64_t id = bpdu_bridge_id(0x8000, high);
    EXPECT_EQ(id >> 48, 0x8000u) << "no sign extension of address bytes";
    EXPECT_EQ(id, 0x8000ff8090a0b0c0ull);
    EXPECT_EQ(bpdu_bridge_id(0, high) >> 48, 0u);
}

TEST(BridgeRecords, ControlRecordsHaveTheirClientSizes)
{
    EXPECT_EQ(sizeof(struct bridge_member_req), 24u);
    EXPECT_EQ(sizeof(struct bridge_addr_req), 28u);
    EXPECT_EQ(sizeof(struct bridge_param), 4u);
    EXPECT_EQ(sizeof(struct bridge_list_req), 8u);
    // Bits 16 to 28 of an ioctl command hold the argument size, hence the 13-bit mask.
    EXPECT_EQ((SIOCGDRVSPEC >> 16) & 0x1fff, 28u) << "the command encodes the 28-byte header";
}

}  // namespace
