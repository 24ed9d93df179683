// IPv4 reassembly through the path input takes for a fragment (ip_reass_packet): fragment sets
// in every order, duplicates, contained and overlapping pieces (newer data wins over what
// follows it), teardrop pairs, tiny and oversize datagrams, expiry after 60 slow ticks, the
// datagram and fragment limits, the drain, and a flood of random identifications whose memory
// all comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "net_env.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ip_wire.h"

using namespace nettest;

namespace {

struct Frag {
    int off;          // bytes
    int len;
    bool mf;
    int fill = -1;    // -1: the datagram's own bytes; else every byte this value
};

class Reass : public InetTest {
protected:
    void SetUp() override
    {
        InetTest::SetUp();
        std::copy(std::begin(ipstat), std::end(ipstat), std::begin(start_));
        saved_maxfragpackets_ = ip_maxfragpackets;
        saved_maxfrags_ = ip_maxfrags;
    }
    void TearDown() override
    {
        flush();
        ip_maxfragpackets = saved_maxfragpackets_;
        ip_maxfrags = saved_maxfrags_;
        EXPECT_EQ(ip_nfrags, 0);
        EXPECT_EQ(ip_nfragpackets, 0);
        InetTest::TearDown();
    }
    // Every queue goes (as 60 slow ticks would take them).
    void flush()
    {
        for (int i = 0; i <= IPFRAGTTL; i++)
            ip_slowtimo();
    }
    uint64_t delta(int i) const { return ipstat[i] - start_[i]; }

    // The datagram's payload: byte k is k * 7 + 3.
    static Bytes datagram(int n)
    {
        Bytes b(static_cast<size_t>(n));
        for (int k = 0; k < n; k++)
            b[static_cast<size_t>(k)] = static_cast<uint8_t>(k * 7 + 3);
        return b;
    }

    // One fragment as it leaves the link layer: header in the first mbuf, data cut behind it.
    struct mbuf *fragment(const Frag &f, uint16_t id = 0x4242, uint32_t src = 0xc0000201)
    {
        Ip4 h;
        h.id = id;
        h.src = src;
        h.off = static_cast<uint16_t>((f.off / 8) | (f.mf ? IP_MF : 0));
        Bytes whole = datagram(f.off + f.len);
        if (f.fill >= 0)
            h.payload.assign(static_cast<size_t>(f.len), static_cast<uint8_t>(f.fill));
        else
            h.payload.assign(whole.begin() + f.off, whole.end());
        Bytes pkt = h.build();
        std::vector<Cut> cuts{{24, 2}};
        int left = static_cast<int>(pkt.size()) - 24;
        while (left > 0) {
            int n = std::min(left, 1500);
            cuts.push_back({n, 1, n > 200});
            left -= n;
        }
        if (pkt.size() < 24)
            cuts = {{static_cast<int>(pkt.size())}};
        return chain_of(pkt, cuts);
    }

    struct mbuf *feed(const Frag &f, uint16_t id = 0x4242, uint32_t src = 0xc0000201)
    {
        return ip_reass_packet(fragment(f, id, src));
    }

