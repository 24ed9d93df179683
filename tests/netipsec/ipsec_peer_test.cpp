// The manager's IPsec against Linux's in the peer machine (qemu): the manager's TAP and the
// machine's joined by a bridge in a namespace of the test's own (the bridge holds 192.0.2.1 for
// captures; the manager is 192.0.2.2 and 2001:db8::2, the machine 192.0.2.9 and 2001:db8::9;
// inner tunnel addresses 198.51.100.2 and 2001:db8:1::2 on the manager's side, 203.0.113.9 and
// 2001:db8:2::9 on the machine's). Each row of a matrix sets SAs and policies on both sides
// (tools/pfkey on ours, ip xfrm on Linux's), pings across (both ways where the manager can
// ping), moves data over TCP hashed on both ends, and leaves Linux's error counters as they
// were; tshark decrypts the ESP we sent with the same keys and checks its ICV. One boot of the
// machine serves every row.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <poll.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "build_dir.h"
#include "ltap_wait.h"
#include "manager.h"
#include "peer_vm.h"
#include "plat/clib.h"
#include "shell.h"

using korvan_test::out_of;
using korvan_test::PeerVm;
using korvan_test::sh;

namespace {

// Keys: distinct bytes per algorithm, written the way both tools take them.
const std::string kAes128 = "0x00112233445566778899aabbccddeeff";
const std::string kAes192 = "0x00112233445566778899aabbccddeeff0011223344556677";
const std::string kAes256 = "0x00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string k3des = "0x0123456789abcdef23456789abcdef01456789abcdef0123";
const std::string kDes = "0x0123456789abcdef";
const std::string kBf = "0x0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string kCast = "0x8796a5b4c3d2e1f00f1e2d3c4b5a6978";
const std::string kMd5 = "0x00112233445566778899aabbccddeeff";
const std::string kSha1 = "0x0123456789abcdef0123456789abcdef01234567";
const std::string kSha256 = "0x0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kXcbc = "0xfedcba98765432100123456789abcdef";
const std::string kSha384 = "0x0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
                            "0123456789abcdef0123456789abcdef";
const std::string kSha512 = "0xfedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210"
                            "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
const std::string kRmd160 = "0x76543210fedcba9876543210fedcba9876543210";

struct Cipher {
    const char *ours;    // pfkey's name
    const char *linux_;  // ip xfrm's
    const char *tshark;  // tshark's ESP SA table
    std::string key;
};
struct Auth {
    const char *ours, *linux_, *tshark;
    std::string key;
};

const Cipher kAesC = {"aes-cbc", "cbc(aes)", "AES-CBC [RFC3602]", kAes128};
const Cipher kAes192C = {"aes-cbc", "cbc(aes)", "AES-CBC [RFC3602]", kAes192};
const Cipher kAes256C = {"aes-cbc", "cbc(aes)", "AES-CBC [RFC3602]", kAes256};
const Cipher k3desC = {"3des-cbc", "cbc(des3_ede)", "TripleDES-CBC [RFC2451]", k3des};
const Cipher kDesC = {"des-cbc", "cbc(des)", "DES-CBC [RFC2405]", kDes};
const Cipher kBfC = {"blowfish-cbc", "cbc(blowfish)", "BLOWFISH-CBC [RFC2451]", kBf};
const Cipher kCastC = {"cast128-cbc", "cbc(cast5)", "CAST5-CBC [RFC2144]", kCast};
const Cipher kNullC = {"null", "ecb(cipher_null)", "NULL", ""};

const Auth kMd5A = {"hmac-md5", "hmac(md5)", "HMAC-MD5-96 [RFC2403]", kMd5};
const Auth kSha1A = {"hmac-sha1", "hmac(sha1)", "HMAC-SHA-1-96 [RFC2404]", kSha1};
// SHA-256 at the 96 bits every authenticator keeps here; Linux must be told so.
const Auth kSha256A = {"hmac-sha256", "hmac(sha256)", "HMAC-SHA-256-96 [draft-ietf-ipsec-ciph-sha-256-00]", kSha256};
const Auth kXcbcA = {"aes-xcbc-mac", "xcbc(aes)", "ANY 96 bit authentication [no checking]", kXcbc};
// (AH only: tshark's table is for ESP.)
const Auth kSha384A = {"hmac-sha384", "hmac(sha384)", "", kSha384};
const Auth kSha512A = {"hmac-sha512", "hmac(sha512)", "", kSha512};
const Auth kRmd160A = {"hmac-ripemd160", "hmac(rmd160)", "", kRmd160};

// Address families of a row: transport over IPv4 or IPv6, or a tunnel (inner, then outer).
enum class Net {
    T4,
    T6,
    Tun44,
    Tun66,
    Tun46,
    Tun64
};

struct Ends {
    std::string ours, theirs;  // outer end-points
    std::string inner_ours, inner_theirs;
    bool inner_v4 = true, outer_v4 = true, tunnel = false;
};

Ends ends_of(Net n)
{
    switch (n) {
    case Net::T4:
        return {"192.0.2.2", "192.0.2.9", "192.0.2.2", "192.0.2.9", true, true, false};
    case Net::T6:
        return {"2001:db8::2", "2001:db8::9", "2001:db8::2", "2001:db8::9", false, false, false};
    case Net::Tun44:
        return {"192.0.2.2", "192.0.2.9", "198.51.100.2", "203.0.113.9", true, true, true};
    case Net::Tun66:
        return {"2001:db8::2", "2001:db8::9", "2001:db8:1::2", "2001:db8:2::9", false, false, true};
    case Net::Tun46:
        return {"2001:db8::2", "2001:db8::9", "198.51.100.2", "203.0.113.9", true, false, true};
    case Net::Tun64:
        return {"192.0.2.2", "192.0.2.9", "2001:db8:1::2", "2001:db8:2::9", false, true, true};
    }
    return {};
}

// One step of a bundle on both sides.
struct Step {
    const char *proto;  // esp, ah, ipcomp
    const Cipher *cipher = nullptr;
    const Auth *auth = nullptr;
    bool raw_cpi = false;
    const char *natt = nullptr;  // espinudp or espinudp-nonike
    uint16_t natt_port = 0;
};

struct Row {
    std::string name;
    Net net;
    std::vector<Step> steps;
    bool compressible = false;  // the TCP data and pings are worth compressing
};

void inet_pton4(const char *text, uint8_t *out)
{
    unsigned a, b, c, d;
    std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d);
    out[0] = uint8_t(a), out[1] = uint8_t(b), out[2] = uint8_t(c), out[3] = uint8_t(d);
}
void inet_pton6(const char *text, uint8_t *out)
{
    // Only the forms the test uses: groups with one "::" run of zeros.
    std::string t = text;
    std::vector<uint16_t> head, tail;
    size_t dc = t.find("::");
    auto groups = [](const std::string &part, std::vector<uint16_t> &g) {
        std::istringstream in(part);
        std::string x;
        while (std::getline(in, x, ':'))
            if (!x.empty())
                g.push_back(uint16_t(std::stoul(x, nullptr, 16)));
    };
    groups(t.substr(0, dc), head);
    if (dc != std::string::npos)
        groups(t.substr(dc + 2), tail);
    std::vector<uint16_t> all(head);
    all.resize(8 - tail.size(), 0);
    all.insert(all.end(), tail.begin(), tail.end());
    for (int i = 0; i < 8; i++) {
        out[2 * i] = uint8_t(all[size_t(i)] >> 8);
        out[2 * i + 1] = uint8_t(all[size_t(i)]);
    }
}

