// VLAN interfaces against Linux: the host kernel has no 802.1Q, so scapy crafts the tagged
// frames Linux would send and tshark judges the ones the manager sends, on the TAP behind
// ltap0. The set and get requests through an IPv4 socket (with their embedded request), their
// errors; ARP and ping over vlan0 in tagged frames (identifier, priority 0, padded to 68
// bytes); priority bits on input; unknown identifiers counted on the parent; double tags
// dropped; the capture device on vlan0 sees the frames untagged.
#include "device_env.h"

#include "capture_wait.h"

#include <chrono>

#include "sys/netif/if_vlan_wire.h"

using namespace device_test;

namespace {

constexpr const char *kPython = "/usr/bin/python3";

class VlanDevice : public DeviceSuite {
protected:
    static void SetUpTestSuite()
    {
        with_tap = true;
        DeviceSuite::SetUpTestSuite();
    }
    void SetUp() override
    {
        DeviceSuite::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (sh(std::string(kPython) + " -c 'import scapy.all' 2>/dev/null") != 0 || access("/usr/bin/tshark", X_OK) != 0) {
            if (std::getenv("CI") != nullptr)
                FAIL() << "scapy or tshark is missing (scripts/setup installs them)";
            GTEST_SKIP() << "scapy or tshark is missing (scripts/setup installs them)";
        }
        inet = keep(clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0));
        ASSERT_GE(inet, 0) << std::strerror(errno);
    }
    int inet = -1;

    // SIOCSETVLAN or SIOCGETVLAN on vlanN with its request behind the interface request.
    int vlan_request(const std::string &ifname, uint32_t cmd, struct vlanreq *vlr)
    {
        uint8_t ifr[144] = {};
        std::memcpy(ifr, ifname.data(), ifname.size());
        struct clib_embed e = {16, vlr, VLANREQ_LEN};
        return result(clib_ioctl_embedded(inet, cmd, ifr, sizeof ifr, &e, 1));
    }
    int set_vlan(const std::string &ifname, const char *parent, uint16_t tag)
    {
        struct vlanreq vlr = {};
        std::strncpy(vlr.vlr_parent, parent, sizeof vlr.vlr_parent - 1);
        vlr.vlr_tag = tag;
        return vlan_request(ifname, SIOCSETVLAN, &vlr);
    }
    // scapy in the namespace sends `frames` (a Python expression) while tcpdump captures what
    // the manager sends back for `seconds`, but for IPv6 (what the interfaces send of their own
    // as they come up, tagged or not); the capture's fields as tshark prints them.
    std::string exchange(const std::string &frames, const std::string &fields, int count, int seconds = 10)
    {
        std::string pcap = root->path() + "/vlan" + std::to_string(++exchanges) + ".pcap";
        std::string log = pcap + ".log";
        std::string dump =
            in("timeout " + std::to_string(seconds + 5) + " tcpdump -i " + tap + " -U -c " + std::to_string(count) +
               " -w " + pcap + " 'ether src 02:00:00:00:00:01 and not ip6 and not (vlan and ip6)' 2>" + log);
        std::thread t([&] { sh(dump); });
        EXPECT_TRUE(capture_wait::wait_for_text(log, "listening on")) << "tcpdump did not start";
        std::string script = root->path() + "/send.py";
        FILE *f = std::fopen(script.c_str(), "w");
        std::fprintf(f, "from scapy.all import *\nsendp(%s, iface='%s', verbose=0)\n", frames.c_str(), tap.c_str());
        std::fclose(f);
        EXPECT_EQ(sh(in(std::string(kPython) + " " + script)), 0) << frames;
        t.join();
        std::string out;
        FILE *p = popen(("tshark -r " + pcap + " -T fields " + fields + " 2>/dev/null").c_str(), "r");
        char buf[4096];
        size_t n;
        while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        if (p != nullptr)
            pclose(p);
        return out;
    }
    static std::string tagged(int vid, const std::string &inner, int prio = 0)
    {
        return "Ether(dst='02:00:00:00:00:01', src='02:00:00:00:00:02')/Dot1Q(vlan=" + std::to_string(vid) +
               ", prio=" + std::to_string(prio) + ")/" + inner;
    }
    void configure()
    {
        ifconfig({"vlan0", "destroy"});   // left by an earlier test of this process, if any
        ASSERT_EQ(ifconfig({"vlan0", "create"}).exit_code(), 0);
        ASSERT_EQ(set_vlan("vlan0", "ltap0", 5), 0);
        ASSERT_EQ(add_address("vlan0", "198.51.100.1", "255.255.255.0"), 0);
    }
    int exchanges = 0;
};

