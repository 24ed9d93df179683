// The manager as a router between two Linux hosts in namespaces of their own (fwd_lab.h), with
// the fast path on and with it off: pings both ways, UDP and TCP between the hosts, TTLs one
// lower and time exceeded for traceroute, fragmentation needed with the next hop's MTU and
// Linux's path-MTU discovery converging through it (tracepath, a TCP transfer), a redirect Linux
// takes, forwarding switched off dropping and counting. A fixed list of packets from A is
// checked packet for packet by tshark on both sides: every frame that reached B is one A sent,
// one hop older, its checksums right; and the two runs, cache on and off, give the same frames.
// And UDP through the cache while the route tool flaps a route, with two and four receive threads.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "build_dir.h"
#include "fwd_lab.h"

using namespace fwd_lab;

namespace {

constexpr int kStatForward = 9, kStatFast = 10, kStatCantForward = 11, kStatRedirects = 12;

std::vector<std::string> split(const std::string &line, char sep = '\t')
{
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(line);
    while (std::getline(in, cur, sep))
        out.push_back(cur);
    if (!line.empty() && line.back() == sep)
        out.emplace_back();
    return out;
}

std::string tmp(const std::string &what) { return "/tmp/kfwd" + std::to_string(getpid()) + what; }

// What one run saw of the fixed packets: the frames we sent each way, as comparable lines.
struct script_result {
    std::vector<std::string> to_b;     // forwarded to B
    std::vector<std::string> errors;   // our ICMP errors to A (type, code, MTU, quoted id)
};

// The fixed list, sent by A; judged packet for packet against what A sent.
script_result run_script(lab &l)
{
    script_result res;
    capture at_a(l.a.name(), l.tap_a, tmp("a.pcap")), at_b(l.b.name(), l.tap_b, tmp("b.pcap"));
    EXPECT_TRUE(at_a.ready() && at_b.ready());
    std::string py = "/usr/bin/python3 " + std::string(FORWARD_PEER_PY);
    std::string sent = out_of(l.in_a(py + " script " + l.tap_a + " " + kMacA + " 2>&1"));
    EXPECT_NE(std::atoi(sent.c_str()), 0) << sent;
    at_a.stop();
    at_b.stop();

    // What A sent, by identification and fragment offset.
    const std::vector<std::string> f = {"ip.id", "ip.frag_offset", "ip.src", "ip.dst", "ip.ttl", "ip.len",
                                        "ip.dsfield",  "ip.flags", "ip.proto", "data.data"};
    std::map<std::string, std::vector<std::string>> from_a;
    for (const std::string &line : at_a.frames(std::string("eth.src != ") + kMacA + " && ip.src == 192.0.2.1 && ip.proto == 17", f)) {
        auto w = split(line);
        from_a[w[0] + "/" + w[1]] = w;
    }
    EXPECT_GE(from_a.size(), 20u);
    int checked = 0;
    for (const std::string &line : at_b.frames(std::string("eth.src == ") + kMacB + " && ip.src == 192.0.2.1", f)) {
        auto w = split(line);
        res.to_b.push_back(line);
        // A fragment we made of a larger packet carries that packet's identification.
        auto it = from_a.find(w[0] + "/" + w[1]);
        if (it == from_a.end())
            it = from_a.find(w[0] + "/0");
        if (it == from_a.end()) {
            ADD_FAILURE() << "a frame at B that A never sent: " << line;
            continue;
        }
        const auto &s = it->second;
        EXPECT_EQ(std::stoi(w[4]), std::stoi(s[4]) - 1) << "one hop older: " << line;
        for (int i : {2, 3, 6, 8})
            EXPECT_EQ(w[i], s[i]) << "field " << f[i] << ": " << line;
        if (std::stoi(s[5]) > 1000) {
            EXPECT_LE(std::stoi(w[5]), 1000) << "fragmented to the next hop's MTU: " << line;
            continue;
        }
        EXPECT_EQ(w[1], s[1]) << line;
        EXPECT_EQ(w[7], s[7]) << "the same flags: " << line;
        EXPECT_EQ(w[5], s[5]) << "the same length: " << line;
        EXPECT_EQ(w[9], s[9]) << "the same data: " << line;
        checked++;
    }
    EXPECT_GE(checked, 30) << "frames matched with what A sent";
    // tshark finds nothing wrong with anything we sent either way.
    std::string complaint = " && (_ws.malformed || _ws.expert.severity >= warning || ip.checksum.status == 0 ||"
                            " udp.checksum.status == 0 || icmp.checksum.status == 0)";
    const std::vector<std::string> what = {"frame.number", "_ws.col.Info", "_ws.expert.message"};
    EXPECT_EQ(::testing::PrintToString(at_b.frames(std::string("eth.src == ") + kMacB + complaint, what)), "{}");
    EXPECT_EQ(::testing::PrintToString(at_a.frames(std::string("eth.src == ") + kMacA + complaint, what)), "{}");
    // Our own errors (the identification of the quoted packet only: ours comes from a counter).
    for (const std::string &line : at_a.frames(std::string("eth.src == ") + kMacA + " && icmp && ip.src == 192.0.2.2",
                                               {"icmp.type", "icmp.code", "icmp.mtu", "ip.id"})) {
        auto w = split(line);
        std::string ids = w.size() > 3 ? w[3] : "";
        res.errors.push_back(w[0] + "\t" + w[1] + "\t" + w[2] + "\t" + ids.substr(ids.find(',') + 1));
    }
    return res;
}

// B receives n datagrams on port from A (udp-recv started first); what it counted.
int udp_across(lab &l, int port, int n, const std::string &gap)
{
    std::string py = "/usr/bin/python3 " + std::string(FORWARD_PEER_PY);
    std::string got_file = tmp("udp" + std::to_string(port) + ".out");
    sh("sh -c '" + l.in_b(py + " udp-recv " + std::to_string(port) + " " + std::to_string(n) + " 30") + " >" +
       got_file + " 2>&1 &'");
    for (int k = 0; k < 100 && out_of("cat " + got_file).find("ready") == std::string::npos; k++)
        usleep(50000);
    EXPECT_EQ(sh(l.in_a(py + " udp-send 198.51.100.1 " + std::to_string(port) + " " + std::to_string(n) + " " + gap +
                        " >/dev/null")),
              0);
    std::string got;
    for (int k = 0; k < 300; k++) {
        got = out_of("cat " + got_file);
        if (std::count(got.begin(), got.end(), '\n') >= 2)
            break;
        usleep(100000);
    }
    std::remove(got_file.c_str());
    size_t nl = got.find('\n');
    return nl == std::string::npos ? -1 : std::atoi(got.c_str() + nl + 1);
}

// For a run that lost datagrams: the manager's counters and both Linux hosts' own.
std::string where_datagrams_went(lab &l)
{
    auto r = l.tool("netstat", {"-s"});
    return r.out + out_of(l.in_a("ip -s link show " + l.tap_a + " 2>&1")) +
           out_of(l.in_b("ip -s link show " + l.tap_b + " 2>&1")) + out_of(l.in_b("nstat -az 'Udp*' 2>&1"));
}

// The programs: ping, UDP, traceroute, tracepath, TCP with path-MTU discovery, a redirect,
// forwarding switched off.
void run_programs(lab &l)
{
    EXPECT_EQ(sh(l.in_a("ping -q -c 3 -i 0.2 -W 2 198.51.100.1 >/dev/null")), 0) << "A pings B";
    EXPECT_EQ(sh(l.in_b("ping -q -c 3 -i 0.2 -W 2 192.0.2.1 >/dev/null")), 0) << "B pings A";

    // UDP: every datagram arrives whole.
    EXPECT_EQ(udp_across(l, 40100, 500, ""), 500) << "datagrams B received whole";

    // traceroute: we are the first hop, B the second.
    std::string trace = out_of(l.in_a("traceroute -n -q 1 -w 2 -m 4 198.51.100.1 2>&1"));
    EXPECT_NE(trace.find(" 1  192.0.2.2 "), std::string::npos) << trace;
    EXPECT_NE(trace.find(" 2  198.51.100.1 "), std::string::npos) << trace;

    // Path MTU: ltap1 has 1000; tracepath and TCP find it through our errors.
    std::string tp = out_of(l.in_a("tracepath -n -m 4 198.51.100.1 2>&1"));
    EXPECT_NE(tp.find("pmtu 1000"), std::string::npos) << tp;
    EXPECT_NE(tp.find("reached"), std::string::npos) << tp;
    sh(l.in_a("ip route flush cache"));
    std::string in = tmp("tcp.in"), out = tmp("tcp.out");
    ASSERT_EQ(sh("head -c 3000000 /dev/urandom >" + in), 0);
    sh("sh -c '" + l.in_b("timeout 30 socat -u TCP-LISTEN:40200,reuseaddr OPEN:" + out + ",creat,trunc") +
       " >/dev/null 2>&1 &'");
    bool listening = false;
    for (int k = 0; k < 1200 && !listening; k++) {
        listening = out_of(l.in_b("ss -ltn")).find(":40200") != std::string::npos;
        if (!listening)
            usleep(50000);
    }
    EXPECT_TRUE(listening);
    EXPECT_EQ(sh(l.in_a("timeout 30 socat -u OPEN:" + in + " TCP:198.51.100.1:40200")), 0);
    for (int k = 0; k < 100 && out_of(l.in_b("ss -tn state established")).find(":40200") != std::string::npos; k++)
        usleep(50000);
    usleep(200000);
    EXPECT_EQ(out_of("sha256sum <" + in), out_of("sha256sum <" + out)) << "the transfer arrived whole";
    EXPECT_NE(out_of(l.in_a("ip route get 198.51.100.1")).find("mtu 1000"), std::string::npos)
        << "Linux keeps the path MTU it learnt from us";
    std::remove(in.c_str());
    std::remove(out.c_str());

    // A redirect: 203.0.113.0/24 goes through 192.0.2.9, on A's own link.
    ASSERT_EQ(sh(l.in_a("sysctl -qw net.ipv4.conf.all.accept_redirects=1 net.ipv4.conf." + l.tap_a +
                        ".accept_redirects=1")),
              0);
    ASSERT_EQ(sh(l.in_a("ip neigh add 192.0.2.9 lladdr 02:00:00:00:00:09 nud permanent dev " + l.tap_a)), 0);
    ASSERT_EQ(sh(l.in_a("ip route add 203.0.113.0/24 via 192.0.2.2")), 0);
    auto r = l.tool("route", {"-q", "add", "-net", "203.0.113.0/24", "192.0.2.9"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    auto st0 = l.ipstat();
    sh(l.in_a("ping -q -c 1 -W 1 203.0.113.5 >/dev/null"));
    auto st1 = l.ipstat();
    ASSERT_FALSE(st0.empty() || st1.empty());
    EXPECT_EQ(st1[kStatRedirects], st0[kStatRedirects] + 1);
    EXPECT_NE(out_of(l.in_a("ip route get 203.0.113.5")).find("via 192.0.2.9"), std::string::npos)
        << "Linux took the redirect";

    // Forwarding off: nothing crosses, each packet counted; then on again.
    ASSERT_EQ(l.set_ip_int(1, 0), 0);
    auto off0 = l.ipstat();
    EXPECT_NE(sh(l.in_a("ping -q -c 3 -i 0.2 -W 1 198.51.100.1 >/dev/null")), 0) << "crossed with forwarding off";
    auto off1 = l.ipstat();
    ASSERT_FALSE(off0.empty() || off1.empty());
    EXPECT_GE(off1[kStatCantForward], off0[kStatCantForward] + 3);
    EXPECT_EQ(off1[kStatForward], off0[kStatForward]);
    ASSERT_EQ(l.set_ip_int(1, 1), 0);
    EXPECT_EQ(sh(l.in_a("ping -q -c 2 -i 0.2 -W 2 198.51.100.1 >/dev/null")), 0) << "and on again";
}

struct run_result {
    script_result script;
    uint64_t fast = 0, forwarded = 0;
};

run_result one_run(bool fast)
{
    run_result out;
    options o;
    o.fast = fast;
    o.mtu_b = 1000;
    lab l(o);
    EXPECT_TRUE(l.ok()) << l.error;
    if (!l.ok())
        return out;
    out.script = run_script(l);
    run_programs(l);
    // The uses of flows reach the statistics on the next slow tick.
    usleep(700000);
    auto st = l.ipstat();
    EXPECT_FALSE(st.empty());
    if (!st.empty()) {
        out.fast = st[kStatFast];
        out.forwarded = st[kStatForward];
    }
    return out;
}

TEST(ForwardLinux, BetweenTwoHostsWithTheFastPathOnAndOff)
{
    std::string why = missing();
    if (!why.empty())
        GTEST_SKIP() << why;
    run_result on = one_run(true);
    run_result off = one_run(false);
    EXPECT_GT(on.fast, 100u) << "the fast path took the flows";
    EXPECT_EQ(off.fast, 0u);
    EXPECT_GT(off.forwarded, 500u);
    // The fixed packets: the same frames with the cache and without.
    EXPECT_EQ(on.script.to_b, off.script.to_b);
    EXPECT_EQ(on.script.errors, off.script.errors);
    // Twice: time exceeded for TTL 1, fragmentation needed with 1000, no route for 203.0.113.7.
    std::multiset<std::string> errors(off.script.errors.begin(), off.script.errors.end());
    auto count_of = [&](const std::string &prefix) {
        int n = 0;
        for (const std::string &e : errors)
            n += e.compare(0, prefix.size(), prefix) == 0;
        return n;
    };
    EXPECT_EQ(count_of("11\t0\t"), 2) << ::testing::PrintToString(off.script.errors);
    EXPECT_EQ(count_of("3\t4\t1000\t"), 2) << ::testing::PrintToString(off.script.errors);
    EXPECT_EQ(count_of("3\t0\t"), 2) << ::testing::PrintToString(off.script.errors);
}

// Routes flap while UDP crosses from A to B through the cache, with two and with four receive
// threads: a route of another network added and deleted again and again by the route tool
// (each change leaves every flow unused until forwarding makes it anew). Every datagram
// arrives whole, and the cache carried most of them.
class ForwardFlap : public ::testing::TestWithParam<int> {};

TEST_P(ForwardFlap, EveryDatagramArrivesWhileRoutesFlap)
{
    std::string why = missing();
    if (!why.empty())
        GTEST_SKIP() << why;
    options o;
    o.threads = GetParam();
    lab l(o);
    ASSERT_TRUE(l.ok()) << l.error;
    // Both neighbours resolved first: a router holds one packet per unresolved neighbour, so
    // datagrams 1 ms apart would replace each other while the first ARP request is answered.
    ASSERT_EQ(sh(l.in_a("ping -q -c 1 -W 2 198.51.100.1 >/dev/null")), 0);
    const std::string route = korvan_test::build_path("tools/route/route");
    std::string done_file = tmp("flaps");
    std::atomic<bool> sending{true};
    std::thread flapper([&] {
        int flaps = 0;
        while (sending.load()) {
            if (sh(route + " -q add -net 203.0.113.128/25 198.51.100.1 >/dev/null 2>&1") == 0 &&
                sh(route + " -q delete -net 203.0.113.128/25 >/dev/null 2>&1") == 0)
                flaps++;
        }
        sh("echo " + std::to_string(flaps) + " >" + done_file);
    });
    auto st0 = l.ipstat();
    int got = udp_across(l, 40300, 2000, "0.001");
    sending = false;
    flapper.join();
    int flaps = std::atoi(out_of("cat " + done_file).c_str());
    std::remove(done_file.c_str());
    EXPECT_EQ(got, 2000) << "datagrams B received whole\n"
                         << where_datagrams_went(l);
    EXPECT_GE(flaps, 5) << "route changes made under the traffic";
    // The uses of flows reach the statistics on the next slow tick.
    usleep(700000);
    auto st1 = l.ipstat();
    ASSERT_FALSE(st0.empty() || st1.empty());
    EXPECT_GE(st1[kStatForward] - st0[kStatForward], 2000u);
    EXPECT_GT(st1[kStatFast] - st0[kStatFast], 1000u) << "the cache carried the flow between the changes";
}

INSTANTIATE_TEST_SUITE_P(ReceiveThreads, ForwardFlap, ::testing::Values(2, 4));

}  // namespace