// A socket address of either family (by the text's form) for the manager's sockets: its length.
uint32_t sockaddr_of(const std::string &addr, uint16_t port, uint8_t out[28])
{
    bool v6 = addr.find(':') != std::string::npos;
    std::memset(out, 0, 28);
    out[0] = v6 ? 28 : 16;
    out[1] = v6 ? PLAT_AF_INET6 : PLAT_AF_INET;
    out[2] = uint8_t(port >> 8), out[3] = uint8_t(port);
    if (v6)
        inet_pton6(addr.c_str(), out + 8);
    else
        inet_pton4(addr.c_str(), out + 4);
    return out[0];
}

// A TCP server of the manager's for one connection: reads n bytes, sends them back, closes.
class TcpEcho {
public:
    TcpEcho(const std::string &addr, uint16_t port, long n) : n_(n)
    {
        uint8_t sa[28];
        uint32_t len = sockaddr_of(addr, port, sa);
        s_ = clib_socket(sa[1], PLAT_SOCK_STREAM, 0);
        ok_ = s_ >= 0 && clib_bind(s_, sa, len) == 0 && clib_listen(s_, 1) == 0;
        if (ok_)
            thread_ = std::thread([this] { serve(); });
    }
    ~TcpEcho()
    {
        stop_ = true;
        // A send blocked on a peer that stopped reading ends with the connection.
        if (int c = conn_.load(); c >= 0)
            clib_shutdown(c, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        if (s_ >= 0)
            clib_close(s_);
    }
    bool listening() const { return ok_; }
    long echoed() const { return echoed_; }

private:
    // Waits (bounded, and only while the owner wants it) until fd can be read.
    bool readable(int fd)
    {
        for (int i = 0; i < 1200 && !stop_; i++) {
            struct pollfd p = {fd, POLLIN, 0};
            if (clib_poll(&p, 1, 100) > 0)
                return true;
        }
        return false;
    }
    void serve()
    {
        if (!readable(s_))
            return;
        int c = clib_accept(s_, nullptr, nullptr);
        if (c < 0)
            return;
        conn_ = c;
        std::vector<char> data;
        char buf[16384];
        while (static_cast<long>(data.size()) < n_) {
            if (!readable(c))
                break;
            ssize_t r = clib_recv(c, buf, sizeof buf, 0);
            if (r <= 0)
                break;
            data.insert(data.end(), buf, buf + r);
        }
        for (size_t off = 0; off < data.size();) {
            ssize_t w = clib_send(c, data.data() + off, data.size() - off, 0);
            if (w <= 0)
                break;
            off += size_t(w);
            echoed_ = long(off);
        }
        conn_ = -1;
        clib_close(c);
    }
    long n_;
    std::atomic<bool> stop_{false};
    std::atomic<int> conn_{-1};
    int s_ = -1;
    bool ok_ = false;
    std::atomic<long> echoed_{0};
    std::thread thread_;
};

// A UDP socket of the manager's that takes ESP in UDP on its port (encap type 1 or 2).
class EncapSocket {
public:
    EncapSocket(uint16_t port, int type)
    {
        s_ = clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0);
        uint8_t sin[16] = {16, PLAT_AF_INET, uint8_t(port >> 8), uint8_t(port)};
        constexpr int kUdpEncap = 100;
        ok_ = s_ >= 0 && clib_bind(s_, sin, sizeof sin) == 0 &&
              clib_setsockopt(s_, PLAT_IPPROTO_UDP, kUdpEncap, &type, sizeof type) == 0;
    }
    ~EncapSocket()
    {
        if (s_ >= 0)
            clib_close(s_);
    }
    bool ok() const { return ok_; }

private:
    int s_ = -1;
    bool ok_ = false;
};

std::string cannot_run()
{
    std::string why = PeerVm::unavailable();
    if (!why.empty())
        return why;
    for (const char *tool : {TSHARK, "/usr/bin/tcpdump", PING})
        if (access(tool, X_OK) != 0)
            return std::string(tool) + " is missing (scripts/setup installs it)";
    return "";
}

uint32_t spi_of(int row, int step, bool outbound)
{
    return 0x2000u + uint32_t(row) * 16 + uint32_t(step) * 2 + (outbound ? 1 : 0);
}

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

// The machine's /proc/net/xfrm_stat as name -> value.
std::map<std::string, long> xfrm_stats(const std::string &text)
{
    std::map<std::string, long> m;
    std::istringstream in(text);
    std::string name;
    long v;
    while (in >> name >> v)
        if (name.rfind("Xfrm", 0) == 0)
            m[name] = v;
    return m;
}

class IpsecPeer : public ::testing::Test {
protected:
    static std::string why_not_, ns_, tapm_, tapq_, start_error_, root_path_;
    static std::unique_ptr<init_test::root_dir> root_;
    static std::unique_ptr<init_test::manager> mgr_;
    static PeerVm *vm_;
    std::string pcap_;
    std::vector<std::string> tshark_sas_;

