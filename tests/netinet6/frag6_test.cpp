// IPv6 fragment reassembly in a running stack with the fake interface: an echo request cut
// into fragments and sent in each order (in order, reversed, shuffled, with a duplicate, with
// overlaps, with a tiny first fragment, with an unfragmentable header in front), the checks on
// a single fragment (a length that is no multiple of 8, a datagram past 65535 bytes, an atomic
// fragment), expiry on the slow timer with and without the first fragment, and a flood of
// random identifications held within the limits and given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <unistd.h>

#include "ip6_env.h"
#include "plat/byteorder.h"
#include "sys/netinet6/frag6.h"
#include "sys/netinet6/icmp6_wire.h"
#include "sys/netinet6/ip6_var.h"

using namespace ip6_test;
using inet_test::in_stack_value;
using inet_test::inject;
using inet_test::run;
using inet_test::settle_sent;
using inet_test::wait_sent;
using stack_test::in_stack;

namespace {

// A piece of the fragmentable part: its offset, its length and the more-fragments bit.
struct Piece {
    uint32_t offset, len;
    bool more;
};

// The echo request cut up (1208 bytes); made on first use, after the addresses it names.
const Bytes &echo()
{
    static const Bytes e = echo_request(kPeerAddr, kOurAddr, 0x99, 7, Bytes(1200, 0x5a));
    return e;
}

// The frame of one fragment of `part` (an echo request, or dest-opts then the echo request)
// with `unfrag` in front of the fragment header; bytes past the part are zeros.
Bytes fragment(const Piece &p, uint32_t id, const Bytes &part = echo(), const Bytes &unfrag = {},
               uint8_t first_nxt = 58)
{
    Bytes data(p.len, 0);
    for (uint32_t i = 0; i < p.len && p.offset + i < part.size(); i++)
        data[i] = part[p.offset + i];
    Hdr h;
    h.nxt = unfrag.empty() ? 44 : 60;
    return to_us(ip6(h, cat({unfrag, frag_header(first_nxt, p.offset, p.more, id), data})));
}

const std::vector<Piece> kThree = {{0, 400, true}, {400, 400, true}, {800, 408, false}};

enum class Answer {
    none,
    echo_reply,
    problem,
    time_exceeded
};

struct Row {
    const char *what;
    std::vector<Bytes> frames;
    Answer answer;
    uint32_t pointer = 0;                               // of a parameter problem
    std::vector<std::pair<int, uint64_t>> counts = {};  // ip6stat slot and how much it moves
    int queues_left = 0;                                // queues held after the frames
    bool expire = false;                                // run the slow timer to expiry after
    uint8_t code = ICMP6_PARAMPROB_HEADER;              // of a parameter problem
};

std::vector<Bytes> frames_of(const std::vector<Piece> &pieces, const std::vector<int> &order, uint32_t id)
{
    std::vector<Bytes> out;
    for (int i : order)
        out.push_back(fragment(pieces[static_cast<size_t>(i)], id));
    return out;
}

void expire_all()
{
    in_stack([] {
        for (int i = 0; i < IP6_FRAGTTL; i++)
            frag6_slowtimo();
    });
}

void judge(const Row &r, const std::vector<Bytes> &sent)
{
    auto replies = icmp6_of_type(sent, 129), problems = icmp6_of_type(sent, ICMP6_PARAM_PROB),
         exceeded = icmp6_of_type(sent, ICMP6_TIME_EXCEEDED);
    EXPECT_EQ(replies.size(), r.answer == Answer::echo_reply ? 1u : 0u);
    EXPECT_EQ(exceeded.size(), r.answer == Answer::time_exceeded ? 1u : 0u);
    ASSERT_EQ(problems.size(), r.answer == Answer::problem ? 1u : 0u);
    if (r.answer == Answer::echo_reply && !replies.empty()) {
        // The whole echo data came back, in order.
        const Bytes &p = replies[0];
        ASSERT_EQ(p.size(), 40 + echo().size());
        EXPECT_TRUE(std::equal(echo().begin() + 8, echo().end(), p.begin() + 48));
    }
    if (r.answer == Answer::problem) {
        EXPECT_EQ(problems[0][41], r.code);
        EXPECT_EQ(get_be32(problems[0].data(), 44), r.pointer);
    }
    if (r.answer == Answer::time_exceeded && !exceeded.empty()) {
        const Bytes &p = exceeded[0];
        EXPECT_EQ(p[41], ICMP6_TIME_EXCEED_REASSEMBLY);
        // It quotes the first fragment (its fragment header at offset 0).
        ASSERT_GT(p.size(), 48u + 48u);
        EXPECT_EQ(p[48 + 6], 44);
        EXPECT_EQ(get_be16(p.data(), 48 + 40 + 2) & 0xfff8, 0);
    }
}

void run_rows(korvan_test::fake_if *f, const std::vector<Row> &rows)
{
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint64_t> before;
        for (const auto &[slot, n] : r.counts)
            before.push_back(ip6stat_of(slot));
        f->take_sent();
        for (const Bytes &fr : r.frames)
            inject(f, fr);
        bool now = r.answer == Answer::echo_reply || r.answer == Answer::problem;
        std::vector<Bytes> sent = now ? wait_sent_others(f, 1) : settle_sent(f, 200);
        EXPECT_EQ(in_stack_value([] { return frag6_nfragpackets; }), r.queues_left);
        if (r.expire) {
            expire_all();
            auto later = settle_sent(f, 200);
            sent.insert(sent.end(), later.begin(), later.end());
        }
        judge(r, sent);
        for (size_t i = 0; i < r.counts.size(); i++)
            EXPECT_EQ(ip6stat_of(r.counts[i].first) - before[i], r.counts[i].second) << "ip6stat " << r.counts[i].first;
        in_stack([] { frag6_drain(); });
        EXPECT_EQ(in_stack_value([] { return frag6_nfrags + frag6_nfragpackets; }), 0);
    }
}

