// IPv6 on a link against the Linux kernel across a TAP (the peer fixture: Linux 2001:db8::1/64
// in a namespace of the test's own, the manager's ltap0 with 2001:db8::2/64): link-local
// bring-up with duplicate address detection, pings both ways over link-local and global
// addresses, ndisc6 as an independent solicitor, detection conflicts both ways, the states of
// our neighbour cache as netstat -N shows them and as tshark times them, scapy's hostile
// solicitations and advertisements (each with the counter that must move and no answer), and a
// flood of solicitations from made-up senders against the learned-entry bound. Every frame the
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

}  // namespace