    static bool step_ok(const std::string &s)
    {
        if (sh(s + " 2>&1") == 0)
            return true;
        start_error_ = "failed: " + s;
        return false;
    }
    static std::string tool(const char *path) { return "KORVAN_ROOT=" + root_path_ + " " + std::string(path); }

    static void SetUpTestSuite()
    {
        why_not_ = cannot_run();
        if (!why_not_.empty())
            return;
        std::string id = std::to_string(getpid());
        ns_ = "kip" + id;
        tapm_ = "kip" + id + "m";
        tapq_ = "kip" + id + "q";
        if (sh("ip tuntap add dev " + tapm_ + " mode tap") != 0) {
            start_error_ = "cannot make the TAP " + tapm_;
            return;
        }
        unsetenv("KORVAN_ROOT");
        root_ = std::make_unique<init_test::root_dir>();
        root_path_ = root_->path();
        mgr_ = std::make_unique<init_test::manager>(
            *root_,
            std::vector<std::string>{"-p", "tcpip", "ipsec", "-d", std::string(KORVAN_MODULES_DIR) + "/nmod-ltap.so",
                                     "ifname=" + tapm_ + ",mac=02:00:00:00:00:02"});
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
                 "ip link set " + tapm_ + " netns " + ns_,
                 n + "tuntap add dev " + tapq_ + " mode tap",
                 n + "link add name kbr0 type bridge",
                 n + "link set " + tapm_ + " master kbr0",
                 n + "link set " + tapq_ + " master kbr0",
                 "ip netns exec " + ns_ + " sysctl -qw net.ipv6.conf.kbr0.disable_ipv6=1",
                 n + "link set " + tapm_ + " up",
                 n + "link set " + tapq_ + " up",
                 n + "link set kbr0 up",
                 n + "addr add 192.0.2.1/24 dev kbr0",
             })
            if (!step_ok(s))
                return;
        std::string ifc = tool(IFCONFIG), route = tool(ROUTE);
        for (const std::string &s : {
                 ifc + " ltap0 inet 192.0.2.2 netmask 255.255.255.0 up",
                 ifc + " ltap0 inet 198.51.100.2 netmask 255.255.255.255 alias",
                 ifc + " ltap0 inet6 2001:db8::2 prefixlen 64",
                 ifc + " ltap0 inet6 2001:db8:1::2 prefixlen 128",
                 route + " -q add -host 203.0.113.9 192.0.2.9",
                 route + " -q add -inet6 -host 2001:db8:2::9 2001:db8::9",
             })
            if (!step_ok(s))
                return;
        std::string overlay = "/tmp/" + ns_ + "-overlay.cpio.gz";
        if (!PeerVm::make_overlay(
                {{korvan_test::build_path("tests/netipsec/udp_encap_hold"), "/usr/bin/udp-encap-hold"},
                 {korvan_test::build_path("tests/netipsec/udp6_dstopts_send"), "/usr/bin/udp6-dstopts-send"}},
                overlay, &start_error_))
            return;
        vm_ = new PeerVm;
        korvan_test::PeerVmOptions o;
        o.netns = ns_;
        o.tap = tapq_;
        o.overlays = {overlay};
        bool started = vm_->start(o, &start_error_);
        unlink(overlay.c_str());
        if (!started) {
            delete vm_;
            vm_ = nullptr;
            return;
        }
        std::printf("peer machine boot: %.1f s\n", vm_->boot_seconds());
        auto r = vm_->run(
            "I=/usr/sbin/ip; $I link set eth0 up && $I addr add 192.0.2.9/24 dev eth0 && "
            "$I -6 addr add 2001:db8::9/64 dev eth0 nodad && "
            "$I link add vmd0 type dummy && $I link set vmd0 up && $I addr add 203.0.113.9/32 dev vmd0 && "
            "$I -6 addr add 2001:db8:2::9/128 dev vmd0 nodad && "
            "$I route add 198.51.100.2/32 dev eth0 src 203.0.113.9 && "
            "$I -6 route add 2001:db8:1::2/128 dev eth0 src 2001:db8:2::9 && "
            "modprobe xfrm_user; modprobe esp4; modprobe esp6; modprobe ah4; modprobe ah6; modprobe xfrm4_tunnel; "
            "modprobe ipcomp; modprobe ipcomp6; modprobe xfrm6_tunnel; modprobe tunnel4; modprobe tunnel6; "
            "ping -c 1 -W 5 192.0.2.2 >/dev/null && ping6 -c 1 -W 5 2001:db8::2 >/dev/null",
            120000);
        if (!r.done || r.status != 0)
            start_error_ = "the machine does not reach the manager: " + r.out;
    }

    static void TearDownTestSuite()
    {
        delete vm_;
        vm_ = nullptr;
        if (mgr_) {
            int st = mgr_->terminate();
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << mgr_->log_text();
        }
        mgr_.reset();
        root_.reset();
        if (!ns_.empty()) {
            sh("ip netns del " + ns_ + " 2>/dev/null");
            sh("ip link del " + tapm_ + " 2>/dev/null");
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
        ASSERT_NE(vm_, nullptr);
        pcap_ = "/tmp/" + ns_ + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcap";
        start_capture();
    }
    void TearDown() override
    {
        stop_capture();
        if (HasFailure())
            std::printf("capture kept: %s\n", pcap_.c_str());
        else if (!pcap_.empty())
            std::remove(pcap_.c_str());
    }

    korvan_test::PeerResult on_vm(const std::string &cmd, int timeout_ms = 60000) { return vm_->run(cmd, timeout_ms); }

    // The upper-layer selectors of a row's policies, in pfkey's words or (for Linux) ip xfrm's.
    static std::vector<const char *> uppers_of(Net net, bool for_linux)
    {
        if (net != Net::T6)
            return {for_linux ? "" : "any"};
        if (for_linux)
            return {" proto ipv6-icmp", " proto tcp", " proto udp"};
        return {"58", "6", "17"};
    }

    // Our side of a row: SAs in both directions and both policies, through tools/pfkey.
    std::string our_config(int idx, const Row &row)
    {
        Ends e = ends_of(row.net);
        std::string c = "flush;\nspdflush;\n";
        std::string req_out, req_in;
        for (size_t i = 0; i < row.steps.size(); i++) {
            const Step &s = row.steps[i];
            for (bool out : {true, false}) {
                std::string src = out ? e.ours : e.theirs, dst = out ? e.theirs : e.ours;
                uint32_t spi = spi_of(idx, int(i), out);
                c += "add " + src + " " + dst + " " + s.proto + " " + hex(spi);
                c += e.tunnel ? " -m tunnel" : " -m transport";
                c += " -r 32";
                if (s.cipher != nullptr)
                    c += std::string(" -E ") + s.cipher->ours + " " + (s.cipher->key.empty() ? "\"\"" : s.cipher->key);
                if (s.auth != nullptr)
                    c += std::string(" -A ") + s.auth->ours + " " + s.auth->key;
                if (std::string(s.proto) == "ipcomp")
                    c += " -C deflate";
                if (s.raw_cpi)
                    c += " -f rawcpi";
                if (s.natt != nullptr)
                    c += std::string(" -n ") + s.natt + " " + std::to_string(s.natt_port) + " " +
                         std::to_string(s.natt_port);
                c += ";\n";
            }
            bool comp = std::string(s.proto) == "ipcomp";
            std::string mode = e.tunnel ? "tunnel" : "transport";
            std::string level = comp ? "use" : "require";
            req_out +=
                std::string(" ") + s.proto + "/" + mode + "/" + (e.tunnel ? e.ours + "-" + e.theirs : "") + "/" + level;
            req_in +=
                std::string(" ") + s.proto + "/" + mode + "/" + (e.tunnel ? e.theirs + "-" + e.ours : "") + "/" + level;
        }
        // The policy database takes no tunnel of the other family (such a tunnel is a socket's own
        // policy, set where the socket is made).
        if (e.inner_v4 != e.outer_v4)
            return c;
        // Over IPv6 transport only ICMPv6, TCP and UDP are protected (neighbour discovery after
        // the first pings is in ICMPv6 too, but the caches were filled before).
        for (const char *upper : uppers_of(row.net, false)) {
            c += "spdadd " + e.inner_ours + " " + e.inner_theirs + " " + upper + " -P out ipsec" + req_out + ";\n";
            c += "spdadd " + e.inner_theirs + " " + e.inner_ours + " " + upper + " -P in ipsec" + req_in + ";\n";
        }
        return c;
    }

    // Linux's side of the same row, as one shell line for the machine.
    std::string linux_config(int idx, const Row &row)
    {
        Ends e = ends_of(row.net);
        std::string c = "I=/usr/sbin/ip; $I xfrm state flush; $I xfrm policy flush; pkill udp-encap-hold; ";
        std::string tmpl_out, tmpl_in;
        std::string mode = e.tunnel ? "tunnel" : "transport";
        for (size_t i = 0; i < row.steps.size(); i++) {
            const Step &s = row.steps[i];
            bool comp = std::string(s.proto) == "ipcomp";
            std::string lproto = comp ? "comp" : s.proto;
            for (bool out : {true, false}) {
                // The machine's outbound is our inbound.
                std::string src = out ? e.theirs : e.ours, dst = out ? e.ours : e.theirs;
                uint32_t spi = spi_of(idx, int(i), !out);
                if (comp && !s.raw_cpi)
                    spi = 2;  // the well-known CPI of deflate
                c += "$I xfrm state add src " + src + " dst " + dst + " proto " + lproto + " spi " + hex(spi) +
                     " mode " + mode + " reqid " + std::to_string(idx * 4 + int(i) + (out ? 1 : 2));
                if (s.cipher != nullptr)
                    c += std::string(" enc '") + s.cipher->linux_ + "' " +
                         (s.cipher->key.empty() ? "''" : s.cipher->key);
                if (s.auth != nullptr)
                    c += std::string(" auth-trunc '") + s.auth->linux_ + "' " + s.auth->key + " 96";
                if (comp)
                    c += " comp deflate";
                if (s.natt != nullptr)
                    c += std::string(" encap ") + s.natt + " " + std::to_string(s.natt_port) + " " +
                         std::to_string(s.natt_port) + " 0.0.0.0";
                if (!comp)
                    c += " replay-window 32";
                // A tunnel of the other family carries the inner family in the SA's selector:
                // without it Linux takes the selector of the outer family, which no inner packet
                // matches.
                if (e.inner_v4 != e.outer_v4) {
                    std::string plen = e.inner_v4 ? "/32" : "/128";
                    std::string isrc = out ? e.inner_theirs : e.inner_ours, idst = out ? e.inner_ours : e.inner_theirs;
                    c += " sel src " + isrc + plen + " dst " + idst + plen;
                }
                c += " && ";
            }
            std::string level = comp ? " level use" : "";
            tmpl_out += " tmpl src " + e.theirs + " dst " + e.ours + " proto " + lproto + " mode " + mode + " reqid " +
                        std::to_string(idx * 4 + int(i) + 1) + level;
            tmpl_in += " tmpl src " + e.ours + " dst " + e.theirs + " proto " + lproto + " mode " + mode + " reqid " +
                       std::to_string(idx * 4 + int(i) + 2) + level;
            if (s.natt != nullptr)
                c += "{ udp-encap-hold " + std::to_string(s.natt_port) + " " +
                     (std::string(s.natt) == "espinudp" ? "2" : "1") + " & } && " +
                     korvan_test::udp_bound_command(s.natt_port) + " && pidof udp-encap-hold && ";
        }
        std::string plen = e.inner_v4 ? "/32" : "/128";
        std::string priority;
        // Linux checks its inbound policy on a datagram before its UDP socket takes the ESP out
        // of it (a key daemon exempts its own socket): the carrying datagrams pass by a policy of
        // their own, ahead of the row's.
        for (const Step &s : row.steps)
            if (s.natt != nullptr) {
                c += "$I xfrm policy add src " + e.ours + "/32 dst " + e.theirs + "/32 proto udp dport " +
                     std::to_string(s.natt_port) + " dir in priority 10 action allow && ";
                priority = " priority 100";
            }
        std::vector<const char *> uppers = uppers_of(row.net, true);
        for (size_t i = 0; i < uppers.size(); i++) {
            std::string upper = std::string(uppers[i]) + priority;
            c += "$I xfrm policy add src " + e.inner_theirs + plen + " dst " + e.inner_ours + plen + upper +
                 " dir out" + tmpl_out + " && ";
            c += "$I xfrm policy add src " + e.inner_ours + plen + " dst " + e.inner_theirs + plen + upper + " dir in" +
                 tmpl_in + (i + 1 < uppers.size() ? " && " : "");
        }
        return c;
    }

    void add_tshark_sas(int idx, const Row &row)
    {
        Ends e = ends_of(row.net);
        for (size_t i = 0; i < row.steps.size(); i++) {
            const Step &s = row.steps[i];
            if (std::string(s.proto) != "esp")
                continue;
            for (bool out : {true, false}) {
                std::string src = out ? e.ours : e.theirs, dst = out ? e.theirs : e.ours;
                char spi[16];
                std::snprintf(spi, sizeof spi, "0x%08x", spi_of(idx, int(i), out));
                tshark_sas_.push_back(std::string("-o 'uat:esp_sa:\"") + (e.outer_v4 ? "IPv4" : "IPv6") + "\",\"" +
                                      src + "\",\"" + dst + "\",\"" + spi + "\",\"" + s.cipher->tshark + "\",\"" +
                                      (s.cipher->key.empty() ? "" : s.cipher->key) + "\",\"" + s.auth->tshark +
                                      "\",\"" + s.auth->key + "\"'");
            }
        }
    }

    // The machine sends n bytes to our echo server at dst over TCP; both digests it prints of
    // what went and what came back must agree, and every byte must have come back.
    bool tcp_through(const std::string &dst, uint16_t port, bool compressible)
    {
        const long n = 65536;
        TcpEcho echo(dst, port, n);
        if (!echo.listening())
            return false;
        std::string make = compressible ? "yes 'IPsec payload that deflates well' | head -c 65536 >/tmp/tx"
                                        : "head -c 65536 /dev/urandom >/tmp/tx";
        auto r = on_vm(make + " && md5sum </tmp/tx && nc -w 20 " + dst + " " + std::to_string(port) +
                           " </tmp/tx >/tmp/rx; md5sum </tmp/rx",
                       90000);
        std::string o = r.out;
        size_t a = o.find("  -");
        size_t b = a == std::string::npos ? a : o.find("  -", a + 3);
        bool same = r.done && a != std::string::npos && b != std::string::npos && a >= 32 && b >= 32 &&
                    o.substr(a - 32, 32) == o.substr(b - 32, 32);
        if (!same || echo.echoed() != n)
            std::printf("TCP: %ld bytes echoed, the machine printed:\n%s\n", echo.echoed(), o.c_str());
        return same && echo.echoed() == n;
    }

    // A TCP connection of ours from the inner address to the machine's, whose socket carries its
    // own outbound policy (IP_IPSEC_POLICY: ESP in a tunnel between the outer end-points, of the
    // other family); the machine hashes what it received against the same bytes made there.
    bool tcp_out_with_socket_policy(const Ends &e, uint16_t port)
    {
        // The machine's listener, waited for in its socket tables.
        auto r = on_vm("rm -f /tmp/rx; { busybox setsid nc -l -p " + std::to_string(port) +
                           " </dev/null >/tmp/rx 2>/dev/null & } ; " + korvan_test::tcp_listening_command(port),
                       90000);
        if (!r.done || r.status != 0) {
            std::printf("no listener on the machine's port %u:\n%s\n", unsigned(port), r.out.c_str());
            return false;
        }
        // The request's tunnel end-points are of the outer family, the socket of the inner one.
        size_t salen = e.outer_v4 ? 16 : 28;
        std::vector<uint8_t> pol(16 + 8 + 2 * salen, 0);
        pol[0] = uint8_t(pol.size() / 8);
        pol[2] = 18;  // policy extension
        pol[4] = 2;   // ipsec
        pol[6] = 2;   // outbound
        uint8_t *rq = pol.data() + 16;
        rq[0] = uint8_t(8 + 2 * salen);
        rq[2] = 50;  // ESP
        rq[4] = 2;   // tunnel
        rq[5] = 2;   // require
        for (int i = 0; i < 2; i++) {
            uint8_t *sa = rq + 8 + salen * size_t(i);
            const std::string &end = i == 0 ? e.ours : e.theirs;
            sa[0] = uint8_t(salen);
            sa[1] = e.outer_v4 ? PLAT_AF_INET : PLAT_AF_INET6;
            if (e.outer_v4)
                inet_pton4(end.c_str(), sa + 4);
            else
                inet_pton6(end.c_str(), sa + 8);
        }
        int s = clib_socket(e.inner_v4 ? PLAT_AF_INET : PLAT_AF_INET6, PLAT_SOCK_STREAM, 0);
        constexpr int kIpIpsecPolicy = 22, kIpv6IpsecPolicy = 28;
        bool ok = s >= 0 && (e.inner_v4 ? clib_setsockopt(s, 0, kIpIpsecPolicy, pol.data(), socklen_t(pol.size()))
                                        : clib_setsockopt(s, PLAT_IPPROTO_IPV6, kIpv6IpsecPolicy, pol.data(),
                                                          socklen_t(pol.size()))) == 0;
        if (!ok)
            std::printf("the IPsec policy option: %s\n", std::strerror(errno));
        uint8_t local[28] = {}, peer[28] = {};
        socklen_t len = e.inner_v4 ? 16 : 28;
        for (uint8_t *sa : {local, peer}) {
            sa[0] = uint8_t(len);
            sa[1] = e.inner_v4 ? PLAT_AF_INET : PLAT_AF_INET6;
        }
        peer[2] = uint8_t(port >> 8), peer[3] = uint8_t(port);
        if (e.inner_v4) {
            inet_pton4(e.inner_ours.c_str(), local + 4);
            inet_pton4(e.inner_theirs.c_str(), peer + 4);
        } else {
            inet_pton6(e.inner_ours.c_str(), local + 8);
            inet_pton6(e.inner_theirs.c_str(), peer + 8);
        }
        ok = ok && clib_bind(s, local, len) == 0 && clib_connect(s, peer, len) == 0;
        std::string data;
        for (int i = 1; i <= 10000; i++)
            data += std::to_string(i) + "\n";
        for (size_t off = 0; ok && off < data.size();) {
            ssize_t w = clib_send(s, data.data() + off, data.size() - off, 0);
            ok = w > 0;
            off += ok ? size_t(w) : 0;
        }
        if (s >= 0)
            clib_close(s);
        // Until nc has written all of it (a minute at most).
        r = on_vm("w=$(seq 1 10000 | md5sum); for i in $(seq 600); do [ \"$(md5sum </tmp/rx)\" = \"$w\" ] && break; "
                  "sleep 0.1; done; echo \"$w\"; md5sum </tmp/rx",
                  90000);
        std::string o = r.out;
        size_t a = o.find("  -");
        size_t b = a == std::string::npos ? a : o.find("  -", a + 3);
        bool same = ok && r.done && a != std::string::npos && b != std::string::npos && a >= 32 && b >= 32 &&
                    o.substr(a - 32, 32) == o.substr(b - 32, 32);
        if (!same)
            std::printf("TCP with a socket policy: the machine printed:\n%s\n", o.c_str());
        return same;
    }

    // A counter of one of the manager's statistics blocks (64-bit words, read through sysctl).
    long stat_of(const std::string &node, int index)
    {
        std::string hexs = out_of(tool(SYSCTL) + " -n " + node + " 2>/dev/null");
        size_t at = 2 + size_t(index) * 16;
        if (hexs.size() < at + 16)
            return -1;
        uint64_t v = 0;
        for (int i = 7; i >= 0; i--)
            v = v << 8 | std::stoul(hexs.substr(at + size_t(i) * 2, 2), nullptr, 16);
        return long(v);
    }

    bool manager_pings(const std::string &src, const std::string &dst, int size = 56, const std::string &opts = "")
    {
        int st = -1;
        std::string o =
            out_of("timeout 40 " + std::string(KORVAN_RUN) + " -r " + root_path_ + " -- " + PING + " -n -c 2 -i 0.3 " +
                       opts + " -W 5 -s " + std::to_string(size) + " -I " + src + " " + dst + " 2>&1",
                   &st);
        bool ok = st == 0 && o.find("2 received") != std::string::npos;
        if (!ok)
            std::printf("manager ping %s -> %s: %s", src.c_str(), dst.c_str(), o.c_str());
        return ok;
    }

    bool vm_pings(const Ends &e, int size = 56)
    {
        std::string cmd = (e.inner_v4 ? "ping" : "ping6") + std::string(" -c 2 -W 5 -s ") + std::to_string(size) +
                          " -I " + e.inner_theirs + " " + e.inner_ours;
        auto r = on_vm(cmd, 40000);
        bool ok = r.done && r.status == 0 && r.out.find(" 0% packet loss") != std::string::npos;
        if (!ok)
            std::printf("machine: %s\n%s\n", cmd.c_str(), r.out.c_str());
        return ok;
    }

    // AH over headers with parts that change en route: IPv4 with the record route option (our
    // ping -R, which the machine's echo reply carries back), IPv6 with destination options
    // holding such an option (a datagram from the machine to a socket of ours). Both count as
    // zeros in the ICV on both sides.
    void expect_ah_over_options(const Ends &e, uint16_t port)
    {
        if (e.inner_v4) {
            long ah_in = stat_of("net.inet.ah.ah_stats", 10);
            EXPECT_TRUE(manager_pings(e.inner_ours, e.inner_theirs, 56, "-R")) << "ping -R";
            EXPECT_GE(stat_of("net.inet.ah.ah_stats", 10), ah_in + 2) << "the replies came in AH";
            return;
        }
        uint8_t sa[28];
        uint32_t len = sockaddr_of(e.inner_ours, port, sa);
        int s = clib_socket(PLAT_AF_INET6, PLAT_SOCK_DGRAM, 0);
        ASSERT_GE(s, 0);
        ASSERT_EQ(clib_bind(s, sa, len), 0);
        long ah_in = stat_of("net.inet.ah.ah_stats", 10);
        auto r = on_vm("udp6-dstopts-send " + e.inner_theirs + " " + e.inner_ours + " " + std::to_string(port) +
                       " 'behind destination options'");
        EXPECT_TRUE(r.done && r.status == 0) << r.out;
        struct pollfd p = {s, POLLIN, 0};
        char buf[64] = {};
        ssize_t n = clib_poll(&p, 1, 10000) > 0 ? clib_recv(s, buf, sizeof buf, 0) : -1;
        EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "behind destination options");
        EXPECT_GT(stat_of("net.inet.ah.ah_stats", 10), ah_in) << "it came in AH";
        clib_close(s);
    }

    // One row: both sides configured, traffic both ways, Linux's error counters unchanged.
    void run_row(int idx, const Row &row)
    {
        SCOPED_TRACE(row.name);
        std::printf("row %s\n", row.name.c_str());
        Ends e = ends_of(row.net);
        std::unique_ptr<EncapSocket> encap;
        for (const Step &s : row.steps)
            if (s.natt != nullptr) {
                encap = std::make_unique<EncapSocket>(s.natt_port, std::string(s.natt) == "espinudp" ? 2 : 1);
                ASSERT_TRUE(encap->ok()) << "the manager's UDP socket with UDP_ENCAP";
            }
        std::string conf = our_config(idx, row);
        int st = -1;
        std::string out = out_of("printf '%s' '" + conf + "' | " + tool(PFKEY) + " -c 2>&1", &st);
        ASSERT_EQ(st, 0) << conf << out;
        std::string lc = linux_config(idx, row);
        auto r = on_vm(lc, 120000);
        ASSERT_TRUE(r.done && r.status == 0) << lc << "\n" << r.out;
        add_tshark_sas(idx, row);
        auto before = xfrm_stats(on_vm("cat /proc/net/xfrm_stat").out);
        int size = row.compressible ? 1200 : 56;
        if (e.inner_v4 != e.outer_v4) {
            // Only a socket's own policy names a tunnel of the other family: TCP from such a
            // socket of ours to the machine, taken apart there and answered through its tunnel.
            long esp_in = stat_of("net.inet.esp.esp_stats", 11), ipip_in = stat_of("net.inet.ipip.ipip_stats", 0);
            EXPECT_TRUE(tcp_out_with_socket_policy(e, uint16_t(7000 + idx)));
            EXPECT_GT(stat_of("net.inet.esp.esp_stats", 11), esp_in);
            EXPECT_GT(stat_of("net.inet.ipip.ipip_stats", 0), ipip_in);
        } else {
            EXPECT_TRUE(vm_pings(e, size)) << "the machine to the manager";
            if (row.compressible) {
                EXPECT_TRUE(vm_pings(e, 4000)) << "a datagram compressed whole before it is fragmented";
            }
            EXPECT_TRUE(manager_pings(e.inner_ours, e.inner_theirs, size)) << "the manager to the machine";
            if (e.tunnel && encap == nullptr) {
                // A tunnel packet above the link's MTU leaves in fragments of the outer header.
                // (Not in UDP: Linux counts its own fragmented answers there as XfrmOutNoStates.)
                EXPECT_TRUE(manager_pings(e.inner_ours, e.inner_theirs, 4000)) << "4000 bytes through the tunnel";
            }
            EXPECT_TRUE(tcp_through(e.inner_ours, uint16_t(6000 + idx), row.compressible));
            if (row.steps[0].proto == std::string("ah"))
                expect_ah_over_options(e, uint16_t(6100 + idx));
        }
        auto after = xfrm_stats(on_vm("cat /proc/net/xfrm_stat").out);
        // Through an ESP-in-UDP tunnel Linux now and then counts packets of its own as finding
        // no state (two in some whole-suite runs, none when the row runs alone; the capture
        // holds nothing of them, since Linux drops them before they leave). That counter is
        // Linux's output, not a fault in what we sent, which the pings, the hashed transfer and
        // the inbound SA's count judge; every other counter must stay as it was.
        bool udp_tunnel = e.tunnel && encap != nullptr;
        for (auto &[name, v] : after) {
            if (udp_tunnel && name == "XfrmOutNoStates") {
                if (v != before[name])
                    std::printf("Linux counted %ld of its own packets as XfrmOutNoStates\n", v - before[name]);
                continue;
            }
            EXPECT_EQ(v, before[name]) << "Linux counted " << name;
        }
        auto states = on_vm("/usr/sbin/ip -s xfrm state list | grep -E '^src|[0-9]+\\(packets\\)'");
        // Linux's inbound SAs (from us) accepted packets.
        size_t at = states.out.find("src " + e.ours + " dst " + e.theirs);
        ASSERT_NE(at, std::string::npos) << states.out;
        size_t pk = states.out.find("(packets)", at);
        ASSERT_NE(pk, std::string::npos) << states.out;
        size_t num = states.out.rfind(' ', pk);
        EXPECT_GT(std::atol(states.out.c_str() + num + 1), 0) << states.out;
    }

    void run_rows(const std::vector<Row> &rows, int first_index)
    {
        for (size_t i = 0; i < rows.size(); i++)
            run_row(first_index + int(i), rows[i]);
        on_vm("/usr/sbin/ip xfrm state flush; /usr/sbin/ip xfrm policy flush; pkill udp-encap-hold; true");
        sh("printf 'flush;\\nspdflush;\\n' | " + tool(PFKEY) + " -c >/dev/null 2>&1");
    }

    void start_capture()
    {
        std::string log = pcap_ + ".log";
        sh("ip netns exec " + ns_ + " /usr/bin/tcpdump -i kbr0 -U -s 0 -w " + pcap_ +
           " 'ip proto 50 or ip proto 51 or ip proto 108 or ip6 or udp port 4500 or udp port 500' >" + log +
           " 2>&1 & echo $! >" + pcap_ + ".pid");
        for (int i = 0; i < 600 && out_of("cat " + log).find("listening on") == std::string::npos; i++)
            usleep(100000);
    }
    void stop_capture()
    {
        std::string pid = out_of("cat " + pcap_ + ".pid 2>/dev/null");
        if (pid.empty())
            return;
        long last = -1;
        for (int stable = 0, i = 0; stable < 2 && i < 30; i++) {
            usleep(500000);
            struct stat st;
            long size = stat(pcap_.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
            stable = size == last ? stable + 1 : 0;
            last = size;
        }
        sh("kill -INT " + pid + " 2>/dev/null");
        for (int i = 0; i < 100 && out_of("cat " + pcap_ + ".log").find("packets captured") == std::string::npos; i++)
            usleep(100000);
        std::remove((pcap_ + ".pid").c_str());
        std::remove((pcap_ + ".log").c_str());
    }
    std::string tshark(const std::string &filter, const std::string &fields)
    {
        std::string sas;
        for (const std::string &s : tshark_sas_)
            sas += " " + s;
        return out_of(std::string(TSHARK) + " -r " + pcap_ + kPlainPorts +
                      " -o esp.enable_encryption_decode:TRUE -o esp.enable_authentication_check:TRUE" + sas + " -Y '" +
                      filter + "' -T fields -E separator=' ' " + fields + " 2>/dev/null");
    }
    // The test's TCP ports carry plain bytes: random data on ports tshark gives to a protocol
    // (X11 from 6000, AFS from 7000) dissects as malformed frames of that protocol.
    static constexpr const char *kPlainPorts = " -d tcp.port==6000-6099,data -d tcp.port==7000-7099,data";
    static int lines(const std::string &s)
    {
        int n = 0;
        for (char c : s)
            n += c == '\n';
        return n;
    }
    // Every ESP frame we sent decrypts in tshark to a next header it knows, and its ICV holds
    // where tshark can check it.
    void judge_our_esp()
    {
        stop_capture();
        std::string ours = tshark("eth.src == 02:00:00:00:00:02 && esp", "-e esp.spi -e esp.protocol -e esp.icv_good");
        EXPECT_GT(lines(ours), 0) << "ESP frames of ours";
        std::string undecoded = tshark("eth.src == 02:00:00:00:00:02 && esp && !esp.protocol", "-e esp.spi");
        EXPECT_EQ(undecoded, "") << "ESP tshark could not decrypt";
        // A bare boolean field in a filter asks only whether it is there: tshark adds it to every
        // frame it checks.
        std::string bad = tshark("eth.src == 02:00:00:00:00:02 && esp.icv_bad == 1", "-e esp.spi");
        EXPECT_EQ(bad, "") << "ESP whose ICV tshark found wrong";
        std::string complaints =
            out_of(std::string(TSHARK) + " -r " + pcap_ + kPlainPorts +
                   " -o ip.check_checksum:TRUE -o icmp.check_checksum:TRUE -o udp.check_checksum:TRUE "
                   "-Y 'eth.src == 02:00:00:00:00:02 && _ws.malformed' 2>/dev/null");
        EXPECT_EQ(complaints, "");
    }
};