TEST_F(VlanDevice, SetAndGetThroughAnIpv4Socket)
{
    ifconfig({"vlan0", "destroy"});
    ASSERT_EQ(ifconfig({"vlan0", "create"}).exit_code(), 0);
    struct vlanreq vlr;
    std::memset(&vlr, 0xee, sizeof vlr);
    ASSERT_EQ(vlan_request("vlan0", SIOCGETVLAN, &vlr), 0);
    EXPECT_EQ(vlr.vlr_parent[0], 0) << "unconfigured: zeros";
    EXPECT_EQ(vlr.vlr_tag, 0);
    struct row {
        const char *what, *parent;
        uint16_t tag;
        int err;
    } rows[] = {
        {"tag 4096", "ltap0", 4096, EINVAL},   {"no such parent", "nosuch0", 5, ENOENT},
        {"loopback", "lo0", 5, EPROTONOSUPPORT}, {"configured", "ltap0", 5, 0},
        {"again", "ltap0", 6, EBUSY},
    };
    for (const row &r : rows)
        EXPECT_EQ(set_vlan("vlan0", r.parent, r.tag), r.err) << r.what;
    ASSERT_EQ(vlan_request("vlan0", SIOCGETVLAN, &vlr), 0);
    EXPECT_STREQ(vlr.vlr_parent, "ltap0");
    EXPECT_EQ(vlr.vlr_tag, 5);
    korvan_test::ChildRun r = ifconfig({"vlan0"});
    EXPECT_NE(r.out.find("mtu 1500"), std::string::npos) << "ltap0 carries a tag in a full frame\n" << r.out;
    EXPECT_NE(r.out.find("address: 02:00:00:00:00:01"), std::string::npos) << r.out;
    EXPECT_EQ(set_vlan("vlan0", "", 0), 0);
    r = ifconfig({"vlan0"});
    EXPECT_EQ(r.out.find("address: 02:00:00:00:00:01"), std::string::npos) << "unconfigured\n" << r.out;
}

TEST_F(VlanDevice, ArpAndPingInTaggedFrames)
{
    configure();
    const std::string arp = tagged(5, "ARP(op=1, hwsrc='02:00:00:00:00:02', psrc='198.51.100.2', pdst='198.51.100.1')");
    const std::string ping = tagged(5, "IP(src='198.51.100.2', dst='198.51.100.1')/ICMP(id=7, seq=1)/Raw(b'x'*40)", 5);
    std::string seen = exchange("[" + arp + ", " + ping + "]",
                                "-e frame.len -e vlan.id -e vlan.priority -e vlan.etype -e arp.opcode -e icmp.type "
                                "-e icmp.checksum.status",
                                2);
    EXPECT_EQ(seen, "68\t5\t0\t0x0806\t2\t\t\n86\t5\t0\t0x0800\t\t0\t1\n")
        << "the ARP reply padded to 68 bytes, the echo reply in VLAN 5 with priority 0\n" << seen;
}

TEST_F(VlanDevice, UnknownIdentifiersAndDoubleTagsAreDropped)
{
    configure();
    auto noproto = [&] {
        korvan_test::ChildRun r = ifconfig({"-v", "ltap0"});
        size_t at = r.out.find(" unknown protocol");
        size_t from = r.out.rfind(' ', at - 1);
        return at == std::string::npos ? -1L : std::stol(r.out.substr(from + 1, at - from - 1));
    };
    long before = noproto();
    const std::string icmp = "IP(src='198.51.100.2', dst='198.51.100.1')/ICMP(id=8, seq=1)";
    // An ARP request first (its reply, and our entry for the sender), a good ping last: its
    // reply follows the ARP reply unless one of the two bad frames between them was answered.
    const std::string arp = tagged(5, "ARP(op=1, hwsrc='02:00:00:00:00:02', psrc='198.51.100.2', pdst='198.51.100.1')");
    const std::string good = tagged(5, "IP(src='198.51.100.2', dst='198.51.100.1')/ICMP(id=9, seq=1)");
    std::string seen = exchange("[" + arp + ", " + tagged(7, icmp) + ", " + tagged(5, "Dot1Q(vlan=5)/" + icmp) + ", " +
                                    good + "]",
                                "-e vlan.id -e arp.opcode -e icmp.ident", 2);
    EXPECT_EQ(seen, "5\t2\t\n5\t\t9\n") << "only the ARP request and the good ping are answered";
    EXPECT_EQ(noproto(), before + 1) << "VLAN 7 is nobody's: counted on the parent";
}

TEST_F(VlanDevice, TheCaptureDeviceSeesVlanFramesUntagged)
{
    configure();
    // Without vlan0's own IPv6 (its bring-up sends at random moments after it comes up).
    std::string prog = root->path() + "/not-ip6.dd";
    ASSERT_EQ(sh("tcpdump -dd -y EN10MB not ip6 > " + prog + " 2>/dev/null"), 0);
    std::string pcap = root->path() + "/vlan0.pcap";
    std::thread sender([&] {
        capture_wait::wait_for_listener("vlan0");
        std::string script = root->path() + "/send2.py";
        FILE *f = std::fopen(script.c_str(), "w");
        std::fprintf(f, "from scapy.all import *\nsendp([%s], iface='%s', verbose=0)\n",
                     tagged(5, "ARP(op=1, hwsrc='02:00:00:00:00:02', psrc='198.51.100.2', pdst='198.51.100.1')").c_str(),
                     tap.c_str());
        std::fclose(f);
        sh(in(std::string(kPython) + " " + script));
    });
    korvan_test::ChildRun r = tool("tools/capture/capture", {"-i", "vlan0", "-w", pcap, "-c", "2", "-F", prog});
    sender.join();
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    std::string out;
    FILE *p = popen(("tshark -r " + pcap + " -T fields -e frame.len -e eth.type -e arp.opcode 2>/dev/null").c_str(), "r");
    char buf[1024];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (p != nullptr)
        pclose(p);
    EXPECT_EQ(out, "42\t0x0806\t1\n42\t0x0806\t2\n") << "the request as received (untagged), the reply as sent";
}

}  // namespace
