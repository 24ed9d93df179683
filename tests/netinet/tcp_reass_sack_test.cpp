// Reassembly and SACK on the scripted wire. Out-of-order data against an oracle of the byte
// ranges received (random arrival orders with overlaps and duplicates: each byte delivered
// once and in order, as soon as it is contiguous; one queue entry per run; the SACK and D-SACK
// blocks of each acknowledgement), the scoreboard built from the peer's SACK options (a table:
// sorting, blocks outside the window or inverted, wrong lengths, D-SACK, splitting and closing
// holes), the retransmission order it drives, and the hole limits per connection and in all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "sys/mem/pool.h"
#include "sys/netinet/tcp_var.h"
#include "sys/socket/socket.h"
#include "tcp_wire_env.h"

using namespace tcpw;

extern struct pool sackhole_pool;

namespace {

constexpr uint8_t ACK = TH_ACK, RST = TH_RST;
using Range = std::pair<uint32_t, uint32_t>;

Bytes pattern(size_t n, uint32_t seed)
{
    Bytes b(n);
    std::mt19937 r(seed);
    for (auto &x : b)
        x = static_cast<uint8_t>(r());
    return b;
}

// The SACK blocks of a segment we sent, in order.
std::vector<Range> sack_blocks(const Out &o)
{
    std::vector<Range> out;
    const Bytes &b = o.tcp.options;
    for (size_t pos = 0; pos < b.size();) {
        if (b[pos] == 0)
            break;
        if (b[pos] == 1) {
            pos++;
            continue;
        }
        if (pos + 1 >= b.size() || b[pos + 1] < 2 || pos + b[pos + 1] > b.size())
            break;
        if (b[pos] == 5)
            for (size_t at = pos + 2; at + 8 <= pos + b[pos + 1]; at += 8) {
                auto get = [&](size_t i) {
                    return static_cast<uint32_t>(b[i] << 24 | b[i + 1] << 16 | b[i + 2] << 8 | b[i + 3]);
                };
                out.emplace_back(get(at), get(at + 4));
            }
        pos += b[pos + 1];
    }
    return out;
}

// The maximal runs of received bytes at or after `from`.
std::vector<Range> runs(const std::vector<bool> &have, size_t from)
{
    std::vector<Range> out;
    for (size_t i = from; i < have.size();) {
        if (!have[i]) {
            i++;
            continue;
        }
        size_t j = i;
        while (j < have.size() && have[j])
            j++;
        out.emplace_back(static_cast<uint32_t>(i), static_cast<uint32_t>(j));
        i = j;
    }
    return out;
}

size_t prefix_of(const std::vector<bool> &have)
{
    size_t i = 0;
    while (i < have.size() && have[i])
        i++;
    return i;
}

// Segments in a random order and with random overlaps (the same bytes at the same sequence
// numbers, as a retransmitting peer sends them), and with some exact duplicates. The peer has
// SACK; each byte must reach the reader once, in order, as soon as the bytes before it did.
TEST(TcpReassembly, RandomArrivalsAreDeliveredOnceAndInOrder)
{
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        run([seed] {
            Conn c = accept_conn(80, cat({opt_mss(1460), opt_sackperm()}));
            ASSERT_NE(c.so, nullptr);
            const size_t n = 12000;
            Bytes stream = pattern(n, seed);
            std::mt19937 r(seed);
            std::vector<Range> segs;
            for (size_t at = 0; at < n;) {
                size_t len = 1 + r() % 700;
                len = std::min(len, n - at);
                segs.emplace_back(static_cast<uint32_t>(at), static_cast<uint32_t>(at + len));
                at += len;
            }
            for (int k = 0; k < 25; k++) {
                uint32_t a = static_cast<uint32_t>(r() % n), len = 1 + r() % 1200;
                segs.emplace_back(a, std::min<uint32_t>(a + len, n));
            }
            for (int k = 0; k < 5; k++)
                segs.push_back(segs[r() % segs.size()]);
            std::shuffle(segs.begin(), segs.end(), r);

            const uint32_t base = c.peer_seq;
            std::vector<bool> have(n, false);
            Bytes delivered;
            auto deliver = [&](Range s) {
                size_t before = prefix_of(have);
                bool all_had = std::all_of(have.begin() + s.first, have.begin() + s.second, [](bool h) { return h; });
                bool below = s.second <= before;
                Seg seg = c.seg(ACK, Bytes(stream.begin() + s.first, stream.begin() + s.second));
                seg.seq = base + s.first;
                uint64_t drops = stat(TCP_STAT_RCVMEMDROP);
                inject(seg);
                bool dropped = stat(TCP_STAT_RCVMEMDROP) != drops;
                if (!dropped)
                    std::fill(have.begin() + s.first, have.begin() + s.second, true);
                size_t prefix = prefix_of(have);
                Bytes got = read_all(c.so);
                delivered.insert(delivered.end(), got.begin(), got.end());
                EXPECT_EQ(delivered.size(), prefix) << "after [" << s.first << ", " << s.second << ")";
                std::vector<Range> want_runs = runs(have, prefix);
                in_stack([&] { EXPECT_EQ(static_cast<size_t>(tcb(c.so)->t_segqlen), want_runs.size()); });
                auto outs = sent();
                bool out_of_order = s.first > before;
                if (dropped)
                    return;
                if (out_of_order || all_had) {
                    EXPECT_FALSE(outs.empty()) << "data out of order or duplicated is acknowledged at once";
                }
                if (outs.empty())
                    return;
                // The first acknowledgement after the segment: D-SACK first when the segment
                // was a duplicate, then the most recently changed blocks.
                const Out &o = outs.front();
                EXPECT_EQ(o.tcp.ack, base + prefix);
                std::vector<Range> blocks = sack_blocks(o);
                EXPECT_LE(blocks.size(), 3u);
                size_t i = 0;
                if (all_had || below || s.first < before) {
                    // A duplicate, whole or in part: its repeated bytes are the D-SACK block.
                    Range dup(base + s.first, base + (all_had ? s.second : static_cast<uint32_t>(before)));
                    ASSERT_FALSE(blocks.empty()) << "no D-SACK for a duplicate";
                    EXPECT_EQ(blocks[0], dup) << "the D-SACK block";
                    i = 1;
                }
                for (; i < blocks.size(); i++) {
                    Range rel(blocks[i].first - base, blocks[i].second - base);
                    EXPECT_NE(std::find(want_runs.begin(), want_runs.end(), rel), want_runs.end())
                        << "block [" << rel.first << ", " << rel.second << ") is no run of what was received";
                }
                if (out_of_order && !all_had) {
                    ASSERT_FALSE(blocks.empty());
                    Range rel(blocks[0].first - base, blocks[0].second - base);
                    EXPECT_TRUE(rel.first <= s.first && rel.second >= s.second)
                        << "the first block holds the segment just received";
                }
            };
            for (Range s : segs)
                deliver(s);
            // What the storage bound dropped comes again, in order, as the peer resends it.
            for (size_t p = prefix_of(have); p < n; p = prefix_of(have))
                deliver(Range(static_cast<uint32_t>(p), static_cast<uint32_t>(std::min(n, p + 1000))));
            EXPECT_EQ(delivered, stream);
            in_stack([&] { EXPECT_EQ(tcb(c.so)->t_segqlen, 0); });
        });
    }
}

