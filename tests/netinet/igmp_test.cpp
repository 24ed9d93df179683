// IGMP in a running stack with the fake interface: the reports and leaves a member sends
// (judged by the packet checker and the checker's own checksum), their timers driven tick by
// tick (the protocol timers of the switch are taken off IGMP for the test), queries of both
// versions, suppression by other members' reports, the routers' version ageing, hostile
// messages counted and kept from the raw IGMP sockets, and the membership-to-report path of the
// address code.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>

#include "inet_env.h"
#include "sock_env.h"
#include "sys/mem/pool.h"
#include "sys/netif/if.h"
#include "sys/netif/if_ether.h"
#include "sys/netinet/igmp_var.h"
#include "sys/netinet/igmp_wire.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_mroute.h"
#include "sys/socket/domain.h"
#include "sys/socket/socket.h"

using namespace inet_test;
using korvan_test::fake_if;
using stack_test::in_stack;
namespace pk = korvan_test::pkt;

namespace {

constexpr Addr kGroup = {233, 252, 0, 7}, kGroup2 = {233, 252, 0, 8};
constexpr Addr kAllHosts = {224, 0, 0, 1};

uint32_t raw(Addr a)
{
    uint32_t v;
    std::memcpy(&v, a.data(), 4);
    return v;
}

Mac group_mac(Addr g) { return {0x01, 0x00, 0x5e, uint8_t(g[1] & 0x7f), g[2], g[3]}; }

pk::Ip4 ip4(Addr a) { return {a[0], a[1], a[2], a[3]}; }

Bytes igmp_msg(uint8_t type, uint8_t code, Addr group, bool bad_sum = false)
{
    Bytes b = {type, code, 0, 0, group[0], group[1], group[2], group[3]};
    // The sum is taken while its own field is still zero, then stored high byte first. With
    // bad_sum one bit in each byte is flipped, so the message differs from a good one in nothing
    // but the checksum.
    uint16_t s = pk::internet_checksum(b);
    if (bad_sum)
        s ^= 0x0101;
    b[2] = uint8_t(s >> 8);
    b[3] = uint8_t(s);
    return b;
}

// An IGMP frame from the peer (or another host) to dst.
Bytes igmp_frame(Bytes msg, Addr dst, Addr src = kPeerAddr, int len_delta = 0)
{
    Ip h;
    h.src = src;
    h.dst = dst;
    h.p = IPPROTO_IGMP;
    // IGMP is meant for the local link only, so it travels with a TTL of 1; igmp_sent() demands
    // the same of the stack's own messages.
    h.ttl = 1;
    h.len_delta = len_delta;
    return ether(group_mac(dst), kPeerMac, 0x0800, ipv4(h, msg));
}

// The IGMP messages among the frames: (type, group) after checking each frame whole.
struct Sent {
    uint8_t type;
    Addr group;
    Addr dst;
};
// Frames that are not IPv4 IGMP are skipped without complaint, but an IGMP frame must come from
// fake0's MAC and IP address or the test fails. Frames of another interface therefore can't be
// passed through here.
std::vector<Sent> igmp_sent(const std::vector<Bytes> &frames)
{
    std::vector<Sent> out;
    for (const Bytes &f : frames) {
        // The size test comes first because the later operands index into the frame: 14 bytes of
        // Ethernet, 20 of IPv4 and 8 of IGMP make 42. Byte 14 + 9 is the IP protocol field.
        if (f.size() < 14 + 28 || f[12] != 0x08 || f[13] != 0x00 || f[14 + 9] != IPPROTO_IGMP)
            continue;
        Addr dst = {f[30], f[31], f[32], f[33]};
        // IGMP starts at 14 + 20 = 34, which holds only without IP options; the total length of 28
        // checked below confirms that. Taking exactly 8 bytes keeps any Ethernet padding out of
        // the checksum.
        Bytes msg(f.begin() + 34, f.begin() + 42);
        EXPECT_TRUE(pk::check(f, pk::ether().dst(group_mac(dst)).src(kOurMac).type(0x0800) /
                                     pk::ipv4().ttl(1).protocol(IPPROTO_IGMP).src(ip4(kOurAddr)).total_length(28) /
                                     pk::payload_size(8)));
        // Summing a message together with its stored checksum gives 0 when that checksum is right,
        // so no expected value has to be worked out.
        EXPECT_EQ(pk::internet_checksum(msg), 0) << "IGMP checksum";
        EXPECT_EQ(msg[1], 0) << "code of a host message";
        Addr g = {msg[4], msg[5], msg[6], msg[7]};
        // A leave is not held to this rule; its destination is kept in the result for the test to
        // check.
        if (msg[0] != IGMP_HOST_LEAVE_MESSAGE) {
            EXPECT_EQ(g, dst) << "a report goes to its group";
        }
        out.push_back({msg[0], g, dst});
    }
    return out;
}

// The stack with fake0 (192.0.2.2/24) and a raw IGMP socket; IGMP's timers are the test's.
struct Rig {
    fake_if *f = nullptr;
    socktest::Client root{0};
    std::unique_ptr<socktest::Sock> raw_sock;
    struct protosw *pr = nullptr;
    Rig()
    {
        in_stack([&] {
            pr = pffindproto(AF_INET, IPPROTO_IGMP, SOCK_RAW);
            ASSERT_NE(pr, nullptr);
            // With both hooks cleared before any group is joined, a member's timer moves only when
            // a test calls fast(), and router ageing only when it calls slow(). Otherwise exact
            // tick counts could not be asserted.
            pr->pr_fasttimo = nullptr;
            pr->pr_slowtimo = nullptr;
            f = attach_with_address("fake0", kOurMac, kOurAddr, 24);
            raw_sock = std::make_unique<socktest::Sock>(SOCK_RAW, IPPROTO_IGMP, root);
            EXPECT_EQ(raw_sock->error, 0);
        });
        // Collects and drops whatever attaching the interface sent, so that the first sent() of a
        // test shows only what the test caused.
        settle_sent(f, 50);
    }
    ~Rig()
    {
        // The socket is closed here, inside the stack, because the member's own destructor would
        // run after this body and outside in_stack().
        in_stack([&] { raw_sock.reset(); });
    }
    // Returns null when the stack refuses the membership. Each successful join is to be paired
    // with one leave(), after which the pointer must not be handed to timer_of() or state_of().
    struct in_multi *join(Addr g)
    {
        struct in_multi *inm = nullptr;
        in_stack([&] {
            struct in_addr a = {raw(g)};
            inm = in_addmulti(&a, f->ifp());
        });
        return inm;
    }
    void leave(struct in_multi *inm)
    {
        in_stack([&] { in_delmulti(inm); });
    }
    // n fast ticks (what the switch's fast timer would run).
    void fast(int n)
    {
        in_stack([&] {
            for (int i = 0; i < n; i++)
                igmp_fasttimo();
        });
    }
    // Slow ticks age the record of version-1 routers; they do not bring a member's report any
    // closer.
    void slow(int n)
    {
        in_stack([&] {
            for (int i = 0; i < n; i++)
                igmp_slowtimo();
        });
    }
    // Each call consumes the frames it returns, so a bare r.sent() in a test clears earlier
    // traffic, and an empty result means nothing was sent since the previous call.
    std::vector<Sent> sent() { return igmp_sent(settle_sent(f, 60)); }
    // Messages the raw socket received: (type, source).
    std::vector<std::pair<uint8_t, uint32_t>> raw_received()
    {
        std::vector<std::pair<uint8_t, uint32_t>> out;
        in_stack([&] {
            // A raw socket receives the IP header too, so the IGMP type sits at offset 20, and a
            // datagram needs 20 + 8 = 28 bytes to be listed. Like sent(), this is used to drain:
            // each test counts only what arrived since its last call.
            for (const socktest::Datagram &d : socktest::received(*raw_sock))
                if (d.data.size() >= 28)
                    out.push_back({d.data[20], d.src});
        });
        return out;
    }
};

// The tests read a counter before and after an action and compare the difference, so they don't
// depend on what setting up the rig has already counted.
uint64_t stat_of(int i)
{
    return in_stack_value([&] { return igmpstat[i]; });
}

// Counts the fast ticks left until the member reports; 0 means that no report is pending.
unsigned timer_of(struct in_multi *inm)
{
    return in_stack_value([&] { return inm->inm_timer; });
}
unsigned state_of(struct in_multi *inm)
{
    return in_stack_value([&] { return inm->inm_state; });
}

TEST(Igmp, JoinReportsAtOnceAndOnceMoreThenLeaves)
{
    run([] {
        Rig r;
        uint64_t sent0 = stat_of(IGMP_STAT_SND_REPORTS);
        struct in_multi *inm = r.join(kGroup);
        ASSERT_NE(inm, nullptr);
        auto first = r.sent();
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].type, IGMP_v2_HOST_MEMBERSHIP_REPORT);
        EXPECT_EQ(first[0].group, kGroup);
        // The delay is random, so the test reads the drawn value and steps by it. At five fast
        // ticks a second, 10 s is 50 ticks.
        unsigned t = timer_of(inm);
        EXPECT_GE(t, 1u);
        EXPECT_LE(t, 50u) << "the repeat comes within 10 s";
        EXPECT_EQ(state_of(inm), unsigned(IGMP_DELAYING_MEMBER));
        // Stops one tick short: with t = 7, six ticks leave the timer at 1 and the seventh sends
        // the repeat. With t = 1 this runs no tick at all.
        r.fast(int(t) - 1);
        EXPECT_TRUE(r.sent().empty()) << "nothing before the timer runs out";
        r.fast(1);
        auto repeat = r.sent();
        ASSERT_EQ(repeat.size(), 1u);
        EXPECT_EQ(repeat[0].type, IGMP_v2_HOST_MEMBERSHIP_REPORT);
        EXPECT_EQ(state_of(inm), unsigned(IGMP_IDLE_MEMBER));
        r.fast(100);
        EXPECT_TRUE(r.sent().empty()) << "two reports, no more";
        EXPECT_EQ(stat_of(IGMP_STAT_SND_REPORTS), sent0 + 2);
        // The member sent the last report for its group itself, which is why leaving is announced;
        // AnotherMembersReportSuppressesOursAndOurLeave shows the silent case.
        r.leave(inm);
        auto leave = r.sent();
        ASSERT_EQ(leave.size(), 1u);
        EXPECT_EQ(leave[0].type, IGMP_HOST_LEAVE_MESSAGE);
        EXPECT_EQ(leave[0].dst, kGroup);
    });
}

