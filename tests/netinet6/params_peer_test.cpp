// The IPv6 and ICMPv6 parameter trees of a running manager through the sysctl program, with
// the Linux kernel across a TAP as the judge of what a few of them do. Every integer node of
// net.inet6.ip6 and net.inet6.icmp6: its default, a write by root read back, a write by another
// user refused, values out of its range refused with the value kept. The statistics, version
// text and lists are read-only for root too. On the wire: the default multicast hop limit, the
// random flow labels of connected sockets, router solicitations once advertisements are
// accepted, and the ICMPv6 error rate limit (none at 0, all when negative). netstat -s -f inet6
// shows the counters Linux's pings moved. The manager logs no failed node creation at start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "peer6_env.h"
#include "sys/netinet6/ip6_var.h"
#include "test_area.h"

namespace {

using namespace peer6;

constexpr uid_t kOther = 1000;

struct Params : Link6 {
    std::string other_tool;
    Params()
    {
        if (!ok)
            return;
        // Other users reach the manager and are refused by it, not by the directory.
        chmod(p.root().c_str(), 0755);
        std::string why;
        other_tool = korvan_test::program_for_other_users(SYSCTL, &why);
        ok = !other_tool.empty();
        EXPECT_TRUE(ok) << why;
    }
    korvan_test::ChildRun sysctl_as(uid_t uid, const std::vector<std::string> &words)
    {
        std::vector<std::string> argv;
        if (uid != 0)
            argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
                    other_tool};
        else
            argv = {SYSCTL};
        argv.insert(argv.end(), words.begin(), words.end());
        korvan_test::ChildOptions opt;
        opt.env = {"KORVAN_ROOT=" + p.root()};
        opt.merge_stderr = true;
        opt.timeout_ms = 60000;
        return korvan_test::run_child(argv, opt);
    }
    std::string value(const std::string &name) { return trim(sysctl_as(0, {"-n", name}).out); }
    korvan_test::ChildRun set(const std::string &name, long long v, uid_t uid = 0)
    {
        return sysctl_as(uid, {name + "=" + std::to_string(v)});
    }
    // A program through the manager (python with its code on the command line).
    korvan_test::ChildRun ours_python(const std::string &code)
    {
        korvan_test::ChildOptions opt;
        opt.merge_stderr = true;
        opt.timeout_ms = 60000;
        return korvan_test::run_child(p.via_manager({"/usr/bin/python3", "-c", code}), opt);
    }
};

struct IntRow {
    const char *name;
    long long initial;
    long long good;              // a value in range, written and read back
    std::vector<long long> bad;  // values out of range, refused
};

// Every integer node of both trees, with the values its range keeps out.
const std::vector<IntRow> kIntRows = {
    {"net.inet6.ip6.forwarding", 0, 1, {-1, 2}},
    {"net.inet6.ip6.redirect", 1, 0, {-1, 2}},
    {"net.inet6.ip6.hlim", 64, 200, {0, -1, 256}},
    {"net.inet6.ip6.maxfragpackets", 200, -1, {}},
    {"net.inet6.ip6.accept_rtadv", 0, 1, {-1, 2}},
    {"net.inet6.ip6.keepfaith", 0, 1, {2}},
    {"net.inet6.ip6.log_interval", 5, 0, {-1}},
    {"net.inet6.ip6.hdrnestlimit", 50, 0, {-1}},
    {"net.inet6.ip6.dad_count", 1, 3, {-1}},
    {"net.inet6.ip6.auto_flowlabel", 1, 0, {-1, 2}},
    {"net.inet6.ip6.defmcasthlim", 1, 0, {-1, 256}},
    {"net.inet6.ip6.gifhlim", 30, 255, {0, 256}},
    {"net.inet6.ip6.use_deprecated", 1, 0, {2}},
    {"net.inet6.ip6.rr_prune", 5, 10, {-1}},
    {"net.inet6.ip6.v6only", 1, 0, {-1, 2}},
    {"net.inet6.ip6.anonportmin", 49152, 50000, {1023, 65535, 70000}},
    {"net.inet6.ip6.anonportmax", 65535, 60000, {49152, 1000, 65536}},
    {"net.inet6.ip6.lowportmin", 600, 700, {599, 1023, 1024}},
    {"net.inet6.ip6.lowportmax", 1023, 1000, {600, 1024}},
    {"net.inet6.ip6.use_tempaddr", 0, 1, {2}},
    {"net.inet6.ip6.temppltime", 86400, 3600, {-1}},
    {"net.inet6.ip6.tempvltime", 604800, 7200, {-1}},
    {"net.inet6.ip6.maxfrags", 200, 0, {}},
    {"net.inet6.ip6.use_defaultzone", 0, 1, {2}},
    {"net.inet6.ip6.mcast_pmtu", 0, 1, {2}},
    {"net.inet6.ip6.rht0", -1, 1, {-2, 2}},
    {"net.inet6.icmp6.rediraccept", 1, 0, {-1, 2}},
    {"net.inet6.icmp6.redirtimeout", 600, 60, {-1}},
    {"net.inet6.icmp6.nd6_prune", 1, 2, {0, -1, 86401}},
    {"net.inet6.icmp6.nd6_delay", 5, 1, {-1}},
    {"net.inet6.icmp6.nd6_umaxtries", 3, 5, {-1}},
    {"net.inet6.icmp6.nd6_mmaxtries", 3, 5, {-1}},
    {"net.inet6.icmp6.nd6_useloopback", 1, 0, {2}},
    {"net.inet6.icmp6.nodeinfo", 1, 7, {-1, 8}},
    {"net.inet6.icmp6.errppslimit", 100, -1, {}},
    {"net.inet6.icmp6.nd6_maxnudhint", 0, 3, {-1}},
    {"net.inet6.icmp6.mtudisc_hiwat", 1280, -1, {}},
    {"net.inet6.icmp6.mtudisc_lowat", 256, -1, {}},
    {"net.inet6.icmp6.nd6_debug", 0, 1, {-1, 2}},
    {"net.inet6.icmp6.maxqueuelen", 1, 4, {0, -1, 1025}},
    {"net.inet6.icmp6.redirect_maxroutes", 1280, -1, {}},
};

