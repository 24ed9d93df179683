// The spanning tree against the Linux kernel's bridge (kernel STP) in a loop: bridge0's
// members ltap0 and ltap1 are both ports of a Linux bridge in one namespace, which also holds
// a veth to a host; ltap2 leads to another host. The Linux bridge, with the lower priority,
// becomes root; our port towards its second port blocks; hosts on both sides reach each other
// with no broadcast storm; tshark decodes our BPDUs with the expected identifiers and no
// malformed field; cutting our root port's link moves the root port to the other link within
// max age plus two forward delays, with a notification towards the root; a storm of inferior
// and malformed BPDUs leaves the tree as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <unistd.h>

#include "netns_lab.h"

using namespace bridge_lab;

namespace {

constexpr const char *kRootMac = "02:00:00:00:55:01";
constexpr int kHello = 1, kFwd = 6, kMaxAge = 10;

std::string port_state(lab &l, const std::string &member)
{
    auto r = l.tool("bridgectl", {"bridge0"});
    size_t at = r.out.find("\t\t" + member + " flags=");
    if (at == std::string::npos)
        return "(not a member)";
    size_t line2 = r.out.find('\n', at);
    size_t end = r.out.find('\n', line2 + 1);
    std::string port = r.out.substr(line2 + 1, end - line2 - 1);
    size_t last = port.rfind(' ');
    return last == std::string::npos ? port : port.substr(last + 1);
}

// Waits until member reaches state; the seconds it took, or -1.
int wait_state(lab &l, const std::string &member, const std::string &state, int timeout_s)
{
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(timeout_s)) {
        if (port_state(l, member) == state)
            return static_cast<int>(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return -1;
}

TEST(BridgeStpLinux, OneRootABlockedPortAndReconvergenceAfterACut)
{
    std::string why = missing();
    if (!why.empty()) {
        if (std::getenv("CI") != nullptr)
            FAIL() << why;
        GTEST_SKIP() << why;
    }
    lab l(3, 2, "ks");
    ASSERT_TRUE(l.ok()) << l.error;
    // The Linux side: ns0 becomes the switch, with both TAPs of ltap0 and ltap1 as ports (in
    // that order: port 1 and port 2) and a veth to the host in ns1.
    const std::string sw = l.ns[0], br = "kbr" + l.tag, vs = "kvs" + l.tag, vh = "kvh" + l.tag;
    const std::string t0 = l.tap[0], t1 = l.tap[1];
    std::string setup =
        "ip -n " + l.ns[1] + " link set " + t1 + " netns " + sw + " && ip -n " + sw + " addr flush dev " + t0 +
        " && ip -n " + sw + " addr flush dev " + t1 + " && ip -n " + sw + " link add " + br +
        " type bridge stp_state 1 priority 4096 hello_time " + std::to_string(kHello * 100) + " forward_delay " +
        std::to_string(kFwd * 100) + " max_age " + std::to_string(kMaxAge * 100) + " && ip -n " + sw + " link set " +
        br + " address " + kRootMac + " && ip -n " + sw + " link set " + t0 + " master " + br + " && ip -n " + sw +
        " link set " + t1 + " master " + br + " && ip -n " + sw + " link add " + vs + " type veth peer name " + vh +
        " netns " + l.ns[1] + " && ip -n " + sw + " link set " + vs + " master " + br + " && ip -n " + sw +
        " link set " + vs + " up && ip -n " + sw + " link set " + t0 + " up && ip -n " + sw + " link set " + t1 +
        " up && ip -n " + sw + " link set " + br + " up && ip -n " + l.ns[1] + " addr add 192.0.2.21/24 dev " + vh +
        " && ip -n " + l.ns[1] + " link set " + vh + " address 02:00:00:00:66:02 && ip -n " + l.ns[1] + " link set " +
        vh + " up";
    ASSERT_EQ(sh(setup), 0) << setup;
    // Our side: the same timers, the spanning tree on all three members.
    ASSERT_EQ(l.tool("ifconfig", {"bridge0", "create"}).exit_code(), 0);
    auto r = l.tool("bridgectl", {"bridge0", "add", "ltap0", "add", "ltap1", "add", "ltap2", "hellotime",
                                  std::to_string(kHello), "fwddelay", std::to_string(kFwd), "maxage",
                                  std::to_string(kMaxAge), "stp", "ltap0", "stp", "ltap1", "stp", "ltap2"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    ASSERT_EQ(l.tool("ifconfig", {"bridge0", "up"}).exit_code(), 0);

    // Convergence: our port towards Linux port 1 is the root port, the other blocks.
    EXPECT_GE(wait_state(l, "ltap0", "forwarding", 3 * kFwd + 10), 0) << l.tool("bridgectl", {"bridge0"}).out;
    EXPECT_EQ(port_state(l, "ltap1"), "blocking") << l.tool("bridgectl", {"bridge0"}).out;
    EXPECT_GE(wait_state(l, "ltap2", "forwarding", 2 * kFwd + 5), 0);
    std::string linux_br = out_of("ip -n " + sw + " -d link show " + br);
    EXPECT_NE(linux_br.find("designated_root 1000.2:0:0:0:55:1"), std::string::npos) << linux_br;
    // The root's two ports are designated: both forward once their own delays ran.
    auto linux_forwarding = [&](const std::string &t) {
        std::string ports = out_of("bridge -n " + sw + " link show");
        size_t at = ports.find(t + ": <");
        return at != std::string::npos &&
               ports.substr(at, ports.find('\n', at) - at).find("state forwarding") != std::string::npos;
    };
    for (const std::string &t : {t0, t1}) {
        bool fw = false;
        for (int k = 0; k < 4 * (2 * kFwd + 5) && !fw; k++) {
            fw = linux_forwarding(t);
            if (!fw)
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        EXPECT_TRUE(fw) << t << "\n" << out_of("bridge -n " + sw + " link show");
    }
    EXPECT_EQ(port_state(l, "ltap1"), "blocking");
    // Hosts on both sides reach each other through the loop, and no broadcast circles it.
    capture on_t1(sw, t1, "/tmp/kvstp" + l.tag + "_t1.pcapng");
    capture on_h2(l.ns[2], l.tap[2], "/tmp/kvstp" + l.tag + "_h2.pcapng");
    ASSERT_TRUE(on_t1.wait_ready());
    ASSERT_TRUE(on_h2.wait_ready());
    EXPECT_EQ(sh(l.in(1, "ping -c 4 -i 0.3 -W 2 -q " + l.host_ip(2) + " >/dev/null")), 0) << l.log();
    std::string dups = out_of(l.in(2, "ping -c 3 -i 0.3 -W 2 192.0.2.21"));
    EXPECT_EQ(dups.find("DUP"), std::string::npos) << dups;
    EXPECT_EQ(sh(l.in(1, "ping -c 3 -i 0.2 -W 2 -q -b 192.0.2.255 >/dev/null 2>&1; true")), 0);
    std::this_thread::sleep_for(std::chrono::seconds(kHello * 2 + 1));
    on_t1.stop();
    on_h2.stop();
    size_t arps = on_t1.count_if([](const capture::frame_fields &f) { return !f.arp_op.empty(); });
    EXPECT_LT(arps, 20u) << "broadcasts circle the loop";
    // Our BPDUs, as tshark reads them, on our designated port towards host 2.
    auto bpdus = on_h2.frames("stp", "stp.protocol,stp.version,stp.type,stp.root.prio,stp.root.hw,stp.root.cost,"
                                     "stp.bridge.prio,stp.bridge.hw,stp.hello,stp.forward,stp.max_age");
    EXPECT_GE(bpdus.size(), 2u) << "a BPDU every hello time";
    for (const std::string &b : bpdus)
        EXPECT_EQ(b, "0x0000\t0\t0x00\t4096\t" + std::string(kRootMac) + "\t55\t32768\t" + lab::our_mac(0) + "\t" +
                         std::to_string(kHello) + "\t" + std::to_string(kFwd) + "\t" + std::to_string(kMaxAge));
    EXPECT_EQ(on_h2.count("_ws.malformed || _ws.expert.severity == error"), 0u);
    auto ages = on_h2.frames("stp", "stp.msg_age");
    for (const std::string &a : ages)
        EXPECT_GE(std::atof(a.c_str()), 1.0) << "one hop from the root";

    // A storm of inferior and malformed BPDUs towards our designated port: no change.
    std::string prog = "i='" + l.tap[2] + "'\n"
                       "src='" + l.host_mac(2) + "'\n"
                       "def cfg(root, prio=0xf000, ver=0, cut=None):\n"
                       "    p = bytes(LLC(dsap=0x42,ssap=0x42,ctrl=3)/STP(version=ver,rootid=prio,rootmac=root,"
                       "bridgeid=prio,bridgemac=root,portid=0x8001,maxage=20,hellotime=2,fwddelay=15))\n"
                       "    if cut: p = p[:cut]\n"
                       "    return Ether(src=src,dst='01:80:c2:00:00:00',type=len(p))/Raw(p)\n"
                       "worse = cfg('02:00:00:00:77:01')\n"
                       "sendp([worse]*3000, iface=i)\n"
                       "sendp([cfg('00:00:00:00:00:01', prio=0, ver=3)]*50, iface=i)\n"
                       "sendp([cfg('00:00:00:00:00:01', prio=0, cut=37)]*50, iface=i)\n";
    ASSERT_EQ(scapy(l.ns[2], prog), 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(port_state(l, "ltap0"), "forwarding");
    EXPECT_EQ(port_state(l, "ltap1"), "blocking");
    EXPECT_EQ(port_state(l, "ltap2"), "forwarding");
    linux_br = out_of("ip -n " + sw + " -d link show " + br);
    EXPECT_NE(linux_br.find("designated_root 1000.2:0:0:0:55:1"), std::string::npos) << linux_br;

    // Cut: ltap0's link leaves the Linux bridge. Our stored root information ages out, ltap1
    // becomes the root port, and a notification goes to the root.
    capture tcn(sw, t1, "/tmp/kvstp" + l.tag + "_tcn.pcapng");
    ASSERT_TRUE(tcn.wait_ready());
    ASSERT_EQ(sh("ip -n " + sw + " link set " + t0 + " nomaster"), 0);
    int took = wait_state(l, "ltap1", "forwarding", kMaxAge + 2 * kFwd + 15);
    EXPECT_GE(took, 0) << l.tool("bridgectl", {"bridge0"}).out;
    EXPECT_LE(took, kMaxAge + 2 * kFwd + 6) << "slower than max age and two forward delays";
    std::this_thread::sleep_for(std::chrono::seconds(2));
    tcn.stop();
    EXPECT_GE(tcn.count("stp.type == 0x80 && eth.src == " + lab::our_mac(1)), 1u) << "no notification to the root";
    EXPECT_EQ(sh(l.in(1, "ping -c 3 -i 0.3 -W 2 -q " + l.host_ip(2) + " >/dev/null")), 0) << "after the cut";
    for (const char *f : {"_t1", "_h2", "_tcn"})
        unlink(("/tmp/kvstp" + l.tag + f + ".pcapng").c_str());
    std::string ended;
    EXPECT_TRUE(l.stop_manager(&ended)) << "the manager's shut-down with a bridge: " << ended;
}

}  // namespace
