// Crafted and hostile IPsec input against a running manager: scapy (ipsec_hostile.py) sends
// each row's packet from the test's namespace across a TAP, over IPv4 and over IPv6, and the
// row's counter in the manager's statistics must rise by one, nothing else of the packet
// getting through. Good ESP (scapy's own SecurityAssociation) gets through before the table and
// again after it, so the manager has lived through every row. One manager serves the tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <sstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ltap_wait.h"
#include "manager.h"
#include "plat/clib.h"
#include "shell.h"
#include "sys/netipsec/ipsec_var.h"

using korvan_test::out_of;
using korvan_test::sh;

namespace {

std::string cannot_run()
{
    if (geteuid() != 0)
        return "needs root: network namespaces and TAP devices";
    if (access("/dev/net/tun", R_OK | W_OK) != 0)
        return "no /dev/net/tun";
    if (sh(std::string(PYTHON3) + " -c 'import scapy.layers.ipsec, cryptography' 2>/dev/null") != 0)
        return "python3 with scapy and cryptography is missing (scripts/setup installs them)";
    return "";
}

// A crafted packet of ipsec_hostile.py, the statistics block it is counted in, and the counter.
struct Row {
    const char *name;
    const char *node;
    int counter;
};

class IpsecHostile : public ::testing::Test {
protected:
    static std::string why_not_, ns_, tap_, start_error_, root_path_;
    static std::unique_ptr<init_test::root_dir> root_;
    static std::unique_ptr<init_test::manager> mgr_;

    static std::string tool(const char *path) { return "KORVAN_ROOT=" + root_path_ + " " + std::string(path); }
    static bool step_ok(const std::string &s)
    {
        if (sh(s + " 2>&1") == 0)
            return true;
        start_error_ = "failed: " + s;
        return false;
    }