bool says(const korvan_test::ChildRun &r, const std::string &what)
{
    return r.exit_code() != 0 && r.out.find(what) != std::string::npos;
}

TEST(Ipv6Params, EveryIntegerNodeReadWrittenAndRangeChecked)
{
    NEED_ROOT();
    Params t;
    ASSERT_TRUE(t.ok);
    for (const IntRow &r : kIntRows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(t.value(r.name), std::to_string(r.initial)) << "the default";
        korvan_test::ChildRun w = t.set(r.name, r.good, kOther);
        EXPECT_TRUE(says(w, "Operation not permitted")) << "another user may not write it: " << w.describe();
        EXPECT_EQ(t.value(r.name), std::to_string(r.initial));
        w = t.set(r.name, r.good);
        EXPECT_EQ(w.exit_code(), 0) << w.describe();
        EXPECT_EQ(t.value(r.name), std::to_string(r.good)) << "root's write is read back";
        for (long long b : r.bad) {
            w = t.set(r.name, b);
            EXPECT_TRUE(says(w, "Invalid argument")) << b << " is out of range: " << w.describe();
            EXPECT_EQ(t.value(r.name), std::to_string(r.good)) << "the value stays after " << b;
        }
        w = t.set(r.name, r.initial);
        EXPECT_EQ(w.exit_code(), 0) << w.describe();
        EXPECT_EQ(t.value(r.name), std::to_string(r.initial));
    }
    EXPECT_EQ(t.p.manager().log_text().find("sysctl_createv"), std::string::npos) << "a node made twice at start:\n"
                                                                                  << t.p.manager().log_text();
}

// The nodes that are not plain integers: their size or text, and no write by root either.
TEST(Ipv6Params, StatisticsVersionAndListsAreReadOnly)
{
    NEED_ROOT();
    Params t;
    ASSERT_TRUE(t.ok);
    struct Row {
        std::vector<int> mib;
        const char *name;
        long long size;  // -1: any
    };
    const Row rows[] = {
        {{4, 24, 41, 6}, "net.inet6.ip6.stats", IP6_NSTATS * 8},
        {{4, 24, 58, 1}, "net.inet6.icmp6.stats", 4328},
        {{4, 24, 41, 20}, "net.inet6.ip6.velto_version", sizeof "tarsk-current"},
        {{4, 24, 58, 19}, "net.inet6.icmp6.nd6_drlist", -1},
        {{4, 24, 58, 20}, "net.inet6.icmp6.nd6_prlist", -1},
        {{}, "net.inet6.ip6.addrctlpolicy", 0},
    };
    setenv("KORVAN_ROOT", t.p.root().c_str(), 1);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        korvan_test::ChildRun q = t.sysctl_as(0, {r.name});
        EXPECT_EQ(q.exit_code(), 0) << q.describe();
        if (!r.mib.empty()) {
            std::vector<uint8_t> buf(65536);
            size_t len = buf.size();
            ASSERT_EQ(clib_sysctl(r.mib.data(), static_cast<unsigned>(r.mib.size()), buf.data(), &len, nullptr, 0), 0)
                << std::strerror(errno);
            if (r.size >= 0) {
                EXPECT_EQ(len, static_cast<size_t>(r.size));
            }
            uint32_t junk = 7;
            EXPECT_NE(
                clib_sysctl(r.mib.data(), static_cast<unsigned>(r.mib.size()), nullptr, nullptr, &junk, sizeof junk),
                0);
            EXPECT_EQ(errno, EPERM) << "no write, by root either";
        }
        korvan_test::ChildRun w = t.sysctl_as(0, {std::string(r.name) + "=1"});
        EXPECT_NE(w.exit_code(), 0) << w.describe();
    }
    EXPECT_EQ(t.value("net.inet6.ip6.velto_version"), "tarsk-current");
    EXPECT_EQ(t.value("net.inet6.ip6.addrctlpolicy"), "0x") << "the policy table starts empty (no bytes)";
}

