// Character lists and the tty record: stores and takes at every wrap position, the readable
// run, quote bits, taking back, the walk without removing, moving lists, flushes, and a list
// without a buffer that allocates one at its first store.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "mem_env.h"
#include "sys/ppp/ppp_tty.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The values wrap at 256, so seq(3000) repeats the run 0 to 255 and each byte depends only on its
// index.
Bytes seq(size_t n, uint8_t first = 0)
{
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

class Clist : public memtest::MbufTest {
protected:
    void TearDown() override
    {
        // Releases the list of a test that stopped at a failed ASSERT or ended with its buffer
        // still held. Tests that already freed q_ come through here too, so clfree also runs on a
        // freed list.
        clfree(&q_);
        memtest::MbufTest::TearDown();
    }
    // gtest builds a new fixture for each test, so every test starts with an empty list that has
    // no buffer until clalloc.
    struct clist q_ = {};
};

TEST_F(Clist, TheListedEdgeCases)
{
    ASSERT_EQ(clalloc(&q_, 2048, 0), 0);
    Bytes big = seq(3000);
    EXPECT_EQ(b_to_q(big.data(), 3000, &q_), 952) << "3000 into 2048: what was not stored";
    EXPECT_EQ(q_.c_cc, 2048);
    Bytes out(100);
    EXPECT_EQ(q_to_b(&q_, out.data(), 100), 100);
    EXPECT_EQ(b_to_q(big.data(), 100, &q_), 0);
    // The 100 bytes taken moved the read point to offset 100, and the 100 stored next wrapped into
    // offsets 0 to 99. The list is full again, but only 1948 bytes lie in one piece.
    EXPECT_EQ(ndqb(&q_, 0), 2048 - 100) << "the run up to the buffer's end, not the whole count";
    EXPECT_EQ(q_.c_cc, 2048);
    clfree(&q_);

    struct row {
        const char *what;
        int quot;
        int want;
    } rows[] = {{"with quote bits", 1, 0x17e}, {"without", 0, 0x7e}};
    // 0x17e is the byte 0x7e with the quote bit 0x100 set; a list allocated without quote bits
    // keeps just the low eight bits.
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(clalloc(&q_, 16, r.quot), 0);
        EXPECT_EQ(tty_putc(0x17e, &q_), 0);
        EXPECT_EQ(tty_getc(&q_), r.want);
        EXPECT_EQ(q_.c_cf, nullptr) << "an emptied list has no pointers";
        clfree(&q_);
    }

    ASSERT_EQ(clalloc(&q_, 16, 0), 0);
    EXPECT_EQ(unputc(&q_), -1) << "taking back from an empty list";
    EXPECT_EQ(tty_putc('x', &q_), 0);
    EXPECT_EQ(unputc(&q_), 'x');
    EXPECT_EQ(q_.c_cc, 0);
    EXPECT_EQ(q_.c_cf, nullptr);
    EXPECT_EQ(q_.c_cl, nullptr);
}

// Every start offset of a small ring, stores and takes in one piece and in two.
TEST_F(Clist, WrapsAtEveryOffset)
{
    constexpr int kSize = 13;
    // The largest start, 12, plus the marker byte fills the 13 places exactly, so the preparing
    // stores always fit.
    for (int start = 0; start < kSize; start++) {
        for (int n = 1; n <= kSize; n++) {
            SCOPED_TRACE("start " + std::to_string(start) + ", " + std::to_string(n) + " bytes");
            ASSERT_EQ(clalloc(&q_, kSize, 1), 0);
            Bytes pad = seq(static_cast<size_t>(start));
            // Move the read point to `start`: fill, then take what was put in front.
            ASSERT_EQ(b_to_q(pad.data(), start, &q_), 0);
            ASSERT_EQ(tty_putc(0xaa, &q_), 0);   // the list never empties, so it keeps its place
            Bytes drop(static_cast<size_t>(start));
            ASSERT_EQ(q_to_b(&q_, drop.data(), start), start);
            Bytes in = seq(static_cast<size_t>(n), 0x40);
            int left = b_to_q(in.data(), n, &q_);
            // The marker holds one place, leaving 12: with n = 13 one byte is left over, with any
            // smaller n none.
            EXPECT_EQ(left, n - (kSize - 1) > 0 ? n - (kSize - 1) : 0);
            int stored = n - left;
            EXPECT_EQ(q_.c_cc, stored + 1);
            // The run is shorter than the count once the data wraps: from start 10 with n = 5, six
            // bytes are held but only offsets 10 to 12 are in one piece.
            EXPECT_LE(ndqb(&q_, 0), q_.c_cc);
            Bytes out(static_cast<size_t>(stored + 1));
            EXPECT_EQ(q_to_b(&q_, out.data(), stored + 1), stored + 1);
            // Only the first 0xaa survives the copy below; it is the marker, which must come out
            // ahead of the new bytes.
            Bytes want(static_cast<size_t>(stored + 1), 0xaa);
            std::copy(in.begin(), in.begin() + stored, want.begin() + 1);
            EXPECT_EQ(out, want);
            EXPECT_EQ(q_.c_cc, 0);
            clfree(&q_);
        }
    }
}

