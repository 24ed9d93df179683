// m_pulldown over chain shapes, offsets, lengths and with or without the offset out-argument:
// where the range ends up, and that bytes and header length never change.
#include "mem_env.h"

namespace {

using namespace memtest;

enum class Where {
    Same,        // the mbuf that held the range, at its own offset
    Next,        // the following mbuf, with the range moved in front of its data
    NewPlain,    // a new plain mbuf linked after the one that held the start
    NewCluster,  // a new mbuf with a cluster
    Copy,        // a private copy of the rest of a shared mbuf
    Fail,
};

struct Case {
    const char *name;
    std::vector<PieceSpec> pieces;
    bool hdr;
    int off, len;
    bool offp;
    Where where;
    int holder;          // index of the mbuf holding `off` before the call
};

class Pulldown : public MbufTest, public testing::WithParamInterface<Case> {};

TEST_P(Pulldown, PlacesTheRange)
{
    const Case &c = GetParam();
    std::mt19937_64 rng(7);
    std::vector<std::unique_ptr<RoStorage>> ro;
    std::vector<struct mbuf *> keep;
    struct mbuf *m = build_chain(c.pieces, c.hdr, rng, &ro, &keep);
    Bytes all = flatten(m);
    std::vector<struct mbuf *> before;
    for (struct mbuf *n = m; n; n = n->m_next)
        before.push_back(n);

    int offp = -1;
    struct mbuf *r = m_pulldown(m, c.off, c.len, c.offp ? &offp : nullptr);
    if (c.where == Where::Fail) {
        EXPECT_EQ(r, nullptr);
    } else {
        ASSERT_NE(r, nullptr);
        int o = c.offp ? offp : 0;
        ASSERT_GE(r->m_len, o + c.len);
        EXPECT_EQ(Bytes((uint8_t *)r->m_data + o, (uint8_t *)r->m_data + o + c.len),
                  Bytes(all.begin() + c.off, all.begin() + c.off + c.len));
        EXPECT_EQ(flatten(m), all);
        EXPECT_EQ(check_chain(m, c.hdr), "");
        struct mbuf *holder = before[(size_t)c.holder];
        switch (c.where) {
        case Where::Same:
            EXPECT_EQ(r, holder);
            break;
        case Where::Next:
            EXPECT_EQ(r, before[(size_t)c.holder + 1]);
            EXPECT_EQ(o, 0);
            break;
        case Where::NewPlain:
        case Where::NewCluster:
            EXPECT_EQ(holder->m_next, r);
            EXPECT_EQ((r->m_flags & M_EXT) != 0, c.where == Where::NewCluster);
            EXPECT_EQ(std::find(before.begin(), before.end(), r), before.end());
            break;
        case Where::Copy:
            EXPECT_EQ(holder->m_next, r);
            EXPECT_TRUE(m_writable(r));
            EXPECT_EQ(o, 0);
            break;
        case Where::Fail:
            break;
        }
        m_freem(m);
    }
    for (struct mbuf *k : keep)
        m_freem(k);
}

// A private copy that cannot get a cluster would fall back to the 224 inline bytes; a range
// longer than that must fail rather than come back cut short.
TEST_F(MbufTest, PulldownWithoutClustersFailsCleanly)
{
    std::mt19937_64 rng(3);
    std::vector<std::unique_ptr<RoStorage>> ro;
    std::vector<struct mbuf *> keep;
    struct mbuf *m = build_chain({{Piece::SharedCluster, 1500}}, true, rng, &ro, &keep);
    rec_.drain();
    rec_.wtp()->pkt_cache_max = 0;
    pool_cache_invalidate(&mclpool_cache);
    pool_sethardlimit(&mclpool, (int)mclpool.pr_nout, nullptr, 0);
    int offp = -1;
    EXPECT_EQ(m_pulldown(m, 100, 500, &offp), nullptr);
    pool_sethardlimit(&mclpool, nmbclusters, nullptr, 0);
    for (struct mbuf *k : keep)
        m_freem(k);
}

const Case cases[] = {
    {"contiguous and writable: as is", {{Piece::Plain, 100}, {Piece::Plain, 100}}, true, 20, 50, true, Where::Same, 0},
    {"contiguous, offset 0 without offp", {{Piece::Plain, 100}, {Piece::Plain, 100}}, true, 100, 60, false, Where::Same, 1},
    {"inside a cluster", {{Piece::Plain, 40}, {Piece::Cluster, 1000}}, true, 500, 200, true, Where::Same, 1},
    {"off not 0 without offp: copied to an mbuf start", {{Piece::Plain, 100}, {Piece::Plain, 100}}, true, 30, 20, false, Where::Copy, 0},
    {"shared cluster: a private copy", {{Piece::SharedCluster, 800}}, true, 100, 300, true, Where::Copy, 0},
    {"shared header mbuf at offset 0", {{Piece::SharedCluster, 800}, {Piece::Plain, 10}}, true, 0, 100, true, Where::Copy, 0},
    {"read-only storage", {{Piece::Plain, 20}, {Piece::ReadOnly, 400}}, false, 50, 100, true, Where::Copy, 1},
    {"spanning: tail room of the first", {{Piece::Plain, 50}, {Piece::Plain, 100}}, true, 10, 80, true, Where::Same, 0},
    {"spanning: leading room of the next", {{Piece::Plain, 200}, {Piece::Plain, 100, 64}}, true, 190, 40, true, Where::Next, 0},
    {"spanning 224 bytes: a plain mbuf", {{Piece::Plain, 200}, {Piece::Cluster, 600}}, true, 100, 224, true, Where::NewPlain, 0},
    {"spanning 225 bytes: a cluster", {{Piece::Plain, 200}, {Piece::Cluster, 600}}, true, 100, 225, true, Where::NewCluster, 0},
    {"spanning from a shared cluster", {{Piece::SharedCluster, 500}, {Piece::Plain, 100}}, false, 450, 100, true, Where::NewPlain, 0},
    {"zero-length mbufs are skipped", {{Piece::Plain, 30}, {Piece::Plain, 0}, {Piece::Plain, 0}, {Piece::Plain, 50}}, false, 30, 20, true, Where::Same, 3},
    {"more than a cluster", {{Piece::Cluster, 2048}, {Piece::Cluster, 2048}}, true, 0, 2049, true, Where::Fail, 0},
    {"past the end", {{Piece::Plain, 100}, {Piece::Plain, 20}}, true, 90, 40, true, Where::Fail, 0},
    {"offset at the end", {{Piece::Plain, 100}}, true, 100, 0, true, Where::Fail, 0},
};

INSTANTIATE_TEST_SUITE_P(Shapes, Pulldown, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &p) { return "case" + std::to_string(p.index); });

} // namespace
