// IPv6 fragment reassembly against the Linux kernel across a TAP (the peer fixture: Linux
// 2001:db8::1/64 in a namespace of the test's own, the manager's ltap0 with 2001:db8::2/64):
// ping -6 -s 65000 both ways (Linux's fragments reassembled by us, our replies and requests
// fragmented by our output and reassembled by Linux), UDP datagrams up to 65527 bytes both
// ways, and scapy's crafted fragment sets, each
// answered or not as reassembly must decide. The counters of reassembly move with them.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "peer6_env.h"
#include "sys/netinet6/ip6_var.h"

using namespace peertest;

namespace {

using namespace peer6;

// The manager's IPv6 counters (net.inet6.ip6.stats).
std::vector<uint64_t> ip6_stats(const Peer &p)
{
    const int mib[] = {4, 24, 41, 6};
    std::vector<uint64_t> v(IP6_NSTATS, 0);
    size_t len = v.size() * sizeof(uint64_t);
    setenv("KORVAN_ROOT", p.root().c_str(), 1);
    EXPECT_EQ(clib_sysctl(mib, 4, v.data(), &len, nullptr, 0), 0) << std::strerror(errno);
    return v;
}

TEST(Ipv6FragPeer, LargePingsBothWays)
{
    NEED_ROOT();
    Link6 l;
    ASSERT_TRUE(l.ok);
    Peer &p = l.p;
    std::vector<uint64_t> s0 = ip6_stats(p);
    for (int size : {4000, 65000})
        EXPECT_EQ(l.linux_ping(kOur6, size, 2), 0) << "Linux pings us with " << size << " bytes";
    std::vector<uint64_t> s1 = ip6_stats(p);
    EXPECT_GE(s1[IP6_STAT_REASSEMBLED] - s0[IP6_STAT_REASSEMBLED], 4u);
    EXPECT_GE(s1[IP6_STAT_FRAGMENTS] - s0[IP6_STAT_FRAGMENTS], 2u * 3 + 2u * 45);

    korvan_test::ChildOptions opt;
    opt.merge_stderr = true;
    opt.timeout_ms = 60000;
    korvan_test::ChildRun run = korvan_test::run_child(
        p.via_manager({"ping", "-6", "-n", "-c", "2", "-i", "0.5", "-W", "5", "-s", "65000", kLinux6}), opt);
    EXPECT_NE(run.out.find("2 packets transmitted, 2 received"), std::string::npos) << run.out;
    std::vector<uint64_t> s2 = ip6_stats(p);
    EXPECT_GE(s2[IP6_STAT_REASSEMBLED] - s1[IP6_STAT_REASSEMBLED], 2u) << "Linux's replies";
    EXPECT_EQ(s2[IP6_STAT_FRAGTIMEOUT], s0[IP6_STAT_FRAGTIMEOUT]);
}

// UDP datagrams up to the largest IPv6 carries (65527 bytes), echoed whole both ways: ours
// answers Linux's, then Linux answers ours.
TEST(Ipv6FragPeer, LargeUdpDatagramsBothWays)
{
    NEED_ROOT();
    Link6 l;
    ASSERT_TRUE(l.ok);
    Peer &p = l.p;
    const std::string sizes = "1400 1500 8000 32768 65527";
    const std::string expect = "ok 1400\nok 1500\nok 8000\nok 32768\nok 65527";
    korvan_test::ChildOptions opt;
    opt.merge_stderr = true;
    opt.timeout_ms = 90000;
    {
        Program echo(p.via_manager({"/usr/bin/python3", FRAG_PEER, "udpecho", "7201"}));
        ASSERT_TRUE(echo.wait_for("ready", 30)) << echo.output();
        std::string out;
        shell("ip netns exec " + p.ns() + " timeout -k 5 60 /usr/bin/python3 " + FRAG_PEER + " udpask " + kOur6 +
                  " 7201 " + sizes + " 2>&1",
              &out);
        EXPECT_EQ(trim(out), expect) << "Linux asks, ours answers";
        shell("ip netns exec " + p.ns() + " sh -c 'printf quit | socat -u - UDP6:[" + kOur6 + "]:7201'");
        EXPECT_EQ(echo.wait_exit(20), 0) << echo.output();
    }
    {
        Program echo({"/bin/sh", "-c",
                      "exec ip netns exec " + p.ns() + " /usr/bin/python3 " + FRAG_PEER + " udpecho 7202 2>&1"});
        ASSERT_TRUE(echo.wait_for("ready", 30)) << echo.output();
        std::vector<std::string> words = {"/usr/bin/python3", FRAG_PEER, "udpask", kLinux6, "7202"};
        std::istringstream in(sizes);
        for (std::string w; in >> w;)
            words.push_back(w);
        korvan_test::ChildRun run = korvan_test::run_child(p.via_manager(words), opt);
        EXPECT_EQ(trim(run.out), expect) << "ours asks, Linux answers\n" << run.describe();
        shell("ip netns exec " + p.ns() + " sh -c 'printf quit | socat -u - UDP6:[" + kLinux6 + "]:7202'");
        EXPECT_EQ(echo.wait_exit(20), 0) << echo.output();
    }
}

TEST(Ipv6FragPeer, CraftedFragmentSets)
{
    NEED_ROOT();
    Link6 l;
    ASSERT_TRUE(l.ok);
    Peer &p = l.p;
    ASSERT_EQ(l.linux_ping(kOur6), 0);  // (both sides know each other's link-layer address)
    std::vector<uint64_t> s0 = ip6_stats(p);
    struct Row {
        const char *name;
        const char *answer;  // what the script saw: "answered", "silent" or "problem <code>"
    };
    const Row rows[] = {
        {"in_order", "answered"},
        {"reversed", "answered"},
        {"shuffled", "answered"},
        {"duplicate", "answered"},
        {"overlap", "silent"},
        {"tiny_first", "answered"},
        // A first fragment without the whole header chain (RFC 7112).
        {"destopts_first", "problem 3"},
        {"destopts_and_echo_first", "answered"},
        {"unfragmentable_destopts", "answered"},
        {"atomic", "answered"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string out;
        shell("ip netns exec " + p.ns() + " /usr/bin/python3 " + FRAG_PEER + " " + r.name + " " + p.tap() + " 2>&1",
              &out);
        EXPECT_EQ(trim(out), r.answer);
    }
    EXPECT_GE(ip6_stats(p)[IP6_STAT_FRAGDROPPED] - s0[IP6_STAT_FRAGDROPPED], 2u) << "the overlap and its datagram";
    // The overlap cost its datagram only: a large ping still goes through.
    EXPECT_EQ(l.linux_ping(kOur6, 4000), 0);
}

}  // namespace
