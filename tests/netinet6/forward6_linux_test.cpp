// The manager as an IPv6 router between two Linux hosts in namespaces of their own
// (tests/netinet/fwd_lab.h with IPv6; the link to B has an MTU of 1280): pings both ways with
// the hop limit one lower at the far side, time exceeded for hop limit 1, packet too big with
// 1280 that Linux takes into its route, a TCP transfer hashed at both ends, a redirect Linux
// obeys when A reaches a neighbour on its own link through us, forwarding switched off; tshark
// judging what we sent. Then the manager as a host on A's link: scapy's crafted redirects, the
// good ones changing the route and the bad ones counted and ignored. And TCP both ways with the
// TAPs' offload, whose joined segments are forwarded and cut again: by B's TAP, or by the
// manager itself when ltap1's segmentation is off (every segment judged at B by tshark).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

#include "fwd_lab.h"
#include "plat/clib.h"

using namespace fwd_lab;

namespace {

constexpr int kStatForward = 7, kStatCantForward = 8, kStatRedirectSent = 9;

// A field of a frame that quotes a packet lists the outer value first ("a,b").
std::string outer(const std::string &line)
{
    std::string out;
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t'))
        out += (out.empty() ? "" : "\t") + field.substr(0, field.find(','));
    return out;
}

std::string tmp(const std::string &what)
{
    // The separator keeps these apart from the IPv4 forwarding test's /tmp/kfwd<pid> files.
    return "/tmp/kfwd6-" + std::to_string(getpid()) + what;
}

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string x;
    while (in >> x)
        w.push_back(x);
    return w;
}

constexpr int kIcmp6BadRedirect = 540;

// The manager's ICMPv6 counters (net.inet6.icmp6.stats; empty when they cannot be read).
std::vector<uint64_t> icmp6stat()
{
    const int name[] = {4, 24, 58, 1};
    std::vector<uint64_t> v(541);
    size_t len = v.size() * sizeof v[0];
    if (clib_sysctl(name, 4, v.data(), &len, nullptr, 0) != 0 || len != v.size() * sizeof v[0])
        return {};
    return v;
}

// A TCP transfer of n random bytes from A to B and one from B to A, each hashed at both ends.
void tcp_both_ways(lab &l, int n)
{
    for (bool a_to_b : {true, false}) {
        SCOPED_TRACE(a_to_b ? "A to B" : "B to A");
        std::string in = tmp("tcp.in"), out = tmp("tcp.out");
        ASSERT_EQ(sh("head -c " + std::to_string(n) + " /dev/urandom >" + in), 0);
        const korvan_test::Netns &rx = a_to_b ? l.b : l.a;
        const korvan_test::Netns &tx = a_to_b ? l.a : l.b;
        std::string to = a_to_b ? kHostB6 : kHostA6;
        sh("sh -c '" + rx.in("timeout 60 socat -u TCP6-LISTEN:40200,reuseaddr OPEN:" + out + ",creat,trunc") +
           " >/dev/null 2>&1 &'");
        bool listening = false;
        for (int k = 0; k < 1200 && !listening; k++) {
            listening = out_of(rx.in("ss -ltn")).find(":40200") != std::string::npos;
            if (!listening)
                usleep(50000);
        }
        ASSERT_TRUE(listening);
        EXPECT_EQ(sh(tx.in("timeout 60 socat -u OPEN:" + in + " TCP6:[" + to + "]:40200")), 0);
        for (int k = 0; k < 200 && out_of(rx.in("ss -tn state established")).find(":40200") != std::string::npos; k++)
            usleep(50000);
        usleep(200000);
        EXPECT_EQ(out_of("sha256sum <" + in), out_of("sha256sum <" + out)) << "the transfer arrived whole";
        std::remove(in.c_str());
        std::remove(out.c_str());
    }
}

class Forward6Linux : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why = missing();
        if (!why.empty())
            skip_ = why;
    }
    static std::string skip_;
};
std::string Forward6Linux::skip_;