// What some of the parameters do, as Linux sees it.
TEST(Ipv6Params, EffectsOnTheWire)
{
    NEED_ROOT();
    Params t;
    ASSERT_TRUE(t.ok);
    Peer &p = t.p;
    ASSERT_EQ(t.linux_ping(kOur6), 0);  // (both sides know each other's link-layer address)

    // The default multicast hop limit and the flow labels of connected sockets.
    // (A destination "ff02::1%N" names the manager's interface N: the host's index of the name
    // means nothing to the manager.)
    const std::string send_code = "import socket, sys\n"
                                  "for dst in sys.argv[1:]:\n"
                                  "    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
                                  "    a, _, zone = dst.partition('%')\n"
                                  "    s.connect((a, 9999, 0, int(zone or 0)))\n"
                                  "    s.send(b'x')\n"
                                  "    s.close()\n";
    auto send_to = [&](const std::vector<std::string> &dsts) {
        std::vector<std::string> words = {"/usr/bin/python3", "-c", send_code};
        words.insert(words.end(), dsts.begin(), dsts.end());
        korvan_test::ChildOptions opt;
        opt.merge_stderr = true;
        opt.timeout_ms = 60000;
        korvan_test::ChildRun r = korvan_test::run_child(p.via_manager(words), opt);
        EXPECT_EQ(r.exit_code(), 0) << r.describe();
    };
    // The manager's index of ltap0, from the prefix route's gateway "link#N".
    std::string routes = tool(p, NETSTAT, {"-r", "-n", "-f", "inet6"}).out;
    size_t link = routes.find("link#", routes.find("2001:db8::/64"));
    ASSERT_NE(link, std::string::npos) << routes;
    int ltap_index = std::atoi(routes.c_str() + link + 5);
    const std::string ours = "eth.src == " + std::string(kOurMac) + " && udp.dstport == 9999";
    struct Run {
        int auto_flowlabel, defmcasthlim;
    };
    for (Run run : {Run{1, 1}, Run{0, 7}}) {
        SCOPED_TRACE(testing::Message() << "auto_flowlabel " << run.auto_flowlabel << ", defmcasthlim "
                                        << run.defmcasthlim);
        ASSERT_EQ(t.set("net.inet6.ip6.auto_flowlabel", run.auto_flowlabel).exit_code(), 0);
        ASSERT_EQ(t.set("net.inet6.ip6.defmcasthlim", run.defmcasthlim).exit_code(), 0);
        Capture cap(p);
        send_to({kLinux6, kLinux6, kLinux6, "ff02::1%" + std::to_string(ltap_index)});
        std::string unicast = cap.fields(ours + " && ipv6.dst == " + kLinux6, {"ipv6.flow"});
        std::string multicast = cap.fields(ours + " && ipv6.dst == ff02::1", {"ipv6.hlim"});
        std::istringstream in(unicast);
        std::set<std::string> labels;
        std::string l;
        int n = 0;
        while (in >> l) {
            n++;
            labels.insert(l);
            if (run.auto_flowlabel == 0) {
                EXPECT_EQ(std::stoul(l, nullptr, 16), 0u) << "no label without auto_flowlabel";
            } else {
                EXPECT_NE(std::stoul(l, nullptr, 16), 0u) << "a random label for each connected socket";
            }
        }
        EXPECT_EQ(n, 3) << unicast;
        if (run.auto_flowlabel != 0) {
            EXPECT_EQ(labels.size(), 3u) << "each socket its own label: " << unicast;
        }
        EXPECT_EQ(trim(multicast), std::to_string(run.defmcasthlim)) << "the multicast hop limit";
    }
    EXPECT_EQ(t.set("net.inet6.ip6.auto_flowlabel", 1).exit_code(), 0);
    EXPECT_EQ(t.set("net.inet6.ip6.defmcasthlim", 1).exit_code(), 0);

    // Accepting router advertisements makes the interface solicit them.
    {
        Capture cap(p);
        ASSERT_EQ(t.set("net.inet6.ip6.accept_rtadv", 1).exit_code(), 0);
        std::this_thread::sleep_for(std::chrono::seconds(3));  // (a random delay below 1 s first)
        EXPECT_GE(cap.count("eth.src == " + std::string(kOurMac) + " && icmpv6.type == 133"), 1u);
        EXPECT_EQ(t.set("net.inet6.ip6.accept_rtadv", 0).exit_code(), 0);
    }

    // The ICMPv6 error rate: 0 sends none, a negative limit sends every one.
    auto to_closed_port = [&](int n) {
        std::string cmd = "python3 -c \"import socket\ns = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
                          "for i in range(" +
                          std::to_string(n) + "): s.sendto(b'x', ('" + kOur6 + "', 9))\"";
        EXPECT_EQ(p.in_ns(cmd), 0);
    };
    struct Limit {
        int limit, sent, refused;
    };
    for (Limit lim : {Limit{0, 0, 3}, Limit{-1, 3, 0}}) {
        SCOPED_TRACE(lim.limit);
        ASSERT_EQ(t.set("net.inet6.icmp6.errppslimit", lim.limit).exit_code(), 0);
        std::vector<uint64_t> s0 = icmp6_stats(p);
        to_closed_port(3);
        bool moved = eventually([&] {
            std::vector<uint64_t> s = icmp6_stats(p);
            return s[ICMP6_STAT_ERROR] - s0[ICMP6_STAT_ERROR] >= 3;
        });
        EXPECT_TRUE(moved);
        // (Nothing else is answered with an error meanwhile, but a stray one would only add.)
        std::vector<uint64_t> s1 = icmp6_stats(p);
        uint64_t sent = s1[ICMP6_STAT_OUTHIST + 1] - s0[ICMP6_STAT_OUTHIST + 1],
                 refused = s1[ICMP6_STAT_TOOFREQ] - s0[ICMP6_STAT_TOOFREQ];
        if (lim.sent == 0) {
            EXPECT_EQ(sent, 0u) << "no error at all";
        } else {
            EXPECT_GE(sent, static_cast<uint64_t>(lim.sent));
        }
        if (lim.refused == 0) {
            EXPECT_EQ(refused, 0u) << "no limit";
        } else {
            EXPECT_GE(refused, static_cast<uint64_t>(lim.refused));
        }
    }
    EXPECT_EQ(t.set("net.inet6.icmp6.errppslimit", 100).exit_code(), 0);
}

