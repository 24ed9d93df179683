// Software segmentation of a TCP/IPv6 packet: the segments' sequence numbers, payload lengths
// and TCP checksums (judged by the plain reference sum over the pseudo-header), the payload
// clusters shared rather than copied, the TCP flags kept (a FIN in the last segment only), a
// payload that is no multiple of the segment size ending with a shorter segment, and what stops
// it: a send function that fails, packets that are no plain IPv6 + TCP.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "net_env.h"
#include "plat/byteorder.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_cksum.h"
#include "sys/netinet/tcp_wire.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/ip6_wire.h"

using namespace nettest;

namespace {

class Tso6 : public InetTest {};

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
        EXPECT_EQ(m->m_pkthdr.csum_flags, 0u) << "the checksums are made";
        bool shared = false;
        for (struct mbuf *n = m->m_next; n != nullptr; n = n->m_next)
            for (const char *c : spy->clusters)
                shared |= n->m_data >= c && n->m_data < c + mclbytes;
        spy->payload_shared.push_back(shared);
        m_freem(m);
        return k == spy->fail_at ? EHOSTDOWN : 0;
    }
};

constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10;

// An IPv6/TCP packet (2001:db8::1 to 2001:db8::2, next header nxt) whose TCP header carries
// `optlen` bytes of options and the given flags, with payload bytes k * 13 + 1, marked for
// segmentation at `segsz`, its payload in clusters.
struct mbuf *tso6_packet(int payload, int segsz, int optlen, uint8_t flags, std::vector<const char *> *clusters,
                         uint8_t nxt = IPPROTO_TCP)
{
    Bytes tcp = hex("04d2005001020304000000055010200000000000");
    tcp[TCPH_OFF] = static_cast<uint8_t>(((20 + optlen) / 4) << 4);
    tcp[TCPH_FLAGS] = flags;
    for (int k = 0; k < optlen; k++)
        tcp.push_back(TCPOPT_NOP);
    Bytes pkt = hex("6000000000000000"
                    "20010db8000000000000000000000001"
                    "20010db8000000000000000000000002");
    pkt[IP6H_NXT] = nxt;
    pkt[IP6H_HLIM] = 64;
    pkt.insert(pkt.end(), tcp.begin(), tcp.end());
    for (int k = 0; k < payload; k++)
        pkt.push_back(static_cast<uint8_t>(k * 13 + 1));
    put_be16(pkt.data(), IP6H_PLEN, static_cast<uint16_t>(pkt.size() - 40));
    int hlen = 40 + 20 + optlen;
    std::vector<Cut> cuts{{hlen, 16}};
    for (int left = static_cast<int>(pkt.size()) - hlen; left > 0;) {
        int n = std::min(left, 1700);
        cuts.push_back({n, 3, true});
        left -= n;
    }
    struct mbuf *m = chain_of(pkt, cuts);
    for (struct mbuf *n = m->m_next; n != nullptr; n = n->m_next)
        if (n->m_flags & M_EXT)
            clusters->push_back(n->m_ext.ext_buf);
    m->m_pkthdr.segsz = static_cast<uint32_t>(segsz);
    m->m_pkthdr.csum_flags = M_CSUM_TSOv6 | M_CSUM_TCPv6;
    return m;
}

// The TCP checksum by the reference sum over the IPv6 pseudo-header, header and data.
uint16_t tcp6_ref(const Bytes &seg)
{
    Bytes b(seg.begin() + IP6H_SRC, seg.begin() + IP6H_SRC + 32);
    uint32_t tl = static_cast<uint32_t>(seg.size() - 40);
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(tl >> s));
    b.insert(b.end(), {0, 0, 0, IPPROTO_TCP});
    b.insert(b.end(), seg.begin() + 40, seg.end());
    return ref_sum(b);
}

