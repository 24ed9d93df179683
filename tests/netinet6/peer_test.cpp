// IPv6 on a link against the Linux kernel across a TAP (the peer fixture: Linux 2001:db8::1/64
// in a namespace of the test's own, the manager's ltap0 with 2001:db8::2/64): link-local
// bring-up with duplicate address detection, pings both ways over link-local and global
// addresses, ndisc6 as an independent solicitor, detection conflicts both ways, the states of
// our neighbour cache as netstat -N shows them and as tshark times them, scapy's hostile
// solicitations and advertisements (each with the counter that must move and no answer), and a
// flood of solicitations from made-up senders against the learned-entry bound; radvd as the
// router that configures us (solicitations, the address, routes, parameters and lifetimes, a
// Linux host off-link reached through it) and scapy's hostile advertisements with a flood of
// made-up routers against the bounds of routers, prefixes and addresses. Every frame the
// manager sent is judged by tshark (no malformed frame, no bad ICMPv6 checksum), and Linux's own
// error counters must not grow because of us.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer6_env.h"
#include "plat/clib.h"
#include "sys/netinet6/icmp6_var.h"
#include "sys/netinet6/in6.h"

using namespace peertest;

namespace {

using namespace peer6;

TEST(Ipv6Peer, BringUpDetectionAndPingsBothWays)
{
    NEED_ROOT();
    Link6 l;
    ASSERT_TRUE(l.ok);
    Peer &p = l.p;
    long long hdr0 = nstat(p, "Ip6InHdrErrors"), icmp0 = nstat(p, "Icmp6InErrors"),
              csum0 = nstat(p, "Icmp6InCsumErrors");
    korvan_test::ChildRun r = tool(p, IFCONFIG, {"lo0"});
    EXPECT_NE(r.out.find("\tinet6 ::1 prefixlen 128"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\tinet6 fe80::1%lo0 prefixlen 64"), std::string::npos) << r.out;

    // Brought up afresh, ltap0 makes its link-local address from its hardware address again and
    // probes it: a solicitation from ::, to the solicited-node group, hop limit 255, no
    // link-layer option.
    Capture cap(p);
    for (const std::vector<std::string> &w :
         {std::vector<std::string>{"ltap0", "inet6", std::string(kOurLL) + "%ltap0", "delete"},
          {"ltap0", "down"},
          {"ltap0", "up"}}) {
        r = tool(p, IFCONFIG, w);
        ASSERT_EQ(r.exit_code(), 0) << r.describe();
    }
    ASSERT_TRUE(l.ready(kOurLL));
    std::string probes = cap.fields("eth.src == " + std::string(kOurMac) + " && icmpv6.type == 135 && ipv6.src == ::",
                                    {"ipv6.dst", "ipv6.hlim", "icmpv6.nd.ns.target_address", "icmpv6.opt.type"});
    EXPECT_NE(probes.find("ff02::1:ff00:2 255 fe80::ff:fe00:2 \n"), std::string::npos)
        << "the probe of the link-local address:\n"
        << probes;
    EXPECT_EQ(cap.faults(), "");
    // (The TAP's carrier went down and up with ltap0: a capture of its own from here on.)
    Capture pings(p);
    // Linux pings both addresses, with sizes up to the link MTU.
    for (int size : {0, 1, 56, 1000, 1452}) {
        EXPECT_EQ(l.linux_ping(kOur6, size), 0) << size << " bytes to " << kOur6;
        EXPECT_EQ(l.linux_ping(std::string(kOurLL) + "%" + p.tap(), size), 0) << size << " bytes to " << kOurLL;
    }
    // Linux knows us; we know Linux.
    std::string neigh;
    shell("ip -n " + p.ns() + " -6 neigh show " + kOur6 + " dev " + p.tap(), &neigh);
    EXPECT_NE(neigh.find("lladdr 02:00:00:00:00:02"), std::string::npos) << neigh;
    EXPECT_NE(neigh.find("REACHABLE"), std::string::npos) << neigh;
    std::string ours = l.neighbour(kLinux6);
    EXPECT_NE(ours.find(l.linux_mac()), std::string::npos) << ours;

    EXPECT_EQ(pings.faults(), "");
    EXPECT_GE(pings.count("eth.src == " + std::string(kOurMac) + " && icmpv6.type == 129"), 10u) << "our echo replies";
    EXPECT_EQ(nstat(p, "Ip6InHdrErrors"), hdr0);
    EXPECT_EQ(nstat(p, "Icmp6InErrors"), icmp0);
    EXPECT_EQ(nstat(p, "Icmp6InCsumErrors"), csum0);
}

// Detection against a Linux host that holds the address already, and Linux's own detection
// against an address we hold.
TEST(Ipv6Peer, DuplicateAddressDetectionBothWays)
{
    NEED_ROOT();
    Link6 l;
    ASSERT_TRUE(l.ok);
    Peer &p = l.p;
    ASSERT_EQ(p.in_ns("ip -6 addr add 2001:db8::5/64 dev " + p.tap()), 0);
    ASSERT_TRUE(eventually([&] {
        std::string out;
        shell("ip -n " + p.ns() + " -6 addr show dev " + p.tap(), &out);
        size_t at = out.find("2001:db8::5/64");
        return at != std::string::npos && out.substr(at, 80).find("tentative") == std::string::npos;
    })) << "Linux's detection of 2001:db8::5";
    Capture cap(p);
    korvan_test::ChildRun r = tool(p, IFCONFIG, {"ltap0", "inet6", "2001:db8::5/64"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_TRUE(eventually([&] {
        return tool(p, IFCONFIG, {"ltap0"}).out.find("inet6 2001:db8::5 prefixlen 64 duplicated") != std::string::npos;
    })) << tool(p, IFCONFIG, {"ltap0"}).out;
    EXPECT_TRUE(eventually([&] {
        return p.manager().log_text().find("ltap0: DAD detected duplicate IPv6 address 2001:0db8::0005: NS in/out=") !=
               std::string::npos;
    })) << p.manager().log_text();
    EXPECT_NE(p.manager().log_text().find("ltap0: DAD complete for 2001:0db8::0005 - duplicate found"),
              std::string::npos)
        << p.manager().log_text();
    std::string probe = cap.fields("eth.src == " + std::string(kOurMac) + " && icmpv6.type == 135 && ipv6.src == ::",
                                   {"ipv6.dst", "ipv6.hlim", "icmpv6.nd.ns.target_address", "icmpv6.opt.type"});
    EXPECT_NE(probe.find("ff02::1:ff00:5 255 2001:db8::5 \n"), std::string::npos) << probe;

    EXPECT_EQ(cap.faults(), "");

    // Ours first: Linux's probe for 2001:db8::6 meets our defence.
    r = tool(p, IFCONFIG, {"ltap0", "inet6", "2001:db8::6/64"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    ASSERT_TRUE(l.ready("2001:db8::6"));
    Capture defend(p);
    ASSERT_EQ(p.in_ns("ip -6 addr add 2001:db8::6/64 dev " + p.tap()), 0);
    EXPECT_TRUE(eventually([&] {
        std::string out;
        shell("ip -n " + p.ns() + " -6 addr show dev " + p.tap(), &out);
        return out.find("dadfailed") != std::string::npos;
    })) << "Linux gave 2001:db8::6 up";
    std::string defence = defend.fields("eth.src == " + std::string(kOurMac) +
                                            " && icmpv6.type == 136 && "
                                            "icmpv6.nd.na.target_address == 2001:db8::6",
                                        {"ipv6.dst", "icmpv6.nd.na.flag.s", "icmpv6.nd.na.flag.o"});
    EXPECT_NE(defence.find("ff02::1 0 1"), std::string::npos) << defence;
    EXPECT_EQ(defend.faults(), "");
    EXPECT_EQ(tool(p, IFCONFIG, {"ltap0"}).out.find("2001:db8::6 prefixlen 64 duplicated"), std::string::npos);
}

// ndisc6 solicits us: advertisements with the flags and link-layer option the address asks
// for (tshark reads them): solicited and override for our unicast addresses, no override for
// an anycast one, the router flag with forwarding on.
TEST(Ipv6Peer, NdiscSolicitsOurAddresses)
{
    NEED_ROOT();
    Link6 l;
    ASSERT_TRUE(l.ok);
    Peer &p = l.p;
    ASSERT_EQ(tool(p, IFCONFIG, {"ltap0", "inet6", "2001:db8::a", "anycast"}).exit_code(), 0);
    auto ndisc = [&](const std::string &source, const std::string &target) {
        std::string out;
        shell("ip netns exec " + p.ns() + " ndisc6 -r 3 -w 1500 " + (source.empty() ? "" : "-s " + source + " ") +
                  target + " " + p.tap() + " 2>&1",
              &out);
        return out;
    };
    Capture cap(p);
    // (ndisc6 takes an advertisement only from the target address itself: a link-local
    // solicitor is answered from our link-local address, so global targets are asked from
    // Linux's global address.)
    for (const char *target : {kOur6, kOurLL}) {
        std::string out = ndisc(std::string(target).rfind("fe80", 0) == 0 ? "" : kLinux6, target);
        EXPECT_NE(out.find("Target link-layer address: 02:00:00:00:00:02"), std::string::npos) << target << ":\n"
                                                                                               << out;
    }
    // (An anycast address is no source: the answer comes from 2001:db8::2, which ndisc6 does
    // not take; tshark sees it below.)
    ndisc(kLinux6, "2001:db8::a");
    ASSERT_EQ(tool(p, SYSCTL, {"net.inet6.ip6.forwarding=1"}).exit_code(), 0);
    EXPECT_NE(ndisc(kLinux6, kOur6).find("Target link-layer address: 02:00:00:00:00:02"), std::string::npos);
    ASSERT_EQ(tool(p, SYSCTL, {"net.inet6.ip6.forwarding=0"}).exit_code(), 0);
    std::string na = cap.fields("eth.src == " + std::string(kOurMac) + " && icmpv6.type == 136",
                                {"icmpv6.nd.na.target_address", "icmpv6.nd.na.flag.r", "icmpv6.nd.na.flag.s",
                                 "icmpv6.nd.na.flag.o", "icmpv6.opt.linkaddr"});
    // (target, router, solicited, override, target link-layer address)
    for (const char *want : {"2001:db8::2 0 1 1 02:00:00:00:00:02\n", "fe80::ff:fe00:2 0 1 1 02:00:00:00:00:02\n",
                             "2001:db8::a 0 1 0 02:00:00:00:00:02\n", "2001:db8::2 1 1 1 02:00:00:00:00:02\n"})
        EXPECT_NE(na.find(want), std::string::npos) << want << "in\n" << na;
    EXPECT_EQ(cap.faults(), "");
}

// Our neighbour cache as netstat -N shows it: Linux learned from its solicitation, then
// delay and probe when we answer it, reachable again when it confirms; and an address that
// never answers (Linux drops its advertisements) asked three times a second apart.
TEST(Ipv6Peer, NeighbourStatesAgainstLinux)
{
    NEED_ROOT();
    Link6 l;
    ASSERT_TRUE(l.ok);
    Peer &p = l.p;
    Capture cap(p);
    ASSERT_EQ(l.linux_ping(kOur6), 0);
    // (Probing lasts as long as Linux takes to answer: tshark shows it below.)
    std::string seen;
    for (const char *state : {"delay", "reachable"}) {
        EXPECT_TRUE(eventually([&] {
            seen = l.neighbour(kLinux6);
            return seen.find(state) != std::string::npos;
        })) << state
            << ": " << seen;
    }
    // An address whose advertisements never come: a packet for it starts resolution.
    ASSERT_EQ(p.in_ns("ip -6 addr add 2001:db8::7/64 dev " + p.tap() + " nodad"), 0);
    for (const std::string &rule : {std::string("add table inet kt"),
                                    std::string("add chain inet kt out '{ type filter hook output priority 0; }'"),
                                    std::string("add rule inet kt out icmpv6 type nd-neighbor-advert drop")})
        ASSERT_EQ(p.in_ns("nft " + rule), 0) << rule;
    // Linux pings from it (its first packet carries no link-layer address of its own).
    Program ping({"/bin/sh", "-c", "exec ip netns exec " + p.ns() + " ping -6 -n -c 1 -W 5 -I 2001:db8::7 " + kOur6});
    EXPECT_TRUE(eventually([&] { return l.neighbour("2001:db8::7").find("incomplete") != std::string::npos; }, 10))
        << l.neighbour("2001:db8::7");
    EXPECT_TRUE(eventually([&] { return l.neighbour("2001:db8::7").empty(); }, 15)) << "given up";
    ping.wait_exit(10);
    // The probe of Linux's address: to the address itself, some 5 s after the delay began.
    std::string probe =
        cap.fields("eth.src == " + std::string(kOurMac) + " && icmpv6.type == 135 && ipv6.dst == " + kLinux6,
                   {"icmpv6.nd.ns.target_address"});
    EXPECT_NE(probe.find(kLinux6), std::string::npos) << "a unicast probe";
    std::string asks = cap.fields("eth.src == " + std::string(kOurMac) +
                                      " && icmpv6.type == 135 && icmpv6.nd.ns.target_address == 2001:db8::7",
                                  {"frame.time_relative", "ipv6.dst"});
    std::vector<double> at;
    std::istringstream in(asks);
    double t;
    std::string dst;
    while (in >> t >> dst) {
        EXPECT_EQ(dst, "ff02::1:ff00:7");
        at.push_back(t);
    }
    ASSERT_EQ(at.size(), 3u) << asks;
    for (size_t i = 1; i < at.size(); i++) {
        EXPECT_GT(at[i] - at[i - 1], 0.8) << asks;
        EXPECT_LT(at[i] - at[i - 1], 3.0) << asks;
    }
    EXPECT_EQ(cap.faults(), "");
}

// scapy's table: each crafted message, the answer it gets and the counter that moves.
TEST(Ipv6Peer, HostileNeighbourDiscovery)
{
    NEED_ROOT();
    Link6 l;
    ASSERT_TRUE(l.ok);
    Peer &p = l.p;
    struct Row {
        const char *name;
        bool answered;
        int counter;  // icmp6stat slot, -1: none
    };
    const std::vector<Row> rows = {
        {"good", true, -1},
        {"hop_limit_64", false, ICMP6_STAT_BADNS},
        {"bad_checksum", false, ICMP6_STAT_CHECKSUM},
        {"option_length_0", false, ICMP6_STAT_ND_BADOPT},
        {"short_option", false, ICMP6_STAT_ND_BADOPT},
        {"too_many_options", true, ICMP6_STAT_ND_TOOMANYOPT},
        {"multicast_target", false, ICMP6_STAT_BADNS},
        {"probe_with_link_option", false, ICMP6_STAT_BADNS},
        {"advert_hop_limit_64", false, ICMP6_STAT_BADNA},
        {"solicited_advert_to_a_group", false, ICMP6_STAT_BADNA},
        {"solicit_with_a_group_address", false, ICMP6_STAT_BADNS},
        {"solicit_with_the_broadcast_address", false, ICMP6_STAT_BADNS},
        {"advert_of_a_group_address", false, ICMP6_STAT_BADNA},
    };
    Capture cap(p);
    // Linux knows us for good meanwhile: its own probes of our address would be answered
    // inside a row's window and read as the answer to that row's message.
    ASSERT_EQ(p.in_ns("ip -6 neigh replace " + std::string(kOur6) + " lladdr " + kOurMac + " dev " + p.tap() +
                      " nud permanent"),
              0);
    for (const Row &r : rows) {
        std::vector<uint64_t> before = icmp6_stats(p);
        std::string out;
        shell("ip netns exec " + p.ns() + " /usr/bin/python3 " + ND_PEER + " row " + r.name + " " + p.tap() + " 2>&1",
              &out);
        EXPECT_NE(out.find(r.answered ? "answered" : "silent"), std::string::npos) << r.name << ": " << out;
        if (r.counter >= 0) {
            EXPECT_EQ(icmp6_stats(p)[r.counter] - before[r.counter], 1u) << r.name;
        }
    }
    // The good row's sender is still known by its own address: no group one replaced it.
    EXPECT_NE(l.neighbour(kLinux6).find(l.linux_mac()), std::string::npos) << l.neighbour(kLinux6);
    p.in_ns("ip -6 neigh del " + std::string(kOur6) + " dev " + p.tap());
    // Advertisements of our own address: logged, at most once a second whoever repeats them.
    for (int i = 0; i < 5; i++)
        shell("ip netns exec " + p.ns() + " /usr/bin/python3 " + ND_PEER + " row advert_of_our_address " + p.tap() +
              " >/dev/null 2>&1");
    size_t lines = 0;
    std::string log = p.manager().log_text();
    for (size_t at = log.find("nd6_na_input: duplicate IP6 address"); at != std::string::npos;
         at = log.find("nd6_na_input: duplicate IP6 address", at + 1))
        lines++;
    EXPECT_GE(lines, 1u) << log;
    EXPECT_LE(lines, 6u) << "one a second over the five seconds or so";

    // Spoofed advertisements for Linux's address: without override an address we hold stays;
    // with it the new one is taken, as neighbour discovery (unauthenticated) has it, and Linux's
    // next solicitation puts its own back.
    ASSERT_EQ(l.linux_ping(kOur6), 0);
    const std::string mac = l.linux_mac();
    ASSERT_NE(l.neighbour(kLinux6).find(mac), std::string::npos);
    shell("ip netns exec " + p.ns() + " /usr/bin/python3 " + ND_PEER + " advert " + p.tap() +
          " 02:66:66:66:66:66 0 >/dev/null 2>&1");
    EXPECT_NE(l.neighbour(kLinux6).find(mac), std::string::npos) << l.neighbour(kLinux6);
    shell("ip netns exec " + p.ns() + " /usr/bin/python3 " + ND_PEER + " advert " + p.tap() +
          " 02:66:66:66:66:66 1 >/dev/null 2>&1");
    EXPECT_NE(l.neighbour(kLinux6).find("02:66:66:66:66:66"), std::string::npos) << l.neighbour(kLinux6);
    p.in_ns("ip -6 neigh flush dev " + p.tap());
    EXPECT_EQ(l.linux_ping(kOur6, 56, 3), 0);
    EXPECT_NE(l.neighbour(kLinux6).find(mac), std::string::npos) << l.neighbour(kLinux6);
    EXPECT_EQ(cap.faults(), "");
}

// Ten thousand solicitations from made-up senders: the cache stops at its bound of learned
// entries, new senders past it go unanswered, Linux (a neighbour in use) keeps its entry and
// its pings their answers, and the entries go again when nobody answers their probes.
TEST(Ipv6Peer, SolicitationFloodStaysBounded)
{
    NEED_ROOT();
    Link6 l;
    ASSERT_TRUE(l.ok);
    Peer &p = l.p;
    constexpr int kBound = 300;
    EXPECT_EQ(sysctl_value(p, "net.inet6.ip6.nd6_maxlearned"), 4096) << "the default";
    EXPECT_NE(tool(p, SYSCTL, {"net.inet6.ip6.nd6_maxlearned=-1"}).exit_code(), 0) << "a negative bound";
    ASSERT_EQ(tool(p, SYSCTL, {"net.inet6.ip6.nd6_maxlearned=" + std::to_string(kBound)}).exit_code(), 0);
    ASSERT_EQ(l.linux_ping(kOur6), 0);
    long long refused0 = sysctl_value(p, "net.inet6.ip6.nd6_refused");
    std::string rss0;
    shell("awk '/^VmRSS:/ {print $2}' /proc/" + std::to_string(p.manager().pid()) + "/status", &rss0);
    Program ping({"/bin/sh", "-c", "exec ip netns exec " + p.ns() + " ping -6 -n -c 20 -i 0.1 -W 1 " + kOur6});
    std::string sent;
    ASSERT_EQ(shell("ip netns exec " + p.ns() + " /usr/bin/python3 " + ND_PEER + " flood " + p.tap() + " 10000", &sent),
              0)
        << sent;
    long long learned = sysctl_value(p, "net.inet6.ip6.nd6_learned");
    long long refused = sysctl_value(p, "net.inet6.ip6.nd6_refused");
    std::string rss1;
    shell("awk '/^VmRSS:/ {print $2}' /proc/" + std::to_string(p.manager().pid()) + "/status", &rss1);
    ping.wait_exit();
    size_t entries = 0;
    std::istringstream in(tool(p, NETSTAT, {"-N"}).out);
    for (std::string line; std::getline(in, line);)
        entries += line.rfind("2001:db8::", 0) == 0;
    std::printf("flood: %s; learned %lld, refused %lld, entries %zu, manager RSS %s kB -> %s kB\n", trim(sent).c_str(),
                learned, refused - refused0, entries, trim(rss0).c_str(), trim(rss1).c_str());
    EXPECT_EQ(sent.rfind("sent ", 0), 0u) << sent;
    EXPECT_LE(learned, kBound);
    EXPECT_GT(refused, refused0) << "the bound was reached";
    EXPECT_LE(entries, size_t(kBound) + 4) << "the cache stops at the bound";
    EXPECT_LT(std::atol(rss1.c_str()) - std::atol(rss0.c_str()), 32 * 1024) << "memory stays bounded";
    EXPECT_EQ(ping.output().find(" 0 received"), std::string::npos) << "Linux answered across the flood\n"
                                                                    << ping.output();
    EXPECT_NE(l.neighbour(kLinux6), "") << "the neighbour in use kept its entry";
    // Unanswered probes end the learned entries: their memory goes back.
    EXPECT_TRUE(eventually([&] { return sysctl_value(p, "net.inet6.ip6.nd6_learned") == 0; }, 30));
    EXPECT_EQ(l.linux_ping(kOur6, 56, 2), 0);
}

// ---- Router advertisements.

// The interface parameters of ltap0 as the get-interface-parameters request gives them.
struct IfInfo {
    char ifname[16];
    uint32_t linkmtu, maxmtu, basereachable, reachable, retrans, flags;
    int32_t recalctm;
    uint8_t chlim, initialized, seeds[24];
};
static_assert(sizeof(IfInfo) == 72, "the interface-parameters request");

IfInfo if_info(const Peer &p)
{
    IfInfo r;
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.ifname, "ltap0");
    setenv("KORVAN_ROOT", p.root().c_str(), 1);
    int s = clib_socket(PLAT_AF_INET6, PLAT_SOCK_DGRAM, 0);
    EXPECT_GE(s, 0) << std::strerror(errno);
    EXPECT_EQ(clib_ioctl(s, SIOCGIFINFO_IN6, &r), 0) << std::strerror(errno);
    clib_close(s);
    return r;
}

// The line of a listing that holds all the words, "" without one.
std::string line_with(const std::string &text, const std::vector<std::string> &words)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        bool all = true;
        for (const std::string &w : words)
            all = all && line.find(w) != std::string::npos;
        if (all)
            return line;
    }
    return "";
}

// Linux's link-local address on its side of the TAP.
std::string linux_ll(const Peer &p)
{
    std::string out;
    shell("ip -n " + p.ns() + " -6 -o addr show dev " + p.tap() +
              " scope link | sed 's/.*inet6 \\(fe80::[0-9a-f:]*\\)\\/.*/\\1/'",
          &out);
    return trim(out);
}

// radvd in the peer's namespace as the link's router (the namespace forwards), with a host
// behind it in a namespace of its own, 2001:db8:99::2, reached only through the router.
struct RadvdRouter {
    Link6 &l;
    std::string host_ns, conf, pidfile;
    std::unique_ptr<Program> radvd;
    RadvdRouter(Link6 &link) : l(link)
    {
        Peer &p = l.p;
        std::string id = std::to_string(getpid());
        host_ns = "kra" + id;
        conf = p.root() + "/radvd.conf";
        pidfile = p.root() + "/radvd.pid";
        std::string a = "kra" + id + "a", b = "kra" + id + "b";
        EXPECT_EQ(shell("ip netns add " + host_ns + " && ip link add " + a + " netns " + p.ns() + " type veth peer name " +
                        b + " netns " + host_ns),
                  0);
        for (const std::string &cmd : std::vector<std::string>
             {std::string("sysctl -qw net.ipv6.conf.all.forwarding=1"), "ip -6 addr add 2001:db8:40::1/64 dev " + p.tap() + " nodad",
              "ip link set " + a + " up", "ip -6 addr add 2001:db8:99::1/64 dev " + a + " nodad"})
            EXPECT_EQ(p.in_ns(cmd), 0) << cmd;
        EXPECT_EQ(shell("ip -n " + host_ns + " link set " + b + " up && ip -n " + host_ns +
                        " -6 addr add 2001:db8:99::2/64 dev " + b + " nodad && ip -n " + host_ns +
                        " -6 route add default via 2001:db8:99::1"),
                  0);
        std::FILE *f = std::fopen(conf.c_str(), "w");
        std::fprintf(f,
                     "interface %s {\n"
                     "  AdvSendAdvert on; MinRtrAdvInterval 3; MaxRtrAdvInterval 4; AdvDefaultLifetime 30;\n"
                     "  AdvCurHopLimit 42; AdvReachableTime 20000; AdvRetransTimer 2000; AdvLinkMTU 1400;\n"
                     "  prefix 2001:db8:40::/64 { AdvOnLink on; AdvAutonomous on; AdvValidLifetime 20;\n"
                     "    AdvPreferredLifetime 10; };\n"
                     "  prefix 2001:db8:48::/48 { AdvOnLink on; AdvAutonomous on; };\n"
                     "};\n",
                     p.tap().c_str());
        std::fclose(f);
    }
    void start()
    {
        radvd = std::make_unique<Program>(std::vector<std::string>{
            "/bin/sh", "-c",
            "exec ip netns exec " + l.p.ns() + " radvd -n -m stderr -d 1 -u root -C " + conf + " -p " + pidfile +
                " 2>&1"});
    }
    // SIGTERM: radvd says goodbye with an advertisement of router lifetime 0.
    void stop()
    {
        shell("kill -TERM $(cat " + pidfile + " 2>/dev/null) 2>/dev/null");
        if (radvd)
            radvd->wait_exit(10);
        radvd.reset();
    }
    ~RadvdRouter()
    {
        stop();
        shell("ip netns del " + host_ns + " 2>/dev/null");
    }
};

// radvd configures a host that takes advertisements, and nothing while it does not: the
// solicitation when they are turned on, the address from the autonomous /64 (none from the
// /48), the prefix route, the default route through the router's link-local address, the
// hop limit, MTU, reachable and retransmit times; a Linux host off-link answers through the
// router; radvd's goodbye takes the default router at once, and the address is deprecated,
// then gone, as its lifetimes end.
TEST(Ipv6Peer, RadvdConfiguresTheHost)
{
    NEED_ROOT();
    Link6 l;
    ASSERT_TRUE(l.ok);
    Peer &p = l.p;
    RadvdRouter router(l);
    const std::string slaac = "2001:db8:40::ff:fe00:2", rtr = linux_ll(p);
    ASSERT_EQ(rtr.rfind("fe80::", 0), 0u) << rtr;
    EXPECT_EQ(sysctl_value(p, "net.inet6.ip6.accept_rtadv"), 0) << "the default";
    Capture cap(p);
    router.start();
    // Advertisements come and change nothing.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    EXPECT_EQ(tool(p, IFCONFIG, {"ltap0"}).out.find("2001:db8:40"), std::string::npos);
    EXPECT_EQ(line_with(tool(p, NETSTAT, {"-r", "-n", "-f", "inet6"}).out, {"default"}), "");
    EXPECT_EQ(if_info(p).chlim, 64);
    // Turned on with no router about: the host solicits (radvd, back a little later, answers
    // a solicitation or advertises on its own).
    router.stop();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // (its goodbye taken while still ignored)
    ASSERT_EQ(tool(p, SYSCTL, {"net.inet6.ip6.accept_rtadv=1"}).exit_code(), 0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    router.start();
    ASSERT_TRUE(eventually([&] {
        std::string line = line_with(tool(p, IFCONFIG, {"ltap0"}).out, {"inet6 " + slaac + " "});
        return !line.empty() && line.find("tentative") == std::string::npos;
    }, 40)) << tool(p, IFCONFIG, {"ltap0"}).out << router.radvd->output();
    std::string ifc = tool(p, IFCONFIG, {"ltap0"}).out;
    EXPECT_NE(line_with(ifc, {"inet6 " + slaac + " ", "prefixlen 64", "autoconf"}), "") << ifc;
    EXPECT_EQ(ifc.find("2001:db8:48"), std::string::npos) << "no address from a /48";
    std::string routes = tool(p, NETSTAT, {"-r", "-n", "-f", "inet6"}).out;
    EXPECT_NE(line_with(routes, {"default", rtr + "%ltap0", "UG"}), "") << routes;
    EXPECT_NE(line_with(routes, {"2001:db8:40::/64", "ltap0"}), "") << routes;
    IfInfo nd = if_info(p);
    EXPECT_EQ(nd.chlim, 42);
    EXPECT_EQ(nd.basereachable, 20000u);
    EXPECT_EQ(nd.retrans, 2000u);
    EXPECT_EQ(nd.linkmtu, 1400u);
    std::string listing = tool(p, NETSTAT, {"-R"}).out;
    EXPECT_NE(line_with(listing, {rtr + "%ltap0", "ltap0", "medium", "30s"}), "") << listing;
    EXPECT_NE(line_with(listing, {"2001:db8:40::/64", "LA", "20s", "10s", "onlink", rtr + "%ltap0"}), "") << listing;
    EXPECT_NE(line_with(listing, {"2001:db8:48::/48", "LA"}), "") << listing;

    // The host off-link reaches us through the router, and we answer through it.
    EXPECT_EQ(shell("ip netns exec " + router.host_ns + " ping -6 -q -n -c 2 -i 0.3 -W 2 " + slaac + " >/dev/null"),
              0);
    // And we reach it through the router: ping's echo requests go to the router's link-layer
    // address.
    korvan_test::ChildOptions opt;
    opt.merge_stderr = true;
    opt.timeout_ms = 60000;
    korvan_test::ChildRun ping =
        korvan_test::run_child(p.via_manager({"ping", "-6", "-n", "-c", "2", "-i", "0.3", "-W", "5", "2001:db8:99::2"}), opt);
    EXPECT_EQ(ping.exit_code(), 0) << ping.out;
    // Our solicitations: to all routers from our link-local address with our link-layer
    // address, hop limit 255, at most three; each well formed.
    std::string rs = cap.fields("eth.src == " + std::string(kOurMac) + " && icmpv6.type == 133",
                                {"ipv6.src", "ipv6.dst", "ipv6.hlim", "icmpv6.opt.linkaddr"});
    size_t n = 0;
    std::istringstream in(rs);
    for (std::string line; std::getline(in, line); n++)
        EXPECT_EQ(line, std::string(kOurLL) + " ff02::2 255 " + kOurMac) << rs;
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 3u);
    std::string replies = cap.fields("eth.src == " + std::string(kOurMac) + " && icmpv6.type == 129",
                                     {"ipv6.src", "ipv6.dst", "eth.dst"});
    EXPECT_NE(replies.find(slaac + " 2001:db8:99::2 " + l.linux_mac()), std::string::npos)
        << "the answer went to the router:\n"
        << replies;
    std::string requests = cap.fields("eth.src == " + std::string(kOurMac) + " && icmpv6.type == 128",
                                      {"ipv6.dst", "eth.dst"});
    EXPECT_NE(requests.find("2001:db8:99::2 " + l.linux_mac()), std::string::npos) << requests;
    EXPECT_EQ(cap.faults(), "");

    // radvd goes: its goodbye takes the default router at once; the prefix counts down.
    router.stop();
    EXPECT_TRUE(eventually([&] {
        return line_with(tool(p, NETSTAT, {"-r", "-n", "-f", "inet6"}).out, {"default"}).empty();
    }, 5)) << tool(p, NETSTAT, {"-r", "-n", "-f", "inet6"}).out;
    listing = tool(p, NETSTAT, {"-R"}).out;
    EXPECT_EQ(line_with(listing, {rtr + "%ltap0"}), "") << listing;
    EXPECT_TRUE(eventually([&] {
        return !line_with(tool(p, IFCONFIG, {"ltap0"}).out, {"inet6 " + slaac + " ", "deprecated"}).empty();
    }, 20)) << tool(p, IFCONFIG, {"ltap0"}).out;
    EXPECT_TRUE(eventually([&] { return tool(p, IFCONFIG, {"ltap0"}).out.find(slaac) == std::string::npos; }, 25))
        << tool(p, IFCONFIG, {"ltap0"}).out;
}

// Advertisements a host must not take, from scapy: each counted, nothing configured; a
// spoofed goodbye from one router's address takes only that router; ten thousand made-up
// routers with ten prefixes each stop at the bounds of routers, prefixes and addresses, the
// refusals counted, and everything goes again when the lifetimes end.
TEST(Ipv6Peer, HostileAdvertisementsAndARouterFlood)
{
    NEED_ROOT();
    Link6 l;
    ASSERT_TRUE(l.ok);
    Peer &p = l.p;
    ASSERT_EQ(tool(p, SYSCTL, {"net.inet6.ip6.accept_rtadv=1"}).exit_code(), 0);
    auto nd_peer = [&](const std::string &words) {
        std::string out;
        shell("ip netns exec " + p.ns() + " /usr/bin/python3 " + ND_PEER + " " + words + " 2>&1", &out);
        return out;
    };
    struct Row {
        const char *name;
        int counter;
    };
    const Row rows[] = {
        {"ra_hop_limit_64", ICMP6_STAT_BADRA},       {"ra_global_source", ICMP6_STAT_BADRA},
        {"ra_option_length_0", ICMP6_STAT_ND_BADOPT}, {"ra_option_past_the_end", ICMP6_STAT_ND_BADOPT},
        {"ra_lladdr_length_2", ICMP6_STAT_BADRA},     {"ra_prefix_48", -1},
        {"ra_mtu_1279", -1},
    };
    Capture cap(p);
    for (const Row &r : rows) {
        std::vector<uint64_t> before = icmp6_stats(p);
        EXPECT_NE(nd_peer("ra " + std::string(r.name) + " " + p.tap()).find("sent"), std::string::npos);
        if (r.counter >= 0) {
            EXPECT_TRUE(eventually([&] { return icmp6_stats(p)[r.counter] - before[r.counter] == 1; }, 5)) << r.name;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    IfInfo nd = if_info(p);
    EXPECT_EQ(nd.chlim, 64) << "no hop limit from a refused advertisement";
    EXPECT_EQ(nd.linkmtu, 0u) << "no MTU below 1280";
    std::string ifc = tool(p, IFCONFIG, {"ltap0"}).out;
    for (const char *pfx : {"2001:db8:70", "2001:db8:71", "2001:db8:72"})
        EXPECT_EQ(ifc.find(pfx), std::string::npos) << pfx << "\n" << ifc;
    EXPECT_NE(ifc.find("2001:db8:73::ff:fe00:2"), std::string::npos)
        << "a bad link-layer option is found after the prefixes were taken\n"
        << ifc;
    std::string listing = tool(p, NETSTAT, {"-R"}).out;
    EXPECT_NE(line_with(listing, {"2001:db8:72::/48"}), "") << "the /48 is listed, only no address made\n"
                                                            << listing;
    // Two routers; a goodbye spoofed with the first's address takes the first only.
    nd_peer("router " + p.tap() + " fe80::a 02:00:00:00:0a:0a 30 2001:db8:a::");
    nd_peer("router " + p.tap() + " fe80::b 02:00:00:00:0b:0b 30 2001:db8:b::");
    ASSERT_TRUE(eventually([&] {
        std::string t = tool(p, NETSTAT, {"-R"}).out;
        return !line_with(t, {"fe80::a%ltap0"}).empty() && !line_with(t, {"fe80::b%ltap0"}).empty();
    }, 5)) << tool(p, NETSTAT, {"-R"}).out;
    nd_peer("router " + p.tap() + " fe80::a 02:00:00:00:0b:0b 0 2001:db8:a::");
    EXPECT_TRUE(eventually([&] { return line_with(tool(p, NETSTAT, {"-R"}).out, {"fe80::a%ltap0"}).empty(); }, 5));
    listing = tool(p, NETSTAT, {"-R"}).out;
    EXPECT_NE(line_with(listing, {"fe80::b%ltap0"}), "") << listing;
    EXPECT_NE(line_with(tool(p, NETSTAT, {"-r", "-n", "-f", "inet6"}).out, {"default", "fe80::b%ltap0"}), "");
    EXPECT_EQ(cap.faults(), "");

    // The flood.
    EXPECT_EQ(sysctl_value(p, "net.inet6.ip6.nd6_rtr_maxlearned"), 16) << "the default";
    EXPECT_EQ(sysctl_value(p, "net.inet6.ip6.nd6_pfx_maxlearned"), 32) << "the default";
    EXPECT_EQ(sysctl_value(p, "net.inet6.ip6.nd6_autoaddr_maxlearned"), 64) << "the default";
    long long rr0 = sysctl_value(p, "net.inet6.ip6.nd6_rtr_refused"),
              pr0 = sysctl_value(p, "net.inet6.ip6.nd6_pfx_refused");
    std::string rss0, rss1, sent;
    shell("awk '/^VmRSS:/ {print $2}' /proc/" + std::to_string(p.manager().pid()) + "/status", &rss0);
    sent = nd_peer("raflood " + p.tap() + " 10000 10 15");
    EXPECT_EQ(sent.rfind("sent ", 0), 0u) << sent;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long long routers = sysctl_value(p, "net.inet6.ip6.nd6_rtr_learned"),
              prefixes = sysctl_value(p, "net.inet6.ip6.nd6_pfx_learned"),
              addrs = sysctl_value(p, "net.inet6.ip6.nd6_autoaddr_learned");
    long long rr = sysctl_value(p, "net.inet6.ip6.nd6_rtr_refused") - rr0,
              pr = sysctl_value(p, "net.inet6.ip6.nd6_pfx_refused") - pr0;
    shell("awk '/^VmRSS:/ {print $2}' /proc/" + std::to_string(p.manager().pid()) + "/status", &rss1);
    std::printf("router flood: %s; routers %lld (refused %lld), prefixes %lld (refused %lld), addresses %lld, "
                "manager RSS %s kB -> %s kB\n",
                trim(sent).c_str(), routers, rr, prefixes, pr, addrs, trim(rss0).c_str(), trim(rss1).c_str());
    EXPECT_LE(routers, 16);
    EXPECT_GT(rr, 1000) << "most routers refused (of those the link did not lose)";
    EXPECT_LE(prefixes, 32);
    EXPECT_GT(pr, 1000) << "most prefixes refused";
    EXPECT_LE(addrs, 64);
    EXPECT_LT(std::atol(rss1.c_str()) - std::atol(rss0.c_str()), 32 * 1024) << "memory stays bounded";
    EXPECT_EQ(l.linux_ping(kOur6, 56, 3), 0) << "still answering on the prefix configured by hand\n"
                                             << tool(p, NETSTAT, {"-r", "-n", "-f", "inet6"}).out
                                             << tool(p, NETSTAT, {"-N"}).out << tool(p, IFCONFIG, {"ltap0"}).out;
    // Their lifetimes end: the routers, prefixes and addresses go, fe80::b among them.
    EXPECT_TRUE(eventually([&] {
        return sysctl_value(p, "net.inet6.ip6.nd6_rtr_learned") == 0 &&
               sysctl_value(p, "net.inet6.ip6.nd6_pfx_learned") == 0 &&
               sysctl_value(p, "net.inet6.ip6.nd6_autoaddr_learned") == 0;
    }, 60)) << tool(p, NETSTAT, {"-R"}).out;
}

}  // namespace