TEST(Igmp, LocalGroupsAndLoopbackAreNeverReported)
{
    run([] {
        Rig r;
        for (Addr g : {Addr{224, 0, 0, 1}, Addr{224, 0, 0, 22}, Addr{224, 0, 0, 251}}) {
            struct in_multi *inm = r.join(g);
            ASSERT_NE(inm, nullptr);
            EXPECT_EQ(timer_of(inm), 0u);
            r.leave(inm);
        }
        in_stack([&] {
            // kGroup would be reported on fake0, so here it is the loopback interface, not the
            // address, that keeps the timer at 0.
            struct in_addr a = {raw(kGroup)};
            struct in_multi *inm = in_addmulti(&a, ifunit("lo0"));
            ASSERT_NE(inm, nullptr);
            EXPECT_EQ(inm->inm_timer, 0u);
            in_delmulti(inm);
        });
        // Sixty ticks outlast the longest delay of 50, so a report wrongly scheduled by any of the
        // joins would have been sent by now.
        r.fast(60);
        EXPECT_TRUE(r.sent().empty());
    });
}

TEST(Igmp, VersionOneQuerySwitchesReportsAndStopsLeavesUntilItAgesOut)
{
    run([] {
        Rig r;
        struct in_multi *inm = r.join(kGroup);
        // Runs out the repeat of the join, so that the member is idle and the timer read below can
        // only come from the query.
        r.fast(60);
        r.sent();
        // A code of 0 is what marks a query as version 1. It names no response time, so the full
        // 10 s, or 50 ticks, applies.
        inject(r.f, igmp_frame(igmp_msg(IGMP_HOST_MEMBERSHIP_QUERY, 0, {0, 0, 0, 0}), kAllHosts));
        unsigned t = timer_of(inm);
        EXPECT_GE(t, 1u);
        EXPECT_LE(t, 50u);
        r.fast(int(t));
        auto rep = r.sent();
        ASSERT_EQ(rep.size(), 1u);
        EXPECT_EQ(rep[0].type, IGMP_v1_HOST_MEMBERSHIP_REPORT) << "version-1 routers get version-1 reports";
        // A new join under version-1 routers reports in version 1 too; leaving says nothing.
        struct in_multi *inm2 = r.join(kGroup2);
        auto j = r.sent();
        ASSERT_EQ(j.size(), 1u);
        EXPECT_EQ(j[0].type, IGMP_v1_HOST_MEMBERSHIP_REPORT);
        r.leave(inm2);
        EXPECT_TRUE(r.sent().empty()) << "no leave for version-1 routers";
        // No slow tick has run since the query, so this brings the version-1 record to one tick
        // below the age threshold. The join that follows must still see version 1.
        r.slow(IGMP_AGE_THRESHOLD - 1);
        inm2 = r.join(kGroup2);
        j = r.sent();
        ASSERT_EQ(j.size(), 1u);
        EXPECT_EQ(j[0].type, IGMP_v1_HOST_MEMBERSHIP_REPORT) << "still version 1 one slow tick before 270 s";
        // Lets the repeat report go out and drops it, leaving the leave message as the only frame
        // the last check can find.
        r.fast(60);
        r.sent();
        // This tick completes the threshold. The leave is the proof, since under version-1 routers
        // it would have been suppressed, as it was for the first inm2.
        r.slow(1);
        r.leave(inm2);
        auto l = r.sent();
        ASSERT_EQ(l.size(), 1u) << "after 270 s without a version-1 query the routers are version 2";
        EXPECT_EQ(l[0].type, IGMP_HOST_LEAVE_MESSAGE);
        r.leave(inm);
    });
}

