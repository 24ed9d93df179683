// The capture records on byte fixtures: a read buffer of two records laid out as a capture
// client expects them (time stamp, lengths, header length, padding to 4-byte boundaries), the
// capture header lengths of the link types, the peer record, and a program record.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "plat/byteorder.h"
#include "sys/netif/bpf_wire.h"

extern "C" uint32_t bpf_wire_c_hdrlen(uint32_t linkhdr);

namespace {

TEST(BpfWire, CaptureHeaderLengths)
{
    struct row {
        uint32_t linkhdr, hdrlen;
    } rows[] = {{14, 18}, {4, 20}, {0, 20}, {16, 20}, {1, 19}, {24, 20}};
    for (const row &r : rows) {
        EXPECT_EQ(bpf_hdrlen_for(r.linkhdr), r.hdrlen) << r.linkhdr;
        EXPECT_EQ((bpf_hdrlen_for(r.linkhdr) + r.linkhdr) % BPF_ALIGNMENT, 0u) << r.linkhdr;
    }
    EXPECT_EQ(bpf_wire_c_hdrlen(14), 18u);
}

// Two records as a capture reader finds them: a 60-byte Ethernet frame (18-byte capture header,
// so the IPv4 header behind the Ethernet one lands on a 4-byte boundary), then a 3-byte one
// starting at the next multiple of 4.
TEST(BpfWire, ReadBufferFixture)
{
    const std::vector<uint8_t> buf = {
        0x10, 0x00, 0x00, 0x00, 0x20, 0xa1, 0x07, 0x00, 0x3c, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x00, 0x00, 0x12, 0x00,
    };
    std::vector<uint8_t> b = buf;
    b.resize(18 + 60, 0xee);
    b.resize(BPF_WORDALIGN(18 + 60), 0);
    const size_t second = b.size();
    const uint8_t rec2[] = {0x11, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0x40, 0x05, 0, 0, 0x12, 0};
    b.insert(b.end(), rec2, rec2 + sizeof rec2);
    b.insert(b.end(), {1, 2, 3});
    EXPECT_EQ(second, 80u);
    struct bpf_hdr h;
    std::memcpy(&h, b.data(), sizeof h);
    EXPECT_EQ(h.bh_tstamp_sec, 16u);
    EXPECT_EQ(h.bh_tstamp_usec, 500000u);
    EXPECT_EQ(h.bh_caplen, 60u);
    EXPECT_EQ(h.bh_datalen, 60u);
    EXPECT_EQ(h.bh_hdrlen, 18u);
    EXPECT_EQ(get_le32(b.data(), BPF_HDR_CAPLEN_OFF), 60u);
    EXPECT_EQ(get_le16(b.data(), BPF_HDR_HDRLEN_OFF), 18u);
    EXPECT_EQ(BPF_WORDALIGN(h.bh_hdrlen + h.bh_caplen), second);
    std::memcpy(&h, b.data() + second, sizeof h);
    EXPECT_EQ(h.bh_caplen, 3u);
    EXPECT_EQ(h.bh_datalen, 1344u) << "cut short: the wire carried more";
    EXPECT_EQ(b[second + h.bh_hdrlen], 1);
}

TEST(BpfWire, PeerAndArgumentRecords)
{
    struct bpf_d_ext e;
    std::memset(&e, 0, sizeof e);
    e.bde_bufsize = 32768;
    e.bde_promisc = 1;
    e.bde_seesent = 1;
    e.bde_pid = 4242;
    e.bde_ccount = 7;
    std::strcpy(e.bde_ifname, "ltap0");
    e.bde_nd = 9;
    uint8_t raw[BPF_PEER_LEN];
    std::memcpy(raw, &e, sizeof raw);
    EXPECT_EQ(get_le32(raw, BPF_PEER_BUFSIZE_OFF), 32768u);
    EXPECT_EQ(raw[BPF_PEER_PROMISC_OFF], 1);
    EXPECT_EQ(get_le32(raw, BPF_PEER_SEESENT_OFF), 1u);
    EXPECT_EQ(get_le32(raw, BPF_PEER_PID_OFF), 4242u);
    EXPECT_EQ(get_le64(raw, BPF_PEER_CCOUNT_OFF), 7u);
    EXPECT_STREQ(reinterpret_cast<const char *>(raw + BPF_PEER_IFNAME_OFF), "ltap0");
    EXPECT_EQ(get_le32(raw, BPF_PEER_ND_OFF), 9u);

    // Ioctl command words carry their argument sizes.
    EXPECT_EQ((BIOCSETF >> 16) & 0x1fff, sizeof(struct bpf_program));
    EXPECT_EQ((BIOCGSTATS >> 16) & 0x1fff, sizeof(struct bpf_stat_ext));
    EXPECT_EQ((BIOCGSTATSOLD >> 16) & 0x1fff, sizeof(struct bpf_stat));
    EXPECT_EQ((BIOCSRTIMEOUT >> 16) & 0x1fff, sizeof(struct bpf_timeval));
    EXPECT_EQ((BIOCGDLTLIST >> 16) & 0x1fff, sizeof(struct bpf_dltlist));
    EXPECT_EQ((BIOCVERSION >> 16) & 0x1fff, sizeof(struct bpf_version));
}

}  // namespace
