// The Internet checksum over chains: the worked example of RFC 1071, packets made by an outside
// tool, random data cut at random (odd) places over many mbufs against a plain reference loop,
// the IPv4 and IPv6 pseudo-headers, the zone word of scoped IPv6 addresses and a chain that is
// shorter than asked.
#include <gtest/gtest.h>

#include <random>

#include "chain.h"
#include "mem_env.h"
#include "plat/byteorder.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_cksum.h"

using namespace nettest;

namespace {

class Cksum : public memtest::MbufTest {};

// The value in_cksum returns is stored as it stands; the reference gives a host-order number.
uint16_t as_host(int v) { return ntoh16(static_cast<uint16_t>(v)); }

TEST_F(Cksum, Rfc1071Example)
{
    // RFC 1071, 3: the bytes 00 01 f2 03 f4 f5 f6 f7 sum to ddf2.
    Bytes b = hex("0001f203f4f5f6f7");
    EXPECT_EQ(ntoh16(in_cksum_buf_sum(b.data(), b.size())), 0xddf2);
    struct mbuf *m = packet_of(b);
    EXPECT_EQ(as_host(in_cksum(m, 8)), 0xffff - 0xddf2);
    m_freem(m);
    // The same bytes cut after each of the first seven bytes, with odd leads.
    for (int cut = 1; cut < 8; cut++) {
        struct mbuf *c = chain_of(b, {{cut, 1}, {8 - cut, 3}});
        EXPECT_EQ(as_host(in_cksum(c, 8)), 0x220d) << "cut at " << cut;
        m_freem(c);
    }
}

TEST_F(Cksum, PacketsOfTheToolSumToZero)
{
    // IP/UDP and IP/TCP packets with their checksums as the tool computed them.
    const Bytes udp = hex("45100020123440003f113d4dc0000201c633640703e807d0000c431b61626364");
    const Bytes tcp = hex("45000030000100004006f6c3c0000202c000020104d20050010203040000000550122000cf7c00006461746"
                          "12d2d2d2d");
    struct mbuf *m = packet_of(udp, 2);
    EXPECT_EQ(in_cksum(m, 20), 0) << "a valid IPv4 header sums to 0";
    EXPECT_EQ(in4_cksum(m, IPPROTO_UDP, 20, 12), 0) << "UDP with its pseudo-header";
    m_freem(m);
    struct mbuf *t = chain_of(tcp, {{7}, {13, 1}, {5, 2}, {23, 3}});
    EXPECT_EQ(in_cksum(t, 20), 0);
    EXPECT_EQ(in4_cksum(t, IPPROTO_TCP, 20, 28), 0);
    m_freem(t);
}

TEST_F(Cksum, RandomCutsGiveTheSameSumAsOneBuffer)
{
    std::mt19937_64 rng(1071);
    for (int round = 0; round < 400; round++) {
        int n = static_cast<int>(rng() % 4000);
        Bytes data = memtest::random_bytes(rng, static_cast<size_t>(n));
        auto cuts = random_cuts(rng, n, 1 + static_cast<int>(rng() % 12));
        struct mbuf *m = chain_of(data, cuts);
        ASSERT_NE(m, nullptr);
        uint16_t want = ref_cksum(data);
        ASSERT_EQ(as_host(in_cksum(m, n)), want) << "round " << round << " pieces " << cuts.size();
        // From an offset, without a pseudo-header: the sum of the bytes from there.
        int off = n > 0 ? static_cast<int>(rng() % static_cast<unsigned>(n)) : 0;
        Bytes tail(data.begin() + off, data.end());
        if (off < n) {
            ASSERT_EQ(as_host(in4_cksum(m, 0, off, n - off)), ref_cksum(tail)) << "round " << round << " off " << off;
        }
        m_freem(m);
    }
}

TEST_F(Cksum, LengthsAroundTheUnrolledBlocks)
{
    // Every length from 0 to 300 over a buffer that starts at each of 8 alignments.
    std::mt19937_64 rng(7);
    Bytes data = memtest::random_bytes(rng, 300);
    for (int lead = 0; lead < 8; lead++)
        for (int n = 1; n <= 300; n++) {
            Bytes part(data.begin(), data.begin() + n);
            struct mbuf *m = chain_of(part, {{n, lead, true}});
            ASSERT_EQ(as_host(in_cksum(m, n)), ref_cksum(part)) << "len " << n << " lead " << lead;
            m_freem(m);
        }
}

TEST_F(Cksum, Ipv4PseudoHeader)
{
    std::mt19937_64 rng(4);
    Bytes pkt = hex("4500001c0000000040110000c0000202c6336401");
    Bytes payload = memtest::random_bytes(rng, 37);
    pkt.insert(pkt.end(), payload.begin(), payload.end());
    // Source, destination, 0 and the protocol, the length: as RFC 768 lays them out.
    Bytes pseudo = hex("c0000202c633640100110025");
    Bytes whole = pseudo;
    whole.insert(whole.end(), payload.begin(), payload.end());
    for (int first = 1; first < 30; first += 3) {
        struct mbuf *m = chain_of(pkt, {{first, first % 4}, {static_cast<int>(pkt.size()) - first, 1}});
        EXPECT_EQ(as_host(in4_cksum(m, IPPROTO_UDP, 20, 37)), ref_cksum(whole)) << "header cut at " << first;
        m_freem(m);
    }
}

// An IPv6 header (next header UDP, payload length 12) from one address to another.
Bytes ip6_header(const Bytes &src, const Bytes &dst)
{
    Bytes h = hex("60000000000c1140");
    h.insert(h.end(), src.begin(), src.end());
    h.insert(h.end(), dst.begin(), dst.end());
    return h;
}

TEST_F(Cksum, Ipv6PseudoHeaderLeavesTheZoneWordOut)
{
    const Bytes payload = hex("0035003500080000deadbeef");
    struct Case {
        const char *name;
        Bytes src, dst;       // as the stack holds them
        Bytes src_w, dst_w;   // as they go on the wire
    } const cases[] = {
        {"global", hex("20010db8000000000000000000000001"), hex("20010db8000000000000000000000002"),
         hex("20010db8000000000000000000000001"), hex("20010db8000000000000000000000002")},
        {"link-local with zone 5", hex("fe800005000000000000000000000001"), hex("fe800000000000000000000000000002"),
         hex("fe800000000000000000000000000001"), hex("fe800000000000000000000000000002")},
        {"link-local multicast with zone 3", hex("fe800003000000000000000000000001"),
         hex("ff020003000000000000000000000001"), hex("fe800000000000000000000000000001"),
         hex("ff020000000000000000000000000001")},
        {"site-local multicast keeps its word", hex("20010db8000000000000000000000001"),
         hex("ff050003000000000000000000000001"), hex("20010db8000000000000000000000001"),
         hex("ff050003000000000000000000000001")},
    };
    for (const auto &c : cases) {
        Bytes pkt = ip6_header(c.src, c.dst);
        pkt.insert(pkt.end(), payload.begin(), payload.end());
        Bytes ref = c.src_w;
        ref.insert(ref.end(), c.dst_w.begin(), c.dst_w.end());
        Bytes tail = hex("0000000c00000011");
        ref.insert(ref.end(), tail.begin(), tail.end());
        ref.insert(ref.end(), payload.begin(), payload.end());
        struct mbuf *m = chain_of(pkt, {{30, 1}, {static_cast<int>(pkt.size()) - 30, 2}});
        EXPECT_EQ(as_host(in6_cksum(m, 17, 40, 12)), ref_cksum(ref)) << c.name;
        EXPECT_EQ(as_host(in6_cksum(m, 0, 40, 12)), ref_cksum(payload)) << c.name << ": no pseudo-header";
        m_freem(m);
    }
}

TEST_F(Cksum, ShortChainIsReportedAndNeverReadPast)
{
    // The test's thread is the process's first: the stack's printf writes to standard output.
    testing::internal::CaptureStdout();
    Bytes data(30, 0x11);
    struct mbuf *m = chain_of(data, {{20}, {10}});
    EXPECT_NE(in_cksum(m, 31), 0);
    EXPECT_NE(in4_cksum(m, 0, 30, 1), 0) << "offset at the end";
    EXPECT_NE(in4_cksum(m, 0, 60, 0), 0) << "offset past the end";
    EXPECT_NE(in4_cksum(m, 0, 25, 6), 0) << "runs past the end";
    EXPECT_NE(in6_cksum(m, 17, 0, 30), 0) << "no room for an IPv6 header";
    EXPECT_EQ(in4_cksum(m, 0, 25, 5), static_cast<int>(hton16(ref_cksum(Bytes(5, 0x11))))) << "up to the end exactly";
    std::string out = testing::internal::GetCapturedStdout();
    int lines = 0;
    for (size_t p = out.find("cksum: out of data\n"); p != std::string::npos; p = out.find("cksum: out of data\n", p + 1))
        lines++;
    EXPECT_EQ(lines, 5) << out;
    m_freem(m);
}

}  // namespace