TEST(Igmp, VersionTwoQueryRestartsOnlyLongerTimers)
{
    run([] {
        Rig r;
        struct in_multi *a = r.join(kGroup);
        struct in_multi *b = r.join(kGroup2);
        r.sent();
        // Code 100 (10 s): N is 50 fast ticks; a member due after 60 is drawn again, one due
        // after 40 keeps its time.
        in_stack([&] {
            // The timers are planted because a join draws at most 50, and the case of 60 could not
            // arise from it. Both writes happen inside the stack, as the timers belong to it.
            a->inm_timer = 60;
            b->inm_timer = 40;
        });
        inject(r.f, igmp_frame(igmp_msg(IGMP_HOST_MEMBERSHIP_QUERY, 100, {0, 0, 0, 0}), kAllHosts));
        EXPECT_LE(timer_of(a), 50u);
        EXPECT_GE(timer_of(a), 1u);
        EXPECT_EQ(timer_of(b), 40u);
        // Code 10 (1 s): N = 5, and an idle member is asked again within it.
        r.fast(60);
        r.sent();
        EXPECT_EQ(state_of(a), unsigned(IGMP_IDLE_MEMBER));
        inject(r.f, igmp_frame(igmp_msg(IGMP_HOST_MEMBERSHIP_QUERY, 10, {0, 0, 0, 0}), kAllHosts));
        EXPECT_LE(timer_of(a), 5u);
        EXPECT_LE(timer_of(b), 5u);
        // Neither timer is above 5, so five ticks must bring out both reports, whatever was drawn.
        r.fast(5);
        EXPECT_EQ(r.sent().size(), 2u);
        // Code 1 still waits a tick.
        inject(r.f, igmp_frame(igmp_msg(IGMP_HOST_MEMBERSHIP_QUERY, 1, {0, 0, 0, 0}), kAllHosts));
        // The code counts tenths of a second, so 1 is only half a fast tick. The delay must not
        // become 0, because a timer of 0 means none is running and the member would never answer.
        EXPECT_EQ(timer_of(a), 1u);
        r.leave(a);
        r.leave(b);
    });
}

