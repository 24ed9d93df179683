// Software segmentation of a TCP/IPv4 packet: three full segments with their identifications,
// sequence numbers, lengths and both checksums (judged by the plain reference sum), payload
// clusters shared rather than copied, a payload that is no multiple of the segment size (a
// shorter last segment), and a send function that fails.
#include <gtest/gtest.h>

#include <vector>

#include "net_env.h"
#include "plat/byteorder.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/ip_wire.h"
#include "sys/netinet/tcp_wire.h"

using namespace nettest;

namespace {

class Tso : public InetTest {};

struct Spy {
    std::vector<Bytes> segments;
    std::vector<bool> payload_shared;
    std::vector<const char *> clusters;  // the original's cluster buffers
    int fail_at = -1;                    // the call (0-based) that fails
    static int send(void *ctx, struct mbuf *m)
    {
        auto *spy = static_cast<Spy *>(ctx);
        int k = static_cast<int>(spy->segments.size());
        spy->segments.push_back(bytes_of(m));
        EXPECT_EQ(m->m_pkthdr.len, chain_length(m));
        bool shared = false;
        for (struct mbuf *n = m->m_next; n != nullptr; n = n->m_next)
            for (const char *c : spy->clusters)
                shared |= n->m_data >= c && n->m_data < c + mclbytes;
        spy->payload_shared.push_back(shared);
        m_freem(m);
        return k == spy->fail_at ? EHOSTDOWN : 0;
    }
};

// An IPv4/TCP packet whose TCP header carries `optlen` bytes of options, with payload bytes
// k * 13 + 1, marked for segmentation at `segsz`.
struct mbuf *tso_packet(int payload, int segsz, int optlen, std::vector<const char *> *clusters)
{
    Bytes tcp = hex("04d2005001020304000000055010200000000000");
    tcp[TCPH_OFF] = static_cast<uint8_t>(((20 + optlen) / 4) << 4);
    for (int k = 0; k < optlen; k++)
        tcp.push_back(IPOPT_NOP);
    Ip4 h;
    h.p = IPPROTO_TCP;
    h.id = 0x7000;
    h.off = IP_DF;
    h.payload = tcp;
    for (int k = 0; k < payload; k++)
        h.payload.push_back(static_cast<uint8_t>(k * 13 + 1));
    Bytes pkt = h.build();
    int hlen = 20 + 20 + optlen;
    std::vector<Cut> cuts{{hlen, 16}};
    for (int left = static_cast<int>(pkt.size()) - hlen; left > 0;) {
        int n = std::min(left, 1700);
        cuts.push_back({n, 3, true});
        left -= n;
    }
    struct mbuf *m = chain_of(pkt, cuts);
    for (struct mbuf *n = m->m_next; n != nullptr; n = n->m_next)
        clusters->push_back(n->m_ext.ext_buf);
    m->m_pkthdr.segsz = static_cast<uint32_t>(segsz);
    m->m_pkthdr.csum_flags = M_CSUM_TSOv4 | M_CSUM_TCPv4;
    return m;
}

// The TCP checksum by the reference sum over pseudo-header, header and data.
uint16_t tcp_ref(const Bytes &seg)
{
    unsigned hl = iph_hlen(seg.data());
    Bytes b(seg.begin() + IPH_SRC, seg.begin() + IPH_SRC + 8);
    size_t tl = seg.size() - hl;
    b.push_back(0);
    b.push_back(IPPROTO_TCP);
    b.push_back(static_cast<uint8_t>(tl >> 8));
    b.push_back(static_cast<uint8_t>(tl));
    b.insert(b.end(), seg.begin() + hl, seg.end());
    return ref_sum(b);
}

TEST_F(Tso, ThreeSegmentsWithTheirNumbersAndChecksums)
{
    for (int optlen : {0, 12}) {
        SCOPED_TRACE(optlen);
        const int S = 1000;
        Spy spy;
        struct mbuf *m = tso_packet(3 * S, S, optlen, &spy.clusters);
        ASSERT_EQ(tcp4_segment(m, Spy::send, &spy), 0);
        ASSERT_EQ(spy.segments.size(), 3u);
        const int H = 40 + optlen;
        for (int k = 0; k < 3; k++) {
            const Bytes &seg = spy.segments[static_cast<size_t>(k)];
            ASSERT_EQ(seg.size(), static_cast<size_t>(H + S));
            EXPECT_EQ(iph_len(seg.data()), H + S);
            EXPECT_EQ(iph_id(seg.data()), 0x7000 + k);
            EXPECT_EQ(iph_off(seg.data()), IP_DF);
            EXPECT_EQ(ref_sum(Bytes(seg.begin(), seg.begin() + 20)), 0xffff) << "IPv4 header checksum";
            EXPECT_EQ(tcph_seq(seg.data() + 20), 0x01020304u + static_cast<uint32_t>(k * S));
            EXPECT_EQ(tcph_hlen(seg.data() + 20), static_cast<unsigned>(20 + optlen));
            EXPECT_EQ(tcp_ref(seg), 0xffff) << "TCP checksum of segment " << k;
            for (int j = 0; j < S; j += 97)
                ASSERT_EQ(seg[static_cast<size_t>(H + j)], static_cast<uint8_t>((k * S + j) * 13 + 1));
            EXPECT_TRUE(spy.payload_shared[static_cast<size_t>(k)]) << "the payload is not copied";
        }
    }
}

// A packet the receiving interface joined from segments whose last was short, forwarded: its
// rest leaves as a shorter last segment rather than being lost.
TEST_F(Tso, PayloadThatIsNoMultipleEndsWithAShorterSegment)
{
    Spy spy;
    struct mbuf *m = tso_packet(2500, 1000, 0, &spy.clusters);
    EXPECT_EQ(tcp4_segment(m, Spy::send, &spy), 0);
    ASSERT_EQ(spy.segments.size(), 3u);
    const Bytes &last = spy.segments[2];
    ASSERT_EQ(last.size(), 40u + 500);
    EXPECT_EQ(iph_len(last.data()), 540);
    EXPECT_EQ(iph_id(last.data()), 0x7000 + 2);
    EXPECT_EQ(ref_sum(Bytes(last.begin(), last.begin() + 20)), 0xffff) << "IPv4 header checksum";
    EXPECT_EQ(tcph_seq(last.data() + 20), 0x01020304u + 2000);
    EXPECT_EQ(tcp_ref(last), 0xffff) << "TCP checksum of the last segment";
    EXPECT_EQ(last[40 + 499], static_cast<uint8_t>(2499 * 13 + 1));
}

TEST_F(Tso, FirstSendErrorStopsAndIsReturned)
{
    Spy spy;
    spy.fail_at = 1;
    struct mbuf *m = tso_packet(4 * 536, 536, 0, &spy.clusters);
    EXPECT_EQ(tcp4_segment(m, Spy::send, &spy), EHOSTDOWN);
    EXPECT_EQ(spy.segments.size(), 2u);
}

TEST_F(Tso, BrokenPacketsAreRefused)
{
    Spy spy;
    struct mbuf *m = tso_packet(1000, 0, 0, &spy.clusters);
    EXPECT_EQ(tcp4_segment(m, Spy::send, &spy), EINVAL) << "segment size 0";
    Bytes shortpkt = Ip4{}.build();
    struct mbuf *s = packet_of(shortpkt);
    s->m_pkthdr.segsz = 100;
    EXPECT_EQ(tcp4_segment(s, Spy::send, &spy), ENOMEM) << "no room for a TCP header";
    EXPECT_TRUE(spy.segments.empty());
}

}  // namespace