TEST_F(Forward6Linux, RouterBetweenTwoHosts)
{
    if (!skip_.empty())
        GTEST_SKIP() << skip_;
    options o;
    o.ipv6 = true;
    o.mtu_b = 1280;
    lab l(o);
    ASSERT_TRUE(l.ok()) << l.error;

    // Pings both ways; at B the echo requests are one hop older than A sent them.
    {
        capture at_b(l.b.name(), l.tap_b, tmp("b.pcap"), "ip6");
        ASSERT_TRUE(at_b.ready());
        EXPECT_EQ(sh(l.in_a(std::string("ping -6 -q -c 3 -i 0.2 -W 2 -t 9 ") + kHostB6 + " >/dev/null")), 0)
            << "A pings B\n"
            << l.log();
        EXPECT_EQ(sh(l.in_b(std::string("ping -6 -q -c 3 -i 0.2 -W 2 ") + kHostA6 + " >/dev/null")), 0) << "B pings A";
        at_b.stop();
        auto hl = at_b.frames(std::string("icmpv6.type == 128 && ipv6.src == ") + kHostA6, {"ipv6.hlim"});
        ASSERT_EQ(hl.size(), 3u);
        for (const std::string &h : hl)
            EXPECT_EQ(h, "8");
        EXPECT_EQ(::testing::PrintToString(at_b.frames(std::string("eth.src == ") + kMacB +
                                                           " && (_ws.malformed || _ws.expert.severity >= error)",
                                                       {"frame.number", "_ws.col.Info"})),
                  "{}");
    }

    // Hop limit 1: time exceeded from our address on A's link.
    {
        capture at_a(l.a.name(), l.tap_a, tmp("a.pcap"), "icmp6");
        ASSERT_TRUE(at_a.ready());
        sh(l.in_a(std::string("ping -6 -q -c 1 -W 2 -t 1 ") + kHostB6 + " >/dev/null 2>&1"));
        at_a.stop();
        auto te = at_a.frames("icmpv6.type == 3 && icmpv6.checksum.status == 1", {"ipv6.src", "icmpv6.code"});
        ASSERT_EQ(te.size(), 1u);
        EXPECT_EQ(outer(te[0]), std::string(kRouterA6) + "\t0");
    }
    std::string trace = out_of(l.in_a(std::string("tracepath -6 -n -m 4 ") + kHostB6 + " 2>&1"));
    EXPECT_NE(trace.find(std::string(" 1:  ") + kRouterA6), std::string::npos) << trace;
    EXPECT_NE(trace.find("pmtu 1280"), std::string::npos) << trace;

    // Packet too big: a 1400-byte ping is refused with B's link MTU, and Linux keeps it.
    {
        sh(l.in_a("ip -6 route flush cache"));
        capture at_a(l.a.name(), l.tap_a, tmp("a2.pcap"), "icmp6");
        ASSERT_TRUE(at_a.ready());
        sh(l.in_a(std::string("ping -6 -q -c 2 -i 0.3 -W 1 -M do -s 1400 ") + kHostB6 + " >/dev/null 2>&1"));
        at_a.stop();
        auto ptb = at_a.frames("icmpv6.type == 2 && icmpv6.checksum.status == 1", {"ipv6.src", "icmpv6.mtu"});
        ASSERT_GE(ptb.size(), 1u);
        EXPECT_EQ(outer(ptb[0]), std::string(kRouterA6) + "\t1280");
        EXPECT_NE(out_of(l.in_a(std::string("ip -6 route get ") + kHostB6)).find("mtu 1280"), std::string::npos)
            << "Linux keeps the path MTU it learnt from us";
    }

    // TCP from A to B and back, whole at the far end.
    tcp_both_ways(l, 4000000);

    // A reaches 2001:db8:1::9, a neighbour on its own link, through us: we forward the packet
    // back out of ltap0 and tell A the destination is on the link.
    {
        const std::string near = "2001:db8:1::9";
        ASSERT_EQ(sh(l.in_a("sysctl -qw net.ipv6.conf.all.accept_redirects=1 net.ipv6.conf." + l.tap_a +
                            ".accept_redirects=1")),
                  0);
        ASSERT_EQ(sh(l.in_a("ip -6 neigh add " + near + " lladdr 02:00:00:00:00:09 nud permanent dev " + l.tap_a)), 0);
        ASSERT_EQ(sh(l.in_a("ip -6 route add " + near + "/128 via " + kRouterLLA6 + " dev " + l.tap_a)), 0);
        EXPECT_NE(out_of(l.in_a("ip -6 route get " + near)).find(std::string("via ") + kRouterLLA6), std::string::npos);
        capture at_a(l.a.name(), l.tap_a, tmp("a3.pcap"), "icmp6");
        ASSERT_TRUE(at_a.ready());
        auto st0 = l.ip6stat();
        sh(l.in_a("ping -6 -q -c 1 -W 1 " + near + " >/dev/null 2>&1"));
        at_a.stop();
        auto st1 = l.ip6stat();
        ASSERT_FALSE(st0.empty() || st1.empty());
        EXPECT_EQ(st1[kStatRedirectSent], st0[kStatRedirectSent] + 1);
        auto rd = at_a.frames("icmpv6.type == 137 && icmpv6.checksum.status == 1 && ipv6.hlim == 255",
                              {"ipv6.src", "icmpv6.nd.rd.target_address", "icmpv6.rd.na.destination_address"});
        ASSERT_EQ(rd.size(), 1u);
        EXPECT_EQ(outer(rd[0]), std::string(kRouterLLA6) + "\t" + near + "\t" + near);
        EXPECT_EQ(out_of(l.in_a("ip -6 route get " + near)).find("via"), std::string::npos)
            << "Linux took the redirect: " << out_of(l.in_a("ip -6 route get " + near));
    }

    // Forwarding off: nothing crosses, each packet counted; then on again.
    ASSERT_EQ(l.set_ip6_int(1, 0), 0);
    auto off0 = l.ip6stat();
    EXPECT_NE(sh(l.in_a(std::string("ping -6 -q -c 3 -i 0.2 -W 1 ") + kHostB6 + " >/dev/null")), 0);
    auto off1 = l.ip6stat();
    ASSERT_FALSE(off0.empty() || off1.empty());
    EXPECT_GE(off1[kStatCantForward], off0[kStatCantForward] + 3);
    EXPECT_EQ(off1[kStatForward], off0[kStatForward]);

    // Now a host on A's link with its default route through A (fe80::a): crafted redirects.
    ASSERT_EQ(sh(l.in_a("ip addr add fe80::a/64 dev " + l.tap_a + " nodad")), 0);
    auto r = l.tool("route", {"-q", "add", "-inet6", "default", "fe80::a%ltap0"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    auto bad0 = icmp6stat();
    std::string py = "/usr/bin/python3 " + std::string(FORWARD6_PEER_PY);
    std::string table =
        out_of(l.in_a(py + " redirects " + l.tap_a + " " + kMacA + " fe80::a " + kRouterLLA6 + " 2>&1"));
    usleep(500000);
    std::istringstream rows(table);
    std::string line;
    int good = 0, bad = 0;
    while (std::getline(rows, line)) {
        auto w = words(line);
        ASSERT_EQ(w.size(), 4u) << table;
        auto got = l.tool("route", {"-n", "get", "-inet6", w[2]});
        bool through_target = got.out.find("gateway: " + w[1]) != std::string::npos;
        EXPECT_EQ(through_target, w[3] == "1") << w[0] << ":\n" << got.out;
        (w[3] == "1" ? good : bad)++;
    }
    EXPECT_EQ(good, 2);
    EXPECT_EQ(bad, 6);
    auto bad1 = icmp6stat();
    ASSERT_FALSE(bad0.empty() || bad1.empty());
    EXPECT_EQ(bad1[kIcmp6BadRedirect] - bad0[kIcmp6BadRedirect], 5u)
        << "every bad one counted but the one whose options cannot be read (dropped)";
}

// The fewest packets forwarding's count can show for a transfer of these many bytes each way
// when Linux joins its segments: every one as large as a joined segment can be. How many it
// joins depends on the machine's load.
uint64_t joined_at_least(uint64_t bytes_each_way) { return 2 * bytes_each_way / 65536; }

// With the TAPs' offload Linux hands over TCP segments joined into one frame: forwarded, they are
// measured by their segments against the 1280-byte link (packet too big until Linux's segments
// fit) and cut again where the way out cannot take them whole.
TEST_F(Forward6Linux, JoinedSegmentsWithTheTapsOffload)
{
    if (!skip_.empty())
        GTEST_SKIP() << skip_;
    options o;
    o.ipv6 = true;
    o.offload = true;
    o.mtu_b = 1280;
    lab l(o);
    ASSERT_TRUE(l.ok()) << l.error;
    auto st0 = l.ip6stat();
    tcp_both_ways(l, 16000000);
    auto st1 = l.ip6stat();
    ASSERT_FALSE(st0.empty() || st1.empty());
    EXPECT_GE(st1[kStatForward] - st0[kStatForward], joined_at_least(16000000));
    EXPECT_NE(out_of(l.in_a(std::string("ip -6 route get ") + kHostB6)).find("mtu 1280"), std::string::npos)
        << out_of(l.in_a(std::string("ip -6 route get ") + kHostB6));
}

// Joined segments forwarded to an interface whose segmentation is off are cut by the manager:
// what B receives from A are segments no longer than the segment size B announced, none above
// the MTU, each with a right TCP checksum, and the transfer arrives whole.
TEST_F(Forward6Linux, JoinedSegmentsCutInSoftwareWhereTheWayOutCannot)
{
    if (!skip_.empty())
        GTEST_SKIP() << skip_;
    options o;
    o.ipv6 = true;
    o.offload = true;
    lab l(o);
    ASSERT_TRUE(l.ok()) << l.error;
    // Its TCP checksums off too: every segment at B then carries the sum the manager made (with
    // them on, a lone segment's sum is left to the TAP and shows unfinished in the capture).
    auto off = l.tool("ifconfig", {"ltap1", "-tso6", "-tcp6csum"});
    ASSERT_EQ(off.exit_code(), 0) << off.describe();
    capture at_b(l.b.name(), l.tap_b, tmp("sw.pcap"), "ip6 and tcp");
    ASSERT_TRUE(at_b.ready());
    auto st0 = l.ip6stat();
    tcp_both_ways(l, 4000000);
    auto st1 = l.ip6stat();
    at_b.stop();
    ASSERT_FALSE(st0.empty() || st1.empty());
    EXPECT_GE(st1[kStatForward] - st0[kStatForward], joined_at_least(4000000));
    auto mss = at_b.frames(std::string("ipv6.src == ") + kHostB6 + " && tcp.flags.syn == 1 && tcp.srcport == 40200",
                           {"tcp.options.mss_val"});
    ASSERT_FALSE(mss.empty()) << "B's answer to the connection is in the capture";
    const int limit = std::stoi(mss[0]);
    auto data = at_b.frames(std::string("ipv6.src == ") + kHostA6 + " && tcp.len > 0",
                            {"tcp.len", "frame.len", "tcp.checksum.status"});
    EXPECT_GT(data.size(), 1000u) << "A's data segments at B; tcpdump:\n" << at_b.counts();
    int longer = 0, oversize = 0, bad = 0;
    for (const std::string &line : data) {
        std::vector<std::string> w = words(line);
        ASSERT_EQ(w.size(), 3u) << line;
        longer += std::stoi(w[0]) > limit;
        oversize += std::stoi(w[1]) > 1514;
        bad += w[2] != "1";
    }
    EXPECT_EQ(longer, 0) << "segments above the " << limit << " bytes B announced";
    EXPECT_EQ(oversize, 0) << "frames above the MTU";
    EXPECT_EQ(bad, 0) << "segments whose TCP checksum tshark finds wrong";
}

}  // namespace