// Both members are idle when the query arrives, so a change of state in one of them can only be
// the work of the query.
TEST(Igmp, GroupSpecificQueryAsksOnlyItsGroup)
{
    run([] {
        Rig r;
        struct in_multi *a = r.join(kGroup);
        struct in_multi *b = r.join(kGroup2);
        r.fast(60);
        r.sent();
        // Unlike a general query, this one carries the group in the message and is also sent to
        // the group's own address.
        inject(r.f, igmp_frame(igmp_msg(IGMP_HOST_MEMBERSHIP_QUERY, 10, kGroup), kGroup));
        EXPECT_EQ(state_of(a), unsigned(IGMP_DELAYING_MEMBER));
        EXPECT_EQ(state_of(b), unsigned(IGMP_IDLE_MEMBER));
        // Code 10 is 1 s, or at most 5 ticks, so the answer is certain to be out by the end of
        // this call.
        r.fast(5);
        auto rep = r.sent();
        ASSERT_EQ(rep.size(), 1u);
        EXPECT_EQ(rep[0].group, kGroup);
        r.leave(a);
        r.leave(b);
    });
}

TEST(Igmp, AnotherMembersReportSuppressesOursAndOurLeave)
{
    run([] {
        Rig r;
        struct in_multi *a = r.join(kGroup);
        r.sent();
        // The source must differ from our own address, since the stack does not take a report from
        // itself as another member's.
        constexpr Addr kOther = {192, 0, 2, 9};
        uint64_t ours0 = stat_of(IGMP_STAT_RCV_OURREPORTS);
        // Arrives while the repeat from the join is still pending; the report cancels it and
        // records that another host spoke last.
        inject(r.f, igmp_frame(igmp_msg(IGMP_v2_HOST_MEMBERSHIP_REPORT, 0, kGroup), kGroup, kOther));
        EXPECT_EQ(timer_of(a), 0u);
        EXPECT_EQ(state_of(a), unsigned(IGMP_LAZY_MEMBER));
        EXPECT_EQ(stat_of(IGMP_STAT_RCV_OURREPORTS), ours0 + 1);
        r.fast(60);
        EXPECT_TRUE(r.sent().empty()) << "the repeat was suppressed";
        // A query wakes the lazy member; a version-1 report then puts it to sleep.
        inject(r.f, igmp_frame(igmp_msg(IGMP_HOST_MEMBERSHIP_QUERY, 10, {0, 0, 0, 0}), kAllHosts));
        EXPECT_EQ(state_of(a), unsigned(IGMP_DELAYING_MEMBER));
        inject(r.f, igmp_frame(igmp_msg(IGMP_v1_HOST_MEMBERSHIP_REPORT, 0, kGroup), kGroup, kOther));
        EXPECT_EQ(state_of(a), unsigned(IGMP_SLEEPING_MEMBER));
        // A sleeping member answers this query differently from a lazy one: it moves to awakening
        // with no timer set, so it stays silent even though the query asks for a reply.
        inject(r.f, igmp_frame(igmp_msg(IGMP_HOST_MEMBERSHIP_QUERY, 10, {0, 0, 0, 0}), kAllHosts));
        EXPECT_EQ(state_of(a), unsigned(IGMP_AWAKENING_MEMBER));
        r.fast(10);
        EXPECT_TRUE(r.sent().empty()) << "an awakening member has no timer";
        r.leave(a);
        EXPECT_TRUE(r.sent().empty()) << "the last reporter was another host: it leaves, not we";
    });
}

