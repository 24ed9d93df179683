// The Ethernet header's wire format alone: fields read from frames made by an outside packet
// tool, at any alignment, and a header written by the accessors judged by the packet checker.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pktcheck.h"
#include "sys/netif/ether_wire.h"

// Checks the Ethernet header accessors against literal frame bytes, in both directions. Reading
// starts from the hex strings in kFrames and compares the decoded fields with expectations written
// out separately. Writing starts from those expectations and must give back the same 14 header
// bytes. The other tests give the group-address predicates and the LLC/SNAP recognition cases that
// lie one bit or one byte away from a match. The function declared here is the C-compiled reader,
// so that both languages are held to the same table.
extern "C" uint16_t ether_wire_c_type(const void *hdr);

namespace {

using namespace korvan_test::pkt;

// The hex string holds 16 bytes: the 14-byte header and two bytes of payload. The remaining
// members repeat the header's content in readable form, so a new row must keep both in agreement.
struct Frame {
    const char *what;
    const char *hex;  // the first bytes of a frame
    const char *dst, *src;
    uint16_t type;
};

const Frame kFrames[] = {
    {"IPv4", "02 00 00 00 00 02 02 00 00 00 00 01 08 00 45 00", "02:00:00:00:00:02", "02:00:00:00:00:01", ETHERTYPE_IP},
    {"ARP request", "ff ff ff ff ff ff 02 00 00 00 00 01 08 06 00 01", "ff:ff:ff:ff:ff:ff", "02:00:00:00:00:01",
     ETHERTYPE_ARP},
    {"IPv6", "33 33 00 00 00 01 02 00 00 00 00 01 86 dd 60 00", "33:33:00:00:00:01", "02:00:00:00:00:01",
     ETHERTYPE_IPV6},
    {"802.1Q tagged", "02 00 00 00 00 02 02 00 00 00 00 01 81 00 a0 64", "02:00:00:00:00:02", "02:00:00:00:00:01",
     ETHERTYPE_VLAN},
    {"reverse ARP", "ff ff ff ff ff ff 02 00 00 00 00 01 80 35 00 01", "ff:ff:ff:ff:ff:ff", "02:00:00:00:00:01",
     ETHERTYPE_REVARP},
    {"PPPoE discovery", "ff ff ff ff ff ff 02 00 00 00 00 01 88 63 11 09", "ff:ff:ff:ff:ff:ff", "02:00:00:00:00:01",
     ETHERTYPE_PPPOEDISC},
    {"PPPoE session", "02 00 00 00 00 02 02 00 00 00 00 01 88 64 11 00", "02:00:00:00:00:02", "02:00:00:00:00:01",
     ETHERTYPE_PPPOE},
    {"slow protocols (LACP)", "01 80 c2 00 00 02 02 00 00 00 00 01 88 09 01 01", "01:80:c2:00:00:02",
     "02:00:00:00:00:01", ETHERTYPE_SLOWPROTOCOLS},
};

TEST(EtherWire, FieldsOfRealFramesAtAnyAlignment)
{
    for (const Frame &f : kFrames) {
        SCOPED_TRACE(f.what);
        Bytes frame = from_hex(f.hex);
        // The type field starts at byte 12, so a shift of 1 puts it at offset 13. Odd shifts catch
        // an accessor that loads it as an aligned 16-bit word.
        for (size_t shift = 0; shift < 8; shift++) {
            std::vector<uint8_t> buf(shift + frame.size());
            std::memcpy(buf.data() + shift, frame.data(), frame.size());
            const uint8_t *hdr = buf.data() + shift;
            EXPECT_EQ(ether_get_type(hdr), f.type) << "at offset " << shift;
            EXPECT_EQ(std::memcmp(ether_dhost(hdr), mac(f.dst).data(), ETHER_ADDR_LEN), 0);
            EXPECT_EQ(std::memcmp(ether_shost(hdr), mac(f.src).data(), ETHER_ADDR_LEN), 0);
            // The same bytes seen through the struct: this fails if padding or a changed member
            // moves a field away from its place on the wire.
            auto *rec = reinterpret_cast<const ether_header *>(hdr);
            EXPECT_EQ(std::memcmp(rec->ether_dhost, mac(f.dst).data(), ETHER_ADDR_LEN), 0);
            EXPECT_EQ(get_be16(rec->ether_type, 0), f.type);
        }
        EXPECT_EQ(ether_wire_c_type(frame.data()), f.type) << "read from C";
    }
}

TEST(EtherWire, WrittenHeadersAreWhatThePeerReads)
{
    for (const Frame &f : kFrames) {
        SCOPED_TRACE(f.what);
        Mac dst = mac(f.dst), src = mac(f.src);
        // Written at an odd address inside a frame of the minimum length, the rest zero.
        std::vector<uint8_t> buf(1 + ETHER_MIN_LEN - ETHER_CRC_LEN, 0xee);
        // Only the bytes behind the header are cleared. The header area keeps its 0xee filling, so
        // a byte that ether_put_header leaves out shows up in the comparisons below.
        std::memset(buf.data() + 1 + ETHER_HDR_LEN, 0, buf.size() - 1 - ETHER_HDR_LEN);
        ether_put_header(buf.data() + 1, dst.data(), src.data(), f.type);
        // A view, not a copy: the second check below sees the type that ether_set_type changes in
        // buf.
        std::span<const uint8_t> frame(buf.data() + 1, buf.size() - 1);
        EXPECT_TRUE(check(frame, ether().dst(dst).src(src).type(f.type)));
        EXPECT_EQ(buf[0], 0xee) << "nothing written before the header";
        Bytes want = from_hex(f.hex);
        // Stops after the header, because the fixture's two payload bytes were not written into
        // this frame.
        EXPECT_TRUE(std::equal(want.begin(), want.begin() + ETHER_HDR_LEN, frame.begin()));
        // The two halves of 0x0601 differ, so swapped bytes would read as 0x0106. Checking the
        // destination again shows that setting the type leaves it alone.
        ether_set_type(buf.data() + 1, 0x0601);
        EXPECT_TRUE(check(frame, ether().type(0x0601).dst(dst)));
    }
}

TEST(EtherWire, GroupAddresses)
{
    // The group bit is the lowest bit of the first octet: 0xfe has it clear, so fe:ff:ff:ff:ff:ff
    // is neither kind, while ff:ff:ff:ff:ff:fe is multicast but one bit short of broadcast.
    struct {
        const char *addr;
        bool multicast, broadcast;
    } cases[] = {
        {"ff:ff:ff:ff:ff:ff", true, true},  {"01:00:5e:00:00:01", true, false},  {"33:33:00:00:00:01", true, false},
        {"01:80:c2:00:00:02", true, false}, {"02:00:00:00:00:01", false, false}, {"fe:ff:ff:ff:ff:ff", false, false},
        {"ff:ff:ff:ff:ff:fe", true, false}, {"00:00:00:00:00:00", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.addr);
        Mac m = mac(c.addr);
        EXPECT_EQ(ether_is_multicast(m.data()) != 0, c.multicast);
        EXPECT_EQ(ether_is_broadcast(m.data()) != 0, c.broadcast);
    }
}

// 802.3 frames (made by scapy: Dot3/LLC/SNAP/IP and Dot3/LLC/STP): a length where the type
// stands, and an LLC header that announces SNAP only with both service points 0xaa and UI.
TEST(EtherWire, LlcAndSnapHeaders)
{
    struct {
        const char *what;
        const char *hex;
        uint16_t length;
        bool snap;
        uint16_t snap_type;
    } cases[] = {
        {"SNAP carrying IPv4", "02 00 00 00 00 02 02 00 00 00 00 01 00 1c aa aa 03 00 00 00 08 00 45 00", 0x1c, true,
         ETHERTYPE_IP},
        {"spanning-tree LLC", "01 80 c2 00 00 00 02 00 00 00 00 01 00 26 42 42 03 00 00 00 00 00", 0x26, false, 0},
        {"SNAP service points, not UI", "02 00 00 00 00 02 02 00 00 00 00 01 00 1c aa aa 13 00 00 00 08 00", 0x1c,
         false, 0},
        {"one service point SNAP", "02 00 00 00 00 02 02 00 00 00 00 01 00 1c aa 42 03 00 00 00 08 00", 0x1c, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes frame = from_hex(c.hex);
        // The SNAP type lies in bytes 20 and 21, so a fixture must reach that far before it is
        // read. A failed assertion ends the whole test, not just this case.
        ASSERT_GE(frame.size(), size_t(ETHER_SNAP_HDR_LEN));
        EXPECT_EQ(ether_get_type(frame.data()), c.length);
        EXPECT_LT(ether_get_type(frame.data()), ETHERTYPE_MIN) << "a length, not a type";
        EXPECT_EQ(ether_is_llc_snap(frame.data()) != 0, c.snap);
        // Without a SNAP header those two bytes mean something else; the zero in such rows is a
        // filler and is not compared.
        if (c.snap) {
            EXPECT_EQ(ether_snap_type(frame.data()), c.snap_type);
        }
    }
}

}  // namespace