    static void SetUpTestSuite()
    {
        why_not_ = cannot_run();
        if (!why_not_.empty())
            return;
        std::string id = std::to_string(getpid());
        ns_ = "kih" + id;
        tap_ = "kih" + id + "t";
        if (sh("ip tuntap add dev " + tap_ + " mode tap") != 0) {
            start_error_ = "cannot make the TAP " + tap_;
            return;
        }
        unsetenv("KORVAN_ROOT");
        root_ = std::make_unique<init_test::root_dir>();
        root_path_ = root_->path();
        mgr_ = std::make_unique<init_test::manager>(
            *root_,
            std::vector<std::string>{"-p", "tcpip", "ipsec", "-d", std::string(KORVAN_MODULES_DIR) + "/nmod-ltap.so",
                                     "ifname=" + tap_ + ",mac=02:00:00:00:00:02"});
        if (!mgr_->wait_path("/dev/socket/29")) {
            start_error_ = "the manager serves no PF_KEY sockets\n" + mgr_->log_text();
            return;
        }
        setenv("KORVAN_ROOT", root_path_.c_str(), 1);
        if (!ltap_wait::wait_for_interface("ltap0")) {
            start_error_ = "the manager has no ltap0\n" + mgr_->log_text();
            return;
        }
        const std::string n = "ip -n " + ns_ + " ";
        for (const std::string &s : {
                 "ip netns add " + ns_,
                 "ip link set " + tap_ + " netns " + ns_,
                 "ip netns exec " + ns_ + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
                 "ip netns exec " + ns_ + " sysctl -qw net.ipv6.conf.lo.disable_ipv6=0",
                 "ip netns exec " + ns_ + " sysctl -qw net.ipv6.conf." + tap_ + ".disable_ipv6=0",
                 n + "addr add 192.0.2.1/24 dev " + tap_,
                 n + "-6 addr add 2001:db8::1/64 dev " + tap_ + " nodad",
                 n + "addr add 192.0.2.5/24 dev " + tap_,
                 n + "link set " + tap_ + " up",
                 n + "link set lo up",
                 tool(IFCONFIG) + " ltap0 inet 192.0.2.2 netmask 255.255.255.0 up",
                 // An inner address of ours for tunnel mode, and a far one behind the namespace.
                 tool(IFCONFIG) + " ltap0 inet 198.51.100.2 netmask 255.255.255.255 alias",
                 tool(ROUTE) + " -q add -host 203.0.113.1 192.0.2.1",
                 tool(IFCONFIG) + " ltap0 inet6 2001:db8::2 prefixlen 64",
             })
            if (!step_ok(s))
                return;
        // The IPv6 address is ours once duplicate address detection has passed.
        bool reached = false;
        for (int i = 0; i < 30 && !reached; i++)
            reached = sh("ip netns exec " + ns_ + " ping -6 -c 1 -W 1 2001:db8::2 >/dev/null 2>&1") == 0;
        if (!reached) {
            start_error_ = "the namespace does not reach 2001:db8::2\n" + mgr_->log_text();
            return;
        }
        // The manager's SAs for what the namespace sends, and its ICMP to the namespace under ESP
        // (the echo requests of the good rows come in ESP and are answered in ESP; ICMP errors
        // from the namespace come in the clear, as routers send them).
        const std::string ek = "0x00112233445566778899aabbccddeeff", ak = "0x0123456789abcdef0123456789abcdef01234567";
        const std::string conf =
            "flush;\nspdflush;\n"
            "add 192.0.2.1 192.0.2.2 esp 0x1001 -m transport -r 32 -E aes-cbc " +
            ek + " -A hmac-sha1 " + ak +
            ";\n"
            "add 192.0.2.2 192.0.2.1 esp 0x1002 -m transport -r 32 -E aes-cbc " +
            ek + " -A hmac-sha1 " + ak +
            ";\n"
            "add 192.0.2.1 192.0.2.2 esp 0x3001 -m tunnel -r 32 -E aes-cbc " +
            ek + " -A hmac-sha1 " + ak +
            ";\n"
            "add 192.0.2.1 192.0.2.2 ah 0x2001 -m transport -r 32 -A hmac-sha1 " +
            ak +
            ";\n"
            "add 192.0.2.1 192.0.2.2 ipcomp 0x1234 -m transport -C deflate;\n"
            // The tunnel's far end is an address of its own: SAs between the same two addresses
            // share one head whatever their mode, and output takes the newest.
            "add 192.0.2.2 192.0.2.5 esp 0x3002 -m tunnel -r 32 -E null \"\" -A hmac-sha1 " +
            ak +
            ";\n"
            "spdadd 198.51.100.2 203.0.113.1 any -P out ipsec esp/tunnel/192.0.2.2-192.0.2.5/require;\n"
            "spdadd 192.0.2.1 192.0.2.2 17 -P in ipsec esp/transport//require;\n"
            // UDP out asks for AH, for which there is no SA: output must acquire one.
            "spdadd 192.0.2.2 192.0.2.1 17 -P out ipsec ah/transport//require;\n"
            "spdadd 192.0.2.2 192.0.2.1 1 -P out ipsec esp/transport//require;\n"
            // The same SAs over IPv6; protection asked only for UDP to port 7100, so that
            // neighbour discovery stays in the clear.
            "add 2001:db8::1 2001:db8::2 esp 0x1001 -m transport -r 32 -E aes-cbc " +
            ek + " -A hmac-sha1 " + ak +
            ";\n"
            "add 2001:db8::2 2001:db8::1 esp 0x1002 -m transport -r 32 -E aes-cbc " +
            ek + " -A hmac-sha1 " + ak +
            ";\n"
            "add 2001:db8::1 2001:db8::2 esp 0x3001 -m tunnel -r 32 -E aes-cbc " +
            ek + " -A hmac-sha1 " + ak +
            ";\n"
            "add 2001:db8::1 2001:db8::2 ah 0x2001 -m transport -r 32 -A hmac-sha1 " +
            ak +
            ";\n"
            "add 2001:db8::1 2001:db8::2 ipcomp 0x1234 -m transport -C deflate;\n"
            "spdadd 2001:db8::1 2001:db8::2[7100] udp -P in ipsec esp/transport//require;\n";
        int st = -1;
        std::string out = out_of("printf '%s' '" + conf + "' | " + tool(PFKEY) + " -c 2>&1", &st);
        if (st != 0)
            start_error_ = "pfkey refused the SAs:\n" + conf + out;
    }

