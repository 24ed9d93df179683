// The multicast listener in a running stack with the fake interface and a clock the test
// steps: the report on a join and its repeat, the groups never reported, answers to general and
// specific queries within the delay the router allows, silence after another listener's
// report, the done of the last reporter, the driver's filter told once per group, groups kept
// while the interface has no address, and the listener messages' own form (hop limit 1, router
// alert, link-local or unspecified source, checksum).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "ip6_env.h"
#include "plat/byteorder.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/mld6_wire.h"
#include "sys/netinet6/scope6_var.h"

using namespace ip6_test;
using inet_test::in_stack_value;
using inet_test::inject;
using inet_test::run;
using inet_test::settle_sent;
using stack_test::in_stack;

namespace {

const Ip6 kAllNodes = a6("ff02::1");
const Ip6 kAllRouters = a6("ff02::2");
const Ip6 kSiteGroup = a6("ff05::2");
const Ip6 kLinkGroup = a6("ff02::1:3");
// A second group that hosts may report, so that a query or report for one group can be shown to
// leave the other alone.
const Ip6 kOtherGroup = a6("ff0e::123");

// A listener message this host sent, with what its packet says about it.
struct Sent {
    uint8_t type = 0;
    Ip6 src{}, dst{}, group{};
    uint8_t hlim = 0;
    bool router_alert = false;  // the hop-by-hop header holds the router alert for listeners
    bool cksum_ok = false;
};

// Picks the listener messages out of the captured frames and decodes them. A packet of another
// size or layout is skipped without an error, so a badly built report shows up in the tests as a
// missing one.
std::vector<Sent> listener_messages(const std::vector<Bytes> &frames)
{
    std::vector<Sent> out;
    for (const Bytes &p : packets_of(frames)) {
        // Fixed header, hop-by-hop header (8 bytes), the 24-byte message.
        if (p.size() != 40 + MLD_HBH_LEN + MLD_MINLEN || p[6] != 0 || p[40] != 58)
            continue;
        // The message starts after the 40-byte fixed header and the 8-byte hop-by-hop header.
        const uint8_t *msg = p.data() + 48;
        // The three listener types are consecutive, 130 for a query, 131 for a report and 132 for
        // a done, so a range check is enough.
        if (mldh_type(msg) < MLD_LISTENER_QUERY || mldh_type(msg) > MLD_LISTENER_DONE)
            continue;
        Sent s;
        s.type = mldh_type(msg);
        std::memcpy(s.src.data(), p.data() + 8, 16);
        std::memcpy(s.dst.data(), p.data() + 24, 16);
        std::memcpy(s.group.data(), mldh_addr(msg), 16);
        s.hlim = p[7];
        uint8_t hbh[MLD_HBH_LEN];
        mld_hbh_init(hbh);
        // The first byte of the hop-by-hop header names what follows it, ICMPv6 (58); with that
        // set, all eight bytes can be compared at once.
        hbh[0] = 58;
        s.router_alert = std::equal(hbh, hbh + MLD_HBH_LEN, p.begin() + 40);
        Bytes body(mldh_addr(msg), mldh_addr(msg) + 16);
        // The message is built anew from the decoded fields and compared whole, checksum included.
        // The word at offset 4 is carried over as sent, while the code is taken as 0, so another
        // code also clears cksum_ok.
        Bytes expect = icmp6(s.src, s.dst, s.type, 0, get_be32(msg, 4), body);
        s.cksum_ok = std::equal(expect.begin(), expect.end(), msg);
        out.push_back(s);
    }
    return out;
}

// Unless a type is given only reports are returned; a test that looks for a done has to ask for
// it.
std::vector<Sent> about(const std::vector<Sent> &all, const Ip6 &group, uint8_t type = MLD_LISTENER_REPORT)
{
    std::vector<Sent> out;
    for (const Sent &s : all)
        if (s.group == group && s.type == type)
            out.push_back(s);
    return out;
}

// Puts the interface's zone into a group or address whose scope needs one. Joins, lookups and
// address removal all go through here, so they present the same form to the stack.
struct in6_addr scoped(struct ifnet *ifp, const Ip6 &a)
{
    struct in6_addr g;
    std::memcpy(g.s6_addr, a.data(), 16);
    in6_setscope(&g, ifp, nullptr);
    return g;
}

// The caller keeps the returned membership and ends it with leave(). The delay is in clock ticks,
// and 0 asks for the report at once.
struct in6_multi_mship *join(struct ifnet *ifp, const Ip6 &group, int delay = 0)
{
    return in_stack_value([&] {
        int error = 0;
        struct in6_addr g = scoped(ifp, group);
        struct in6_multi_mship *imm = in6_joingroup(ifp, &g, &error, delay);
        EXPECT_EQ(error, 0);
        return imm;
    });
}

void leave(struct in6_multi_mship *imm)
{
    in_stack([&] { in6_leavegroup(imm); });
}

// Asks the stack's own group table and not a membership handle, so it still tells the truth after
// one of several joins has been left.
bool member(struct ifnet *ifp, const Ip6 &group)
{
    return in_stack_value([&] {
        struct in6_addr g = scoped(ifp, group);
        return in6_lookup_multi(&g, ifp) != nullptr;
    });
}

// A query from the peer's link-local address (or src) to all nodes or to the group.
Bytes query(const Ip6 &group, uint16_t maxdelay_ms, const Ip6 &src = kPeerLL)
{
    // The unspecified group (::) makes a general query, which goes to all nodes; a specific query
    // goes to the group it asks about.
    bool general = group == Ip6{};
    const Ip6 dst = general ? kAllNodes : group;
    Bytes body(group.begin(), group.end());
    // The maximum response delay is the upper half of the word after the checksum: 2000 ms becomes
    // 0x07d00000.
    Bytes msg = icmp6(src, dst, MLD_LISTENER_QUERY, 0, static_cast<uint32_t>(maxdelay_ms) << 16, body);
    // Listener messages travel with hop limit 1 and a router alert, which is option 5 with value 0
    // in a hop-by-hop header.
    return frame(group_mac(dst), kPeerMac, ip6({src, dst, 0, 1}, cat({opts_header(58, opt(5, {0, 0})), msg})));
}

Bytes report_from_peer(const Ip6 &group)
{
    Bytes body(group.begin(), group.end());
    Bytes msg = icmp6(kPeerLL, group, MLD_LISTENER_REPORT, 0, 0, body);
    // A report is addressed to the group it reports, which is how the other members of the group
    // come to hear it.
    return frame(group_mac(group), kPeerMac, ip6({kPeerLL, group, 0, 1}, cat({opts_header(58, opt(5, {0, 0})), msg})));
}

// The stack brought up with its groups' reports and their repeats behind it.
korvan_test::fake_if *quiet_bring_up()
{
    korvan_test::fake_if *f = bring_up();
    // From here on time passes only by the test's steps, so "nothing yet" and "within 10 s" do not
    // depend on the machine's load.
    freeze_clock();
    // A repeat comes within 10 s of its report, so after 11 s none from the bring-up can fall into
    // a test's counts.
    advance_ms(11000);
    f->take_sent();
    return f;
}

// The driver's multicast requests so far: adds and deletes.
std::pair<int, int> filter_calls(korvan_test::fake_if *f)
{
    // The counts run from the attachment of the interface and include the groups of the bring-up,
    // so a test compares them with values it took earlier.
    return in_stack_value([&] {
        auto n = [&](unsigned long cmd) {
            return static_cast<int>(std::count(f->ioctls.begin(), f->ioctls.end(), cmd));
        };
        return std::make_pair(n(SIOCADDMULTI), n(SIOCDELMULTI));
    });
}

// The references the driver's filter holds on the group's link-layer address (0: not in it).
int filter_refs(korvan_test::fake_if *f, const Ip6 &group)
{
    return in_stack_value([&] {
        Mac mac = group_mac(group);
        // The same address as both ends of the range looks up a single address. Groups with equal
        // last four bytes share an entry: ff05::2 and ff02::2 both map to 33:33:00:00:00:02, so
        // the count is per link-layer address, not per group.
        struct ether_multi *enm = ether_lookup_multi(mac.data(), mac.data(), &f->ec);
        return enm != nullptr ? enm->enm_refcount : 0;
    });
}

TEST(Mld, JoinReportsAtOnceAndOnceMoreWithinTenSeconds)
{
    run([] {
        korvan_test::fake_if *f = quiet_bring_up();
        struct ifnet *ifp = f->ifp();
        struct Row {
            const char *what;
            Ip6 group;
            size_t reports;
        } rows[] = {
            {"site-local group", kSiteGroup, 2},
            {"link-local group", kLinkGroup, 2},
            {"global group", kOtherGroup, 2},
            {"all nodes", kAllNodes, 0},
            {"interface-local group", a6("ff01::7"), 0},
            {"reserved scope", a6("ff00::7"), 0},
        };
        for (const Row &r : rows) {
            SCOPED_TRACE(r.what);
            struct in6_multi_mship *imm = join(ifp, r.group);
            ASSERT_NE(imm, nullptr);
            // The clock stands still here, so a report found now was sent by the join itself and
            // not by a timer.
            std::vector<Sent> now = about(listener_messages(settle_sent(f)), r.group);
            EXPECT_EQ(now.size(), r.reports > 0 ? 1u : 0u) << "the first report goes at once";
            advance_ms(10000);
            std::vector<Sent> all = about(listener_messages(f->take_sent()), r.group);
            // One report at once and one in these 10 s make the 2 of the table; for the groups
            // never reported both parts are 0.
            EXPECT_EQ(now.size() + all.size(), r.reports) << "one repeat within 10 s";
            advance_ms(30000);
            EXPECT_TRUE(about(listener_messages(f->take_sent()), r.group).empty()) << "and no more";
            // Both the first report and the repeat go through the checks of form below.
            all.insert(all.end(), now.begin(), now.end());
            for (const Sent &s : all) {
                EXPECT_EQ(s.src, kOurLL);
                EXPECT_EQ(s.dst, r.group);
                EXPECT_EQ(s.hlim, 1);
                EXPECT_TRUE(s.router_alert);
                EXPECT_TRUE(s.cksum_ok);
            }
            leave(imm);
            // Drops what the leave sent, so the next row starts with nothing captured.
            f->take_sent();
        }
    });
}

TEST(Mld, DelayedJoinReportsOnlyAfterTheDelay)
{
    run([] {
        korvan_test::fake_if *f = quiet_bring_up();
        struct ifnet *ifp = f->ifp();
        // The delay is 60 ticks, and the steps of 59 and 1 below meet its end exactly.
        struct in6_multi_mship *imm = join(ifp, kSiteGroup, 60);
        EXPECT_TRUE(about(listener_messages(settle_sent(f)), kSiteGroup).empty());
        // Stepped to the very tick the delay ends: the report's repeat is drawn from that tick
        // on and may come as soon as the next one, so a step past it could hold the repeat too.
        stack_test::step_clock_ticks(59);
        EXPECT_TRUE(about(listener_messages(f->take_sent()), kSiteGroup).empty()) << "nothing before the delay";
        stack_test::step_clock_ticks(1);
        EXPECT_EQ(about(listener_messages(f->take_sent()), kSiteGroup).size(), 1u) << "the report after the delay";
        // A second join leaving before the first report's repeat keeps that repeat.
        struct in6_multi_mship *again = join(ifp, kSiteGroup);
        leave(again);
        advance_ms(10000);
        // Exactly one: the second join adds no report of its own, and its leave does not stop the
        // timer while the first membership remains.
        EXPECT_EQ(about(listener_messages(f->take_sent()), kSiteGroup).size(), 1u) << "the repeat";
        leave(imm);
    });
}

TEST(Mld, QueriesAreAnsweredWithinTheirDelay)
{
    run([] {
        korvan_test::fake_if *f = quiet_bring_up();
        struct ifnet *ifp = f->ifp();
        struct in6_multi_mship *a = join(ifp, kSiteGroup), *b = join(ifp, kOtherGroup);
        // Lets the repeats of both joins pass, as they could not be told from answers to the
        // queries below.
        advance_ms(11000);
        f->take_sent();
        // at_once marks the rows that are settled without stepping the clock, which covers both
        // the delay of 0 and the queries that must get no answer at all.
        struct Row {
            const char *what;
            Bytes query;
            size_t site, other;  // reports of kSiteGroup and kOtherGroup
            bool at_once;
        } rows[] = {
            {"general, delay 0", query({}, 0), 1, 1, true},
            {"general, 2 s", query({}, 2000), 1, 1, false},
            {"specific, 2 s", query(kSiteGroup, 2000), 1, 0, false},
            {"specific, delay 0", query(kOtherGroup, 0), 0, 1, true},
            {"for a group not joined", query(a6("ff05::77"), 0), 0, 0, true},
            {"from a global source", query({}, 0, kPeerAddr), 0, 0, true},
            {"about a unicast address", query(kOurAddr, 0), 0, 0, true},
        };
        for (const Row &r : rows) {
            SCOPED_TRACE(r.what);
            inject(f, r.query);
            std::vector<Sent> now = listener_messages(settle_sent(f));
            if (r.at_once) {
                EXPECT_EQ(about(now, kSiteGroup).size(), r.site);
                EXPECT_EQ(about(now, kOtherGroup).size(), r.other);
                EXPECT_TRUE(about(now, kAllNodes).empty()) << "all nodes is never reported";
            } else {
                EXPECT_TRUE(about(now, kSiteGroup).empty() && about(now, kOtherGroup).empty())
                    << "a delay was allowed: the reports wait a random part of it";
                // The clock moves by exactly the delay the query allowed, so a report any later
                // would be missing from the counts below.
                advance_ms(2000);
                std::vector<Sent> later = listener_messages(f->take_sent());
                EXPECT_EQ(about(later, kSiteGroup).size(), r.site) << "within the 2 s";
                EXPECT_EQ(about(later, kOtherGroup).size(), r.other);
            }
            // Three more seconds without a query: an answer must not be followed by a repeat, as
            // the report of a join is.
            advance_ms(3000);
            EXPECT_TRUE(about(listener_messages(f->take_sent()), kSiteGroup).empty()) << "once per query";
        }
        // General queries with delay 0 answer every reportable group, the addresses' own
        // solicited-node groups with them.
        inject(f, query({}, 0));
        std::vector<Sent> all = listener_messages(settle_sent(f));
        EXPECT_EQ(about(all, solicited(kOurAddr)).size(), 1u);
        EXPECT_EQ(about(all, solicited(kOurLL)).size(), 1u);
        leave(a);
        leave(b);
    });
}

// Each group's answer waits its own random part of the delay: spread over it, none after it.
TEST(Mld, AnswersAreSpreadOverTheAllowedDelay)
{
    run([] {
        korvan_test::fake_if *f = quiet_bring_up();
        struct ifnet *ifp = f->ifp();
        std::vector<Ip6> groups;
        std::vector<struct in6_multi_mship *> joins;
        for (int i = 0; i < 8; i++) {
            Ip6 g = a6("ff0e::1:0");
            // The groups are ff0e::1:1 to ff0e::1:8.
            g[15] = static_cast<uint8_t>(i + 1);
            groups.push_back(g);
            joins.push_back(join(ifp, g));
        }
        advance_ms(11000);
        f->take_sent();
        // One query starts eight separate delays, one for each of the joined groups.
        inject(f, query({}, 8000));
        std::set<int> steps;
        size_t answered = 0;
        // Twenty steps of 500 ms cover 10 s, two more than allowed, so that a late answer is seen
        // and not just missed.
        for (int step = 0; step < 20; step++) {
            advance_ms(500);
            std::vector<Sent> sent = listener_messages(f->take_sent());
            for (const Ip6 &g : groups)
                if (!about(sent, g).empty()) {
                    // Step 15 ends at 16 * 500 = 8000 ms, the last moment allowed.
                    EXPECT_LT(step, 16) << "after the 8 s allowed";
                    steps.insert(step);
                    answered++;
                }
        }
        EXPECT_EQ(answered, groups.size()) << "each once";
        // The bound is loose on purpose of chance: eight independent draws over 16 steps hardly
        // ever land in only one or two of them, while a shared delay would give a single step.
        EXPECT_GE(steps.size(), 3u) << "the delays are drawn, not one for all";
        for (struct in6_multi_mship *imm : joins)
            leave(imm);
    });
}

TEST(Mld, AnotherListenersReportSilencesOursAndItsDone)
{
    run([] {
        korvan_test::fake_if *f = quiet_bring_up();
        struct ifnet *ifp = f->ifp();
        struct in6_multi_mship *heard = join(ifp, kSiteGroup), *ours = join(ifp, kOtherGroup);
        advance_ms(11000);
        f->take_sent();
        // The 5 s delay keeps both answers pending, so the peer's report, injected next, arrives
        // before ours has gone out.
        inject(f, query({}, 5000));
        inject(f, report_from_peer(kSiteGroup));
        // Our own report looped back (a multicast router's copy) silences nothing.
        in_stack([&] { f->inject(report_from_peer(kOtherGroup), M_LOOP); });
        // Beyond the 5 s, so an answer that was not silenced must have been sent by now.
        advance_ms(6000);
        std::vector<Sent> sent = listener_messages(f->take_sent());
        EXPECT_TRUE(about(sent, kSiteGroup).empty()) << "the other listener answered for the link";
        EXPECT_EQ(about(sent, kOtherGroup).size(), 1u);
        // This host answered last for kOtherGroup only, so of the two leaves just the second may
        // send a done.
        leave(heard);
        leave(ours);
        sent = listener_messages(settle_sent(f));
        EXPECT_TRUE(about(sent, kSiteGroup, MLD_LISTENER_DONE).empty()) << "another listener reported last";
        std::vector<Sent> done = about(sent, kOtherGroup, MLD_LISTENER_DONE);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].dst, kAllRouters);
        EXPECT_EQ(done[0].src, kOurLL);
        EXPECT_EQ(done[0].hlim, 1);
        EXPECT_TRUE(done[0].router_alert);
        EXPECT_TRUE(done[0].cksum_ok);

        // Silenced, then asked again: our answer makes this host the last reporter, whose
        // leave is announced.
        struct in6_multi_mship *g = join(ifp, kSiteGroup);
        advance_ms(11000);
        f->take_sent();
        // The order matters: the report makes the peer the last reporter, and the query after it
        // gives this host the chance to become that again.
        inject(f, report_from_peer(kSiteGroup));
        inject(f, query(kSiteGroup, 1000));
        // Half a second past the 1 s the query allows, so the answer is out before the leave.
        advance_ms(1500);
        EXPECT_EQ(about(listener_messages(f->take_sent()), kSiteGroup).size(), 1u);
        leave(g);
        EXPECT_EQ(about(listener_messages(settle_sent(f)), kSiteGroup, MLD_LISTENER_DONE).size(), 1u);
    });
}