// The number in front of `what` on a line of netstat -s output (-1: no such line).
long long stat_line(const std::string &out, const std::string &what)
{
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find(what);
        if (at != std::string::npos && at + what.size() == line.size())
            return std::atoll(line.c_str());
    }
    return -1;
}

TEST(Ipv6Params, NetstatShowsTheIpv6AndIcmpv6Counters)
{
    NEED_ROOT();
    Params t;
    ASSERT_TRUE(t.ok);
    Peer &p = t.p;
    auto netstat = [&] {
        korvan_test::ChildRun r = tool(p, NETSTAT, {"-s", "-f", "inet6"});
        EXPECT_EQ(r.exit_code(), 0) << r.describe();
        return r.out;
    };
    std::string before = netstat();
    EXPECT_EQ(before.rfind("ip6:\n", 0), 0u) << "IPv6 only with -f inet6:\n" << before;
    EXPECT_NE(before.find("\nicmp6:\n"), std::string::npos) << before;
    EXPECT_EQ(before.find("\nip:\n"), std::string::npos) << before;
    ASSERT_EQ(t.linux_ping(kOur6, 56, 4), 0);
    std::string after = netstat();
    EXPECT_GE(stat_line(after, "total packets received") - stat_line(before, "total packets received"), 4);
    auto echoes = [](const std::string &out) {
        size_t in = out.find("\tInput histogram:\n", out.find("\nicmp6:\n"));
        size_t at = out.find("\t\techo: ", in);
        return in == std::string::npos || at == std::string::npos ? 0LL : std::atoll(out.c_str() + at + 8);
    };
    EXPECT_GE(echoes(after) - echoes(before), 4) << after;
    std::string all = tool(p, NETSTAT, {"-s"}).out;
    EXPECT_NE(all.find("ip:\n"), std::string::npos);
    EXPECT_NE(all.find("\nip6:\n"), std::string::npos) << "both families without -f";
}

}  // namespace