    static void TearDownTestSuite()
    {
        if (mgr_) {
            int st = mgr_->terminate();
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << mgr_->log_text();
        }
        mgr_.reset();
        root_.reset();
        if (!ns_.empty()) {
            sh("ip netns del " + ns_ + " 2>/dev/null");
            sh("ip link del " + tap_ + " 2>/dev/null");
        }
    }

    void SetUp() override
    {
        if (!why_not_.empty()) {
            if (std::getenv("CI") != nullptr)
                FAIL() << why_not_;
            GTEST_SKIP() << why_not_;
        }
        ASSERT_TRUE(start_error_.empty()) << start_error_;
    }

    std::string row(const std::string &name, bool v6 = false)
    {
        return out_of("ip netns exec " + ns_ + " timeout 60 " + PYTHON3 + " " + HOSTILE_PY + (v6 ? " -6 " : " ") +
                      name + " 2>&1");
    }

    // Each row's packet, sent over one family: its counter rises by exactly one.
    void expect_each_counted(std::span<const Row> rows, bool v6)
    {
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (v6 ? " over IPv6" : " over IPv4"));
            std::vector<uint64_t> before = stats(r.node);
            ASSERT_GT(before.size(), size_t(r.counter)) << r.node;
            EXPECT_EQ(row(r.name, v6), "sent\n");
            // The packet is handled once it has crossed: wait (bounded) for the counter.
            std::vector<uint64_t> after;
            for (int i = 0; i < 100; i++) {
                after = stats(r.node);
                if (after.size() > size_t(r.counter) && after[size_t(r.counter)] != before[size_t(r.counter)])
                    break;
                usleep(50000);
            }
            ASSERT_GT(after.size(), size_t(r.counter));
            EXPECT_EQ(after[size_t(r.counter)], before[size_t(r.counter)] + 1);
            for (size_t i = 0; i < after.size(); i++)
                if (after[i] != before[i])
                    std::printf("  %s[%zu] +%llu\n", r.node, i, static_cast<unsigned long long>(after[i] - before[i]));
        }
    }

    // A UDP socket of the manager's bound to a port of one family.
    static int udp_bound(bool v6, uint16_t port)
    {
        int s = clib_socket(v6 ? PLAT_AF_INET6 : PLAT_AF_INET, PLAT_SOCK_DGRAM, 0);
        if (s < 0)
            return s;
        uint8_t sa[28] = {uint8_t(v6 ? 28 : 16), uint8_t(v6 ? PLAT_AF_INET6 : PLAT_AF_INET), uint8_t(port >> 8),
                          uint8_t(port)};
        if (clib_bind(s, sa, v6 ? 28 : 16) != 0) {
            clib_close(s);
            return -1;
        }
        return s;
    }

    static std::string next_datagram(int s, int timeout_ms)
    {
        struct pollfd p = {s, POLLIN, 0};
        char buf[64];
        if (clib_poll(&p, 1, timeout_ms) <= 0)
            return "(none)";
        ssize_t n = clib_recv(s, buf, sizeof buf, 0);
        return n < 0 ? std::string("(error)") : std::string(buf, size_t(n));
    }

    // Every counter of one of the manager's statistics blocks (64-bit words, read through sysctl).
    std::vector<uint64_t> stats(const std::string &node)
    {
        std::string hexs = out_of(tool(SYSCTL) + " -n " + node + " 2>/dev/null");
        std::vector<uint64_t> v;
        for (size_t at = 2; at + 16 <= hexs.size(); at += 16) {
            uint64_t x = 0;
            for (int i = 7; i >= 0; i--)
                x = x << 8 | std::stoul(hexs.substr(at + size_t(i) * 2, 2), nullptr, 16);
            v.push_back(x);
        }
        return v;
    }
};