TEST(Ipv6Frag, FragmentSets)
{
    run([] {
        freeze_clock();
        korvan_test::fake_if *f = bring_up();
        // A first fragment of 8 bytes: the ICMPv6 header alone, its data all in later ones.
        const std::vector<Piece> tiny = {{0, 8, true}, {8, 600, true}, {608, 600, false}};
        // The destination-options header in the fragmentable part, alone in the first fragment.
        const Bytes with_opts = cat({opts_header(58, {}), echo()});
        std::vector<Bytes> opts_first = {fragment({0, 8, true}, 11, with_opts, {}, 60),
                                         fragment({8, 1208, false}, 11, with_opts, {}, 60)};
        // The destination-options header in front of the fragment header stays with the datagram.
        std::vector<Bytes> unfrag = {fragment({0, 600, true}, 12, echo(), opts_header(44, {})),
                                     fragment({600, 608, false}, 12, echo(), opts_header(44, {}))};
        // The same with the ICMPv6 header too in the first fragment.
        std::vector<Bytes> opts_and_icmp_first = {fragment({0, 16, true}, 19, with_opts, {}, 60),
                                                  fragment({16, 1200, false}, 19, with_opts, {}, 60)};
        // A 16-byte destination-options header cut after 8 bytes.
        const Bytes long_opts = cat({opts_header(58, opt(1, Bytes(12, 0))), echo()});
        Bytes long_opts_cut = fragment({0, 8, true}, 20, long_opts, {}, 60);
        // Upper-layer headers by protocol: 8 bytes hold UDP's, not TCP's; ESP's is the end.
        Bytes tcp_cut = fragment({0, 8, true}, 21, Bytes(64, 1), {}, IPPROTO_TCP);
        Bytes udp_first = fragment({0, 8, true}, 22, Bytes(64, 1), {}, IPPROTO_UDP);
        Bytes esp_first = fragment({0, 8, true}, 23, Bytes(64, 1), {}, IPPROTO_ESP);
        Bytes odd = fragment({0, 401, true}, 13);
        const std::vector<Row> rows = {
            {"in order",
             frames_of(kThree, {0, 1, 2}, 1),
             Answer::echo_reply,
             0,
             {{IP6_STAT_FRAGMENTS, 3}, {IP6_STAT_REASSEMBLED, 1}}},
            {"reversed", frames_of(kThree, {2, 1, 0}, 2), Answer::echo_reply, 0, {{IP6_STAT_REASSEMBLED, 1}}},
            {"shuffled", frames_of(kThree, {1, 2, 0}, 3), Answer::echo_reply},
            {"a duplicate is dropped alone",
             frames_of(kThree, {1, 1, 0, 2}, 4),
             Answer::echo_reply,
             0,
             {{IP6_STAT_FRAGDROPPED, 1}, {IP6_STAT_REASSEMBLED, 1}}},
            {"an overlap at the front abandons the datagram",
             {fragment({0, 400, true}, 5), fragment({392, 408, true}, 5), fragment({400, 400, true}, 5),
              fragment({800, 408, false}, 5)},
             Answer::none,
             0,
             {{IP6_STAT_REASSEMBLED, 0}},
             1},
            {"an overlap at the back abandons the datagram",
             {fragment({400, 400, true}, 6), fragment({0, 408, true}, 6), fragment({0, 400, true}, 6)},
             Answer::none,
             0,
             {{IP6_STAT_REASSEMBLED, 0}},
             1},
            {"the same offset with another length abandons the datagram",
             {fragment({0, 400, true}, 7), fragment({0, 800, true}, 7), fragment({800, 408, false}, 7)},
             Answer::none,
             0,
             {{IP6_STAT_REASSEMBLED, 0}},
             1},
            {"a tiny first fragment", frames_of(tiny, {0, 1, 2}, 8), Answer::echo_reply},
            // A first fragment must hold the whole header chain through the upper-layer header.
            {"a first fragment of a destination-options header alone",
             opts_first,
             Answer::problem,
             0,
             {{IP6_STAT_FRAGDROPPED, 1}, {IP6_STAT_REASSEMBLED, 0}},
             1,
             false,
             ICMP6_PARAMPROB_FIRSTFRAG_INCOMPLETE_CHAIN},
            {"a first fragment with the destination options and the ICMPv6 header",
             opts_and_icmp_first,
             Answer::echo_reply,
             0,
             {{IP6_STAT_FRAGDROPPED, 0}, {IP6_STAT_REASSEMBLED, 1}}},
            {"a first fragment that ends inside an extension header",
             {long_opts_cut},
             Answer::problem,
             0,
             {{IP6_STAT_FRAGDROPPED, 1}},
             0,
             false,
             ICMP6_PARAMPROB_FIRSTFRAG_INCOMPLETE_CHAIN},
            {"a first fragment that ends inside the TCP header",
             {tcp_cut},
             Answer::problem,
             0,
             {{IP6_STAT_FRAGDROPPED, 1}},
             0,
             false,
             ICMP6_PARAMPROB_FIRSTFRAG_INCOMPLETE_CHAIN},
            {"a first fragment holding the UDP header whole is kept",
             {udp_first},
             Answer::none,
             0,
             {{IP6_STAT_FRAGDROPPED, 0}},
             1},
            {"an ESP header ends the chain",
             {esp_first},
             Answer::none,
             0,
             {{IP6_STAT_FRAGDROPPED, 0}},
             1},
            {"an unfragmentable destination-options header", unfrag, Answer::echo_reply},
            {"more fragments and a length that is no multiple of 8",
             {odd},
             Answer::problem,
             IP6H_PLEN,
             {{IP6_STAT_FRAGMENTS, 0}}},
            {"a datagram past 65535 bytes",
             {fragment({0, 400, true}, 14), fragment({65528, 16, false}, 14)},
             Answer::problem,
             40 + 2,
             {},
             1},
            {"a first fragment coming last pushes a stored one past 65535 bytes",
             {fragment({65520, 8, false}, 18),
              fragment({0, 400, true}, 18, echo(), opts_header(44, opt(1, Bytes(8, 0))))},
             Answer::problem,
             40 + 2,
             {},
             1},
            {"an atomic fragment beside a queue of its identification",
             {fragment({0, 400, true}, 15), fragment({0, 1208, false}, 15)},
             Answer::echo_reply,
             0,
             {{IP6_STAT_REASSEMBLED, 1}},
             1},
            {"the last fragment missing: time exceeded after expiry",
             frames_of(kThree, {0, 1}, 16),
             Answer::time_exceeded,
             0,
             {{IP6_STAT_FRAGTIMEOUT, 1}},
             1,
             true},
            {"the first fragment missing: expiry is silent",
             frames_of(kThree, {1, 2}, 17),
             Answer::none,
             0,
             {{IP6_STAT_FRAGTIMEOUT, 1}},
             1,
             true},
        };
        run_rows(f, rows);
    });
}

