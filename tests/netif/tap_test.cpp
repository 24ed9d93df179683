// The TAP driver as an Ethernet interface against the Linux kernel in a network namespace the
// test makes: what the stack sends, decoded by tshark on the Linux side (multicast mapping,
// broadcast, ARP, 802.3 length) with no malformed frame; frames crafted with scapy on the
// Linux side, each moving its counter; the address filter as the interface's flags and groups
// program it; interface counters against Linux's own for a known burst; an interface detached
// while the Linux side floods two TAP devices, each served by its own receive thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <signal.h>
#include <unistd.h>
#include <vector>

#include "build_dir.h"
#include "mod_env.h"
#include "stack_child.h"
#include "tap_stack.h"
#include "shell.h"

using stack_test::eventually;
using stack_test::in_stack;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr const char *kDriver = "nmod-ltap.so";
constexpr const char *kOurMacText = "02:00:00:00:00:01";
const Bytes kOurMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr const char *kPython = "/usr/bin/python3";

std::string driver_path() { return korvan_test::build_path("modules/") + kDriver; }

using korvan_test::sh;
using korvan_test::out_of;

bool have(const char *path) { return access(path, X_OK) == 0; }

// A namespace and TAP devices of the test's own (names with the test process's pid), made
// by the parent before the stack's child starts and removed by it afterwards, also on failure.
struct fixture {
    std::string ns;
    std::vector<std::string> taps;
    bool owner = false;
    fixture(const char *tag, int ntaps)
    {
        std::string var = std::string("KORVAN_TAPTEST_") + tag;
        std::string base;
        if (const char *v = std::getenv(var.c_str())) {
            base = v;
        } else {
            base = std::string("kn") + tag + std::to_string(getpid() % 1000000);
            setenv(var.c_str(), base.c_str(), 1);
            owner = true;
        }
        ns = base;
        for (int i = 0; i < ntaps; i++)
            taps.push_back(base + static_cast<char>('a' + i));
        if (!owner)
            return;
        sh("ip netns del " + ns + " 2>/dev/null");
        sh("ip netns add " + ns);
        for (const std::string &t : taps)
            sh("ip link del " + t + " 2>/dev/null; ip tuntap add dev " + t + " mode tap");
    }
    ~fixture()
    {
        if (!owner)
            return;
        for (const std::string &t : taps)
            sh("ip link del " + t + " 2>/dev/null");
        sh("ip netns del " + ns + " 2>/dev/null");
    }
    std::string in(const std::string &cmd) const { return "ip netns exec " + ns + " " + cmd; }
    // Moves the devices into the namespace (the manager's descriptors stay attached) and
    // brings them up there, IPv6 off so that Linux sends nothing of its own.
    bool up(int mtu = 1500) const
    {
        for (size_t i = 0; i < taps.size(); i++) {
            const std::string &t = taps[i];
            if (sh("ip link set " + t + " netns " + ns) != 0 ||
                sh(in("sysctl -qw net.ipv6.conf." + t + ".disable_ipv6=1")) != 0 ||
                sh("ip -n " + ns + " link set " + t + " mtu " + std::to_string(mtu) + " up") != 0 ||
                sh("ip -n " + ns + " addr add 192.0.2." + std::to_string(1 + 10 * i) + "/28 dev " + t) != 0)
                return false;
        }
        return true;
    }
};

// The driver's options for the devices: ltap0 on the first, ltap1 on the second ...
std::vector<std::string> stack_args(const fixture &f)
{
    std::vector<std::string> args;
    for (size_t i = 0; i < f.taps.size(); i++) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "02:00:00:00:00:%02x", static_cast<unsigned>(i + 1));
        args.push_back("-d");
        args.push_back(driver_path());
        args.push_back("ifname=" + f.taps[i] + ",mac=" + mac + ",nooffload");
    }
    // Two TAP devices want two receive threads.
    args.push_back("-t");
    args.push_back(std::to_string(f.taps.size() + 1));
    return args;
}

void run(const fixture &f, const std::function<void()> &scenario)
{
    mod_test::use_test_modules();
    int status = stack_test::run_stack(stack_args(f), scenario, 240);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the scenario's child ended with wait status 0x" << std::hex << status;
}

