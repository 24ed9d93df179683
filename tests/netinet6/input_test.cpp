// IPv6 input in a running stack, from frames written after the header tables: the checks of
// the fixed header and its addresses, hop-by-hop options with each action of an unknown
// option, destination options, routing headers under the type-0 setting, the limit on the
// header chain, and the same packets cut into chains of tiny buffers. Each row is a frame in,
// the answer (an echo reply, a parameter problem with its code and pointer, or nothing) and
// the counters that must move.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "chain.h"
#include "ip6_env.h"
#include "plat/byteorder.h"
#include "sys/mem/mbuf.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/icmp6_var.h"

using namespace ip6_test;
using inet_test::in_stack_value;
using inet_test::inject;
using inet_test::run;
using inet_test::settle_sent;
using inet_test::wait_sent;
using stack_test::in_stack;
namespace pk = korvan_test::pkt;

namespace {

enum class Answer {
    none,
    echo_reply,
    problem
};

// One table entry for run_rows. judge reads code and pointer for a problem row alone; the zeros in
// other rows are fillers to reach counts and the hooks.
struct Row {
    const char *what;
    Bytes frame;
    Answer answer;
    uint8_t code = 0;
    uint32_t pointer = 0;
    // An amount of 0 is a check too: the slot must stay where it was. A slot not listed is not
    // looked at.
    std::vector<std::pair<int, uint64_t>> counts;  // ip6stat slot and how much it moves
    std::function<void()> before = nullptr;        // stack context, before the frame
    std::function<void()> after = nullptr;         // and after it
};

const Bytes kData = {'p', 'i', 'n', 'g'};

// The ICMPv6 checksum covers the destination address, so a row with a good message for another
// address builds it here. The id 0x77 and sequence 1 are the ones judge expects back.
Bytes echo_to(const Ip6 &dst)
{
    return echo_request(kPeerAddr, dst, 0x77, 1, kData);
}
Bytes echo()
{
    return echo_to(kOurAddr);
}

// An echo request behind the headers (the last header names ICMPv6); plen -1: the real one.
Bytes with_headers(uint8_t first, const Bytes &headers, int plen = -1, const Ip6 &dst = kOurAddr)
{
    Hdr h;
    h.nxt = first;
    h.dst = dst;
    h.plen = plen;
    return ip6(h, cat({headers, echo_to(dst)}));
}

Bytes hbh(const Bytes &options, int plen = -1)
{
    return to_us(with_headers(0, opts_header(58, options), plen));
}

// The option is 2 + 4 = 6 bytes and fills an 8-byte header exactly. A second one therefore starts
// at byte 48 of the packet and has its value at 50, the pointer expected for two of them.
Bytes jumbo(uint32_t len)
{
    return opt(0xc2, {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
}

// n destination-options headers (8 bytes each) in front of the echo request.
Bytes dest_chain(int n)
{
    // Next header 60 names another destination-options header, and the last one names ICMPv6 (58).
    // n must be at least 1, because the fixed header names 60 regardless.
    Bytes headers;
    for (int i = 0; i < n; i++)
        headers = cat({headers, opts_header(i + 1 < n ? 60 : 58, {})});
    return to_us(with_headers(60, headers));
}

Bytes rthdr(uint8_t type, uint8_t segleft, const std::vector<Ip6> &addrs, int len_byte = -1)
{
    return to_us(with_headers(43, routing_header(58, type, segleft, addrs, len_byte)));
}

Bytes to_group(const Ip6 &group, const Bytes &packet)
{
    return frame(group_mac(group), kPeerMac, packet);
}

// The answer among what was sent, judged against the row.
void judge(const Row &r, const std::vector<Bytes> &sent)
{
    std::vector<Bytes> replies = icmp6_of_type(sent, 129), problems = icmp6_of_type(sent, 4);
    switch (r.answer) {
    case Answer::none:
        // Frames of other kinds do not fail the row: a packet passed on with its routing header is
        // neither a reply nor a problem with ICMPv6 right behind the fixed header.
        EXPECT_TRUE(replies.empty() && problems.empty()) << r.what << ": " << sent.size() << " frames sent";
        break;
    case Answer::echo_reply:
        ASSERT_EQ(replies.size(), 1u) << r.what;
        // This looks at the last frame, so the reply has to be the newest one sent. The source is
        // pinned to kOurAddr, hence rows that expect a reply send to that address.
        EXPECT_TRUE(pk::check(sent.back(), pk::ether().dst(kPeerMac) / pk::ipv6().src(kOurAddr).dst(kPeerAddr) /
                                               pk::icmp6().type(129).code(0).id(0x77).seq(1) / pk::payload(kData)))
            << r.what;
        break;
    case Answer::problem: {
        ASSERT_EQ(problems.size(), 1u) << r.what;
        const Bytes &p = problems[0];
        EXPECT_EQ(p[41], r.code) << r.what;
        EXPECT_EQ(get_be32(p.data(), 44), r.pointer) << r.what;
        // The offending packet follows, from its first byte.
        Bytes offending(r.frame.begin() + 14, r.frame.end());
        // The quote begins at 48, after 40 bytes of fixed header and 8 of ICMPv6. It is compared
        // with the packet as injected, so a field the stack changed on the way in and did not put
        // back shows up here.
        size_t quoted = std::min(p.size() - 48, offending.size());
        EXPECT_EQ(Bytes(p.begin() + 48, p.begin() + 48 + static_cast<long>(quoted)),
                  Bytes(offending.begin(), offending.begin() + static_cast<long>(quoted)))
            << r.what;
        EXPECT_TRUE(pk::check(frame(kPeerMac, kOurMac, p),
                              pk::ether() / pk::ipv6().dst(kPeerAddr) / pk::icmp6().type(4).code(r.code)))
            << r.what;
        break;
    }
    }
}

// Rows share one interface and one stack, so state left by a row is there for the next unless its
// after hook undoes it. The before hook runs ahead of the counter snapshot, which keeps whatever
// it moves out of the differences.
void run_rows(korvan_test::fake_if *f, const std::vector<Row> &rows)
{
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.before)
            in_stack(r.before);
        std::vector<uint64_t> before;
        for (const auto &[slot, n] : r.counts)
            before.push_back(ip6stat_of(slot));
        f->take_sent();
        inject(f, r.frame);
        // An answer can be awaited, silence cannot: a row without an answer lets the stack settle
        // and takes what came out. The other wait passes over multicast listener messages, which
        // could end it too soon.
        std::vector<Bytes> sent = r.answer == Answer::none ? settle_sent(f, 200) : wait_sent_others(f, 1);
        // A failed ASSERT in judge returns from judge alone, so the counters are still compared
        // and the after hook still restores its setting.
        judge(r, sent);
        for (size_t i = 0; i < r.counts.size(); i++)
            EXPECT_EQ(ip6stat_of(r.counts[i].first) - before[i], r.counts[i].second) << "ip6stat " << r.counts[i].first;
        if (r.after)
            in_stack(r.after);
    }
}

// Except in the two rows that use echo_to, the echo is checksummed for kPeerAddr to kOurAddr. A
// row with another address would get no reply even without an address check; the counter is what
// shows that the check dropped it.
TEST(Ipv6Input, FixedHeaderAndAddressChecks)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        auto with = [](const std::function<void(Hdr &)> &change, const Bytes &payload = echo()) {
            Hdr h;
            change(h);
            return ip6(h, payload);
        };
        // Built with 32 bytes of payload and then marked as 12, the size of the echo message
        // alone. The 20 bytes of 0xee must be cut off before the checksum and the reply.
        Bytes longer = with([](Hdr &) {}, cat({echo(), Bytes(20, 0xee)}));
        ip6h_set_plen(longer.data(), static_cast<uint16_t>(echo().size()));
        const std::vector<Row> rows = {
            {"a good echo request", to_us(with([](Hdr &) {})), Answer::echo_reply, 0, 0, {{IP6_STAT_TOTAL, 1}}},
            {"version 5", to_us(with([](Hdr &h) { h.version = 5; })), Answer::none, 0, 0, {{IP6_STAT_BADVERS, 1}}},
            {"a payload length beyond the frame",
             to_us(with([](Hdr &h) { h.plen = 60; })),
             Answer::none,
             0,
             0,
             {{IP6_STAT_TOOSHORT, 1}}},
            {"a frame longer than the payload length is cut to it", to_us(longer), Answer::echo_reply},
            {"a multicast source",
             to_us(with([](Hdr &h) { h.src = a6("ff02::1"); })),
             Answer::none,
             0,
             0,
             {{IP6_STAT_BADSCOPE, 1}}},
            {"the unspecified destination",
             to_us(with([](Hdr &h) { h.dst = a6("::"); })),
             Answer::none,
             0,
             0,
             {{IP6_STAT_BADSCOPE, 1}}},
            {"an IPv4-mapped source",
             to_us(with([](Hdr &h) { h.src = a6("::ffff:192.0.2.1"); })),
             Answer::none,
             0,
             0,
             {{IP6_STAT_BADSCOPE, 1}}},
            {"an IPv4-mapped destination",
             to_us(with([](Hdr &h) { h.dst = a6("::ffff:192.0.2.2"); })),
             Answer::none,
             0,
             0,
             {{IP6_STAT_BADSCOPE, 1}}},
            {"the loopback source from the wire",
             to_us(with([](Hdr &h) { h.src = a6("::1"); })),
             Answer::none,
             0,
             0,
             {{IP6_STAT_BADSCOPE, 1}}},
            {"the loopback destination from the wire",
             to_us(with([](Hdr &h) { h.dst = a6("::1"); })),
             Answer::none,
             0,
             0,
             {{IP6_STAT_BADSCOPE, 1}}},
            {"a zone inside a link-local source",
             to_us(with([](Hdr &h) { h.src = a6("fe80:5::2"); })),
             Answer::none,
             0,
             0,
             {{IP6_STAT_BADSCOPE, 1}}},
            {"a group this interface has not joined",
             to_group(a6("ff02::1234"), with([](Hdr &h) { h.dst = a6("ff02::1234"); }, echo_to(a6("ff02::1234")))),
             Answer::none,
             0,
             0,
             {{IP6_STAT_NOTMEMBER, 1}, {IP6_STAT_CANTFORWARD, 1}}},
            {"an own address that is still tentative",
             to_us(with([](Hdr &h) { h.dst = a6("2001:db8::77"); }, echo_to(a6("2001:db8::77")))),
             Answer::none,
             0,
             0,
             {},
             [f] {
                 // bring_up turned duplicate address detection off, so a new address does not stay
                 // tentative by itself and the flag is set by hand. The loop marks this address
                 // alone, and kOurAddr keeps answering.
                 add_address(f->ifp(), a6("2001:db8::77"), 64);
                 struct in6_addr a;
                 std::memcpy(a.s6_addr, a6("2001:db8::77").data(), 16);
                 for (struct in6_ifaddr *ia = in6_ifaddr; ia != nullptr; ia = ia->ia_next)
                     if (in6_are_addr_equal(IA6_IN6(ia), &a))
                         ia->ia6_flags |= IN6_IFF_TENTATIVE;
             }},
        };
        run_rows(f, rows);
    });
}