struct Hostile {
    const char *what;
    Bytes frame;
    // -1 means that no particular counter is checked; the loop must then not use the value as an
    // index.
    int counter;       // the slot that must move (besides messages received)
    bool to_raw;       // handed on to the raw sockets
};

TEST(Igmp, HostileMessagesAreCountedAndKeptFromRawSockets)
{
    run([] {
        Rig r;
        struct in_multi *a = r.join(kGroup);
        // The member has to be idle and both the wire and the raw socket drained, or leftovers
        // would be counted against the first case.
        r.fast(60);
        r.sent();
        r.raw_received();
        Bytes q = igmp_msg(IGMP_HOST_MEMBERSHIP_QUERY, 10, {0, 0, 0, 0});
        // Each case is built to isolate one rule. The unicast report names the address it is sent
        // to, for example, so a mismatch between group and destination can't be why it is refused.
        // The last two are not errors: an unknown type and a longer query still reach the raw
        // sockets.
        const Hostile cases[] = {
            {"four bytes of IGMP", igmp_frame({0x11, 0x0a, 0xf5, 0xff}, kAllHosts), IGMP_STAT_RCV_TOOSHORT, false},
            {"bad checksum", igmp_frame(igmp_msg(IGMP_HOST_MEMBERSHIP_QUERY, 10, {0, 0, 0, 0}, true), kAllHosts),
             IGMP_STAT_RCV_BADSUM, false},
            {"v1 query to a group", igmp_frame(igmp_msg(IGMP_HOST_MEMBERSHIP_QUERY, 0, {0, 0, 0, 0}), kGroup),
             IGMP_STAT_RCV_BADQUERIES, false},
            {"v2 query to a unicast address", igmp_frame(q, kOurAddr), IGMP_STAT_RCV_BADQUERIES, false},
            {"report of another group", igmp_frame(igmp_msg(IGMP_v2_HOST_MEMBERSHIP_REPORT, 0, kGroup2), kGroup),
             IGMP_STAT_RCV_BADREPORTS, false},
            {"report of a unicast group",
             igmp_frame(igmp_msg(IGMP_v1_HOST_MEMBERSHIP_REPORT, 0, kOurAddr), kOurAddr), IGMP_STAT_RCV_BADREPORTS,
             false},
            {"unknown type", igmp_frame(igmp_msg(0x42, 0, kGroup), kGroup), -1, true},
            {"IGMPv3 general query (12 bytes)",
             igmp_frame([] {
                 Bytes b = {0x11, 10, 0, 0, 0, 0, 0, 0, 0x02, 0x7d, 0, 0};
                 // The sum covers all 12 bytes, not just the first 8 that igmp_msg() would build,
                 // so this query needs its own assembly.
                 uint16_t s = pk::internet_checksum(b);
                 b[2] = uint8_t(s >> 8);
                 b[3] = uint8_t(s);
                 return b;
             }(), kAllHosts),
             IGMP_STAT_RCV_QUERIES, true},
        };
        // Counters are read afresh and the raw socket is drained in each round, which keeps the
        // cases independent of their order.
        for (const Hostile &c : cases) {
            uint64_t total0 = stat_of(IGMP_STAT_RCV_TOTAL);
            uint64_t counter0 = c.counter >= 0 ? stat_of(c.counter) : 0;
            inject(r.f, c.frame);
            EXPECT_EQ(stat_of(IGMP_STAT_RCV_TOTAL), total0 + 1) << c.what;
            if (c.counter >= 0) {
                EXPECT_EQ(stat_of(c.counter), counter0 + 1) << c.what;
            }
            EXPECT_EQ(r.raw_received().size(), c.to_raw ? 1u : 0u) << c.what;
        }
        // No fast tick runs after the version-3 query, so its answer may still be pending; hence
        // an upper bound and not an exact count.
        EXPECT_TRUE(r.sent().size() <= 1u) << "only the v3 query's answer";
        r.leave(a);
    });
}