bool root_and_tools(std::string *why)
{
    if (geteuid() != 0) {
        *why = "needs root: the test makes a network namespace and TAP devices";
        return false;
    }
    for (const char *t : {"/usr/bin/tshark", "/usr/bin/tcpdump", kPython})
        if (!have(t)) {
            *why = std::string(t) + " is missing (scripts/setup installs it)";
            return false;
        }
    if (sh(std::string(kPython) + " -c 'import scapy.all' 2>/dev/null") != 0) {
        *why = "python3-scapy is missing (scripts/setup installs it)";
        return false;
    }
    return true;
}

#define REQUIRE_PEERS()                                                                      \
    do {                                                                                     \
        std::string why;                                                                     \
        if (!root_and_tools(&why)) {                                                         \
            if (std::getenv("CI") != nullptr)                                                \
                FAIL() << why;                                                               \
            GTEST_SKIP() << why;                                                             \
        }                                                                                    \
    } while (0)

uint16_t csum(const uint8_t *p, size_t n, uint32_t s = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += static_cast<uint32_t>(p[n - 1] << 8);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

// A whole IPv4/UDP packet from 192.0.2.2 to dst, checksums right.
Bytes udp_packet(const uint8_t dst[4], const std::string &text)
{
    Bytes p = {0x45, 0, 0, 0, 0, 1, 0x40, 0, 1, 17, 0, 0, 192, 0, 2, 2, dst[0], dst[1], dst[2], dst[3]};
    size_t ulen = 8 + text.size();
    Bytes u = {0x30, 0x39, 0x30, 0x3a, static_cast<uint8_t>(ulen >> 8), static_cast<uint8_t>(ulen), 0, 0};
    u.insert(u.end(), text.begin(), text.end());
    uint8_t pseudo[12] = {192, 0, 2, 2, dst[0], dst[1], dst[2], dst[3], 0, 17,
                          static_cast<uint8_t>(ulen >> 8), static_cast<uint8_t>(ulen)};
    uint32_t s = 0;
    for (size_t i = 0; i < 12; i += 2)
        s += static_cast<uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
    uint16_t c = csum(u.data(), u.size(), s);
    u[6] = static_cast<uint8_t>(c >> 8);
    u[7] = static_cast<uint8_t>(c);
    size_t total = p.size() + u.size();
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    c = csum(p.data(), 20);
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
    p.insert(p.end(), u.begin(), u.end());
    return p;
}

// A capture on the Linux side, bounded in frames and time, of what our station sends, but for
// IPv6 (the interface's own bring-up: duplicate address detection, listener reports, router
// solicitations, sent at random moments after it comes up).
struct capture {
    std::string file;
    pid_t pid = -1;
    capture(const fixture &f, const std::string &tap, int frames)
    {
        file = "/tmp/korvan-tap-" + std::to_string(getpid()) + "-" + tap + ".pcap";
        unlink(file.c_str());
        std::string cmd = f.in("timeout 20 tcpdump -n -U -i " + tap + " -w " + file + " -c " + std::to_string(frames) +
                               " ether src " + kOurMacText + " and not ip6");
        pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", (cmd + " 2>/dev/null").c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // tcpdump has opened the device once the file exists.
        for (int i = 0; i < 100 && access(file.c_str(), F_OK) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    bool wait()
    {
        int st = 0;
        return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    ~capture()
    {
        if (pid > 0)
            waitpid(pid, nullptr, WNOHANG);
        unlink(file.c_str());
    }
    // tshark's fields of every frame, one line each.
    std::vector<std::string> fields(const std::string &which) const
    {
        std::istringstream in(out_of("tshark -r " + file + " -T fields -E separator=, " + which + " 2>/dev/null"));
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    std::string malformed() const
    {
        return out_of("tshark -r " + file +
                      " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE "
                      "-Y '_ws.malformed || _ws.expert.severity >= warning' 2>/dev/null");
    }
};

tap_stack::counts counts_of(const std::string &ifname)
{
    tap_stack::counts c{};
    in_stack([&] { EXPECT_TRUE(tap_stack::counters(ifname, &c)) << ifname; });
    return c;
}

TEST(Tap, TsharkDecodesWhatTheStackSends)
{
    REQUIRE_PEERS();
    fixture f("o", 1);
    run(f, [&f] {
        ASSERT_TRUE(f.up());
        int err = -1;
        in_stack([&] { err = tap_stack::set_flags("ltap0", 0x1, 0); });
        ASSERT_EQ(err, 0);
        capture cap(f, f.taps[0], 5);
        const uint8_t g1[4] = {224, 1, 2, 3}, g2[4] = {239, 129, 2, 3}, bc[4] = {192, 0, 2, 15};
        // An ARP request for 192.0.2.1 from 192.0.2.2 (hardware type left 0: output writes 1).
        Bytes arp = {0, 0, 0x08, 0x00, 6, 4, 0, 1};
        arp.insert(arp.end(), kOurMac.begin(), kOurMac.end());
        arp.insert(arp.end(), {192, 0, 2, 2, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1});
        // An 802.3 frame (type 0 asks for the length): LLC XID.
        Bytes llc = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, 0xaf, 0x81, 0x01, 0x00};
        in_stack([&] {
            EXPECT_EQ(tap_stack::send_ipv4("ltap0", udp_packet(g1, "group one"), g1, true), 0);
            EXPECT_EQ(tap_stack::send_ipv4("ltap0", udp_packet(g2, "group two"), g2, true), 0);
            EXPECT_EQ(tap_stack::send_ipv4("ltap0", udp_packet(bc, "broadcast"), bc, false), 0);
            EXPECT_EQ(tap_stack::send_arp("ltap0", arp), 0);
            EXPECT_EQ(tap_stack::send_frame("ltap0", llc), 0);
        });
        ASSERT_TRUE(cap.wait() || !cap.fields("-e frame.number").empty()) << "the capture did not end";
        auto lines = cap.fields("-e eth.dst -e eth.type -e eth.len -e arp.hw.type -e arp.opcode -e udp.dstport");
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[0], "01:00:5e:01:02:03,0x0800,,,,12346");
        EXPECT_EQ(lines[1], "01:00:5e:01:02:03,0x0800,,,,12346") << "the group's top bit of 129 is cleared";
        EXPECT_EQ(lines[2], "ff:ff:ff:ff:ff:ff,0x0800,,,,12346");
        EXPECT_EQ(lines[3], "ff:ff:ff:ff:ff:ff,0x0806,,1,1,");
        EXPECT_EQ(lines[4], "ff:ff:ff:ff:ff:ff,,6,,,") << "802.3 length of the payload";
        EXPECT_EQ(cap.malformed(), "") << "tshark found fault with what we sent";
    });
}

// Frames crafted with scapy on the Linux side; the stack's counters tell what became of each.
TEST(Tap, CraftedFramesFromScapy)
{
    REQUIRE_PEERS();
    fixture f("i", 1);
    run(f, [&f] {
        ASSERT_TRUE(f.up(9000));
        int err = -1;
        in_stack([&] { err = tap_stack::set_flags("ltap0", 0x1, 0); });
        ASSERT_EQ(err, 0);
        tap_stack::ether_counts e0{};
        in_stack([&] { e0 = tap_stack::ether(); });
        tap_stack::counts c0 = counts_of("ltap0");
        std::string script =
            "from scapy.all import *\n"
            "import sys\n"
            "conf.verb = 0\n"
            "i = sys.argv[1]\n"
            "us = '02:00:00:00:00:01'\n"
            "def s(p, n=1):\n"
            "    sendp(p, iface=i, count=n)\n"
            "s(Ether(dst=us)/Raw(b'x' * 1501), 3)\n"                                // oversize
            "s(Ether(dst=us, type=1500)/Raw(b'y' * 46), 4)\n"                       // 802.3 length
            "s(Ether(dst=us, type=0x8809)/Raw(b'\\x00' + b'z' * 45), 2)\n"          // slow protocols 0
            "s(Ether(dst=us, type=0x8809)/Raw(b'\\x03' + b'z' * 45), 1)\n"          // slow protocols 3
            "s(Ether(dst=us)/Dot1Q(vlan=5)/Raw(b'v' * 1500), 1)\n"                  // VLAN, no VLANs
            "s(Ether(dst=us, type=0x8864)/Raw(b'p' * 1508), 1)\n"                   // PPPoE session
            "s(Ether(dst='02:00:00:00:00:99')/IP(dst='192.0.2.2')/UDP(), 5)\n"     // another station
            "s(Ether(dst=us)/IP(dst='192.0.2.2')/UDP()/Raw(b'k' * 10), 7)\n";      // IPv4 for us
        // (Linux sends no frame shorter than a header: runts are the fake interface's cases.)
        std::string file = "/tmp/korvan-scapy-" + std::to_string(getpid()) + ".py";
        std::ofstream(file) << script;
        ASSERT_EQ(sh(f.in(std::string(kPython) + " " + file + " " + f.taps[0])), 0);
        unlink(file.c_str());
        // 3 + 4 + 2 + 1 + 1 + 1 + 7 frames reach the interface; 5 the filter drops.
        ASSERT_TRUE(eventually([&] { return counts_of("ltap0").ipackets >= c0.ipackets + 19; }));
        tap_stack::ether_counts e{};
        in_stack([&] { e = tap_stack::ether(); });
        tap_stack::counts c = counts_of("ltap0");
        EXPECT_EQ(e.oversize - e0.oversize, 3u);
        EXPECT_EQ(e.len8023 - e0.len8023, 4u);
        EXPECT_EQ(e.slowproto - e0.slowproto, 2u);
        EXPECT_EQ(e.unknown - e0.unknown, 1u) << "slow protocols subtype 3: no handler";
        EXPECT_EQ(e.vlan_none - e0.vlan_none, 1u) << "a tagged full-size frame is within its allowance";
        EXPECT_EQ(e.pppoe_absent + static_cast<uint64_t>(e.pppoe_len) - e0.pppoe_absent -
                      static_cast<uint64_t>(e0.pppoe_len),
                  1u)
            << "a PPPoE session frame 8 bytes over the MTU reached PPPoE";
        EXPECT_EQ(c.ipackets - c0.ipackets, 19u) << "the filter dropped the other station's frames";
        EXPECT_EQ(c.ierrors - c0.ierrors, 3u) << "the oversize frames";
    });
}

TEST(Tap, TheAddressFilterFollowsFlagsAndGroups)
{
    REQUIRE_PEERS();
    fixture f("f", 1);
    run(f, [&f] {
        ASSERT_TRUE(f.up());
        int err = -1;
        in_stack([&] { err = tap_stack::set_flags("ltap0", 0x1, 0); });
        ASSERT_EQ(err, 0);
        auto send = [&](const std::string &dst, int n) {
            std::string cmd = std::string(kPython) + " -c \"from scapy.all import *; conf.verb=0; sendp(Ether(dst='" +
                              dst + "')/IP(dst='224.1.2.3')/UDP(), iface='" + f.taps[0] + "', count=" +
                              std::to_string(n) + ")\"";
            return sh(f.in(cmd));
        };
        struct row {
            const char *what;
            std::function<void()> change;
            const char *dst;
            bool taken;
        } rows[] = {
            {"a group not joined", [] {}, "01:00:5e:01:02:03", false},
            {"a joined group",
             [] {
                 const uint8_t g[4] = {224, 1, 2, 3};
                 EXPECT_EQ(tap_stack::join("ltap0", g), 0);
             },
             "01:00:5e:01:02:03", true},
            {"another group", [] {}, "01:00:5e:01:02:04", false},
            {"another station, not promiscuous", [] {}, "02:00:00:00:00:77", false},
            {"another station, promiscuous", [] { EXPECT_EQ(tap_stack::set_flags("ltap0", 0x100, 0), 0); },
             "02:00:00:00:00:77", true},
        };
        for (const row &r : rows) {
            in_stack(r.change);
            tap_stack::counts before = counts_of("ltap0");
            ASSERT_EQ(send(r.dst, 3), 0) << r.what;
            if (r.taken) {
                EXPECT_TRUE(eventually([&] { return counts_of("ltap0").ipackets == before.ipackets + 3; })) << r.what;
            } else {
                // A frame sent after them that passes shows they were dropped, not slow.
                ASSERT_EQ(send("ff:ff:ff:ff:ff:ff", 1), 0);
                EXPECT_TRUE(eventually([&] { return counts_of("ltap0").ipackets >= before.ipackets + 1; }));
                EXPECT_EQ(counts_of("ltap0").ipackets, before.ipackets + 1) << r.what;
            }
        }
    });
}

// Linux's counters of the device, in the namespace: TX of its side is our input, RX our output.
struct linux_counts {
    uint64_t rx_packets = 0, rx_bytes = 0, tx_packets = 0, tx_bytes = 0;
};
linux_counts linux_side(const fixture &f, const std::string &tap)
{
    linux_counts c;
    auto read = [&](const char *name) {
        std::string v = out_of(f.in("cat /sys/class/net/" + tap + "/statistics/" + name));
        return std::strtoull(v.c_str(), nullptr, 10);
    };
    c.rx_packets = read("rx_packets");
    c.rx_bytes = read("rx_bytes");
    c.tx_packets = read("tx_packets");
    c.tx_bytes = read("tx_bytes");
    return c;
}

// Both sides' counters at one moment: the interface's own IPv6 messages go at random moments
// after its bring-up, and one sent between the reading of our counters and Linux's is counted
// by one side only. A pair is taken when neither side's counters moved while it was read.
struct counter_pair {
    tap_stack::counts ours{};
    linux_counts theirs;
};
counter_pair settled_counters(const fixture &f, const std::string &tap)
{
    auto same = [](const tap_stack::counts &a, const tap_stack::counts &b) {
        return a.ipackets == b.ipackets && a.ibytes == b.ibytes && a.opackets == b.opackets && a.obytes == b.obytes;
    };
    auto same_linux = [](const linux_counts &a, const linux_counts &b) {
        return a.rx_packets == b.rx_packets && a.rx_bytes == b.rx_bytes && a.tx_packets == b.tx_packets &&
               a.tx_bytes == b.tx_bytes;
    };
    counter_pair p;
    for (int i = 0; i < 50; i++) {
        tap_stack::counts before = counts_of("ltap0");
        linux_counts l1 = linux_side(f, tap);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        linux_counts l2 = linux_side(f, tap);
        p.ours = counts_of("ltap0");
        p.theirs = l2;
        if (same(before, p.ours) && same_linux(l1, l2))
            break;
    }
    return p;
}

TEST(Tap, CountersAgreeWithLinuxForABurst)
{
    REQUIRE_PEERS();
    fixture f("c", 1);
    run(f, [&f] {
        ASSERT_TRUE(f.up());
        int err = -1;
        in_stack([&] { err = tap_stack::set_flags("ltap0", 0x1, 0); });
        ASSERT_EQ(err, 0);
        // Linux sends nothing of its own to us (no IPv6, no traffic that needs ARP).
        counter_pair p0 = settled_counters(f, f.taps[0]);
        const linux_counts &l0 = p0.theirs;
        const tap_stack::counts &c0 = p0.ours;
        std::string cmd = std::string(kPython) +
                          " -c \"from scapy.all import *; conf.verb=0; sendp([Ether(dst='02:00:00:00:00:01')/"
                          "IP(dst='192.0.2.2')/UDP()/Raw(b'q' * n) for n in range(1, 51)], iface='" +
                          f.taps[0] + "')\"";
        ASSERT_EQ(sh(f.in(cmd)), 0);
        ASSERT_TRUE(eventually([&] { return counts_of("ltap0").ipackets >= c0.ipackets + 50; }));
        // And 40 frames the other way.
        Bytes frame = {0x02, 0, 0, 0, 0, 0x55};
        frame.insert(frame.end(), kOurMac.begin(), kOurMac.end());
        frame.insert(frame.end(), {0x88, 0xb5});
        frame.resize(100, 0x11);
        in_stack([&] {
            for (int i = 0; i < 40; i++)
                EXPECT_EQ(tap_stack::send_frame("ltap0", frame), 0);
        });
        ASSERT_TRUE(eventually([&] { return linux_side(f, f.taps[0]).rx_packets >= l0.rx_packets + 40; }));
        counter_pair p = settled_counters(f, f.taps[0]);
        const linux_counts &l = p.theirs;
        const tap_stack::counts &c = p.ours;
        EXPECT_EQ(c.ipackets - c0.ipackets, l.tx_packets - l0.tx_packets);
        EXPECT_EQ(c.ibytes - c0.ibytes, l.tx_bytes - l0.tx_bytes);
        EXPECT_EQ(c.opackets - c0.opackets, l.rx_packets - l0.rx_packets);
        EXPECT_EQ(c.obytes - c0.obytes, l.rx_bytes - l0.rx_bytes);
    });
}

// The IPv4 input queue's sysctl nodes while Linux floods: lowering maxlen makes drops grow.
TEST(Tap, InputQueueNodesWhileLinuxFloods)
{
    REQUIRE_PEERS();
    fixture f("q", 1);
    run(f, [&f] {
        ASSERT_TRUE(f.up());
        int err = -1, drops0 = -1, maxlen = -1;
        in_stack([&] {
            err = tap_stack::set_flags("ltap0", 0x1, 0);
            EXPECT_EQ(tap_stack::ipq_get("maxlen", &maxlen), 0);
            EXPECT_EQ(tap_stack::ipq_set_maxlen(2), 0);
            EXPECT_EQ(tap_stack::ipq_get("drops", &drops0), 0);
        });
        ASSERT_EQ(err, 0);
        EXPECT_EQ(maxlen, 256);
        // While the stack context is held here, receive threads fill the queue to its limit.
        std::string cmd = std::string(kPython) +
                          " -c \"import socket,sys\n"
                          "s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW)\n"
                          "s.bind((sys.argv[1],0))\n"
                          "f=bytes.fromhex('020000000001')+bytes(6)+bytes.fromhex('0800')+bytes(46)\n"
                          "[s.send(f) for i in range(2000)]\n\" " + f.taps[0];
        in_stack([&] {
            ASSERT_EQ(sh(f.in(cmd)), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        });
        int drops = -1, len = -1;
        in_stack([&] {
            EXPECT_EQ(tap_stack::ipq_get("drops", &drops), 0);
            EXPECT_EQ(tap_stack::ipq_get("len", &len), 0);
            EXPECT_EQ(tap_stack::ipq_set_maxlen(256), 0);
        });
        EXPECT_GT(drops, drops0) << "a queue of 2 overflowed";
        EXPECT_GE(len, 0);
    });
}

// Both devices flooded from Linux, each served by a receive thread; one interface goes meanwhile.
TEST(Tap, DetachWhileLinuxFloodsTwoDevices)
{
    REQUIRE_PEERS();
    fixture f("d", 2);
    run(f, [&f] {
        ASSERT_TRUE(f.up());
        int err = -1;
        in_stack([&] {
            err = tap_stack::set_flags("ltap0", 0x1, 0);
            if (err == 0)
                err = tap_stack::set_flags("ltap1", 0x1, 0);
        });
        ASSERT_EQ(err, 0);
        // A flood of IPv4 frames to each station from raw sockets, until it is stopped after the
        // checks (a minute at most): a flood of fixed length could end, on a loaded machine,
        // before the detach is done and the other interface's count is read again.
        std::string flood = std::string(kPython) +
                            " -c \"import socket,sys,time\n"
                            "s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW)\n"
                            "s.bind((sys.argv[1],0))\n"
                            "f=bytes.fromhex(sys.argv[2])+bytes(6)+bytes.fromhex('0800')+bytes(46)\n"
                            "end=time.time()+60\n"
                            "n=0\n"
                            "while time.time()<end:\n"
                            "    s.send(f); n+=1\n\"";
        std::vector<pid_t> floods;
        for (int i = 0; i < 2; i++) {
            char mac[13];
            std::snprintf(mac, sizeof mac, "0200000000%02x", i + 1);
            std::string cmd = f.in(flood + " " + f.taps[static_cast<size_t>(i)] + " " + mac);
            pid_t pid = fork();
            if (pid == 0) {
                setpgid(0, 0);
                execl("/bin/sh", "sh", "-c", (cmd + " 2>/dev/null").c_str(), static_cast<char *>(nullptr));
                _exit(127);
            }
            setpgid(pid, pid);  // either side may come first
            floods.push_back(pid);
        }
        EXPECT_TRUE(eventually([&] { return counts_of("ltap0").ipackets > 1000 && counts_of("ltap1").ipackets > 1000; }));
        const void *gone = nullptr;
        in_stack([&] {
            gone = tap_stack::record_of("ltap0");
            err = tap_stack::detach("ltap0");
            EXPECT_EQ(tap_stack::queued_for(gone), 0) << "nothing queued names the departed interface";
            EXPECT_EQ(tap_stack::record_of("ltap0"), nullptr);
        });
        EXPECT_EQ(err, 0);
        uint64_t before = counts_of("ltap1").ipackets;
        EXPECT_TRUE(eventually([&] { return counts_of("ltap1").ipackets > before + 1000; })) << "the other goes on";
        for (pid_t p : floods) {
            kill(-p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
    });
}

}  // namespace