TEST(Mld, TheDriverIsToldOncePerGroupAndJoinsAreCounted)
{
    run([] {
        korvan_test::fake_if *f = quiet_bring_up();
        struct ifnet *ifp = f->ifp();
        // The bring-up has already added groups of its own, so the checks below are relative to
        // these values.
        auto [adds0, dels0] = filter_calls(f);
        // Two memberships of one group: the driver hears of the first join and the last leave, and
        // nothing in between.
        struct in6_multi_mship *first = join(ifp, kSiteGroup), *second = join(ifp, kSiteGroup);
        EXPECT_EQ(filter_calls(f), std::make_pair(adds0 + 1, dels0));
        EXPECT_EQ(about(listener_messages(settle_sent(f)), kSiteGroup).size(), 1u) << "the second join says nothing";
        leave(first);
        // One membership is left, so the group stays in the table and in the filter, and no done
        // goes out.
        EXPECT_TRUE(member(ifp, kSiteGroup));
        EXPECT_EQ(filter_calls(f), std::make_pair(adds0 + 1, dels0));
        EXPECT_TRUE(about(listener_messages(settle_sent(f)), kSiteGroup, MLD_LISTENER_DONE).empty());
        leave(second);
        EXPECT_FALSE(member(ifp, kSiteGroup));
        EXPECT_EQ(filter_calls(f), std::make_pair(adds0 + 1, dels0 + 1));
        EXPECT_EQ(about(listener_messages(settle_sent(f)), kSiteGroup, MLD_LISTENER_DONE).size(), 1u);
    });
}