// Fragments of random identifications never hold more than the limits, newcomers are dropped
// and counted, lowering the limit frees the oldest at the next slow-timer run, expiry gives
// every queue back, and a datagram reassembles afterwards.
TEST(Ipv6Frag, FloodOfIdentificationsIsBounded)
{
    run([] {
        freeze_clock();
        korvan_test::fake_if *f = bring_up();
        std::mt19937 rng(static_cast<uint32_t>(getpid()));
        uint64_t dropped = ip6stat_of(IP6_STAT_FRAGDROPPED);
        std::set<uint32_t> ids;
        while (ids.size() < 600)
            ids.insert(static_cast<uint32_t>(rng()));
        std::vector<Bytes> batch;
        for (uint32_t id : ids) {
            batch.push_back(fragment({400, 400, true}, id));
            if (batch.size() == 50) {
                inet_test::inject_all(f, batch);
                in_stack([] {});
                batch.clear();
            }
        }
        settle_sent(f, 200);
        EXPECT_EQ(in_stack_value([] { return frag6_nfragpackets; }), ip6_maxfragpackets);
        EXPECT_LE(in_stack_value([] { return frag6_nfrags; }), ip6_maxfrags);
        EXPECT_EQ(ip6stat_of(IP6_STAT_FRAGDROPPED) - dropped, 400u);

        uint64_t overflow = ip6stat_of(IP6_STAT_FRAGOVERFLOW);
        in_stack([] {
            ip6_maxfragpackets = 50;
            frag6_slowtimo();
        });
        EXPECT_EQ(in_stack_value([] { return frag6_nfragpackets; }), 50);
        EXPECT_EQ(ip6stat_of(IP6_STAT_FRAGOVERFLOW) - overflow, 150u);
        in_stack([] { ip6_maxfragpackets = 200; });
        expire_all();
        EXPECT_EQ(in_stack_value([] { return frag6_nfrags + frag6_nfragpackets; }), 0);

        f->take_sent();
        for (const Bytes &fr : frames_of(kThree, {0, 1, 2}, 99))
            inject(f, fr);
        EXPECT_EQ(icmp6_of_type(wait_sent_others(f, 1), 129).size(), 1u);
    });
}

// With a limit of 0 nothing is queued; with -1 there is no limit.
TEST(Ipv6Frag, QueueLimitZeroAndUnlimited)
{
    run([] {
        freeze_clock();
        korvan_test::fake_if *f = bring_up();
        in_stack([] { ip6_maxfragpackets = 0; });
        inject(f, fragment({0, 400, true}, 1));
        settle_sent(f, 200);
        EXPECT_EQ(in_stack_value([] { return frag6_nfragpackets; }), 0);
        in_stack([] {
            ip6_maxfragpackets = -1;
            ip6_maxfrags = -1;
        });
        for (uint32_t id = 0; id < 300; id++)
            inject(f, fragment({0, 400, true}, 1000 + id));
        in_stack([] {});
        settle_sent(f, 200);
        EXPECT_EQ(in_stack_value([] { return frag6_nfragpackets; }), 300);
        in_stack([] { frag6_slowtimo(); });
        EXPECT_EQ(in_stack_value([] { return frag6_nfragpackets; }), 300);
        in_stack([] { frag6_drain(); });
        EXPECT_EQ(in_stack_value([] { return frag6_nfrags + frag6_nfragpackets; }), 0);
    });
}

}  // namespace