TEST(Igmp, ReportFromZeroSourceIsGivenTheSubnetAndNeedsNoAddress)
{
    run([] {
        Rig r;
        struct in_multi *a = r.join(kGroup);
        r.sent();
        inject(r.f, igmp_frame(igmp_msg(IGMP_v2_HOST_MEMBERSHIP_REPORT, 0, kGroup), kGroup, {0, 0, 0, 9}));
        auto got = r.raw_received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].second, 0xc0000200u) << "the source became 192.0.2.0";
        // An interface without an IPv4 address: the report is taken as it came, the own-report
        // check has nothing to compare with.
        fake_if *bare = in_stack_value([] { return korvan_test::fake_if_attach("fake1", kOtherMac); });
        struct in_multi *b = in_stack_value([&] {
            struct in_addr g = {raw(kGroup)};
            return in_addmulti(&g, bare->ifp());
        });
        ASSERT_NE(b, nullptr) << "a member without an address";
        uint64_t reports0 = stat_of(IGMP_STAT_RCV_REPORTS);
        // Both report versions are sent because each must cope with the missing address.
        for (uint8_t type : {IGMP_v1_HOST_MEMBERSHIP_REPORT, IGMP_v2_HOST_MEMBERSHIP_REPORT})
            inject(bare, igmp_frame(igmp_msg(type, 0, kGroup), kGroup, {0, 0, 0, 9}));
        EXPECT_EQ(stat_of(IGMP_STAT_RCV_REPORTS), reports0 + 2);
        got = r.raw_received();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].second, 9u) << "no subnet to give it";
        // The membership goes before its interface is detached, and both in one visit to the
        // stack.
        in_stack([&] {
            in_delmulti(b);
            korvan_test::fake_if_detach(bare);
        });
        r.leave(a);
    });
}