TEST_F(Clist, RunsStopAtMaskedAndQuotedBytes)
{
    ASSERT_EQ(clalloc(&q_, 32, 1), 0);
    for (int c : {0x01, 0x02, 0x80, 0x04, 0x105, 0x06})
        ASSERT_EQ(tty_putc(c, &q_), 0);
    // A mask of 0 matches no byte, so only the buffer's end or the count could limit the run.
    EXPECT_EQ(ndqb(&q_, 0), 6);
    EXPECT_EQ(ndqb(&q_, 0x80), 2) << "stops before the byte with bit 7";
    EXPECT_EQ(ndqb(&q_, TTY_QUOTE), 4) << "stops before the quoted byte";
    // The walk reads without taking.
    int c = 0;
    std::vector<int> seen;
    // The value, quote bit included, comes back through c, while the pointer only marks the place
    // and is null after the last byte.
    for (uint8_t *p = firstc(&q_, &c); p != nullptr; p = nextc(&q_, p, &c))
        seen.push_back(c);
    EXPECT_EQ(seen, (std::vector<int>{0x01, 0x02, 0x80, 0x04, 0x105, 0x06}));
    EXPECT_EQ(q_.c_cc, 6);
    // Drops 0x01, 0x02 and 0x80; after the next take, 0x105 and 0x06 are left for catq to move.
    ndflush(&q_, 3);
    EXPECT_EQ(tty_getc(&q_), 0x04);
    struct clist to = {};
    ASSERT_EQ(clalloc(&to, 8, 1), 0);
    catq(&q_, &to);
    EXPECT_EQ(q_.c_cc, 0);
    EXPECT_EQ(tty_getc(&to), 0x105) << "a moved byte keeps its quote bit";
    EXPECT_EQ(tty_getc(&to), 0x06);
    clfree(&to);
}

TEST_F(Clist, AListWithoutABufferAllocatesOnItsFirstStore)
{
    struct clist q = {};
    EXPECT_EQ(tty_putc(0x141, &q), 0);
    EXPECT_EQ(q.c_cn, CLIST_LAZY_SIZE);
    EXPECT_NE(q.c_cq, nullptr) << "with quote bits";
    EXPECT_EQ(tty_getc(&q), 0x141);
    clfree(&q);
    // The freed list has no buffer again, so this checks that the block store allocates one just
    // as the single-byte store did.
    Bytes b = seq(10);
    EXPECT_EQ(b_to_q(b.data(), 10, &q), 0);
    EXPECT_EQ(q.c_cn, CLIST_LAZY_SIZE);
    clfree(&q);
}

TEST_F(Clist, TtyRecordAndFlushes)
{
    struct tty *tp = ttymalloc();
    ASSERT_NE(tp, nullptr);
    EXPECT_EQ(tp->t_outq.c_cn, TTY_OUTQ_SIZE);
    EXPECT_EQ(tp->t_outq.c_cq, nullptr) << "the output list has no quote bits";
    Bytes b = seq(100);
    EXPECT_EQ(b_to_q(b.data(), 100, &tp->t_outq), 0);
    // One bit for each outcome: TS_READ_CLEAR goes with the read flush, TS_TTSTOP with the write
    // flush, and TS_ISOPEN outlives both.
    tp->t_state = TS_TTSTOP | TS_READ_CLEAR | TS_ISOPEN;
    ttyflush(tp, TTY_FLUSH_READ);
    EXPECT_EQ(tp->t_state, TS_TTSTOP | TS_ISOPEN) << "a read flush clears the read state bits";
    EXPECT_EQ(tp->t_outq.c_cc, 100);
    ttyflush(tp, TTY_FLUSH_WRITE);
    EXPECT_EQ(tp->t_outq.c_cc, 0);
    EXPECT_EQ(tp->t_state, TS_ISOPEN);
    ttyfree(tp);
}

}  // namespace