    uint64_t start_[IP_NSTATS];
    int saved_maxfragpackets_ = 0, saved_maxfrags_ = 0;
};

// What a reassembled packet must hold: the header (total length = header + data) and the data.
void expect_datagram(struct mbuf *m, const Bytes &data)
{
    ASSERT_NE(m, nullptr);
    Bytes got = bytes_of(m);
    ASSERT_EQ(got.size(), data.size() + IP_HDR_LEN);
    EXPECT_EQ(iph_len(got.data()), data.size() + IP_HDR_LEN);
    EXPECT_EQ(iph_hlen(got.data()), unsigned(IP_HDR_LEN));
    EXPECT_EQ(iph_src_h(got.data()), 0xc0000201u);
    EXPECT_EQ(iph_dst_h(got.data()), 0xc0000202u);
    EXPECT_EQ(m->m_pkthdr.len, static_cast<int>(got.size()));
    EXPECT_EQ(m->m_pkthdr.csum_flags, 0u);
    EXPECT_TRUE(Bytes(got.begin() + IP_HDR_LEN, got.end()) == data) << "data differs";
    for (struct mbuf *n = m->m_next; n != nullptr; n = n->m_next)
        EXPECT_FALSE(n->m_flags & M_PKTHDR) << "a packet header inside the chain";
}

struct OrderCase {
    const char *name;
    std::vector<Frag> frags;
    int datalen;
};

TEST_F(Reass, EveryOrderGivesTheSameDatagramOnce)
{
    const std::vector<Frag> set = {{0, 24, true}, {24, 24, true}, {48, 1480, true}, {1528, 16, false}};
    std::vector<OrderCase> cases = {
        {"in order", set, 1544},
        {"reversed", {set.rbegin(), set.rend()}, 1544},
        {"last first", {set[3], set[0], set[1], set[2]}, 1544},
        {"whole datagram in one fragment with offset 0 and MF clear after a piece", {{0, 8, true}, {8, 40, false}}, 48},
    };
    std::mt19937_64 rng(106);
    for (int k = 0; k < 5; k++) {
        std::vector<Frag> s = set;
        std::shuffle(s.begin(), s.end(), rng);
        cases.push_back({"shuffled", s, 1544});
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t reassembled = ipstat[IP_STAT_REASSEMBLED];
        struct mbuf *got = nullptr;
        for (size_t i = 0; i < c.frags.size(); i++) {
            struct mbuf *m = feed(c.frags[i]);
            if (i + 1 < c.frags.size())
                EXPECT_EQ(m, nullptr) << "complete before fragment " << i + 1;
            else
                got = m;
        }
        expect_datagram(got, datagram(c.datalen));
        m_freem(got);
        EXPECT_EQ(ipstat[IP_STAT_REASSEMBLED], reassembled + 1);
        EXPECT_EQ(ip_nfragpackets, 0);
    }
}

TEST_F(Reass, DuplicatesAndContainedFragmentsAddNothing)
{
    // The second fragment of each set adds nothing: it is dropped and the queue stays as it was.
    struct Case {
        const char *name;
        std::vector<Frag> frags;
    } const cases[] = {
        {"duplicate", {{0, 24, true}, {0, 24, true}, {24, 40, false}}},
        {"contained in an earlier one", {{0, 32, true}, {8, 16, true, 0xaa}, {32, 32, false}}},
        {"contained in a later one", {{0, 40, true}, {8, 8, true, 0xaa}, {40, 24, false}}},
        {"duplicate last", {{24, 40, false}, {24, 40, false}, {0, 24, true}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t dropped = ipstat[IP_STAT_FRAGDROPPED];
        EXPECT_EQ(feed(c.frags[0]), nullptr);
        EXPECT_EQ(ip_nfrags, 1);
        EXPECT_EQ(feed(c.frags[1]), nullptr);
        EXPECT_EQ(ip_nfrags, 1) << "the queue is unchanged";
        EXPECT_EQ(ipstat[IP_STAT_FRAGDROPPED], dropped + 1);
        struct mbuf *got = feed(c.frags[2]);
        expect_datagram(got, datagram(64));
        m_freem(got);
    }
}

TEST_F(Reass, OverlapsTrimTheNewPieceFrontAndTheSuccessor)
{
    // 0..16 A, then 32..64 C (last), then 8..40 B: B loses 8..16 to A in front and wins 32..40
    // over C behind it.
    ASSERT_EQ(feed({0, 16, true, 0xa1}), nullptr);
    ASSERT_EQ(feed({32, 32, false, 0xc3}), nullptr);
    struct mbuf *m = feed({8, 32, true, 0xb2});
    Bytes want(64);
    std::fill(want.begin(), want.begin() + 16, 0xa1);
    std::fill(want.begin() + 16, want.begin() + 40, 0xb2);
    std::fill(want.begin() + 40, want.end(), 0xc3);
    expect_datagram(m, want);
    m_freem(m);

    // A new piece that covers a whole held one replaces it.
    ASSERT_EQ(feed({0, 8, true, 0x11}), nullptr);
    ASSERT_EQ(feed({16, 8, true, 0x22}), nullptr);
    ASSERT_EQ(feed({32, 8, false, 0x33}), nullptr);
    uint64_t frags_before = static_cast<uint64_t>(ip_nfrags);
    m = feed({8, 24, true, 0x44});   // swallows 16..24 and ends where the last begins
    Bytes want2(40, 0x44);
    std::fill(want2.begin(), want2.begin() + 8, 0x11);
    std::fill(want2.begin() + 32, want2.end(), 0x33);
    expect_datagram(m, want2);
    m_freem(m);
    EXPECT_EQ(frags_before, 3u);
}

TEST_F(Reass, TeardropPairsNeverWrapOrCrash)
{
    struct Case {
        const char *name;
        std::vector<Frag> frags;
        bool complete;
    } const cases[] = {
        // The classic: the second piece lies inside the first and ends before it.
        {"second inside the first", {{0, 36, true}, {24, 4, false}}, false},
        {"second reaches back over the whole first", {{24, 40, false}, {0, 72, true}}, false},
        {"zero-length last inside the first", {{0, 32, true}, {16, 0, false}}, false},
        {"last at the highest offset", {{65528, 7, false}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct mbuf *got = nullptr;
        for (const Frag &f : c.frags)
            if (struct mbuf *m = feed(f))
                got = m;
        EXPECT_EQ(got != nullptr, c.complete);
        m_freem(got);
        flush();
    }
}

TEST_F(Reass, TinyAndOversizeDatagrams)
{
    // More fragments follow, but 12 bytes are no multiple of 8; 0 bytes neither.
    EXPECT_EQ(feed({0, 12, true}), nullptr);
    EXPECT_EQ(feed({8, 0, true}), nullptr);
    EXPECT_EQ(delta(IP_STAT_BADFRAGS), 2u);
    EXPECT_EQ(ip_nfragpackets, 0);
    EXPECT_EQ(delta(IP_STAT_FRAGMENTS), 0u);

    // 65512 + 16 + 8 data bytes with a 20-byte header pass 65535: the whole datagram goes.
    EXPECT_EQ(feed({0, 65512, true}, 9), nullptr);
    EXPECT_EQ(feed({65528, 8, false}, 9), nullptr);
    EXPECT_EQ(feed({65512, 16, true}, 9), nullptr);
    EXPECT_EQ(delta(IP_STAT_TOOLONG), 1u);
    EXPECT_EQ(ip_nfragpackets, 0);
    EXPECT_EQ(ip_nfrags, 0);

    // One byte less fits exactly.
    EXPECT_EQ(feed({0, 65512, true}, 10), nullptr);
    struct mbuf *m = feed({65512, 3, false}, 10);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->m_pkthdr.len, 65535);
    EXPECT_EQ(iph_len(mtod(m, uint8_t *)), 65535);
    m_freem(m);
}

TEST_F(Reass, IncompleteDatagramExpiresAfterSixtySlowTicks)
{
    ASSERT_EQ(feed({0, 24, true}), nullptr);
    ASSERT_EQ(feed({24, 8, true}), nullptr);
    for (int i = 0; i < IPFRAGTTL - 1; i++)
        ip_slowtimo();
    EXPECT_EQ(ip_nfragpackets, 1) << "still there after 59 ticks";
    ip_slowtimo();
    EXPECT_EQ(ip_nfragpackets, 0);
    EXPECT_EQ(delta(IP_STAT_FRAGTIMEOUT), 1u) << "counted once for the datagram";
}

// Identifications that spread over the buckets (the bucket takes the identification's bytes
// as they stand, so consecutive small numbers would all share one).
uint16_t spread_id(int k) { return static_cast<uint16_t>(k * 257); }

TEST_F(Reass, DatagramLimit)
{
    ip_maxfragpackets = 0;
    EXPECT_EQ(feed({0, 8, true}), nullptr);
    EXPECT_EQ(ip_nfragpackets, 0);
    EXPECT_EQ(delta(IP_STAT_FRAGDROPPED), 1u);

    ip_maxfragpackets = -1;
    for (int k = 0; k < 300; k++)
        ASSERT_EQ(feed({0, 8, true}, spread_id(k)), nullptr);
    EXPECT_EQ(ip_nfragpackets, 300) << "no limit";
    flush();

    ip_maxfragpackets = 200;
    for (int k = 0; k < 250; k++)
        feed({0, 8, true}, spread_id(k));
    EXPECT_EQ(ip_nfragpackets, 200) << "new datagrams beyond the limit are refused at once";
    EXPECT_EQ(delta(IP_STAT_FRAGDROPPED), 51u);
    // A fragment of a datagram already held still joins it.
    struct mbuf *m = feed({8, 8, false}, spread_id(5));
    EXPECT_NE(m, nullptr);
    m_freem(m);

    // Lowered below what is held: whole buckets go on the next slow tick, until it holds.
    ip_maxfragpackets = 20;
    ip_slowtimo();
    EXPECT_LE(ip_nfragpackets, 20);
    EXPECT_GT(ip_nfragpackets, 10) << "a bucket at a time, not everything";
}

TEST_F(Reass, FragmentLimitKeepsTheYoungestAboveTheMedian)
{
    // Three ages: 10 old fragments, 6 of middle age, 6 new ones (two per datagram).
    auto add = [this](int first, int n) {
        for (int k = first; k < first + n / 2; k++) {
            feed({0, 8, true}, spread_id(k));
            feed({16, 8, true}, spread_id(k));
        }
    };
    add(0, 10);
    for (int i = 0; i < 10; i++)
        ip_slowtimo();
    add(100, 6);
    for (int i = 0; i < 10; i++)
        ip_slowtimo();
    add(200, 6);
    EXPECT_EQ(ip_nfrags, 22);
    // Over the limit: half of 22 is reached in the middle age, and everything at or below it goes.
    ip_maxfrags = 15;
    ip_slowtimo();
    EXPECT_EQ(ip_nfrags, 6);
    for (int k = 200; k < 203; k++) {
        Ip4 h;
        h.id = spread_id(k);
        Bytes hb = h.build();
        EXPECT_NE(ip_reass_lookup(ipq_bucket_of(hb.data()), hb.data()), nullptr) << "new datagram " << k;
    }
}

TEST_F(Reass, DrainFreesTheOlderUnlessBusy)
{
    for (int k = 0; k < 8; k++)
        feed({0, 8, true}, spread_id(k));
    ip_slowtimo();
    for (int k = 10; k < 14; k++)
        feed({0, 8, true}, spread_id(k));
    ipq_locked = 1;
    ip_drain();
    EXPECT_EQ(ip_nfrags, 12) << "input or the slow timer is busy: nothing goes";
    ipq_locked = 0;
    ip_drain();
    EXPECT_EQ(ip_nfrags, 4) << "the newer datagrams stay";
}

TEST_F(Reass, FloodOfRandomIdentificationsIsBoundedAndGivesItsMemoryBack)
{
    long mbufs = memtest::mbufs_out(), clusters = memtest::clusters_out();
    std::mt19937_64 rng(2048);
    for (int i = 0; i < 5000; i++) {
        uint32_t src = 0xc6336400 | static_cast<uint32_t>(rng() & 0xff);   // 198.51.100.x
        int off = static_cast<int>(rng() % 64) * 8;
        m_freem(feed({off, 8 + static_cast<int>(rng() % 4) * 8, (rng() & 3) != 0}, static_cast<uint16_t>(rng()), src));
        ASSERT_LE(ip_nfragpackets, ip_maxfragpackets);
    }
    EXPECT_EQ(ip_nfragpackets, 200);
    EXPECT_GT(delta(IP_STAT_FRAGDROPPED), 4000u);
    flush();
    rec_.drain();
    EXPECT_EQ(memtest::mbufs_out(), mbufs);
    EXPECT_EQ(memtest::clusters_out(), clusters);
}

}  // namespace