std::string IpsecHostile::why_not_, IpsecHostile::ns_, IpsecHostile::tap_, IpsecHostile::start_error_,
    IpsecHostile::root_path_;
std::unique_ptr<init_test::root_dir> IpsecHostile::root_;
std::unique_ptr<init_test::manager> IpsecHostile::mgr_;

constexpr const char *kEsp = "net.inet.esp.esp_stats";
constexpr const char *kAh = "net.inet.ah.ah_stats";
constexpr const char *kIpcomp = "net.inet.ipcomp.ipcomp_stats";
constexpr const char *kIpip = "net.inet.ipip.ipip_stats";
constexpr const char *kIpsec = "net.inet.ipsec.ipsecstats";

// The rows both families share: the packet, the statistics block and the counter that must rise.
constexpr Row kCommonRows[] = {
    {"replay", kEsp, ESP_STAT_REPLAY},
    {"bad_icv", kEsp, ESP_STAT_BADAUTH},
    {"esp_short", kEsp, ESP_STAT_HDROPS},
    {"esp_ragged", kEsp, ESP_STAT_BADILEN},
    {"esp_unknown_spi", kEsp, ESP_STAT_NOTDB},
    {"esp_pad_too_long", kEsp, ESP_STAT_BADILEN},
    {"esp_pad_wrong_byte", kEsp, ESP_STAT_BADENC},
    {"ah_short", kAh, AH_STAT_HDROPS},
    {"ah_tiny", kAh, AH_STAT_HDROPS},
    {"ah_bad_icv", kAh, AH_STAT_BADAUTH},
    // The inflater stops at a datagram's size and fails the request.
    {"ipcomp_bomb", kIpcomp, IPCOMP_STAT_NOXFORM},
    {"ipcomp_garbage", kIpcomp, IPCOMP_STAT_NOXFORM},
    {"ipcomp_nested", kIpcomp, IPCOMP_STAT_PDROPS},
    {"ipip_truncated", kIpip, IPIP_STAT_HDROPS},
    {"ipip_spoofed", kIpip, IPIP_STAT_SPOOF},
};

// IPv6's own: AH found behind a destination options header.
constexpr Row kIpv6Rows[] = {
    {"ah_behind_dstopts_bad_icv", kAh, AH_STAT_BADAUTH},
};

TEST_F(IpsecHostile, EachCraftedPacketIsDroppedAndCountedWhereItFails)
{
    ASSERT_EQ(row("good_ping"), "echo reply\n") << "ESP from scapy answered in ESP";
    expect_each_counted(kCommonRows, false);
    EXPECT_EQ(row("good_ping_again"), "echo reply\n") << "the manager still answers after the table";
}

// The same table over IPv6. The good packets are UDP datagrams in ESP to a socket of the
// manager's (port 7100, where the inbound policy asks for ESP), and AH behind destination
// options with a mutable option (its data counts as zeros in the ICV) to another.
TEST_F(IpsecHostile, EachCraftedIpv6PacketIsDroppedAndCountedWhereItFails)
{
    int s = udp_bound(true, 7100), ah = udp_bound(true, 7200);
    ASSERT_GE(s, 0);
    ASSERT_GE(ah, 0);
    EXPECT_EQ(row("udp_in_esp_first", true), "sent\n");
    EXPECT_EQ(next_datagram(s, 10000), "first") << "ESP from scapy over IPv6 delivered";
    EXPECT_EQ(row("ah_behind_dstopts", true), "sent\n");
    EXPECT_EQ(next_datagram(ah, 10000), "ah dstopts") << "AH behind destination options delivered";
    expect_each_counted(kCommonRows, true);
    expect_each_counted(kIpv6Rows, true);
    EXPECT_EQ(row("clear_to_protected", true), "sent\n");
    EXPECT_EQ(row("udp_in_esp_again", true), "sent\n");
    EXPECT_EQ(next_datagram(s, 10000), "again") << "the clear datagram was taken, or the manager died in the table";
    clib_close(s);
    clib_close(ah);
}