std::string IpsecPeer::why_not_, IpsecPeer::ns_, IpsecPeer::tapm_, IpsecPeer::tapq_, IpsecPeer::start_error_,
    IpsecPeer::root_path_;
std::unique_ptr<init_test::root_dir> IpsecPeer::root_;
std::unique_ptr<init_test::manager> IpsecPeer::mgr_;
PeerVm *IpsecPeer::vm_ = nullptr;

TEST_F(IpsecPeer, EspEveryCipherAndAuthenticatorInBothModesAndFamilies)
{
    std::vector<Row> rows = {
        {"esp aes-128 hmac-sha1 transport v4", Net::T4, {{"esp", &kAesC, &kSha1A}}},
        {"esp aes-192 hmac-md5 transport v4", Net::T4, {{"esp", &kAes192C, &kMd5A}}},
        {"esp aes-256 hmac-sha256 transport v4", Net::T4, {{"esp", &kAes256C, &kSha256A}}},
        {"esp 3des aes-xcbc-mac transport v4", Net::T4, {{"esp", &k3desC, &kXcbcA}}},
        {"esp des hmac-sha1 transport v4", Net::T4, {{"esp", &kDesC, &kSha1A}}},
        {"esp blowfish hmac-sha256 transport v4", Net::T4, {{"esp", &kBfC, &kSha256A}}},
        {"esp cast-128 hmac-md5 transport v4", Net::T4, {{"esp", &kCastC, &kMd5A}}},
        {"esp null hmac-sha1 transport v4", Net::T4, {{"esp", &kNullC, &kSha1A}}},
        {"esp null aes-xcbc-mac transport v4", Net::T4, {{"esp", &kNullC, &kXcbcA}}},
        {"esp aes-128 hmac-sha1 tunnel 4-in-4", Net::Tun44, {{"esp", &kAesC, &kSha1A}}},
        {"esp cast-128 aes-xcbc-mac tunnel 4-in-4", Net::Tun44, {{"esp", &kCastC, &kXcbcA}}},
        {"esp aes-128 hmac-sha256 transport v6", Net::T6, {{"esp", &kAesC, &kSha256A}}},
        {"esp 3des hmac-md5 transport v6", Net::T6, {{"esp", &k3desC, &kMd5A}}},
        {"esp aes-256 hmac-sha1 tunnel 6-in-6", Net::Tun66, {{"esp", &kAes256C, &kSha1A}}},
        {"esp aes-128 hmac-sha1 tunnel 4-in-6", Net::Tun46, {{"esp", &kAesC, &kSha1A}}},
        {"esp blowfish hmac-md5 tunnel 6-in-4", Net::Tun64, {{"esp", &kBfC, &kMd5A}}},
    };
    run_rows(rows, 0);
    judge_our_esp();
}