TEST(Igmp, OwnReportLoopedBackForTheDaemonIsNotCountedAsReceived)
{
    run([] {
        Rig r;
        // MRT_INIT makes this socket the multicast routing daemon's, which is what has our own
        // reports looped back. It must come before the join, whose first report is sent at once.
        in_stack([&] { EXPECT_EQ(r.raw_sock->setopt(IPPROTO_IP, MRT_INIT, 1), 0); });
        uint64_t reports0 = stat_of(IGMP_STAT_RCV_REPORTS);
        struct in_multi *a = r.join(kGroup);
        // Gives the looped copy time to pass through input before the raw socket is read.
        in_stack([] { socktest::settle(); });
        auto got = r.raw_received();
        ASSERT_EQ(got.size(), 1u) << "the daemon hears our own report";
        EXPECT_EQ(got[0].first, IGMP_v2_HOST_MEMBERSHIP_REPORT);
        EXPECT_EQ(got[0].second, 0xc0000202u);
        EXPECT_EQ(stat_of(IGMP_STAT_RCV_REPORTS), reports0);
        EXPECT_EQ(state_of(a), unsigned(IGMP_DELAYING_MEMBER)) << "our own report suppresses nothing";
        // The loopback is an extra copy: the report still goes out on the wire exactly once.
        EXPECT_EQ(r.sent().size(), 1u);
        r.leave(a);
    });
}

