// The bridge between Linux hosts: three namespaces, each behind a TAP member of bridge0 in the
// manager (configured with ifconfig and bridgectl as clients), with one and with four receive
// threads. Ping and TCP cross it; tshark on every member shows broadcasts, multicasts and
// unknown unicast flooded, learned unicast on one port only; frames with a member's own source
// address, oversize frames and unknown types are handled as they should be; bridgectl lists
// members and addresses; a member leaves and its device is detached while a flood runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <unistd.h>

#include "netns_lab.h"

using namespace bridge_lab;

namespace {

class BridgeNetns : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        std::string why = missing();
        if (!why.empty()) {
            if (std::getenv("CI") != nullptr)
                FAIL() << why;
            GTEST_SKIP() << why;
        }
    }
};

void bridge_three(lab &l)
{
    ASSERT_EQ(l.tool("ifconfig", {"bridge0", "create"}).exit_code(), 0);
    auto r = l.tool("bridgectl", {"bridge0", "add", "ltap0", "add", "ltap1", "add", "ltap2"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    ASSERT_EQ(l.tool("ifconfig", {"bridge0", "up"}).exit_code(), 0);
}

std::string capfile(const lab &l, int i) { return "/tmp/kvbr" + l.tag + "_" + std::to_string(i) + ".pcapng"; }

TEST_P(BridgeNetns, HostsReachEachOtherAndFramesGoWhereTheyShould)
{
    lab l(3, GetParam());
    ASSERT_TRUE(l.ok()) << l.error;
    bridge_three(l);
    // The bridge learns every host first: learning goes through the stack context, so under
    // load the frame right behind a new station's first one may still be flooded. The hosts
    // then forget their neighbours, so that what is captured starts with broadcast ARP again.
    ASSERT_EQ(sh(l.in(0, "ping -c 1 -W 2 -q " + l.host_ip(1) + " >/dev/null")), 0) << l.log();
    ASSERT_EQ(sh(l.in(2, "ping -c 1 -W 2 -q " + l.host_ip(0) + " >/dev/null")), 0) << l.log();
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(sh(l.in(i, "ip neigh flush all")), 0);
    std::vector<std::unique_ptr<capture>> caps;
    for (int i = 0; i < 3; i++) {
        caps.push_back(std::make_unique<capture>(l.ns[i], l.tap[i], capfile(l, i)));
        ASSERT_TRUE(caps.back()->wait_ready()) << "tshark did not start in " << l.ns[i];
    }
    // Ping and TCP between the first two hosts (ARP first: broadcast, then learned unicast).
    EXPECT_EQ(sh(l.in(0, "ping -c 3 -i 0.2 -W 2 -q " + l.host_ip(1) + " >/dev/null")), 0) << l.log();
    EXPECT_EQ(sh(l.in(2, "ping -c 2 -i 0.2 -W 2 -q " + l.host_ip(0) + " >/dev/null")), 0) << l.log();
    // The sender starts once the receiver's port listens in its namespace (a minute at most).
    const std::string listening =
        "for i in $(seq 600); do " + l.in(1, "ss -Hltn sport = :5001") + " | grep -q . && break; sleep 0.1; done; ";
    std::string got = out_of(
        "(" + l.in(1, "timeout 80 socat -u TCP-LISTEN:5001,reuseaddr - ") + " | wc -c) & " + listening +
        l.in(0, "sh -c 'head -c 300000 /dev/zero | timeout 20 socat -u - TCP:" + l.host_ip(1) + ":5001'") + "; wait");
    EXPECT_EQ(std::atoi(got.c_str()), 300000) << "bytes over TCP through the bridge";
    // From host 0: a multicast, an unknown unicast, an unknown Ethernet type to host 2, and
    // frames the bridge must drop: our ltap0 address as the source, and an oversize frame.
    std::string src = l.host_mac(0), h2 = l.host_mac(2);
    ASSERT_EQ(sh("ip -n " + l.ns[0] + " link set " + l.tap[0] + " mtu 2000"), 0);
    std::string prog = "i='" + l.tap[0] + "'\n"
                       "sendp(Ether(src='" + src + "',dst='01:00:5e:01:02:03')/IP(src='" + l.host_ip(0) +
                       "',dst='239.1.2.3')/UDP(sport=40000,dport=9)/Raw(b'mcast'), iface=i)\n"
                       "sendp(Ether(src='" + src + "',dst='02:00:00:00:99:99')/IP(src='" + l.host_ip(0) +
                       "',dst='192.0.2.99')/UDP(sport=40000,dport=9)/Raw(b'unknown'), iface=i)\n"
                       "sendp(Ether(src='" + src + "',dst='" + h2 + "',type=0x88b5)/Raw(b'x'*46), iface=i)\n"
                       "sendp(Ether(src='" + lab::our_mac(0) + "',dst='" + h2 + "',type=0x88b6)/Raw(b'own'*20), iface=i)\n"
                       "sendp(Ether(src='" + src + "',dst='" + h2 + "',type=0x88b7)/Raw(b'y'*1600), iface=i)\n";
    ASSERT_EQ(scapy(l.ns[0], prog), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto &c : caps)
        c->stop();
    const std::string h0 = l.host_mac(0), h1 = l.host_mac(1), h2m = l.host_mac(2);
    auto &c0 = *caps[0], &c1 = *caps[1], &c2 = *caps[2];
    using F = capture::frame_fields;
    auto pings_from = [](const std::string &mac, const std::string &dst) {
        return [=](const F &f) { return f.icmp_type == "8" && f.src == mac && (dst.empty() || f.ip_dst == dst); };
    };
    auto to = [](const std::string &dst) { return [=](const F &f) { return f.dst == dst; }; };
    auto of_type = [](const std::string &t) { return [=](const F &f) { return f.type == t; }; };
    // Broadcast ARP from host 0 reaches both others.
    auto arp_from_h0 = [&](const F &f) { return f.arp_op == "1" && f.src == h0; };
    EXPECT_GE(c1.count_if(arp_from_h0), 1u);
    EXPECT_GE(c2.count_if(arp_from_h0), 1u);
    // Learned unicast: host 0's pings to host 1 are on member 1 only, host 2's to host 0 on
    // member 0 only, and the TCP stream passes member 2 by.
    EXPECT_EQ(c1.count_if(pings_from(h0, l.host_ip(1))), 3u);
    EXPECT_EQ(c2.count_if([&](const F &f) { return !f.icmp_type.empty() && f.ip_dst == l.host_ip(1); }), 0u)
        << "learned unicast flooded";
    EXPECT_EQ(c2.count_if([](const F &f) { return !f.tcp_dport.empty(); }), 0u) << "the TCP stream went past member 2";
    EXPECT_GE(c1.count_if([](const F &f) { return f.tcp_dport == "5001"; }), 10u);
    EXPECT_EQ(c0.count_if(pings_from(h2m, "")), 2u);
    EXPECT_EQ(c1.count_if([&](const F &f) { return !f.icmp_type.empty() && f.src == h2m; }), 0u);
    // Floods.
    EXPECT_EQ(c1.count_if(to("01:00:5e:01:02:03")), 1u) << "multicast";
    EXPECT_EQ(c2.count_if(to("01:00:5e:01:02:03")), 1u) << "multicast";
    EXPECT_EQ(c1.count_if(to("02:00:00:00:99:99")), 1u) << "unknown unicast";
    EXPECT_EQ(c2.count_if(to("02:00:00:00:99:99")), 1u) << "unknown unicast";
    EXPECT_EQ(c2.count_if(of_type("0x88b5")), 1u) << "an unknown type is bridged like any other";
    EXPECT_EQ(c1.count_if(of_type("0x88b5")), 0u) << "... to host 2's port only";
    EXPECT_EQ(c2.count_if(of_type("0x88b6")) + c1.count_if(of_type("0x88b6")), 0u) << "our own source, forwarded";
    EXPECT_EQ(c2.count_if(of_type("0x88b7")) + c1.count_if(of_type("0x88b7")), 0u) << "an oversize frame, forwarded";
    for (auto *c : {&c0, &c1, &c2})
        for (const std::string &f : c->frames("_ws.malformed", "frame.number,frame.protocols"))
            ADD_FAILURE() << "malformed on " << c->file() << ": " << f;

    // The tables as a client sees them.
    auto show = l.tool("bridgectl", {"bridge0"});
    EXPECT_EQ(show.exit_code(), 0) << show.describe();
    for (const char *m : {"ltap0", "ltap1", "ltap2"})
        EXPECT_NE(show.out.find(std::string("\t\t") + m + " flags=3<LEARNING,DISCOVER>"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find(h0 + " ltap0"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find(h1 + " ltap1"), std::string::npos) << show.out;
    EXPECT_EQ(show.out.find(lab::our_mac(0)), std::string::npos) << "learned our own address\n" << show.out;
    for (int i = 0; i < 3; i++)
        unlink(capfile(l, i).c_str());
}

TEST_P(BridgeNetns, MembersLeaveAndDevicesGoUnderAFlood)
{
    lab l(3, GetParam());
    ASSERT_TRUE(l.ok()) << l.error;
    bridge_three(l);
    ASSERT_EQ(sh(l.in(0, "ping -c 1 -W 2 -q " + l.host_ip(1) + " >/dev/null")), 0);
    // Broadcast and unicast floods from host 0 for a few seconds, while members leave, come
    // back, and member 2's device is detached.
    std::string flood = l.in(0, "timeout 6 ping -f -q " + l.host_ip(1) + " >/dev/null 2>&1 &") + " " +
                        l.in(0, "timeout 6 ping -f -q -b 192.0.2.255 >/dev/null 2>&1 &");
    sh(flood);
    for (int k = 0; k < 6; k++) {
        EXPECT_EQ(l.tool("bridgectl", {"bridge0", "delete", "ltap1"}).exit_code(), 0);
        EXPECT_EQ(l.tool("bridgectl", {"bridge0", "add", "ltap1", "flush"}).exit_code(), 0);
        EXPECT_EQ(l.tool("bridgectl", {"bridge0", "maxaddr", k % 2 ? "1" : "100"}).exit_code(), 0);
    }
    auto r = l.tool("ifconfig", {"ltap2", "destroy"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sh("sleep 5");
    auto show = l.tool("bridgectl", {"bridge0"});
    EXPECT_EQ(show.exit_code(), 0) << show.describe() << l.log();
    EXPECT_EQ(show.out.find("ltap2"), std::string::npos) << "a detached device is still a member\n" << show.out;
    EXPECT_EQ(sh(l.in(0, "ping -c 2 -i 0.2 -W 2 -q " + l.host_ip(1) + " >/dev/null")), 0) << l.log();
    EXPECT_EQ(sh(l.in(1, "ping -c 2 -i 0.2 -W 2 -q " + l.host_ip(0) + " >/dev/null")), 0) << l.log();
    std::string why;
    EXPECT_TRUE(l.stop_manager(&why)) << "the manager's shut-down with a bridge: " << why;
}

TEST_P(BridgeNetns, ControlErrorsReachTheClient)
{
    lab l(2, GetParam());
    ASSERT_TRUE(l.ok()) << l.error;
    ASSERT_EQ(l.tool("ifconfig", {"bridge0", "create"}).exit_code(), 0);
    ASSERT_EQ(l.tool("ifconfig", {"bridge1", "create"}).exit_code(), 0);
    ASSERT_EQ(l.tool("bridgectl", {"bridge0", "add", "ltap0"}).exit_code(), 0);
    struct row {
        std::vector<std::string> args;
        const char *text;
    } rows[] = {
        {{"bridge0", "add", "ltap0"}, "File exists"},
        {{"bridge1", "add", "ltap0"}, "Device or resource busy"},
        {{"bridge0", "add", "nothere9"}, "No such file or directory"},
        {{"bridge0", "add", "lo0"}, "Invalid argument"},
        {{"bridge0", "delete", "ltap1"}, "No such file or directory"},
        {{"bridge0", "hellotime", "0"}, "Invalid argument"},
        {{"bridge0", "timeout", "4000000000"}, "Invalid argument"},
        {{"bridge0", "deladdr", "02:00:00:00:99:99"}, "No such file or directory"},
        {{"nothere0", "flush"}, "No such device or address"},
    };
    for (const row &x : rows) {
        auto r = l.tool("bridgectl", x.args);
        EXPECT_NE(r.exit_code(), 0) << r.describe();
        EXPECT_NE(r.out.find(x.text), std::string::npos) << r.out;
    }
    // A full table refuses a static entry; the list shows what is there.
    ASSERT_EQ(l.tool("bridgectl", {"bridge0", "maxaddr", "1", "static", "ltap0", "02:00:00:00:77:01"}).exit_code(), 0);
    auto r = l.tool("bridgectl", {"bridge0", "static", "ltap0", "02:00:00:00:77:02"});
    EXPECT_NE(r.out.find("No space left on device"), std::string::npos) << r.out;
    auto a = l.tool("bridgectl", {"bridge0", "addr"});
    EXPECT_NE(a.out.find("02:00:00:00:77:01 ltap0 0 static"), std::string::npos) << a.out;
    ASSERT_EQ(l.tool("ifconfig", {"bridge1", "destroy"}).exit_code(), 0);
    ASSERT_EQ(l.tool("ifconfig", {"bridge0", "destroy"}).exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, BridgeNetns, ::testing::Values(1, 4),
                         [](const auto &p) { return std::to_string(p.param) + "_threads"; });

}  // namespace