TEST_F(IpsecPeer, AhEveryAuthenticatorTransportAndTunnel)
{
    std::vector<Row> rows = {
        {"ah hmac-md5 transport v4", Net::T4, {{"ah", nullptr, &kMd5A}}},
        {"ah hmac-sha1 transport v4", Net::T4, {{"ah", nullptr, &kSha1A}}},
        {"ah hmac-sha256 transport v4", Net::T4, {{"ah", nullptr, &kSha256A}}},
        {"ah aes-xcbc-mac transport v4", Net::T4, {{"ah", nullptr, &kXcbcA}}},
        {"ah hmac-sha1 tunnel 4-in-4", Net::Tun44, {{"ah", nullptr, &kSha1A}}},
        {"ah hmac-sha256 transport v6", Net::T6, {{"ah", nullptr, &kSha256A}}},
        {"ah hmac-sha1 tunnel 6-in-6", Net::Tun66, {{"ah", nullptr, &kSha1A}}},
        {"ah hmac-sha384 transport v4", Net::T4, {{"ah", nullptr, &kSha384A}}},
        {"ah hmac-sha512 transport v6", Net::T6, {{"ah", nullptr, &kSha512A}}},
        {"ah hmac-ripemd160 transport v4", Net::T4, {{"ah", nullptr, &kRmd160A}}},
        {"ah hmac-ripemd160 transport v6", Net::T6, {{"ah", nullptr, &kRmd160A}}},
    };
    run_rows(rows, 20);
    stop_capture();
    EXPECT_GT(lines(tshark("eth.src == 02:00:00:00:00:02 && ah", "-e ah.spi")), 0);
}