TEST_F(Tso6, SegmentsWithTheirNumbersLengthsAndChecksums)
{
    struct Case {
        int payload, segsz, optlen;
        uint8_t flags;
    };
    // A payload that is no multiple of the segment size (a packet the receiving interface
    // joined, forwarded) ends with a shorter segment; a FIN goes in the last segment only.
    const Case cases[] = {
        {3000, 1000, 0, kAck},
        {3000, 1000, 12, kAck | kPsh},
        {4 * 1428, 1428, 12, kAck | kPsh | kFin},  // the segment size of a 1500-byte link with timestamps
        {536, 536, 0, kAck},                       // one segment: the payload as it is
        {2500, 1000, 0, kAck | kFin},
        {1001, 1000, 12, kAck},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.payload << "/" << c.segsz << " options " << c.optlen);
        Spy spy;
        struct mbuf *m = tso6_packet(c.payload, c.segsz, c.optlen, c.flags, &spy.clusters);
        ASSERT_EQ(tcp6_segment(m, Spy::send, &spy), 0);
        const size_t n = static_cast<size_t>((c.payload + c.segsz - 1) / c.segsz);
        ASSERT_EQ(spy.segments.size(), n);
        const int H = 60 + c.optlen;
        for (size_t k = 0; k < n; k++) {
            const Bytes &seg = spy.segments[k];
            const bool last = k + 1 == n;
            const int len = last ? c.payload - static_cast<int>(k) * c.segsz : c.segsz;
            ASSERT_EQ(seg.size(), static_cast<size_t>(H + len));
            EXPECT_EQ(ip6h_plen(seg.data()), 20 + c.optlen + len);
            EXPECT_EQ(ip6h_nxt(seg.data()), IPPROTO_TCP);
            EXPECT_EQ(ip6h_hlim(seg.data()), 64);
            const uint8_t *th = seg.data() + 40;
            EXPECT_EQ(tcph_seq(th), 0x01020304u + static_cast<uint32_t>(k) * static_cast<uint32_t>(c.segsz));
            EXPECT_EQ(tcph_hlen(th), static_cast<unsigned>(20 + c.optlen));
            EXPECT_EQ(th[TCPH_FLAGS], last ? c.flags : c.flags & ~kFin) << "the flags of segment " << k;
            EXPECT_EQ(tcp6_ref(seg), 0xffff) << "TCP checksum of segment " << k;
            for (int j = 0; j < len; j += 97)
                ASSERT_EQ(seg[static_cast<size_t>(H + j)],
                          static_cast<uint8_t>((static_cast<int>(k) * c.segsz + j) * 13 + 1));
            // (A short rest may be copied out of its cluster by the split.)
            if (len == c.segsz) {
                EXPECT_TRUE(spy.payload_shared[k]) << "the payload of segment " << k << " is not copied";
            }
        }
    }
}

TEST_F(Tso6, WhatStopsTheCutting)
{
    struct Case {
        const char *what;
        int payload, segsz, fail_at;
        uint8_t nxt;
        int error;
        size_t sent;
    };
    const Case cases[] = {
        {"the second send fails", 3000, 1000, 1, IPPROTO_TCP, EHOSTDOWN, 2},
        {"the first send fails", 3000, 1000, 0, IPPROTO_TCP, EHOSTDOWN, 1},
        {"segment size 0", 1000, 0, -1, IPPROTO_TCP, EINVAL, 0},
        {"an extension header in front of TCP", 2000, 1000, -1, 60, EINVAL, 0},
        {"UDP", 2000, 1000, -1, IPPROTO_UDP, EINVAL, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Spy spy;
        spy.fail_at = c.fail_at;
        struct mbuf *m = tso6_packet(c.payload, c.segsz, 0, kAck, &spy.clusters, c.nxt);
        EXPECT_EQ(tcp6_segment(m, Spy::send, &spy), c.error);
        EXPECT_EQ(spy.segments.size(), c.sent);
    }
    // A header alone, too short for TCP.
    Spy spy;
    Bytes hdr = hex("6000000000000640"
                    "20010db8000000000000000000000001"
                    "20010db8000000000000000000000002");
    struct mbuf *s = packet_of(hdr);
    s->m_pkthdr.segsz = 100;
    EXPECT_EQ(tcp6_segment(s, Spy::send, &spy), ENOMEM) << "no room for a TCP header";
    EXPECT_TRUE(spy.segments.empty());
}

}  // namespace
