// The multicast listener against the Linux kernel across a TAP: a program through korvan-run
// joins groups with IPV6_JOIN_GROUP and leaves them with IPV6_LEAVE_GROUP; scapy in the test's
// namespace plays the router (general and specific queries, one from a global source) and
// another listener (whose report silences ours). tshark reads the capture: each joined group
// reported at once and once more within 10 s, all nodes never, each query answered within its
// maximum response delay (from the capture's own times), no answer after the other listener's
// report, a done to all routers only from the last reporter, and every listener message the
// manager sent with hop limit 1, the router alert, the link-local source and a good checksum.
// And Linux's bridge as the judge of our reports: its snooping lists our membership on the
// TAP's port, its querier's questions are answered, and our done removes the membership.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "peer6_env.h"

using namespace peertest;

namespace {

using namespace peer6;

constexpr const char *kSite = "ff05::2";
constexpr const char *kGlobal = "ff0e::db8:1";
// What a loaded machine may add to a delay the manager keeps (its clock runs late, the frame
// waits for the TAP).
constexpr double kLoadMargin = 1.5;

// One listener message of the capture.
struct Msg {
    double t = 0;
    bool ours = false;
    int type = 0;
    std::string group, src, dst;
    int delay = 0, hlim = 0;
    std::string alert, cksum;
};

std::vector<Msg> listener_messages(Capture &cap)
{
    std::string out = cap.fields("icmpv6.type >= 130 && icmpv6.type <= 132",
                                 {"frame.time_relative", "eth.src", "icmpv6.type", "icmpv6.mld.multicast_address",
                                  "ipv6.src", "ipv6.dst", "icmpv6.mld.maximum_response_delay", "ipv6.hlim",
                                  "ipv6.opt.router_alert", "icmpv6.checksum.status"});
    std::vector<Msg> v;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::istringstream words(line);
        for (std::string w; std::getline(words, w, ' ');)
            f.push_back(w);
        f.resize(10);
        Msg m;
        m.t = std::atof(f[0].c_str());
        m.ours = f[1] == kOurMac;
        m.type = std::atoi(f[2].c_str());
        m.group = f[3];
        m.src = f[4];
        m.dst = f[5];
        m.delay = std::atoi(f[6].c_str());
        m.hlim = std::atoi(f[7].c_str());
        m.alert = f[8];
        m.cksum = f[9];
        v.push_back(m);
    }
    return v;
}

// What followed one query until the next one: our reports by group, with the latest time.
struct Answers {
    Msg query;
    std::map<std::string, int> reports;
    double last = 0;
};

std::vector<Answers> answers_to_queries(const std::vector<Msg> &msgs)
{
    std::vector<Answers> v;
    for (const Msg &m : msgs) {
        if (!m.ours && m.type == 130) {
            v.push_back({m, {}, m.t});
        } else if (!v.empty() && m.ours && m.type == 131) {
            v.back().reports[m.group]++;
            v.back().last = m.t;
        }
    }
    return v;
}

struct Listener : Link6 {
    void peer(const std::string &words)
    {
        std::string out;
        shell("ip netns exec " + p.ns() + " /usr/bin/python3 " + MLD_PEER + " " + words + " 2>&1", &out);
        EXPECT_EQ(trim(out), "sent") << words;
    }
    void query(const std::string &group, int delay_ms, const std::string &src = "")
    {
        peer("query " + p.tap() + " " + group + " " + std::to_string(delay_ms) + (src.empty() ? "" : " " + src));
    }
};

void pause_s(double s)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(s * 1000)));
}