TEST_F(IpsecPeer, IpcompAloneAndUnderEspWithTheWellKnownAndRawCpi)
{
    std::vector<Row> rows = {
        {"ipcomp deflate well-known CPI transport v4", Net::T4, {{"ipcomp"}}, true},
        {"ipcomp deflate raw CPI transport v4", Net::T4, {{"ipcomp", nullptr, nullptr, true}}, true},
        {"ipcomp then esp transport v4", Net::T4, {{"ipcomp"}, {"esp", &kAesC, &kSha1A}}, true},
    };
    run_rows(rows, 30);
    stop_capture();
    std::string cpis = tshark("eth.src == 02:00:00:00:00:02 && ipcomp", "-e ipcomp.cpi");
    EXPECT_NE(cpis.find("0x0002"), std::string::npos) << cpis;
    judge_our_esp();
}

TEST_F(IpsecPeer, EspInUdpBothNatTraversalForms)
{
    std::vector<Row> rows = {
        {"esp in udp 4500 transport v4", Net::T4, {{"esp", &kAesC, &kSha1A, false, "espinudp", 4500}}},
        {"esp in udp 4500 tunnel 4-in-4", Net::Tun44, {{"esp", &kAesC, &kSha1A, false, "espinudp", 4500}}},
        {"esp in udp non-ike 500 transport v4", Net::T4, {{"esp", &k3desC, &kMd5A, false, "espinudp-nonike", 500}}},
    };
    run_rows(rows, 40);
    stop_capture();
    EXPECT_GT(lines(tshark("eth.src == 02:00:00:00:00:02 && udp.srcport == 4500 && udp.dstport == 4500 && esp",
                           "-e esp.spi")),
              0);
    EXPECT_GT(
        lines(tshark("eth.src == 02:00:00:00:00:02 && udp.srcport == 500 && udp.dstport == 500", "-e udp.length")), 0);
}

}  // namespace
