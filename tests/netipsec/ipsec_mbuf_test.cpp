// IPsec's packet-buffer surgery: room opened in the middle of a chain, a header taken out, the
// chain made writable, padding appended. The named rows are the shapes that decide which way
// each operation goes; the property rows run every operation over random chains of every kind
// of storage and compare the bytes with a flat model.
#include <random>

#include "mem_env.h"
#include "sys/netipsec/ipsec_var.h"
#include "sys/netipsec/ipsec_xform.h"

namespace {

using namespace memtest;

class IpsecMbuf : public MbufTest {};

// A one-mbuf packet of len bytes (header mbuf, data at the start) with `trailing` bytes of room
// behind it, in a cluster when the bytes need one.
struct mbuf *packet(int len, int trailing, Bytes *bytes, std::mt19937_64 &rng)
{
    struct mbuf *m = len + trailing > MHLEN ? m_getcl(M_DONTWAIT, MT_DATA, M_PKTHDR) : m_gethdr(M_DONTWAIT, MT_DATA);
    size_t room = m_buf_size(m);
    m->m_data = m_buf_start(m) + (room - size_t(len + trailing));
    *bytes = random_bytes(rng, size_t(len));
    std::memcpy(mtod(m, uint8_t *), bytes->data(), bytes->size());
    m->m_len = m->m_pkthdr.len = len;
    return m;
}

uint64_t stat(int i)
{
    return newipsecstat[i];
}

TEST_F(IpsecMbuf, MakespaceMovesInPlaceCopiesTheTailOrAddsAnMbuf)
{
    struct Row {
        const char *name;
        int trailing;    // room behind the first mbuf's 60 bytes
        int behind;      // bytes behind offset 20 that the packet has
        bool same_mbuf;  // the room is at offset 20 of the first mbuf
        int first_len;   // the first mbuf's length afterwards
        int inserted;    // mbufs counted as inserted
    } rows[] = {
        {"24 bytes fit the 30 of trailing room: the 40 behind move up", 30, 40, true, 84, 0},
        {"10 bytes of room: the 40 behind go to a new mbuf, the room stays in the first", 10, 40, true, 44, 1},
        {"no room and 10 bytes behind: a separate 24-byte mbuf holds the room", 0, 10, false, 20, 2},
    };
    std::mt19937_64 rng(1);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Bytes b;
        // A plain header mbuf has room only up to its 200 bytes: take a cluster's end.
        struct mbuf *m = packet(20 + r.behind, r.trailing, &b, rng);
        uint64_t ins = stat(IPSEC_STAT_MBINSERTED);
        int off = -1;
        struct mbuf *room = m_makespace(m, 20, 24, &off);
        ASSERT_NE(room, nullptr);
        EXPECT_EQ(room == m, r.same_mbuf);
        EXPECT_EQ(off, r.same_mbuf ? 20 : 0);
        EXPECT_EQ(m->m_len, r.first_len);
        EXPECT_EQ(stat(IPSEC_STAT_MBINSERTED) - ins, uint64_t(r.inserted));
        EXPECT_EQ(m->m_pkthdr.len, 20 + r.behind + 24);
        std::memset(mtod(room, uint8_t *) + off, 0xee, 24);
        Bytes want(b.begin(), b.begin() + 20);
        want.insert(want.end(), 24, 0xee);
        want.insert(want.end(), b.begin() + 20, b.end());
        EXPECT_EQ(flatten(m), want);
        EXPECT_EQ(check_chain(m, true), "");
        m_freem(m);
    }
}

TEST_F(IpsecMbuf, StriphdrAtTheFrontInTheMiddleAndAcrossTheEndKeepsTheLengthsRight)
{
    struct Row {
        const char *name;
        std::vector<PieceSpec> pieces;
        int skip, hlen;
        int counter;
    } rows[] = {
        {"at an mbuf boundary", {{Piece::Plain, 20}, {Piece::Plain, 40}}, 20, 8, IPSEC_STAT_INPUT_FRONT},
        {"inside one mbuf", {{Piece::Plain, 80}}, 20, 8, IPSEC_STAT_INPUT_MIDDLE},
        {"spanning two mbufs", {{Piece::Plain, 24}, {Piece::Cluster, 60}}, 20, 12, IPSEC_STAT_INPUT_END},
        {"to the end of the first mbuf", {{Piece::Plain, 28}, {Piece::Plain, 30}}, 20, 8, IPSEC_STAT_INPUT_END},
        {"spanning three mbufs",
         {{Piece::Plain, 22}, {Piece::Plain, 4}, {Piece::Plain, 30}},
         20,
         12,
         IPSEC_STAT_INPUT_END},
    };
    std::mt19937_64 rng(2);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::unique_ptr<RoStorage>> ro;
        struct mbuf *m = build_chain(r.pieces, true, rng, &ro);
        Bytes want = flatten(m);
        want.erase(want.begin() + r.skip, want.begin() + r.skip + r.hlen);
        uint64_t before = stat(r.counter);
        ASSERT_EQ(m_striphdr(m, r.skip, r.hlen), 0);
        EXPECT_EQ(stat(r.counter), before + 1);
        EXPECT_EQ(flatten(m), want);
        EXPECT_EQ(check_chain(m, true), "");
        m_freem(m);
    }
    Bytes b;
    struct mbuf *m = packet(30, 0, &b, rng);
    EXPECT_EQ(m_striphdr(m, 20, 12), EINVAL) << "a header running past the packet";
    EXPECT_EQ(m_striphdr(m, 40, 1), EINVAL) << "an offset beyond the chain";
    EXPECT_EQ(flatten(m), b);
    m_freem(m);
}