// Pointers count from the start of the fixed header. The options header begins at 40, so the first
// option has its type at 42, its length at 43 and its data at 44; behind two Pad1 bytes the type
// is at 44. The top two bits of the type choose the action: 0x1e is 00, 0x5e is 01, 0x9e is 10,
// 0xde is 11.
TEST(Ipv6Input, HopByHopOptions)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        // Bytes 2 to 6 are Pad1, one byte each, so parsing arrives at the PadN with one byte left.
        // Reading on for its length would take the first byte of the echo request.
        Bytes lone_padn = {58, 0, 0, 0, 0, 0, 0, 1};  // the last byte: a PadN without its length
        const Ip6 all = a6("ff02::1");
        const std::vector<Row> rows = {
            {"Pad1 and PadN", hbh(cat({pad1(), opt(1, {0, 0, 0})})), Answer::echo_reply},
            {"a payload length of 0 without a jumbo payload",
             hbh({}, 0),
             Answer::problem,
             0,
             4,
             {{IP6_STAT_BADOPTIONS, 1}}},
            {"an unknown option to skip (00)",
             hbh(opt(0x1e, {0, 0})),
             Answer::echo_reply,
             0,
             0,
             {{IP6_STAT_BADOPTIONS, 0}}},
            {"an unknown option to drop (01)", hbh(opt(0x5e, {0, 0})), Answer::none, 0, 0, {{IP6_STAT_BADOPTIONS, 0}}},
            {"an unknown option to report (10)",
             hbh(opt(0x9e, {0, 0})),
             Answer::problem,
             2,
             42,
             {{IP6_STAT_BADOPTIONS, 1}}},
            {"an unknown option to report unless to a group (11)",
             hbh(opt(0xde, {0, 0})),
             Answer::problem,
             2,
             42,
             {{IP6_STAT_BADOPTIONS, 1}}},
            {"11 to a group: dropped without an error",
             to_group(all, with_headers(0, opts_header(58, opt(0xde, {0, 0})), -1, all)),
             Answer::none,
             0,
             0,
             {{IP6_STAT_BADOPTIONS, 1}}},
            {"10 to a group: reported all the same",
             to_group(all, with_headers(0, opts_header(58, opt(0x9e, {0, 0})), -1, all)),
             Answer::problem,
             2,
             42,
             {{IP6_STAT_BADOPTIONS, 1}}},
            {"the unknown option after padding", hbh(cat({pad1(), pad1(), opt(0x9e, {})})), Answer::problem, 2, 44},
            {"a router alert", hbh(opt(5, {0, 0})), Answer::echo_reply},
            {"a router alert of length 3", hbh(opt(5, {0, 0, 0})), Answer::problem, 0, 43},
            {"a jumbo payload in a packet with a payload length",
             hbh(jumbo(70000)),
             Answer::problem,
             0,
             42,
             {{IP6_STAT_BADOPTIONS, 1}}},
            {"a jumbo payload of 65535", hbh(jumbo(65535), 0), Answer::problem, 0, 44, {{IP6_STAT_BADOPTIONS, 1}}},
            {"a jumbo payload of the wrong length", hbh(opt(0xc2, {0, 1, 0}), 0), Answer::problem, 0, 43},
            {"two jumbo payloads",
             hbh(cat({jumbo(70000), jumbo(70000)}), 0),
             Answer::problem,
             0,
             50,
             {{IP6_STAT_BADOPTIONS, 1}}},
            {"a PadN cut short by the header's end",
             to_us(with_headers(0, lone_padn)),
             Answer::none,
             0,
             0,
             {{IP6_STAT_TOOSMALL, 1}}},
        };
        run_rows(f, rows);
    });
}