// A UDP socket of the manager's on port 7100, where the inbound policy asks for ESP: clear text
// is refused and counted, the same datagram in ESP is delivered.
TEST_F(IpsecHostile, ClearTextRefusedWherePolicyAsksForEsp)
{
    int s = udp_bound(false, 7100);
    ASSERT_GE(s, 0);
    uint64_t viol = stats(kIpsec)[IPSEC_STAT_IN_POLVIOL];
    EXPECT_EQ(row("clear_to_protected"), "sent\n");
    // The policy check counts the violation, and UDP's delivery counts it once more.
    for (int i = 0; i < 100 && stats(kIpsec)[IPSEC_STAT_IN_POLVIOL] < viol + 2; i++)
        usleep(50000);
    EXPECT_EQ(stats(kIpsec)[IPSEC_STAT_IN_POLVIOL], viol + 2);
    EXPECT_EQ(row("udp_in_esp"), "sent\n");
    EXPECT_EQ(next_datagram(s, 10000), "in esp") << "the clear datagram came first, or the protected one not at all";
    EXPECT_EQ(stats(kIpsec)[IPSEC_STAT_IN_POLVIOL], viol + 2);
    clib_close(s);
}

}  // namespace

namespace {

// IPsec's checked settings through the sysctl tool, under either family's name: a default
// policy takes only 0 or 1, a default level only 1 or 2, and a refused write changes nothing.
TEST_F(IpsecHostile, CheckedSettingsTakeOnlyTheirValues)
{
    struct Row {
        const char *node;
        const char *value;
        bool taken;
    } rows[] = {
        {"net.inet.ipsec.def_policy", "2", false},       {"net.inet.ipsec.def_policy", "-1", false},
        {"net.inet.ipsec.def_policy", "0", true},        {"net.inet.ipsec.def_policy", "1", true},
        {"net.inet.ipsec.esp_trans_deflev", "3", false}, {"net.inet.ipsec.esp_trans_deflev", "0", false},
        {"net.inet.ipsec.esp_trans_deflev", "2", true},  {"net.inet.ipsec.esp_trans_deflev", "1", true},
        {"net.inet.ipsec.ah_net_deflev", "5", false},    {"net.inet6.ipsec6.def_policy", "7", false},
        {"net.inet6.ipsec6.def_policy", "1", true},      {"net.inet6.ipsec6.esp_net_deflev", "2", true},
        {"net.inet6.ipsec6.esp_net_deflev", "1", true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.node) + "=" + r.value);
        std::string before = out_of(tool(SYSCTL) + " -n " + r.node + " 2>&1");
        int st = -1;
        std::string out = out_of(tool(SYSCTL) + " " + r.node + "=" + r.value + " 2>&1", &st);
        EXPECT_EQ(st == 0, r.taken) << out;
        std::string after = out_of(tool(SYSCTL) + " -n " + r.node + " 2>&1");
        EXPECT_EQ(after, r.taken ? std::string(r.value) + "\n" : before);
    }
}