TEST(Mld, GroupsOutliveTheInterfacesAddresses)
{
    run([] {
        korvan_test::fake_if *f = quiet_bring_up();
        struct ifnet *ifp = f->ifp();
        struct in6_multi_mship *imm = join(ifp, kSiteGroup);
        // The repeat has to be over, or it could pass for the answer to a query later in the test.
        advance_ms(11000);
        EXPECT_EQ(filter_refs(f, kSiteGroup), 1);
        auto remove = [&](const Ip6 &a) {
            return in_stack_value([&] {
                struct in6_ifreq r;
                std::memset(&r, 0, sizeof r);
                std::memcpy(r.ifr_name, ifp->if_xname, sizeof r.ifr_name);
                // The zone has to be in the link-local address for the stack to find it among the
                // interface's addresses.
                struct in6_addr x = scoped(ifp, a);
                sockaddr_in6_init(&r.ifr_ifru.ifru_addr, &x);
                return in6_ioctl(ifp, SIOCDIFADDR_IN6, &r);
            });
        };
        ASSERT_EQ(remove(kOurAddr), 0);
        ASSERT_EQ(remove(kOurLL), 0);
        // What follows means something only if no IPv6 address is left on the interface.
        EXPECT_EQ(in_stack_value([&] { return in6_ifaddr_first(ifp) != nullptr; }), false);
        EXPECT_TRUE(member(ifp, kSiteGroup));
        EXPECT_EQ(filter_refs(f, kSiteGroup), 1) << "the driver still takes the group";
        // Drops what the removals sent, since the check below wants no listener message at all.
        f->take_sent();
        inject(f, query({}, 0));
        EXPECT_TRUE(listener_messages(settle_sent(f)).empty()) << "no link-local source: nothing is sent";
        // Addresses again: the group was never left, nor asked of the driver again.
        ASSERT_EQ(in_stack_value([&] { return add_address(ifp, kOurLL, 64); }), 0);
        EXPECT_TRUE(member(ifp, kSiteGroup));
        EXPECT_EQ(filter_refs(f, kSiteGroup), 1) << "asked once, never again";
        // The group is still joined and a link-local source exists again, so a query gets its
        // report without a new join.
        inject(f, query(kSiteGroup, 0));
        EXPECT_EQ(about(listener_messages(settle_sent(f)), kSiteGroup).size(), 1u);
        leave(imm);
    });
}

