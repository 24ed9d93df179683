// The TAP driver's virtio header both ways, on frames made by scapy (their checksums are
// scapy's): the marks a received header gives, the header and seeded checksum fields of a
// frame to send (completed here the way Linux completes them, they must give scapy's sums),
// and headers that contradict their frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/ltap/ltap_vnet.h"
#include "drivers/ltap/vnet_wire.h"
#include "sys/mem/mbuf.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes from_hex(const std::string &h)
{
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

// Ethernet, IPv4 (DF), TCP with 109 bytes of data.
const Bytes kTcp4 = from_hex(
    "020000000002020000000001080045000095000140004006b65ec0000201c000020213899c40000003e8000007d0501801f63af30000"
    "6162636465666768696a6b6c6d6e6f707172737475767778797a303132333435363738396162636465666768696a6b6c6d6e6f707172"
    "737475767778797a303132333435363738396162636465666768696a6b6c6d6e6f707172737475767778797a3031323334353637383978");
// Ethernet, IPv4, UDP with 19 bytes (an odd length).
const Bytes kUdp4 = from_hex(
    "02000000000202000000000108004500002f000200004011f6b8c0000201c000020200350fa0001b95c2646174616772616d206f66206f"
    "6464206c656e");
// Ethernet, IPv6, TCP with 101 bytes.
const Bytes kTcp6 = from_hex(
    "02000000000202000000000186dd600000000079064020010db800000000000000000000000120010db80000000000000000000000021389"
    "9c400000000100000002501020001e4200007a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a"
    "7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a"
    "7a7a7a7a7a7a7a");
// Ethernet, IPv6, UDP with 9 bytes.
const Bytes kUdp6 =
    from_hex("02000000000202000000000186dd600000000011114020010db800000000000000000000000120010db8000000000000"
             "00000000000200090009001174e968656c6c6f20736978");
// Ethernet with a VLAN tag (5), IPv4, TCP with 6 bytes.
const Bytes kVlan4 =
    from_hex("0200000000020200000000018100000508004500002e000100004006f6c5c0000201c0000202000100020000000000"
             "00000050022000caa80000746167676564");

Bytes vnet(uint8_t flags, uint8_t gso, uint16_t start, uint16_t off, uint16_t gso_size = 0, uint16_t hdr_len = 0)
{
    Bytes h(VNET_HDR_LEN, 0);
    vnet_set_flags(h.data(), flags);
    vnet_set_gso_type(h.data(), gso);
    vnet_set_csum_start(h.data(), start);
    vnet_set_csum_offset(h.data(), off);
    vnet_set_gso_size(h.data(), gso_size);
    vnet_set_hdr_len(h.data(), hdr_len);
    return h;
}

// Linux's part: the ones'-complement sum from start to the end, stored at start + off. Written
// here on its own, apart from the driver's summing.
void complete_like_linux(Bytes &f, size_t start, size_t off)
{
    uint32_t sum = 0;
    for (size_t i = start; i < f.size(); i += 2)
        sum += static_cast<uint32_t>(f[i]) << 8 | (i + 1 < f.size() ? f[i + 1] : 0);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    sum = ~sum & 0xffff;
    f[start + off] = static_cast<uint8_t>(sum >> 8);
    f[start + off + 1] = static_cast<uint8_t>(sum);
}

TEST(LtapVnetRx, MarksOfWhatLinuxSays)
{
    struct row {
        const char *what;
        const Bytes *frame;
        Bytes vh;
        uint32_t flags, data, segsz;
    } rows[] = {
        {"nothing said", &kTcp4, vnet(0, 0, 0, 0), 0, 0, 0},
        {"TCP/IPv4 left to us", &kTcp4, vnet(VNET_F_NEEDS_CSUM, 0, 34, 16), M_CSUM_TCPv4 | M_CSUM_PARTIAL,
         20u << 16 | 16, 0},
        {"UDP/IPv4 left to us", &kUdp4, vnet(VNET_F_NEEDS_CSUM, 0, 34, 6), M_CSUM_UDPv4 | M_CSUM_PARTIAL, 20u << 16 | 6,
         0},
        {"TCP/IPv6 left to us", &kTcp6, vnet(VNET_F_NEEDS_CSUM, 0, 54, 16), M_CSUM_TCPv6 | M_CSUM_PARTIAL,
         40u << 16 | 16, 0},
        // Checked by Linux: the stack checks again (the sum is complete; nothing to mark).
        {"UDP/IPv6 checked", &kUdp6, vnet(VNET_F_DATA_VALID, 0, 0, 0), 0, 0, 0},
        {"TCP/IPv4 checked", &kTcp4, vnet(VNET_F_DATA_VALID, 0, 0, 0), 0, 0, 0},
        {"tagged, left to us", &kVlan4, vnet(VNET_F_NEEDS_CSUM, 0, 38, 16), M_CSUM_TCPv4 | M_CSUM_PARTIAL,
         20u << 16 | 16, 0},
        {"IPv4 segments joined", &kTcp4, vnet(VNET_F_NEEDS_CSUM, VNET_GSO_TCPV4, 34, 16, 36, 66),
         M_CSUM_TCPv4 | M_CSUM_PARTIAL | M_CSUM_TSOv4, 20u << 16 | 16, 36},
        {"IPv4 segments joined, ECN", &kTcp4, vnet(VNET_F_NEEDS_CSUM, VNET_GSO_TCPV4 | VNET_GSO_ECN, 34, 16, 36, 66),
         M_CSUM_TCPv4 | M_CSUM_PARTIAL | M_CSUM_TSOv4, 20u << 16 | 16, 36},
        // Linux names its linear part as the header length: it is not taken at its word.
        {"IPv6 segments joined", &kTcp6, vnet(VNET_F_NEEDS_CSUM, VNET_GSO_TCPV6, 54, 16, 50, 200),
         M_CSUM_TCPv6 | M_CSUM_PARTIAL | M_CSUM_TSOv6, 40u << 16 | 16, 50},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        struct ltap_rx_marks mk;
        ASSERT_EQ(ltap_vnet_rx_marks(r.vh.data(), r.frame->data(), r.frame->size(), r.frame->size(), &mk), 0);
        EXPECT_EQ(mk.csum_flags, r.flags);
        EXPECT_EQ(mk.csum_data, r.data);
        EXPECT_EQ(mk.segsz, r.segsz);
    }
}

TEST(LtapVnetRx, HeadersThatDoNotFitTheirFrame)
{
    struct row {
        const char *what;
        const Bytes *frame;
        Bytes vh;
    } rows[] = {
        {"checksum past the end", &kUdp4, vnet(VNET_F_NEEDS_CSUM, 0, 60, 6)},
        {"start inside the IPv4 header", &kTcp4, vnet(VNET_F_NEEDS_CSUM, 0, 30, 16)},
        {"start inside the IPv6 header", &kTcp6, vnet(VNET_F_NEEDS_CSUM, 0, 40, 16)},
        {"IPv4 segments in an IPv6 frame", &kTcp6, vnet(VNET_F_NEEDS_CSUM, VNET_GSO_TCPV4, 54, 16, 50)},
        {"IPv6 segments in an IPv4 frame", &kTcp4, vnet(VNET_F_NEEDS_CSUM, VNET_GSO_TCPV6, 34, 16, 36)},
        {"segments without a checksum left", &kTcp4, vnet(0, VNET_GSO_TCPV4, 34, 16, 36)},
        {"segments of size 0", &kTcp4, vnet(VNET_F_NEEDS_CSUM, VNET_GSO_TCPV4, 34, 16, 0)},
        {"UDP segments (never offered)", &kUdp4, vnet(VNET_F_NEEDS_CSUM, VNET_GSO_UDP, 34, 6, 8)},
        {"TCP segments of a UDP checksum", &kUdp4, vnet(VNET_F_NEEDS_CSUM, VNET_GSO_TCPV4, 34, 6, 8)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        struct ltap_rx_marks mk;
        EXPECT_EQ(ltap_vnet_rx_marks(r.vh.data(), r.frame->data(), r.frame->size(), r.frame->size(), &mk), EINVAL);
    }
    // Not even a network header.
    struct ltap_rx_marks mk;
    Bytes vh = vnet(VNET_F_NEEDS_CSUM, 0, 34, 16);
    EXPECT_EQ(ltap_vnet_rx_marks(vh.data(), kTcp4.data(), 14, 14, &mk), EINVAL);
    Bytes bad = kTcp4;
    bad[14] = 0x55;  // version 5
    EXPECT_EQ(ltap_vnet_rx_marks(vh.data(), bad.data(), bad.size(), bad.size(), &mk), EINVAL);
}

// A checksum left to the hardware that is not the transport's behind the network header (an
// encapsulated packet's inner one, or a field TCP and UDP do not have) is finished by the
// driver, and nothing is marked; it is refused only where it cannot lie in the frame.
TEST(LtapVnetRx, OtherChecksumsAreFinishedInSoftware)
{
    struct row {
        const char *what;
        const Bytes *frame;
        Bytes vh;
        uint32_t start, off;
    } rows[] = {
        {"start past the IPv4 header", &kTcp4, vnet(VNET_F_NEEDS_CSUM, 0, 38, 16), 38, 16},
        {"no TCP or UDP checksum offset", &kTcp4, vnet(VNET_F_NEEDS_CSUM, 0, 34, 10), 34, 10},
        {"IPv6, an odd offset", &kTcp6, vnet(VNET_F_NEEDS_CSUM, 0, 54, 3), 54, 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        struct ltap_rx_marks mk;
        ASSERT_EQ(ltap_vnet_rx_marks(r.vh.data(), r.frame->data(), r.frame->size(), r.frame->size(), &mk), 0);
        EXPECT_EQ(mk.csum_flags, 0u);
        EXPECT_EQ(mk.finish_start, r.start);
        EXPECT_EQ(mk.finish_off, r.off);
    }
    // Joined segments need the transport's own checksum.
    struct ltap_rx_marks mk;
    Bytes vh = vnet(VNET_F_NEEDS_CSUM, VNET_GSO_TCPV4, 38, 16, 36);
    EXPECT_EQ(ltap_vnet_rx_marks(vh.data(), kTcp4.data(), kTcp4.size(), kTcp4.size(), &mk), EINVAL);
}

// The driver's own completion of a checksum left partial (a frame queued before the receive
// offload was switched off) gives scapy's sum, at any split of the frame into pieces.
TEST(LtapVnetRx, CompletionInPiecesGivesTheRightSum)
{
    for (const Bytes *f : {&kTcp4, &kUdp4, &kTcp6, &kUdp6}) {
        size_t start = (*f)[12] == 0x86 ? 54 : 34;
        size_t off = (*f)[start == 54 ? 20 : 23] == 6 ? 16 : 6;
        uint16_t want = static_cast<uint16_t>((*f)[start + off] << 8 | (*f)[start + off + 1]);
        // Seed the field as Linux leaves it: the pseudo-header sum, then what follows makes
        // the rest. The seed comes from the tx side, checked against scapy below.
        Bytes g = *f;
        uint8_t vh[VNET_HDR_LEN];
        uint32_t flags =
            start == 54 ? (off == 16 ? M_CSUM_TCPv6 : M_CSUM_UDPv6) : (off == 16 ? M_CSUM_TCPv4 : M_CSUM_UDPv4);
        ASSERT_GT(ltap_vnet_tx_header(vh, g.data(), g.size(), g.size(), flags,
                                      static_cast<uint32_t>(start - 14) << 16 | off, 0),
                  0);
        for (size_t cut = 1; cut < g.size() - start; cut += 7) {
            uint32_t sum = ltap_sum_add(0, g.data() + start, cut, 0);
            sum = ltap_sum_add(sum, g.data() + start + cut, g.size() - start - cut, cut);
            EXPECT_EQ(ltap_sum_fold(sum), want) << "cut at " << cut;
        }
    }
}

TEST(LtapVnetTx, SeededChecksumsCompleteToTheRightSums)
{
    struct row {
        const char *what;
        const Bytes *frame;
        uint32_t flags;
        size_t start, off;
    } rows[] = {
        {"TCP/IPv4", &kTcp4, M_CSUM_TCPv4, 34, 16},         {"UDP/IPv4", &kUdp4, M_CSUM_UDPv4, 34, 6},
        {"TCP/IPv6", &kTcp6, M_CSUM_TCPv6, 54, 16},         {"UDP/IPv6", &kUdp6, M_CSUM_UDPv6, 54, 6},
        {"tagged TCP/IPv4", &kVlan4, M_CSUM_TCPv4, 38, 16},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        Bytes f = *r.frame;
        f[r.start + r.off] = f[r.start + r.off + 1] = 0;  // output leaves it to the interface
        uint8_t vh[VNET_HDR_LEN];
        size_t l3 = r.start - (r.frame == &kVlan4 ? 18 : 14);
        int changed =
            ltap_vnet_tx_header(vh, f.data(), f.size(), f.size(), r.flags, static_cast<uint32_t>(l3) << 16 | r.off, 0);
        EXPECT_EQ(changed, static_cast<int>(r.start + r.off + 2));
        EXPECT_EQ(vnet_flags(vh), VNET_F_NEEDS_CSUM);
        EXPECT_EQ(vnet_gso_type(vh), VNET_GSO_NONE);
        EXPECT_EQ(vnet_csum_start(vh), r.start);
        EXPECT_EQ(vnet_csum_offset(vh), r.off);
        complete_like_linux(f, r.start, r.off);
        EXPECT_EQ(f, *r.frame);
    }
}

TEST(LtapVnetTx, SegmentationFrames)
{
    // IPv4: the header checksum is left to the interface as well; Linux wants it right.
    Bytes f = kTcp4;
    f[24] = f[25] = 0;
    f[50] = f[51] = 0;
    uint8_t vh[VNET_HDR_LEN];
    ASSERT_EQ(ltap_vnet_tx_header(vh, f.data(), f.size(), f.size(), M_CSUM_TSOv4 | M_CSUM_IPv4, 20u << 16 | 16, 36),
              52);
    EXPECT_EQ(vnet_gso_type(vh), VNET_GSO_TCPV4);
    EXPECT_EQ(vnet_gso_size(vh), 36);
    EXPECT_EQ(vnet_hdr_len(vh), 14 + 20 + 20);
    EXPECT_EQ(vnet_csum_start(vh), 34);
    EXPECT_EQ(Bytes(f.begin() + 24, f.begin() + 26), Bytes(kTcp4.begin() + 24, kTcp4.begin() + 26));
    complete_like_linux(f, 34, 16);
    EXPECT_EQ(f, kTcp4);

    Bytes g = kTcp6;
    g[70] = g[71] = 0;
    ASSERT_EQ(ltap_vnet_tx_header(vh, g.data(), g.size(), g.size(), M_CSUM_TSOv6, 40u << 16 | 16, 50), 72);
    EXPECT_EQ(vnet_gso_type(vh), VNET_GSO_TCPV6);
    EXPECT_EQ(vnet_gso_size(vh), 50);
    EXPECT_EQ(vnet_hdr_len(vh), 14 + 40 + 20);
    complete_like_linux(g, 54, 16);
    EXPECT_EQ(g, kTcp6);
}

TEST(LtapVnetTx, MarksTheHeadersContradict)
{
    struct row {
        const char *what;
        const Bytes *frame;
        uint32_t flags, data, segsz;
    } rows[] = {
        {"IPv4 header length 24 against 20", &kTcp4, M_CSUM_TCPv4, 24u << 16 | 16, 0},
        {"IPv6 marks on IPv4", &kTcp4, M_CSUM_TCPv6, 40u << 16 | 16, 0},
        {"IPv4 marks on IPv6", &kTcp6, M_CSUM_TCPv4, 20u << 16 | 16, 0},
        {"no TCP or UDP field", &kTcp4, M_CSUM_TCPv4, 20u << 16 | 12, 0},
        {"segmentation of size 0", &kTcp4, M_CSUM_TSOv4, 20u << 16 | 16, 0},
        {"segmentation of a UDP field", &kUdp4, M_CSUM_TSOv4, 20u << 16 | 6, 100},
        {"network header past the frame", &kUdp4, M_CSUM_UDPv4, 60u << 16 | 6, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        Bytes f = *r.frame;
        uint8_t vh[VNET_HDR_LEN];
        EXPECT_EQ(ltap_vnet_tx_header(vh, f.data(), f.size(), f.size(), r.flags, r.data, r.segsz), -1);
    }
    // Nothing left to the interface: a plain header, nothing changed.
    Bytes f = kTcp4;
    uint8_t vh[VNET_HDR_LEN];
    EXPECT_EQ(ltap_vnet_tx_header(vh, f.data(), f.size(), f.size(), M_CSUM_IPv4, 20u << 16, 0), 0);
    EXPECT_EQ(Bytes(vh, vh + VNET_HDR_LEN), Bytes(VNET_HDR_LEN, 0));
    EXPECT_EQ(f, kTcp4);
}

}  // namespace