// A datagram whose outbound policy asks for AH, with no AH SA: the send succeeds, a registered
// PF_KEY socket hears SADB_ACQUIRE for AH to the peer, and nothing reaches the peer in the clear.
TEST_F(IpsecHostile, OutputWithoutAnSaAcquiresAndSendsNothingInTheClear)
{
    int key = clib_socket(PLAT_AF_KEY, PLAT_SOCK_RAW, 2);
    ASSERT_GE(key, 0);
    const uint8_t reg[16] = {2, 7, 0, 2, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};  // REGISTER for AH
    ASSERT_EQ(clib_write(key, reg, sizeof reg), ssize_t(sizeof reg));
    // Linux listens where the datagram goes: a clear one would arrive.
    std::string listen = "ip netns exec " + ns_ + " timeout 30 " + PYTHON3 +
                         " -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                         "s.bind((\"192.0.2.1\", 7300)); s.settimeout(4); print(\"ready\", flush=True)\n"
                         "try:\n  print(s.recv(64).decode())\nexcept socket.timeout:\n  print(\"nothing\")'";
    FILE *linux_rx = popen(listen.c_str(), "r");
    ASSERT_NE(linux_rx, nullptr);
    char line[128] = {};
    ASSERT_NE(fgets(line, sizeof line, linux_rx), nullptr);
    EXPECT_STREQ(line, "ready\n");
    int s = clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    uint8_t to[16] = {16, PLAT_AF_INET, 7300 >> 8, 7300 & 0xff, 192, 0, 2, 1};
    EXPECT_EQ(clib_sendto(s, "clear?", 6, 0, to, sizeof to), 6) << "the send reports success while the SA is acquired";
    bool acquired = false;
    for (int i = 0; i < 50 && !acquired; i++) {
        struct pollfd p = {key, POLLIN, 0};
        if (clib_poll(&p, 1, 200) <= 0)
            continue;
        uint8_t msg[2048];
        ssize_t n = clib_read(key, msg, sizeof msg);
        acquired = n >= 16 && msg[1] == 6 && msg[3] == 2;  // SADB_ACQUIRE for AH
    }
    EXPECT_TRUE(acquired) << "no SADB_ACQUIRE for AH";
    std::string got;
    while (fgets(line, sizeof line, linux_rx) != nullptr)
        got += line;
    pclose(linux_rx);
    EXPECT_EQ(got, "nothing\n") << "the datagram left in the clear";
    clib_close(s);
    clib_close(key);
}

// The DF bit of a tunnel's outer IPv4 header under each setting of net.inet.ipsec.dfbit (0
// clear, 1 set, 2 copied from the inner header), for an inner packet with DF (a TCP SYN) and
// one without (a UDP datagram), as the namespace sees the ESP (NULL cipher: the inner header is
// readable behind the ESP header).
TEST_F(IpsecHostile, TunnelOuterDfFollowsTheSetting)
{
    std::string before = out_of(tool(SYSCTL) + " -n net.inet.ipsec.dfbit");
    const std::string sniff =
        "ip netns exec " + ns_ + " timeout 30 " + PYTHON3 +
        " -c 'from scapy.all import *\n"
        "conf.verb = 0\n"
        "t = AsyncSniffer(iface=conf.route.route(\"192.0.2.2\")[0], count=1, timeout=10, "
        "filter=\"ip proto 50 and src host 192.0.2.2 and dst host 192.0.2.5\")\n"
        "t.start(); time.sleep(1); print(\"ready\", flush=True); t.join()\n"
        "b = bytes(t.results[0][IP]) if t.results else b\"\"\n"
        "print(\"none\" if len(b) < 40 else \"outer %d inner %d\" % (b[6] >> 6 & 1, b[34] >> 6 & 1))'";
    for (int setting : {0, 1, 2})
        for (bool tcp : {true, false}) {
            SCOPED_TRACE("dfbit " + std::to_string(setting) + (tcp ? ", TCP" : ", UDP"));
            ASSERT_EQ(sh(tool(SYSCTL) + " net.inet.ipsec.dfbit=" + std::to_string(setting) + " >/dev/null"), 0);
            FILE *rx = popen(sniff.c_str(), "r");
            ASSERT_NE(rx, nullptr);
            char line[128] = {};
            ASSERT_NE(fgets(line, sizeof line, rx), nullptr);
            ASSERT_STREQ(line, "ready\n");
            int s = clib_socket(PLAT_AF_INET, tcp ? PLAT_SOCK_STREAM : PLAT_SOCK_DGRAM, 0);
            ASSERT_GE(s, 0);
            uint8_t from[16] = {16, PLAT_AF_INET, 0, 0, 198, 51, 100, 2};
            uint8_t to[16] = {16, PLAT_AF_INET, 7400 >> 8, 7400 & 0xff, 203, 0, 113, 1};
            ASSERT_EQ(clib_bind(s, from, sizeof from), 0);
            if (tcp) {
                int on = 1;
                clib_ioctl(s, PLAT_FIONBIO, &on);
                clib_connect(s, to, sizeof to);  // the SYN is all that is needed
            } else {
                EXPECT_EQ(clib_sendto(s, "df?", 3, 0, to, sizeof to), 3);
            }
            std::string got;
            while (fgets(line, sizeof line, rx) != nullptr)
                got += line;
            pclose(rx);
            clib_close(s);
            int inner = tcp ? 1 : 0;
            int outer = setting == 2 ? inner : setting;
            EXPECT_EQ(got, "outer " + std::to_string(outer) + " inner " + std::to_string(inner) + "\n");
        }
    sh(tool(SYSCTL) + " net.inet.ipsec.dfbit=" + before + " >/dev/null");
}

// ICMP "fragmentation needed" quoting our ESP lowers the path MTU to the peer only when the
// quoted SPI names a live SA of ours.
TEST_F(IpsecHostile, FragmentationNeededAboutOurEspSetsThePathMtu)
{
    auto mtu = [&] {
        std::string out = out_of(tool(ROUTE) + " -n get 192.0.2.1 2>&1");
        size_t head = out.find("mtu");
        size_t nl = head == std::string::npos ? head : out.find('\n', head);
        if (nl == std::string::npos)
            return std::string("(no table) ") + out;
        std::istringstream values(out.substr(nl + 1));
        std::vector<std::string> cols;
        for (std::string v; values >> v;)
            cols.push_back(v);
        return cols.size() > 6 ? cols[6] : std::string("(short) ") + out;
    };
    std::string before = mtu();
    EXPECT_EQ(row("pmtu_no_sa"), "sent\n");
    usleep(500000);
    EXPECT_EQ(mtu(), before) << "a report about an SPI of no SA of ours";
    EXPECT_EQ(row("pmtu_live_sa"), "sent\n");
    std::string after;
    for (int i = 0; i < 50 && (after = mtu()) == before; i++)
        usleep(100000);
    EXPECT_EQ(after, "1200");
}

}  // namespace

namespace {

// The inner ECN codepoint of a tunnel packet after decapsulation, for every pair of outer and
// inner codepoints: with ECN allowed (net.inet.ipsec.ecn 1) as RFC 6040 gives it (a congestion
// mark reaches an ECN-capable packet, ECT(1) outside turns ECT(0) into ECT(1), a marked packet
// that is not ECN-capable is dropped and counted); by default the inner header is never changed.
// The manager forwards the inner datagram back to the namespace, which reads its codepoint.
TEST_F(IpsecHostile, EcnAtDecapsulationFollowsTheTunnelsMode)
{
    constexpr int kNotEct = 0, kEct1 = 1, kEct0 = 2, kCe = 3;
    struct Case {
        int mode, outer, inner;
        const char *want;
    } cases[] = {
        {1, kNotEct, kNotEct, "ecn 0"}, {1, kEct0, kNotEct, "ecn 0"}, {1, kEct1, kNotEct, "ecn 0"},
        {1, kCe, kNotEct, "dropped"},   {1, kNotEct, kEct0, "ecn 2"}, {1, kEct0, kEct0, "ecn 2"},
        {1, kEct1, kEct0, "ecn 1"},     {1, kCe, kEct0, "ecn 3"},     {1, kNotEct, kEct1, "ecn 1"},
        {1, kEct0, kEct1, "ecn 1"},     {1, kEct1, kEct1, "ecn 1"},   {1, kCe, kEct1, "ecn 3"},
        {1, kNotEct, kCe, "ecn 3"},     {1, kEct0, kCe, "ecn 3"},     {1, kEct1, kCe, "ecn 3"},
        {1, kCe, kCe, "ecn 3"},         {0, kCe, kEct0, "ecn 2"},     {0, kCe, kNotEct, "ecn 0"},
        {0, kEct1, kEct0, "ecn 2"},
    };
    std::string ecn_before = out_of(tool(SYSCTL) + " -n net.inet.ipsec.ecn");
    std::string fwd_before = out_of(tool(SYSCTL) + " -n net.inet.ip.forwarding");
    ASSERT_EQ(sh(tool(SYSCTL) + " net.inet.ip.forwarding=1 >/dev/null"), 0);
    int seq = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + ", outer " + std::to_string(c.outer) + ", inner " +
                     std::to_string(c.inner));
        ASSERT_EQ(sh(tool(SYSCTL) + " net.inet.ipsec.ecn=" + std::to_string(c.mode) + " >/dev/null"), 0);
        uint64_t drops = stats(kIpip)[IPIP_STAT_HDROPS];
        std::string got =
            out_of("ip netns exec " + ns_ + " timeout 60 " + PYTHON3 + " " + HOSTILE_PY + " ecn " +
                   std::to_string(c.outer) + " " + std::to_string(c.inner) + " " + std::to_string(seq++) + " 2>&1");
        EXPECT_EQ(got, std::string(c.want) + "\n");
        EXPECT_EQ(stats(kIpip)[IPIP_STAT_HDROPS], drops + (std::string(c.want) == "dropped" ? 1 : 0));
    }
    sh(tool(SYSCTL) + " net.inet.ipsec.ecn=" + ecn_before + " >/dev/null");
    sh(tool(SYSCTL) + " net.inet.ip.forwarding=" + fwd_before + " >/dev/null");
}

}  // namespace