// A peer that resends different bytes over data queued out of order: the queued copy keeps
// the bytes it has, except that a segment covering a queued block whole replaces it.
TEST(TcpReassembly, OverlapsWithDifferentBytesKeepTheQueuedCopyUnlessCoveredWhole)
{
    struct Row {
        const char *what;
        uint32_t from, to;      // the second copy, 'B'; the first, 'A', is [100, 200)
        uint32_t b_from, b_to;  // where B's bytes are read; A's elsewhere in [100, 200)
    } rows[] = {
        {"inside the queued block", 120, 150, 0, 0},
        {"the queued block exactly", 100, 200, 0, 0},
        {"over the block's front", 50, 150, 50, 100},
        {"over the block's end", 150, 250, 200, 250},
        {"around the whole block", 50, 250, 50, 250},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        run([&] {
            Conn c = accept_conn(80, cat({opt_mss(1460), opt_sackperm()}));
            ASSERT_NE(c.so, nullptr);
            const uint32_t next = c.peer_seq;
            Seg a = c.seg(ACK, Bytes(100, 'A'));
            a.seq = next + 100;
            inject(a);
            Seg b = c.seg(ACK, Bytes(r.to - r.from, 'B'));
            b.seq = next + r.from;
            inject(b);
            uint32_t start = std::min<uint32_t>(100, r.from);
            Seg fill = c.seg(ACK, Bytes(start, 'C'));
            inject(fill);
            (void)sent();
            uint32_t end = std::max<uint32_t>(200, r.to);
            Bytes want(end, 'A');
            std::fill(want.begin(), want.begin() + start, 'C');
            std::fill(want.begin() + r.b_from, want.begin() + r.b_to, 'B');
            EXPECT_EQ(std::string(want.begin(), want.end()), [&] {
                Bytes got = read_all(c.so);
                return std::string(got.begin(), got.end());
            }());
        });
    }
}