TEST(Igmp, InterfaceGoingAwayTakesItsRouterRecord)
{
    run([] {
        Rig r;
        fake_if *f1 = in_stack_value([] { return attach_with_address("fake1", kOtherMac, {198, 51, 100, 2}, 24); });
        struct in_multi *inm = nullptr;
        in_stack([&] {
            struct in_addr g = {raw(kGroup)};
            inm = in_addmulti(&g, f1->ifp());
            ASSERT_NE(inm, nullptr);
            // The join ties the membership to the router record of its interface, the record whose
            // removal is tested below.
            EXPECT_NE(inm->inm_rti, nullptr);
        });
        // Counted while fake1 is still attached, so the total includes its record. The list
        // belongs to the stack and is walked only inside it.
        int records = in_stack_value([] {
            int n = 0;
            for (struct router_info *rti = rti_head.lh_first; rti != nullptr; rti = rti->rti_link.le_next)
                n++;
            return n;
        });
        in_stack([&] {
            in_delmulti(inm);
            korvan_test::fake_if_detach(f1);
            int n = 0;
            for (struct router_info *rti = rti_head.lh_first; rti != nullptr; rti = rti->rti_link.le_next)
                n++;
            // Exactly one record fewer: fake1's is gone and those of the other interfaces remain.
            EXPECT_EQ(n, records - 1);
        });
    });
}

// A membership on an interface that IGMP has no router record for and cannot make one
// (its pool is exhausted) fails as a whole: no membership, no report, and the driver's
// filter left as it was, so that a later join starts clean.
TEST(Igmp, JoinThatCannotBeReportedLeavesNothingBehind)
{
    run([] {
        Rig r;
        fake_if *f1 = in_stack_value([] { return attach_with_address("fake1", kOtherMac, {198, 51, 100, 2}, 24); });
        settle_sent(f1, 50);
        in_stack([&] {
            // Taken before the failing join, as the filter count and the membership count need not
            // be zero on a fresh interface.
            const int filters = ifp_to_ether(f1->ifp())->ec_multicnt;
            const unsigned entries = in_multientries;
            // Setting the limit to the number of records already handed out makes the next
            // allocation fail without disturbing existing ones. It is lifted again before this
            // visit to the stack ends, so nothing else meets the shortage.
            pool_sethardlimit(&igmp_rti_pool, int(igmp_rti_pool.pr_nout), nullptr, 0);
            struct in_addr g = {raw(kGroup)};
            EXPECT_EQ(in_addmulti(&g, f1->ifp()), nullptr);
            pool_sethardlimit(&igmp_rti_pool, INT_MAX, nullptr, 0);
            EXPECT_EQ(in_lookup_multi(g, f1->ifp()), nullptr);
            EXPECT_EQ(ifp_to_ether(f1->ifp())->ec_multicnt, filters) << "the driver's filter was undone";
            EXPECT_EQ(in_multientries, entries);
        });
        // The protocol byte is at offset 23, so 24 bytes are enough to read it safely from any
        // frame.
        for (const Bytes &f : settle_sent(f1, 50))
            EXPECT_FALSE(f.size() >= 24 && f[14 + 9] == IPPROTO_IGMP) << "a report of the failed join";
        // With the pool back, the same join works and reports.
        struct in_multi *inm = nullptr;
        in_stack([&] {
            struct in_addr g = {raw(kGroup)};
            inm = in_addmulti(&g, f1->ifp());
        });
        ASSERT_NE(inm, nullptr);
        // igmp_sent() insists on fake0's MAC and IP address and would fail on these frames, so the
        // types are picked out by hand from offset 34.
        std::vector<uint8_t> types;   // fake1's frames: its own addresses, not fake0's
        for (const Bytes &f : settle_sent(f1, 50))
            if (f.size() >= 42 && f[12] == 0x08 && f[13] == 0x00 && f[14 + 9] == IPPROTO_IGMP)
                types.push_back(f[34]);
        // Comparing the whole list checks the count too: one version-2 report and no second one
        // left over from the failed attempt.
        EXPECT_EQ(types, std::vector<uint8_t>{IGMP_v2_HOST_MEMBERSHIP_REPORT});
        in_stack([&] {
            in_delmulti(inm);
            korvan_test::fake_if_detach(f1);
        });
    });
}

}  // namespace