namespace {

// ICMPv6 "packet too big" quoting our ESP: a report matched to a live SA of ours counts as
// validated, so its MTU below IPv6's minimum brings the path MTU down to that minimum (1280);
// the same report about an SPI of no SA of ours is not validated and
// changes nothing. A connected socket's IPV6_PATHMTU reports the path MTU.
TEST_F(IpsecHostile, PacketTooBigAboutOurEspSetsThePathMtuAndTheSockets)
{
    int s = clib_socket(PLAT_AF_INET6, PLAT_SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    uint8_t to[28] = {28, PLAT_AF_INET6, 0, 9, 0, 0, 0, 0, 0x20, 0x01, 0x0d, 0xb8};
    to[23] = 1;  // 2001:db8::1, port 9
    ASSERT_EQ(clib_connect(s, to, sizeof to), 0);
    auto socket_mtu = [&] {
        uint8_t info[32] = {};  // the peer's address, then the MTU
        uint32_t len = sizeof info;
        if (clib_getsockopt(s, 41 /* IPPROTO_IPV6 */, 44 /* IPV6_PATHMTU */, info, &len) != 0 || len != sizeof info)
            return -1;
        uint32_t mtu;
        std::memcpy(&mtu, info + 28, 4);
        return int(mtu);
    };
    EXPECT_EQ(socket_mtu(), 1500);
    EXPECT_EQ(row("pmtu_no_sa", true), "sent\n");
    usleep(500000);
    EXPECT_EQ(socket_mtu(), 1500) << "a report about an SPI of no SA of ours";
    EXPECT_EQ(row("pmtu_live_sa", true), "sent\n");
    int after = 0;
    for (int i = 0; i < 50 && (after = socket_mtu()) == 1500; i++)
        usleep(100000);
    EXPECT_EQ(after, 1280);
    clib_close(s);
}

}  // namespace