TEST(MldPeer, JoinQueriesSuppressionAndLeaveJudgedByTshark)
{
    NEED_ROOT();
    Listener l;
    ASSERT_TRUE(l.ok);
    Capture cap(l.p);
    Program member(l.p.via_manager({"/usr/bin/python3", PEER6_PROGRAMS, "member", "ltap0", kSite, kGlobal, "ff02::1"}),
                   true);
    ASSERT_TRUE(member.wait_for("joined", 30)) << member.output();
    pause_s(13);          // the reports and their repeats (below 10 s)
    l.query("::", 2000);  // 0: a general query
    pause_s(4.5);
    l.query(kSite, 1000);  // 1: a query for one group
    pause_s(3.5);
    l.query("::", 0, kLinux6);  // 2: from a global address: not a router's
    pause_s(1.5);
    // 3: answered by another listener first. The long delay leaves the other listener's report
    // (a moment behind the query) ahead of ours; the leave then says whether ours was silenced.
    l.peer("silenced " + l.p.tap() + " " + kGlobal + " 30000");
    pause_s(3);
    member.write_input(std::string("leave ") + kGlobal + "\nsleep 1\nleave " + kSite + "\nquit\n");
    ASSERT_TRUE(member.wait_for(std::string("left ") + kSite, 20)) << member.output();
    EXPECT_NE(member.output().find(std::string("left ") + kGlobal), std::string::npos) << member.output();
    EXPECT_EQ(member.wait_exit(20), 0) << member.output();
    pause_s(0.5);

    std::vector<Msg> msgs = listener_messages(cap);
    // The joins: a report at once and a repeat within 10 s; never one for all nodes.
    std::map<std::string, std::vector<double>> joins;
    double first_query = 1e9;
    for (const Msg &m : msgs) {
        if (!m.ours && m.type == 130)
            first_query = std::min(first_query, m.t);
        if (m.ours && m.type == 131 && m.t < first_query)
            joins[m.group].push_back(m.t);
        EXPECT_FALSE(m.ours && m.group == "ff02::1") << "all nodes reported at " << m.t;
    }
    for (const char *g : {kSite, kGlobal}) {
        SCOPED_TRACE(g);
        ASSERT_EQ(joins[g].size(), 2u) << "report and repeat";
        EXPECT_LE(joins[g][1] - joins[g][0], 10.0 + kLoadMargin);
    }
    std::vector<Answers> a = answers_to_queries(msgs);
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0].reports[kSite], 1);
    EXPECT_EQ(a[0].reports[kGlobal], 1);
    EXPECT_LE(a[0].last - a[0].query.t, 2.0 + kLoadMargin) << "within the 2 s allowed";
    EXPECT_EQ(a[1].reports[kSite], 1);
    EXPECT_EQ(a[1].reports.count(kGlobal), 0u) << "a query for another group";
    EXPECT_LE(a[1].last - a[1].query.t, 1.0 + kLoadMargin);
    EXPECT_TRUE(a[2].reports.empty()) << "a query from a global source is ignored";
    EXPECT_EQ(a[3].reports.count(kGlobal), 0u) << "the other listener answered";
    // The leaves: only the group this host reported last is announced, to all routers.
    std::map<std::string, int> dones;
    for (const Msg &m : msgs)
        if (m.ours && m.type == 132) {
            dones[m.group]++;
            EXPECT_EQ(m.dst, "ff02::2");
        }
    EXPECT_EQ(dones[kSite], 1);
    EXPECT_EQ(dones.count(kGlobal), 0u);
    // Every listener message of ours.
    for (const Msg &m : msgs) {
        if (!m.ours)
            continue;
        SCOPED_TRACE(std::to_string(m.t) + " type " + std::to_string(m.type) + " " + m.group);
        EXPECT_EQ(m.hlim, 1);
        EXPECT_EQ(m.alert, "0") << "the router alert for listener messages";
        EXPECT_EQ(m.src, kOurLL);
        EXPECT_EQ(m.cksum, "1") << "tshark finds the checksum good";
    }
    EXPECT_EQ(cap.faults(), "");
}

// Linux's bridge as the judge: the TAP is a port of a bridge that snoops and queries with MLD
// version 1. Our join's report puts the group in the bridge's table for that port, the
// bridge's own queries are answered, and our done takes the group out again.
TEST(MldPeer, LinuxBridgeSnoopsOurMemberships)
{
    NEED_ROOT();
    Listener l;
    ASSERT_TRUE(l.ok);
    const std::string ns = l.p.ns(), tap = l.p.tap();
    for (const std::string &step : {
             "ip -n " + ns +
                 " link add br0 type bridge mcast_snooping 1 mcast_querier 1 mcast_mld_version 1"
                 " mcast_query_interval 300 mcast_query_response_interval 100"
                 " mcast_last_member_interval 50 mcast_startup_query_interval 300",
             "ip netns exec " + ns + " sysctl -qw net.ipv6.conf.br0.accept_dad=0",
             "ip -n " + ns + " link set " + tap + " master br0",
             "ip -n " + ns + " link set br0 up",
         })
        ASSERT_EQ(shell(step + " 2>&1"), 0) << step;
    auto groups = [&] {
        std::string out;
        shell("bridge -n " + ns + " mdb show dev br0 2>&1", &out);
        return out;
    };
    auto listed = [&](const std::string &g) {
        return groups().find("port " + tap + " grp " + g + " ") != std::string::npos;
    };
    Capture cap(l.p);
    Program member(l.p.via_manager({"/usr/bin/python3", PEER6_PROGRAMS, "member", "ltap0", kSite}), true);
    ASSERT_TRUE(member.wait_for("joined", 30)) << member.output();
    EXPECT_TRUE(eventually([&] { return listed(kSite); }, 20)) << groups();
    // The bridge asks every 3 s; the group stays while we answer.
    pause_s(8);
    EXPECT_TRUE(listed(kSite)) << groups();
    member.write_input("leave " + std::string(kSite) + "\nquit\n");
    ASSERT_TRUE(member.wait_for(std::string("left ") + kSite, 20)) << member.output();
    EXPECT_TRUE(eventually([&] { return !listed(kSite); }, 20)) << "the done ends the membership\n" << groups();
    // The bridge's general queries, each answered for the group (the join's repeat can account
    // for one of them at most).
    std::vector<Answers> a = answers_to_queries(listener_messages(cap));
    size_t answered = 0;
    for (const Answers &q : a)
        answered += q.query.group == "::" && q.reports.count(kSite) > 0;
    EXPECT_GE(a.size(), 2u) << "the bridge's queries";
    EXPECT_GE(answered, 2u) << "of " << a.size() << " queries";
    EXPECT_EQ(cap.faults(), "");
}

}  // namespace