TEST(Mld, SourceIsUnspecifiedWhileTheLinkLocalAddressIsTentative)
{
    run([] {
        korvan_test::fake_if *f = quiet_bring_up();
        struct ifnet *ifp = f->ifp();
        // src matters only where a message is expected: a tentative address is replaced by :: in
        // the report, while a duplicated one keeps the report from being sent.
        struct Row {
            const char *what;
            int flags;
            size_t sent;
            Ip6 src;
        } rows[] = {
            {"tentative", IN6_IFF_TENTATIVE, 1, Ip6{}},
            {"duplicated", IN6_IFF_DUPLICATED, 0, Ip6{}},
        };
        for (const Row &r : rows) {
            SCOPED_TRACE(r.what);
            // The flag is set straight on the address record, so the state lasts as long as the
            // test wants and does not depend on detection.
            in_stack([&] { in6ifa_ifpforlinklocal(ifp, 0)->ia6_flags |= r.flags; });
            struct in6_multi_mship *imm = join(ifp, kSiteGroup);
            std::vector<Sent> sent = about(listener_messages(settle_sent(f)), kSiteGroup);
            // Stops the test on a wrong count, since sent[0] is read below.
            ASSERT_EQ(sent.size(), r.sent);
            if (r.sent > 0) {
                EXPECT_EQ(sent[0].src, r.src);
                // The checksum was recomputed over the source found in the packet, so this also
                // shows that it was made with :: and not with the link-local address.
                EXPECT_TRUE(sent[0].cksum_ok);
            }
            // Cleared before the leave, so that the next row starts with its own flag alone.
            in_stack([&] { in6ifa_ifpforlinklocal(ifp, 0)->ia6_flags &= ~r.flags; });
            leave(imm);
            f->take_sent();
        }
    });
}

TEST(Mld, AnInterfaceGoesWithItsGroupsAndTheirTimers)
{
    run([] {
        korvan_test::fake_if *f = quiet_bring_up();
        struct ifnet *ifp = f->ifp();
        // A join without a membership record (as proxy neighbour discovery makes), its repeat
        // and a query's answer pending when the interface goes.
        in_stack([&] {
            int error = 0;
            struct in6_addr g = scoped(ifp, kSiteGroup);
            ASSERT_NE(in6_addmulti(&g, ifp, &error, 0), nullptr);
        });
        // The allowed delay of 10 s leaves the answer pending when the interface is detached.
        inject(f, query({}, 10000));
        // Neither f nor ifp is used after this.
        in_stack([&] { korvan_test::fake_if_detach(f); });
        // Runs the clock past both 10 s limits, the repeat's and the answer's. A timer left behind
        // by the interface would fire in this span; there is nothing to compare, and the test
        // passes by getting through it.
        advance_ms(12000);
    });
}

}  // namespace