// Data the connection has already: the acknowledgement reports the repeated bytes as the
// first (D-SACK) block. An empty probe below the window repeats nothing and gets no block.
TEST(TcpReassembly, DuplicatesAreReportedAsDsackBlocks)
{
    struct Row {
        const char *what;
        int32_t from, to;          // relative to the next expected byte
        bool queued_first;         // [100, 200) queued out of order before
        std::vector<Range> dsack;  // relative; empty: no D-SACK block
    } rows[] = {
        {"an empty probe one below the window", -1, -1, false, {}},
        {"one old byte", -1, 0, false, {{-1u, 0}}},
        {"an old segment", -100, -50, false, {{-100u, -50u}}},
        {"old and new bytes", -50, 50, false, {{-50u, 0}}},
        {"inside a queued block", 120, 150, true, {{120, 150}}},
        {"a queued block again", 100, 200, true, {{100, 200}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        run([&] {
            Conn c = accept_conn(80, cat({opt_mss(1460), opt_sackperm()}));
            ASSERT_NE(c.so, nullptr);
            Bytes data = pattern(400, 9);
            Seg first = c.seg(ACK, Bytes(data.begin(), data.begin() + 200));
            inject(first);
            c.peer_seq += 200;
            (void)read_all(c.so);
            (void)sent();
            const uint32_t next = c.peer_seq;
            if (r.queued_first) {
                Seg q = c.seg(ACK, Bytes(data.begin() + 300, data.begin() + 400));
                q.seq = next + 100;
                inject(q);
                (void)sent();
            }
            Seg d = c.seg(ACK, Bytes(data.begin() + 200 + r.from, data.begin() + 200 + r.to));
            d.seq = next + static_cast<uint32_t>(r.from);
            inject(d);
            auto outs = sent();
            ASSERT_FALSE(outs.empty()) << "a duplicate is acknowledged at once";
            std::vector<Range> blocks = sack_blocks(outs[0]);
            for (const Range &b : blocks)
                EXPECT_NE(b.first, b.second) << "an empty SACK block";
            if (r.dsack.empty()) {
                EXPECT_EQ(blocks.size(), r.queued_first ? 1u : 0u);
            } else {
                ASSERT_FALSE(blocks.empty());
                EXPECT_EQ(blocks[0], Range(next + r.dsack[0].first, next + r.dsack[0].second));
            }
        });
    }
}

// The SACK scoreboard from the peer's acknowledgements of ten segments of 1000 bytes: each row
// a series of acknowledgements and the holes left, relative to the first byte sent.
TEST(TcpSack, TheScoreboardFollowsValidBlocksOnly)
{
    struct Ack {
        uint32_t ack;              // relative
        Bytes opts;                // built with base 0; rebased below
        std::vector<Range> blocks;
        bool raw_len12 = false;    // an option of length 12 instead
    };
    struct Row {
        const char *what;
        std::vector<Ack> acks;
        std::vector<Range> holes;
    } rows[] = {
        {"one block", {{0, {}, {{2000, 3000}}}}, {{0, 2000}}},
        {"blocks out of order are sorted", {{0, {}, {{6000, 7000}, {2000, 3000}}}}, {{0, 2000}, {3000, 6000}}},
        {"four blocks", {{0, {}, {{2000, 3000}, {4000, 5000}, {6000, 7000}, {8000, 9000}}}},
         {{0, 2000}, {3000, 4000}, {5000, 6000}, {7000, 8000}}},
        {"a block past what was sent is dropped", {{0, {}, {{9000, 11000}, {2000, 3000}}}}, {{0, 2000}}},
        {"an inverted block is dropped", {{0, {}, {{3000, 2000}}}}, {}},
        {"an empty block is dropped", {{0, {}, {{3000, 3000}}}}, {}},
        {"a D-SACK below the acknowledgement leaves no hole", {{1000, {}, {{0, 1000}, {3000, 4000}}}}, {{1000, 3000}}},
        {"an option of length 12 is ignored", {{0, {}, {{2000, 3000}}, true}}, {}},
        {"a later block splits a hole", {{0, {}, {{5000, 6000}}}, {0, {}, {{2000, 3000}, {5000, 6000}}}},
         {{0, 2000}, {3000, 5000}}},
        {"a block over a whole hole closes it", {{0, {}, {{2000, 3000}, {5000, 6000}}}, {0, {}, {{2000, 6000}}}},
         {{0, 2000}}},
        {"a block at a hole's start shortens it", {{0, {}, {{5000, 6000}}}, {0, {}, {{0, 1000}, {5000, 6000}}}},
         {{1000, 5000}}},
        {"an acknowledgement past a hole drops it", {{0, {}, {{2000, 3000}, {5000, 6000}}}, {3000, {}, {{5000, 6000}}}},
         {{3000, 5000}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        run([&] {
            in_stack([] { tcp_init_win = tcp_init_win_local = 10; });
            Conn c = accept_conn(80, cat({opt_mss(1000), opt_sackperm()}));
            ASSERT_NE(c.so, nullptr);
            ASSERT_EQ(send_data(c.so, Bytes(10000, 0x5a)), 0);
            ASSERT_EQ(sent().size(), 10u);
            const uint32_t b = c.our_seq;
            for (const Ack &a : row.acks) {
                Seg s = c.seg(ACK);
                s.ack = b + a.ack;
                std::vector<Range> rebased;
                for (auto [l, r] : a.blocks)
                    rebased.emplace_back(b + l, b + r);
                s.opts = opt_sack(rebased);
                if (a.raw_len12) {
                    Bytes o = {1, 1, 5, 12};
                    Bytes blk = opt_sack(rebased);
                    o.insert(o.end(), blk.begin() + 4, blk.begin() + 12);
                    o.push_back(0);
                    o.push_back(0);
                    s.opts = o;
                }
                inject(s);
                (void)sent();
            }
            std::vector<Range> holes;
            in_stack([&] {
                struct tcpcb *tp = tcb(c.so);
                for (struct sackhole *h = TCP_TQ_FIRST(&tp->snd_holes); h != nullptr; h = TCP_TQ_NEXT(h, sackhole_q))
                    holes.emplace_back(h->start - b, h->end - b);
                EXPECT_EQ(tp->snd_numholes, static_cast<int>(holes.size()));
            });
            EXPECT_EQ(holes, row.holes);
        });
    }
}

// Segments 1 and 3 of ten are lost and the peer SACKs the rest: the holes are resent in order,
// and nothing the peer SACKed is sent again.
TEST(TcpSack, HolesAreResentInOrderAndSackedDataIsNot)
{
    run([] {
        in_stack([] { tcp_init_win = tcp_init_win_local = 10; });
        Conn c = accept_conn(80, cat({opt_mss(1000), opt_sackperm()}));
        ASSERT_NE(c.so, nullptr);
        ASSERT_EQ(send_data(c.so, Bytes(10000, 0x33)), 0);
        ASSERT_EQ(sent().size(), 10u);
        const uint32_t b = c.our_seq;
        std::vector<uint32_t> resent;
        auto take = [&] {
            for (const Out &o : sent())
                if (o.payload > 0)
                    resent.push_back(o.tcp.seq - b);
        };
        // Segment 2 arrives, then 4 to 10.
        for (uint32_t top = 2000; top <= 10000; top += 1000) {
            if (top == 3000)
                continue;
            Seg s = c.seg(ACK);
            s.ack = b;
            std::vector<Range> blocks;
            if (top > 3000)
                blocks.emplace_back(b + 3000, b + top);
            blocks.emplace_back(b + 1000, b + 2000);
            s.opts = opt_sack(blocks);
            inject(s);
            take();
        }
        ASSERT_GE(resent.size(), 2u) << "seven SACKed segments and no retransmission";
        EXPECT_EQ(resent[0], 0u) << "the first hole first";
        EXPECT_EQ(resent[1], 2000u) << "then the second";
        // The first hole is filled: the partial acknowledgement lets the rest of recovery go.
        Seg partial = c.seg(ACK);
        partial.ack = b + 2000;
        partial.opts = opt_sack({{b + 3000, b + 10000}});
        inject(partial);
        take();
        for (uint32_t s : resent)
            EXPECT_TRUE(s < 1000 || (s >= 2000 && s < 3000)) << "resent SACKed data at " << s;
        Seg all = c.seg(ACK);
        all.ack = b + 10000;
        inject(all);
        take();
        in_stack([&] {
            EXPECT_EQ(tcb(c.so)->snd_numholes, 0);
            EXPECT_EQ(tcb(c.so)->snd_una, b + 10000);
        });
    });
}

// In SACK recovery a partial acknowledgement of more than two segments lets two segments out,
// one of at most two lets one out: the window becomes what was resent from holes, plus the new
// data sent in recovery, plus that many segments.
TEST(TcpSack, PartialAcknowledgementsReleaseOneOrTwoSegments)
{
    struct Row {
        uint32_t second_loss;   // the other lost segment's start (the first is at 0)
        uint32_t partial;       // the partial acknowledgement
        size_t released;
    } rows[] = {{5000, 5000, 2}, {2000, 2000, 1}};
    for (const Row &r : rows) {
        SCOPED_TRACE("partial acknowledgement of " + std::to_string(r.partial / 1000) + " segments");
        run([&] {
            in_stack([] { tcp_init_win = tcp_init_win_local = 10; });
            Conn c = accept_conn(80, cat({opt_mss(1000), opt_sackperm()}), 65535);
            ASSERT_NE(c.so, nullptr);
            ASSERT_EQ(send_data(c.so, Bytes(40000, 0x44)), 0);
            ASSERT_EQ(sent().size(), 10u);
            const uint32_t b = c.our_seq;
            // Everything but the two lost segments arrives; each arrival is acknowledged.
            std::vector<Range> got;
            for (uint32_t s = 1000; s < 10000; s += 1000) {
                if (s == r.second_loss)
                    continue;
                if (!got.empty() && got.back().second == b + s)
                    got.back().second += 1000;
                else
                    got.emplace_back(b + s, b + s + 1000);
                Seg d = c.seg(ACK);
                d.ack = b;
                std::vector<Range> blocks(got.rbegin(), got.rend());
                if (blocks.size() > 3)
                    blocks.resize(3);
                d.opts = opt_sack(blocks);
                inject(d);
                (void)sent();
            }
            in_stack([&] { ASSERT_GE(tcb(c.so)->t_partialacks, 0) << "not in recovery"; });
            Seg pa = c.seg(ACK);
            pa.ack = b + r.partial;
            std::vector<Range> above;
            for (const Range &g : got)
                if (g.first >= b + r.partial)
                    above.push_back(g);
            pa.opts = opt_sack(above);
            inject(pa);
            size_t n = 0;
            for (const Out &o : sent())
                if (o.payload > 0)
                    n++;
            EXPECT_EQ(n, r.released);
        });
    }
}

// One-byte blocks with one-byte gaps between them, four to an acknowledgement, make a hole
// each: `n` of them from a connection's 200 bytes in flight.
void make_holes(Conn &c, int n)
{
    const uint32_t b = c.our_seq;
    for (int k = 0; k < n; k += 4) {
        std::vector<Range> blocks;
        for (int j = k; j < std::min(n, k + 4); j++)
            blocks.emplace_back(b + 2 * static_cast<uint32_t>(j) + 1, b + 2 * static_cast<uint32_t>(j) + 2);
        Seg s = c.seg(ACK);
        s.opts = opt_sack(blocks);
        inject(s);
        (void)sent();
    }
}

// A connection holds at most 32 holes, and all connections together 1024: past either limit a
// block that needs a new hole is left out. Closed connections give their holes back.
TEST(TcpSack, HoleLimitsPerConnectionAndInAll)
{
    run([] {
        int base_global = 0;
        uint32_t base_pool = 0;
        in_stack([&] {
            base_global = tcp_sack_globalholes;
            base_pool = sackhole_pool.pr_nout;
            EXPECT_EQ(tcp_sack_tp_maxholes, 32);
            EXPECT_EQ(tcp_sack_globalmaxholes, 1024);
        });
        std::vector<Conn> conns;
        for (int i = 0; i < 33; i++) {
            Conn c = accept_conn(static_cast<uint16_t>(1000 + i), cat({opt_mss(1000), opt_sackperm()}));
            ASSERT_NE(c.so, nullptr);
            ASSERT_EQ(send_data(c.so, Bytes(200, 0x11)), 0);
            (void)sent();
            make_holes(c, i == 0 ? 40 : 32);
            conns.push_back(c);
        }
        in_stack([&] {
            struct tcpcb *tp = tcb(conns[0].so);
            EXPECT_EQ(tp->snd_numholes, 32) << "a 33rd hole on one connection";
            // The holes kept are the first 32, in order.
            int k = 0;
            for (struct sackhole *h = TCP_TQ_FIRST(&tp->snd_holes); h != nullptr; h = TCP_TQ_NEXT(h, sackhole_q), k++) {
                uint32_t want = k == 0 ? 0 : 2 * static_cast<uint32_t>(k);
                EXPECT_EQ(h->start - conns[0].our_seq, want);
            }
            for (int i = 1; i < 32; i++)
                EXPECT_EQ(tcb(conns[size_t(i)].so)->snd_numholes, 32) << "connection " << i;
            EXPECT_EQ(tcb(conns[32].so)->snd_numholes, 0) << "holes past the limit of all connections";
            EXPECT_EQ(tcp_sack_globalholes - base_global, 1024);
            EXPECT_EQ(sackhole_pool.pr_nout - base_pool, 1024u);
        });
        // A reset ends each connection; its holes go back.
        for (Conn &c : conns) {
            Seg r = c.seg(RST);
            r.flags = RST;
            inject(r);
        }
        (void)sent();
        in_stack([&] {
            EXPECT_EQ(tcp_sack_globalholes, base_global);
            EXPECT_EQ(sackhole_pool.pr_nout, base_pool);
        });
    });
}

}  // namespace