TEST_F(IpsecMbuf, PadAppendsRoomOrAnMbufAndRefusesWhatDoesNotAddUp)
{
    std::mt19937_64 rng(3);
    Bytes b;
    struct mbuf *m = packet(100, 40, &b, rng);
    uint8_t *p = m_pad(m, 29);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(m->m_next, nullptr) << "room enough in the mbuf";
    EXPECT_EQ(m->m_pkthdr.len, 129);
    EXPECT_EQ(p, mtod(m, uint8_t *) + 100);
    m_freem(m);

    m = packet(100, 0, &b, rng);
    p = m_pad(m, 29);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(m->m_next, nullptr) << "a new mbuf for the room";
    EXPECT_EQ(m->m_next->m_len, 29);
    EXPECT_EQ(m->m_pkthdr.len, 129);
    EXPECT_EQ(check_chain(m, true), "");
    m_freem(m);

    // Lengths that do not add up free the chain (counted as mbufs going back, checked by the
    // fixture) and give nothing.
    m = packet(100, 0, &b, rng);
    m->m_pkthdr.len = 120;
    EXPECT_EQ(m_pad(m, 12), nullptr);
    m = packet(100, 0, &b, rng);
    EXPECT_EQ(m_pad(m, 0), nullptr);
}

TEST_F(IpsecMbuf, CloneLeavesNoSharedOrReadOnlyStorageAndTheHeaderFirst)
{
    std::mt19937_64 rng(4);
    std::vector<std::unique_ptr<RoStorage>> ro;
    std::vector<struct mbuf *> keep;
    struct mbuf *m = build_chain({{Piece::SharedCluster, 1500},
                                  {Piece::Plain, 40},
                                  {Piece::ReadOnly, 300},
                                  {Piece::Malloced, 700},
                                  {Piece::Plain, 10}},
                                 true, rng, &ro, &keep);
    Bytes want = flatten(m);
    struct mbuf *c = m_clone(m);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->m_flags & M_PKTHDR);
    EXPECT_EQ(flatten(c), want);
    EXPECT_EQ(check_chain(c, true), "");
    for (struct mbuf *n = c; n != nullptr; n = n->m_next)
        EXPECT_TRUE(m_writable(n)) << "an mbuf of " << n->m_len << " bytes";
    for (auto &r : ro)
        EXPECT_EQ(Bytes(r->buf, r->buf + r->pristine.size()), r->pristine) << "read-only storage stays as it was";
    m_freem(c);
    for (struct mbuf *k : keep)
        m_freem(k);
}

// Every operation over random chains, against a flat model of the bytes.
TEST_F(IpsecMbuf, PropertyEveryOperationKeepsTheBytesOfAFlatModel)
{
    std::mt19937_64 rng(5);
    const Piece kinds[] = {Piece::Plain, Piece::Cluster, Piece::SharedCluster, Piece::ReadOnly, Piece::Malloced};
    for (int round = 0; round < 300; round++) {
        std::vector<PieceSpec> pieces;
        int n = 1 + int(rng() % 4);
        for (int i = 0; i < n; i++) {
            Piece k = kinds[rng() % 5];
            int len = 1 + int(rng() % (k == Piece::Plain ? 180 : 1800));
            pieces.push_back({k, len, int(rng() % 16)});
        }
        std::vector<std::unique_ptr<RoStorage>> ro;
        std::vector<struct mbuf *> keep;
        struct mbuf *m = build_chain(pieces, true, rng, &ro, &keep);
        Bytes model = flatten(m);
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(model.size()) + " bytes");
        m = m_clone(m);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(flatten(m), model);
        for (struct mbuf *x = m; x != nullptr; x = x->m_next)
            ASSERT_TRUE(m_writable(x));
        int skip = int(rng() % (model.size() + 1));
        int hlen = 1 + int(rng() % 64);
        int off = -1;
        struct mbuf *room = m_makespace(m, skip, hlen, &off);
        ASSERT_NE(room, nullptr);
        Bytes fill = random_bytes(rng, size_t(hlen));
        std::memcpy(mtod(room, uint8_t *) + off, fill.data(), fill.size());
        model.insert(model.begin() + skip, fill.begin(), fill.end());
        ASSERT_EQ(flatten(m), model);
        ASSERT_EQ(check_chain(m, true), "");
        int padn = 1 + int(rng() % 40);
        uint8_t *pad = m_pad(m, padn);
        ASSERT_NE(pad, nullptr);
        Bytes padding = random_bytes(rng, size_t(padn));
        std::memcpy(pad, padding.data(), padding.size());
        model.insert(model.end(), padding.begin(), padding.end());
        ASSERT_EQ(flatten(m), model);
        int sskip = int(rng() % model.size());
        int shlen = int(rng() % (model.size() - size_t(sskip) + 1));
        ASSERT_EQ(m_striphdr(m, sskip, shlen), 0);
        model.erase(model.begin() + sskip, model.begin() + sskip + shlen);
        ASSERT_EQ(flatten(m), model);
        ASSERT_EQ(check_chain(m, true), "");
        m_freem(m);
        for (struct mbuf *k : keep)
            m_freem(k);
    }
}

}  // namespace