// A routing header right behind the fixed one has its length at 41, its type at 42 and segments
// left at 43, which is where the pointers come from. With no segments left, types 0 and 2 alike
// are skipped and the echo is answered.
TEST(Ipv6Input, DestinationOptionsRoutingHeadersAndTheChainLimit)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        // The option claims 10 bytes of data where the header has 4 left. Its type 0x1e is of the
        // kind to skip, so the length alone can get the packet dropped.
        Bytes overrun = {58, 0, 0x1e, 10, 0, 0, 0, 0};
        const Ip6 next = a6("2001:db8::3");
        // Both make a hook that sets a global of the stack; v is copied in because it is gone by
        // the time the hook runs. Rows pass a second hook to put the setting back for those behind
        // them.
        auto rht0 = [](int v) { return [v] { ip6_rht0 = v; }; };
        auto nest = [](int v) { return [v] { ip6_hdrnestlimit = v; }; };
        // A length byte of 3 claims 8 + 24 = 32 bytes while one address gives 24, so 8 zero bytes
        // are added to keep the odd length the only thing wrong. In the chain rows the echo
        // request counts as a step: 49 + 1 = 50 passes a limit of 50, and 51 does not. A limit of
        // 0 switches the check off.
        const std::vector<Row> rows = {
            {"destination options with padding", to_us(with_headers(60, opts_header(58, opt(1, {0, 0})))),
             Answer::echo_reply},
            {"a destination option to report (10)", to_us(with_headers(60, opts_header(58, opt(0x9e, {0, 0})))),
             Answer::problem, 2, 42},
            {"a destination option to drop (01)", to_us(with_headers(60, opts_header(58, opt(0x7e, {0, 0})))),
             Answer::none},
            {"a destination option past its header",
             to_us(with_headers(60, overrun)),
             Answer::none,
             0,
             0,
             {{IP6_STAT_TOOSMALL, 1}}},
            {"type 0, segments left 1, by default",
             rthdr(0, 1, {next}),
             Answer::problem,
             0,
             42,
             {{IP6_STAT_BADOPTIONS, 1}}},
            {"type 0, segments left 0", rthdr(0, 0, {next}), Answer::echo_reply},
            {"type 2, segments left 1", rthdr(2, 1, {next}), Answer::problem, 0, 42, {{IP6_STAT_BADOPTIONS, 1}}},
            {"type 2, segments left 0", rthdr(2, 0, {next}), Answer::echo_reply},
            {"type 0 allowed: an odd length",
             to_us(with_headers(43, cat({routing_header(58, 0, 1, {next}, 3), Bytes(8, 0)}))),
             Answer::problem,
             0,
             41,
             {{IP6_STAT_BADOPTIONS, 1}},
             rht0(1),
             rht0(-1)},
            {"type 0 allowed: segments left beyond the addresses",
             rthdr(0, 2, {next}),
             Answer::problem,
             0,
             43,
             {{IP6_STAT_BADOPTIONS, 1}},
             rht0(1),
             rht0(-1)},
            {"type 0 allowed: a group as the next address",
             rthdr(0, 1, {a6("ff02::1")}),
             Answer::none,
             0,
             0,
             {{IP6_STAT_BADOPTIONS, 1}},
             rht0(1),
             rht0(-1)},
            {"type 0 allowed: an IPv4-compatible next address",
             rthdr(0, 1, {a6("::192.0.2.9")}),
             Answer::none,
             0,
             0,
             {{IP6_STAT_BADOPTIONS, 1}},
             rht0(1),
             rht0(-1)},
            {"type 0 allowed: passed on, not delivered",
             rthdr(0, 1, {next}),
             Answer::none,
             0,
             0,
             {{IP6_STAT_BADOPTIONS, 0}},
             rht0(1),
             rht0(-1)},
            {"24 headers: more than the first buffer holds before the echo", dest_chain(24), Answer::echo_reply},
            {"49 headers and the echo: 50 steps", dest_chain(49), Answer::echo_reply, 0, 0, {{IP6_STAT_TOOMANYHDR, 0}}},
            {"50 headers and the echo: one step too many",
             dest_chain(50),
             Answer::none,
             0,
             0,
             {{IP6_STAT_TOOMANYHDR, 1}}},
            {"no limit", dest_chain(120), Answer::echo_reply, 0, 0, {{IP6_STAT_TOOMANYHDR, 0}}, nest(0), nest(50)},
        };
        run_rows(f, rows);
    });
}

// Every header read through the chain helpers: the same packets cut into buffers of 1 to 7
// bytes give the same answers as in one buffer; a packet shorter than the fixed header counts
// as too small.
TEST(Ipv6Input, ChainsOfTinyBuffers)
{
    run([] {
        korvan_test::fake_if *f = bring_up();
        struct ifnet *ifp = f->ifp();
        const Bytes twenty_frame = dest_chain(20);
        const Bytes twenty(twenty_frame.begin() + 14, twenty_frame.end());
        // The options are ones the stack accepts or skips and the routing header has no segments
        // left, so each packet earns an echo reply. Their uneven sizes let cuts fall between type,
        // length and data.
        const std::vector<std::pair<const char *, Bytes>> packets = {
            {"plain", with_headers(58, {})},
            {"hop-by-hop, two destination options, a routing header",
             with_headers(0, cat({opts_header(60, cat({pad1(), opt(5, {0, 0}), opt(0x1e, {1, 2, 3})})),
                                  opts_header(43, opt(1, Bytes(9, 0))),
                                  routing_header(60, 0, 0, {a6("2001:db8::3"), a6("2001:db8::4")}),
                                  opts_header(58, opt(0x3e, Bytes(13, 7)))}))},
            {"twenty destination options", twenty},
        };
        std::mt19937_64 rng(6);
        // Hands the packet straight to ip6_input, so that the buffers are the ones chosen here;
        // rcvif then has to be filled in by hand. The last cut takes what is left: 52 bytes in
        // pieces of 7 are seven cuts of 7 and one of 3.
        auto input_cut = [&](const Bytes &pkt, int piece) {
            in_stack([&] {
                std::vector<nettest::Cut> cuts;
                for (int left = static_cast<int>(pkt.size()); left > 0; left -= piece)
                    cuts.push_back({std::min(piece, left), static_cast<int>(rng() % 3), false});
                struct mbuf *m = nettest::chain_of(pkt, cuts);
                m->m_pkthdr.rcvif = ifp;
                ip6_input(m);
            });
        };
        for (const auto &[what, pkt] : packets) {
            f->take_sent();
            inject(f, to_us(pkt));
            std::vector<Bytes> whole = icmp6_of_type(wait_sent_others(f, 1), 129);
            ASSERT_EQ(whole.size(), 1u) << what;
            for (int piece = 1; piece <= 7; piece++) {
                input_cut(pkt, piece);
                std::vector<Bytes> cut = icmp6_of_type(wait_sent_others(f, 1), 129);
                ASSERT_EQ(cut.size(), 1u) << what << " in pieces of " << piece;
                EXPECT_EQ(cut[0], whole[0]) << what << " in pieces of " << piece;
            }
        }
        uint64_t small = ip6stat_of(IP6_STAT_TOOSMALL);
        uint64_t hdrerr = in_stack_value([&] { return in6_perif_of(ifp)->in6_ifstat[IFS6_IN_HDRERR]; });
        // 39 bytes is one short of the fixed header, given in a single piece so that the total
        // length and not the cutting is at fault. The global counter and the interface's own must
        // both move by one.
        Bytes short_one = with_headers(58, {});
        short_one.resize(39);
        input_cut(short_one, 39);
        EXPECT_EQ(ip6stat_of(IP6_STAT_TOOSMALL), small + 1);
        EXPECT_EQ(in_stack_value([&] { return in6_perif_of(ifp)->in6_ifstat[IFS6_IN_HDRERR]; }), hdrerr + 1);
    });
}

}  // namespace
