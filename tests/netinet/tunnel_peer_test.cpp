// The manager's tunnels against a Linux machine's (the peer machine under qemu): the manager's
// TAP and the machine's joined by a bridge in a namespace of the test's own (the bridge holds
// 192.0.2.1 for captures and crafted packets; the manager is 192.0.2.2, the machine 192.0.2.9).
// gif0 against Linux's ipip, gre0 against Linux's gre (with the key, checksum and sequence words
// Linux sends), the same gre0 in minimal encapsulation against crafted packets (Linux has none),
// and gre1 in UDP mode against Linux's gre over fou; pings both ways through each (and TCP
// through gif and gre: the machine's data echoed by a server of the manager's), every frame
// the manager sent judged by tshark. Tunnels are configured with ifconfig; the UDP proc is also
// handed a client's socket whose receive side the client shut, and destroyed with it running.
// Over IPv6 on the same link (the manager 2001:db8:1::2, the machine 2001:db8:1::9): gif1
// against Linux's ip6tnl in mode any (IPv6 and IPv4 inside IPv6), gif2 against Linux's sit
// (IPv6 inside IPv4), pings both ways and TCP through each hashed on both ends, large pings
// whose tunnel packets leave in fragments of at most 1280 bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <thread>
#include <unistd.h>

#include "inet_client.h"
#include "ltap_wait.h"
#include "manager.h"
#include "peer_vm.h"
#include "plat/clib.h"
#include "shell.h"

using korvan_test::PeerVm;

namespace {

using korvan_test::out_of;
using korvan_test::sh;

std::string cannot_run()
{
    std::string why = PeerVm::unavailable();
    if (!why.empty())
        return why;
    for (const char *tool : {TSHARK, "/usr/bin/tcpdump", PING, SCAPY_PY})
        if (access(tool, X_OK) != 0)
            return std::string(tool) + " is missing (scripts/setup installs it)";
    return "";
}

// An IPv4 socket address in a request.
void put_sin(uint8_t *p, uint32_t a)
{
    std::memset(p, 0, 16);
    p[0] = 16;
    p[1] = PLAT_AF_INET;
    p[4] = uint8_t(a >> 24);
    p[5] = uint8_t(a >> 16);
    p[6] = uint8_t(a >> 8);
    p[7] = uint8_t(a);
}

// An IPv6 socket address in a request (the manager's layout: 28 bytes, address at 8).
void put_sin6(uint8_t *p, const char *text)
{
    std::memset(p, 0, 28);
    p[0] = 28;
    p[1] = PLAT_AF_INET6;
    inet_pton(AF_INET6, text, p + 8);
}

// A point-to-point inner address pair on one of the manager's interfaces (SIOCAIFADDR).
int add_p2p(const char *ifname, uint32_t addr, uint32_t dst)
{
    int s = clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0);
    if (s < 0)
        return errno;
    uint8_t req[64] = {};
    std::strncpy(reinterpret_cast<char *>(req), ifname, 15);
    put_sin(req + 16, addr);
    put_sin(req + 32, dst);
    put_sin(req + 48, 0xffffffffu);
    int error = clib_ioctl(s, 0x8040691au, req) < 0 ? errno : 0;
    clib_close(s);
    return error;
}

// A TCP echo server of the manager's on an IPv4 or IPv6 address and port 5002, for one
// connection: what arrives goes back until the peer's end of stream, then the connection
// closes; the SHA-256 of what arrived is kept. Runs in its own thread.
class TcpEcho {
public:
    explicit TcpEcho(const std::string &addr)
    {
        const bool v6 = addr.find(':') != std::string::npos;
        uint8_t sa[28];
        if (v6) {
            put_sin6(sa, addr.c_str());
        } else {
            uint32_t a = 0;
            inet_pton(AF_INET, addr.c_str(), &a);
            put_sin(sa, ntohl(a));
        }
        sa[2] = uint8_t(kPort >> 8);
        sa[3] = uint8_t(kPort);
        s_ = clib_socket(v6 ? PLAT_AF_INET6 : PLAT_AF_INET, PLAT_SOCK_STREAM, 0);
        ok_ = s_ >= 0 && clib_bind(s_, sa, sa[0]) == 0 && clib_listen(s_, 1) == 0;
        if (ok_)
            thread_ = std::thread([this] { serve(); });
    }
    static constexpr uint16_t kPort = 5002;
    ~TcpEcho()
    {
        if (s_ >= 0)
            clib_shutdown(s_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        if (s_ >= 0)
            clib_close(s_);
    }
    bool listening() const { return ok_; }
    long echoed() const { return echoed_; }
    // The digest in sha256sum's hex, once the connection has ended.
    std::string digest()
    {
        if (s_ >= 0)
            clib_shutdown(s_, SHUT_RDWR);  // no connection came: the accept ends
        if (thread_.joinable())
            thread_.join();
        return digest_;
    }

private:
    void serve()
    {
        int c = clib_accept(s_, nullptr, nullptr);
        if (c < 0)
            return;
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
        char buf[16384];
        for (ssize_t n; (n = clib_recv(c, buf, sizeof buf, 0)) > 0;) {
            EVP_DigestUpdate(md, buf, size_t(n));
            for (ssize_t off = 0; off < n;) {
                ssize_t w = clib_send(c, buf + off, size_t(n - off), 0);
                if (w <= 0) {
                    clib_close(c);
                    return;
                }
                off += w;
            }
            echoed_ += n;
        }
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(md, out, &len);
        EVP_MD_CTX_free(md);
        for (unsigned i = 0; i < len; i++) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", out[i]);
            digest_ += hex;
        }
        clib_close(c);
    }
    int s_ = -1;
    bool ok_ = false;
    std::atomic<long> echoed_{0};
    std::string digest_;
    std::thread thread_;
};

class TunnelPeer : public ::testing::Test {
protected:
    static std::string why_not_, ns_, tapm_, tapq_, start_error_;
    static std::unique_ptr<init_test::root_dir> root_;
    static std::unique_ptr<init_test::manager> mgr_;
    static PeerVm *vm_;
    std::string pcap_;

    static void SetUpTestSuite()
    {
        why_not_ = cannot_run();
        if (!why_not_.empty())
            return;
        std::string id = std::to_string(getpid());
        ns_ = "ktu" + id;
        tapm_ = "ktu" + id + "m";
        tapq_ = "ktu" + id + "q";
        if (sh("ip tuntap add dev " + tapm_ + " mode tap") != 0) {
            start_error_ = "cannot make the TAP " + tapm_;
            return;
        }
        unsetenv("KORVAN_ROOT");
        root_ = std::make_unique<init_test::root_dir>();
        mgr_ = std::make_unique<init_test::manager>(
            *root_, std::vector<std::string>{"-d", std::string(KORVAN_MODULES_DIR) + "/nmod-ltap.so",
                                             "ifname=" + tapm_ + ",mac=02:00:00:00:00:02,nooffload"});
        if (!mgr_->wait_path("/dev/socket/2")) {
            start_error_ = "the manager serves no IPv4 sockets\n" + mgr_->log_text();
            return;
        }
        // The driver attaches the TAP after the paths are there: it must hold the device before
        // the device moves into the namespace (else it would make a new one of that name).
        setenv("KORVAN_ROOT", root_->path().c_str(), 1);
        if (!ltap_wait::wait_for_interface("ltap0")) {
            start_error_ = "the manager has no ltap0\n" + mgr_->log_text();
            return;
        }
        const std::string n = "ip -n " + ns_ + " ";
        const std::vector<std::string> steps = {
            "ip netns add " + ns_,
            "ip netns exec " + ns_ + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
            "ip link set " + tapm_ + " netns " + ns_,
            n + "tuntap add dev " + tapq_ + " mode tap",
            n + "link add name kbr0 type bridge",
            n + "link set " + tapm_ + " master kbr0",
            n + "link set " + tapq_ + " master kbr0",
            n + "link set " + tapm_ + " up",
            n + "link set " + tapq_ + " up",
            n + "link set kbr0 up",
            n + "link set lo up",
            n + "addr add 192.0.2.1/24 dev kbr0",
        };
        for (const std::string &s : steps)
            if (sh(s + " 2>&1") != 0) {
                start_error_ = "failed: " + s;
                return;
            }
        setenv("KORVAN_ROOT", root_->path().c_str(), 1);
        if (inet_client::add_address("ltap0", 0xc0000202, 24) != 0) {
            start_error_ = "ltap0 takes no address";
            return;
        }
        vm_ = new PeerVm;
        if (!vm_->start({ns_, tapq_}, &start_error_)) {
            delete vm_;
            vm_ = nullptr;
            return;
        }
        std::printf("peer machine boot: %.1f s\n", vm_->boot_seconds());
        auto r = vm_->run("/usr/sbin/ip addr add 192.0.2.9/24 dev eth0 && /usr/sbin/ip link set eth0 up && "
                          "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && ping -c 1 -W 5 192.0.2.2 >/dev/null",
                          30000);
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
    }
    void TearDown() override
    {
        stop_capture();
        if (!pcap_.empty())
            std::remove(pcap_.c_str());
    }

    static int ifconfig(const std::string &args, std::string *out = nullptr)
    {
        int st = -1;
        std::string o = out_of(std::string(IFCONFIG) + " " + args + " 2>&1", &st);
        if (out != nullptr)
            *out = o;
        if (st != 0)
            std::printf("ifconfig %s: %s", args.c_str(), o.c_str());
        return st;
    }
    // The machine runs a command; it must succeed.
    void on_vm(const std::string &cmd, int timeout_ms = 20000)
    {
        auto r = vm_->run(cmd, timeout_ms);
        ASSERT_TRUE(r.done) << cmd << "\n" << r.out;
        ASSERT_EQ(r.status, 0) << cmd << "\n" << r.out;
    }
    bool vm_pings(const std::string &dst)
    {
        auto r = vm_->run("ping -c 3 -W 5 " + dst, 40000);
        return r.done && r.status == 0 && r.out.find("bytes from " + dst) != std::string::npos;
    }
    bool manager_pings(const std::string &dst)
    {
        int st = -1;
        std::string o = out_of("timeout 30 " + std::string(KORVAN_RUN) + " -r " + root_->path() + " -- " + PING +
                                   " -n -c 3 -i 0.3 -W 3 " + dst + " 2>&1",
                               &st);
        if (st != 0 || o.find("3 received") == std::string::npos)
            std::printf("ping %s: %s", dst.c_str(), o.c_str());
        return st == 0 && o.find("3 received") != std::string::npos;
    }

    // IPv6 on the link, once: the machine's eth0 (its IPv6 was turned off at boot) and the
    // manager's ltap0, each address past duplicate address detection, the machine reaching us.
    void ipv6_on_the_link()
    {
        static bool done = false;
        if (done)
            return;
        on_vm("sysctl -qw net.ipv6.conf.default.disable_ipv6=0 && sysctl -qw net.ipv6.conf.eth0.disable_ipv6=0 && "
              "/usr/sbin/ip -6 addr add 2001:db8:1::9/64 dev eth0 nodad");
        ASSERT_EQ(ifconfig("ltap0 inet6 2001:db8:1::2/64"), 0);
        ASSERT_TRUE(address_ready("ltap0", "2001:db8:1::2"));
        on_vm("ping -6 -c 1 -W 5 2001:db8:1::2 >/dev/null || ping6 -c 1 -W 5 2001:db8:1::2 >/dev/null", 30000);
        done = true;
    }
    // An address of ours on an interface, past duplicate address detection (bounded).
    static bool address_ready(const std::string &ifname, const std::string &addr)
    {
        std::string out;
        for (int i = 0; i < 300; i++) {
            if (ifconfig(ifname, &out) == 0 && out.find(addr) != std::string::npos &&
                out.find("tentative") == std::string::npos)
                return true;
            usleep(100000);
        }
        std::printf("%s: %s not ready:\n%s", ifname.c_str(), addr.c_str(), out.c_str());
        return false;
    }
    bool vm_pings6(const std::string &dst)
    {
        auto r = vm_->run("ping -6 -c 3 -W 5 " + dst + " 2>/dev/null || ping6 -c 3 -W 5 " + dst, 40000);
        bool ok = r.done && r.status == 0 && r.out.find("bytes from " + dst) != std::string::npos;
        if (!ok)
            std::printf("the machine's ping %s: %s\n", dst.c_str(), r.out.c_str());
        return ok;
    }
    bool manager_pings6(const std::string &dst, int size = 56)
    {
        int st = -1;
        std::string o = out_of("timeout 30 " + std::string(KORVAN_RUN) + " -r " + root_->path() + " -- " + PING +
                                   " -6 -n -c 3 -i 0.3 -W 3 -s " + std::to_string(size) + " " + dst + " 2>&1",
                               &st);
        if (st != 0 || o.find("3 received") == std::string::npos)
            std::printf("ping -6 %s: %s", dst.c_str(), o.c_str());
        return st == 0 && o.find("3 received") != std::string::npos;
    }

    // 300 000 random bytes from the machine to the manager's echo server on `ours` (reached as
    // dst) and back, over TCP: true when what the server received and what came back are what
    // went (the SHA-256 the machine prints of what it sent, of what came back, and ours of what
    // arrived agree).
    bool tcp_echo_through(const std::string &ours, const std::string &dst)
    {
        TcpEcho echo(ours);
        if (!echo.listening())
            return false;
        auto r = vm_->run("head -c 300000 /dev/urandom >/tmp/tx && sha256sum </tmp/tx && nc " + dst + " " +
                              std::to_string(TcpEcho::kPort) + " </tmp/tx | sha256sum",
                          60000);
        std::string o = r.out;
        size_t a = o.find("  -");
        size_t b = a == std::string::npos ? a : o.find("  -", a + 3);
        bool sent_back = r.done && a != std::string::npos && b != std::string::npos && a >= 64 && b >= 64 &&
                         o.substr(a - 64, 64) == o.substr(b - 64, 64);
        std::string arrived = echo.digest();
        bool same = sent_back && arrived == o.substr(a - 64, 64);
        if (!same || echo.echoed() != 300000)
            std::printf("TCP through the tunnel: %ld bytes echoed (sha256 %s), the machine printed:\n%s\n",
                        echo.echoed(), arrived.c_str(), o.c_str());
        return same && echo.echoed() == 300000;
    }

    // tcpdump on the bridge: every frame between the manager and the machine.
    void start_capture(const std::string &filter = "ip")
    {
        std::string log = pcap_ + ".log";
        sh("ip netns exec " + ns_ + " /usr/bin/tcpdump -i kbr0 -U -s 0 -w " + pcap_ + " '" + filter + "' >" + log +
           " 2>&1 & echo $! >" + pcap_ + ".pid");
        for (int i = 0; i < 600 && out_of("cat " + log).find("listening on") == std::string::npos; i++)
            usleep(100000);
    }
    void stop_capture()
    {
        std::string pid = out_of("cat " + pcap_ + ".pid 2>/dev/null");
        if (pid.empty())
            return;
        // tcpdump writes each frame once it has read it (-U), but an interrupt ends it without
        // reading what the kernel still holds for it: under load that can be the last frames.
        // Wait until the file has stopped growing for a second first.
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
    // tshark's fields of the captured frames that match a display filter, one line each.
    std::string fields(const std::string &filter, const std::string &fields_args, const std::string &decode = "")
    {
        return out_of(std::string(TSHARK) + " -r " + pcap_ + " " + decode + " -Y '" + filter +
                      "' -T fields -E separator=' ' " + fields_args + " 2>/dev/null");
    }
    // Frames of ours that tshark finds malformed or warns about (checksums checked).
    std::string complaints(const std::string &decode = "")
    {
        return out_of(std::string(TSHARK) + " -r " + pcap_ + " " + decode +
                      " -o ip.check_checksum:TRUE -o icmp.check_checksum:TRUE -o udp.check_checksum:TRUE "
                      "-Y 'eth.src == 02:00:00:00:00:02 && (_ws.malformed || _ws.expert.severity >= warning)' "
                      "2>/dev/null");
    }
    static int lines(const std::string &s)
    {
        int n = 0;
        for (char c : s)
            n += c == '\n';
        return n;
    }
};

std::string TunnelPeer::why_not_, TunnelPeer::ns_, TunnelPeer::tapm_, TunnelPeer::tapq_, TunnelPeer::start_error_;
std::unique_ptr<init_test::root_dir> TunnelPeer::root_;
std::unique_ptr<init_test::manager> TunnelPeer::mgr_;
PeerVm *TunnelPeer::vm_ = nullptr;

TEST_F(TunnelPeer, GifCarriesIpv4InIpv4BothWaysWithLinuxIpip)
{
    ASSERT_EQ(ifconfig("gif0 create"), 0);
    ASSERT_EQ(ifconfig("gif0 tunnel 192.0.2.2 192.0.2.9"), 0);
    ASSERT_EQ(add_p2p("gif0", 0xc6336402, 0xc6336401), 0);
    std::string shown;
    ASSERT_EQ(ifconfig("gif0", &shown), 0);
    EXPECT_NE(shown.find("tunnel inet 192.0.2.2 --> 192.0.2.9"), std::string::npos) << shown;
    EXPECT_NE(shown.find("RUNNING"), std::string::npos) << shown;
    EXPECT_NE(ifconfig("gif0 mtu 1279"), 0) << "below gif's smallest MTU";
    EXPECT_EQ(ifconfig("gif0 mtu 8192"), 0);
    EXPECT_EQ(ifconfig("gif0 mtu 1280"), 0);
    on_vm("/usr/sbin/ip link add t4 type ipip local 192.0.2.9 remote 192.0.2.2 && "
          "/usr/sbin/ip addr add 198.51.100.1 peer 198.51.100.2 dev t4 && /usr/sbin/ip link set t4 up");
    start_capture();
    EXPECT_TRUE(vm_pings("198.51.100.2")) << "the machine through the tunnel to the manager";
    EXPECT_TRUE(manager_pings("198.51.100.1")) << "the manager through the tunnel to the machine";
    EXPECT_TRUE(tcp_echo_through("198.51.100.2", "198.51.100.2")) << "TCP both ways through the tunnel";
    stop_capture();
    // Our outer headers: protocol 4, TTL 30, no DF; inside them ICMP between the inner pair.
    std::string ours = fields("eth.src == 02:00:00:00:00:02 && ip.proto == 4", "-e ip.ttl -e ip.flags.df -e icmp.type");
    EXPECT_GE(lines(ours), 6) << ours;
    EXPECT_GT(lines(fields("eth.src == 02:00:00:00:00:02 && ip.proto == 4 && tcp.len > 1000", "-e tcp.len")), 200)
        << "the echoed data went in full segments inside our outer headers";
    EXPECT_EQ(lines(fields("eth.src == 02:00:00:00:00:02 && ip.proto == 4 && !(ip.ttl == 30 && ip.flags.df == 0)",
                           "-e ip.ttl")),
              0)
        << ours;
    EXPECT_EQ(lines(fields("ip.proto == 4 && ip.src == 198.51.100.2 && icmp.type == 0", "-e icmp.seq")), 3);
    EXPECT_EQ(lines(fields("ip.proto == 4 && ip.src == 198.51.100.2 && icmp.type == 8", "-e icmp.seq")), 3);
    EXPECT_EQ(complaints(), "");
    on_vm("/usr/sbin/ip link del t4");
    EXPECT_EQ(ifconfig("gif0 destroy"), 0);
}

TEST_F(TunnelPeer, GreCarriesIpv4BothWaysWithLinuxGre)
{
    ASSERT_EQ(ifconfig("gre0 create"), 0);
    ASSERT_EQ(ifconfig("gre0 tunnel 192.0.2.2 192.0.2.9"), 0);
    ASSERT_EQ(add_p2p("gre0", 0xc6336406, 0xc6336405), 0);
    // Linux sends key, checksum and sequence words, which we strip; it accepts ours without.
    on_vm("/usr/sbin/ip link add g4 type gre local 192.0.2.9 remote 192.0.2.2 ttl 30 okey 7 ocsum oseq && "
          "/usr/sbin/ip addr add 198.51.100.5 peer 198.51.100.6 dev g4 && /usr/sbin/ip link set g4 up");
    start_capture();
    EXPECT_TRUE(vm_pings("198.51.100.6"));
    EXPECT_TRUE(manager_pings("198.51.100.5"));
    EXPECT_TRUE(tcp_echo_through("198.51.100.6", "198.51.100.6")) << "TCP both ways through the tunnel";
    stop_capture();
    std::string ours =
        fields("eth.src == 02:00:00:00:00:02 && gre", "-e ip.ttl -e gre.flags_and_version -e gre.proto -e icmp.type");
    EXPECT_GE(lines(ours), 6) << ours;
    EXPECT_GT(lines(fields("eth.src == 02:00:00:00:00:02 && gre && tcp.len > 1000", "-e tcp.len")), 200)
        << "the echoed data went in full segments inside our GRE";
    // Besides the IPv4 it carries, the tunnel sends IPv6 of its own (the interface's IPv6
    // bring-up): every one of our frames has the tunnel's TTL, no flags and one of the two.
    EXPECT_EQ(lines(fields("eth.src == 02:00:00:00:00:02 && gre && !(ip.ttl == 30 && gre.flags_and_version == 0 && "
                           "(gre.proto == 0x0800 || gre.proto == 0x86dd))",
                           "-e ip.ttl")),
              0)
        << ours;
    std::string theirs = fields("ip.src == 192.0.2.9 && gre",
                                "-e gre.flags.checksum -e gre.flags.key -e gre.flags.sequence_number -e gre.key");
    EXPECT_NE(theirs.find("1 1 1 0x00000007"), std::string::npos) << theirs;
    EXPECT_EQ(complaints(), "");
    on_vm("/usr/sbin/ip link del g4");
}

TEST_F(TunnelPeer, MinimalEncapsulationOutAndIn)
{
    // gre0 of the test before, now in minimal encapsulation (neither link0 nor link2).
    std::string shown;
    if (ifconfig("gre0", &shown) != 0) {
        ASSERT_EQ(ifconfig("gre0 create"), 0);
        ASSERT_EQ(ifconfig("gre0 tunnel 192.0.2.2 192.0.2.9"), 0);
        ASSERT_EQ(add_p2p("gre0", 0xc6336406, 0xc6336405), 0);
    }
    ASSERT_EQ(ifconfig("gre0 -link0 -link2"), 0);
    start_capture();
    // Out: the machine has no minimal encapsulation and answers nothing, but the frames show.
    out_of("timeout 10 " + std::string(KORVAN_RUN) + " -r " + root_->path() + " -- " + PING +
           " -n -c 2 -i 0.3 -W 1 198.51.100.5 2>&1");
    // In: crafted from the machine's address (the pair), 8 and 12 bytes, and a bad checksum.
    std::string replies =
        out_of("ip netns exec " + ns_ + " " + SCAPY_PY + " " + TUNNEL_PEER_PY + " mobile kbr0 02:00:00:00:00:02 2>&1");
    stop_capture();
    EXPECT_NE(replies.find("reply id=1 dst=192.0.2.9"), std::string::npos) << replies;
    EXPECT_NE(replies.find("reply id=2 dst=192.0.2.1"), std::string::npos) << "the original source answered\n"
                                                                           << replies;
    EXPECT_EQ(replies.find("reply id=3"), std::string::npos) << "a bad checksum is dropped\n" << replies;
    // Our minimal encapsulation: protocol 55 to the machine, the forwarding header in front of
    // the ICMP message.
    std::string data = fields("eth.src == 02:00:00:00:00:02 && ip.proto == 55", "-e ip.dst -e ip.len -e data.data");
    ASSERT_GE(lines(data), 2) << data;
    EXPECT_NE(data.find("192.0.2.9 "), std::string::npos) << data;
    // The ping's source is gre0's inner address, not the tunnel's: 12 bytes, the S bit, the
    // inner destination and source, then the ICMP message (20 + 12 + 64 bytes).
    EXPECT_NE(data.find("192.0.2.9 96 0180"), std::string::npos) << "protocol 1 and the S bit\n" << data;
    EXPECT_NE(data.find("c6336405c633640608"), std::string::npos) << "destination, source, echo request\n" << data;
    EXPECT_EQ(complaints(), "");
    EXPECT_EQ(ifconfig("gre0 destroy"), 0);
}

TEST_F(TunnelPeer, GreInUdpWithLinuxFou)
{
    ASSERT_EQ(ifconfig("gre1 create"), 0);
    ASSERT_EQ(ifconfig("gre1 link0 link2"), 0);
    ASSERT_EQ(ifconfig("gre1 tunnel 192.0.2.2:4754 192.0.2.9:4754"), 0);
    ASSERT_EQ(add_p2p("gre1", 0xc633640a, 0xc6336409), 0);
    on_vm("modprobe fou && /usr/sbin/ip fou add port 4754 ipproto 47 && "
          "/usr/sbin/ip link add g5 type gre local 192.0.2.9 remote 192.0.2.2 ttl 30 encap fou encap-sport 4754 "
          "encap-dport 4754 && /usr/sbin/ip addr add 198.51.100.9 peer 198.51.100.10 dev g5 && "
          "/usr/sbin/ip link set g5 up");
    std::string shown;
    for (int i = 0; i < 50 && (ifconfig("gre1", &shown), shown.find("RUNNING") == std::string::npos); i++)
        usleep(100000);
    EXPECT_NE(shown.find("RUNNING"), std::string::npos) << "the proc has its socket\n" << shown;
    EXPECT_NE(shown.find("tunnel inet 192.0.2.2:4754 --> 192.0.2.9:4754"), std::string::npos) << shown;
    start_capture();
    EXPECT_TRUE(vm_pings("198.51.100.10"));
    EXPECT_TRUE(manager_pings("198.51.100.9"));
    stop_capture();
    const std::string decode = "-d udp.port==4754,gre";
    std::string ours = fields("eth.src == 02:00:00:00:00:02 && udp.port == 4754",
                              "-e ip.ttl -e udp.srcport -e gre.proto -e icmp.type", decode);
    EXPECT_GE(lines(ours), 6) << ours;
    // The tunnel also carries the interface's own IPv6 (its link-local address coming up); every
    // IPv4 packet is the pings', in plain GRE from the tunnel's port with the configured TTL.
    EXPECT_EQ(lines(fields("eth.src == 02:00:00:00:00:02 && udp.port == 4754 && gre.proto != 0x86dd && "
                           "!(ip.ttl == 30 && udp.srcport == 4754 "
                           "&& gre.flags_and_version == 0 && gre.proto == 0x0800 && icmp)",
                           "-e ip.ttl", decode)),
              0)
        << ours;
    EXPECT_EQ(complaints(decode), "");
    // Destroyed while its proc runs: the destroy waits for the proc to let its socket go.
    EXPECT_EQ(ifconfig("gre1 destroy"), 0);
    EXPECT_NE(ifconfig("gre1"), 0) << "gone";
    EXPECT_EQ(ifconfig("-a", &shown), 0) << "the manager still answers";
    on_vm("/usr/sbin/ip link del g5 && /usr/sbin/ip fou del port 4754");
}

TEST_F(TunnelPeer, HandedSocketWhoseReceiveSideIsShut)
{
    ASSERT_EQ(ifconfig("gre2 create"), 0);
    ASSERT_EQ(ifconfig("gre2 link0 link2"), 0);
    ASSERT_EQ(ifconfig("gre2 tunnel 192.0.2.2:4756 192.0.2.9:4756"), 0);
    ASSERT_EQ(add_p2p("gre2", 0xc633640e, 0xc633640d), 0);
    int s = clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0);
    ASSERT_GE(s, 0) << std::strerror(errno);
    uint8_t self[16], peer[16];
    put_sin(self, 0xc0000202);
    self[2] = 0x12, self[3] = 0x95;  // 4757
    put_sin(peer, 0xc0000209);
    peer[2] = 0x12, peer[3] = 0x95;
    ASSERT_EQ(clib_bind(s, reinterpret_cast<const struct sockaddr *>(self), 16), 0) << std::strerror(errno);
    ASSERT_EQ(clib_connect(s, reinterpret_cast<const struct sockaddr *>(peer), 16), 0) << std::strerror(errno);
    uint8_t ifr[144] = {};
    std::strcpy(reinterpret_cast<char *>(ifr), "gre2");
    ASSERT_EQ(clib_ioctl(s, 0x8090696bu, ifr), 0) << "GRESSOCK: " << std::strerror(errno);
    std::string shown;
    ASSERT_EQ(ifconfig("gre2", &shown), 0);
    EXPECT_NE(shown.find("192.0.2.2:4757 --> 192.0.2.9:4757"), std::string::npos) << "the socket's names\n" << shown;
    // The client shuts its reading side and goes: the proc's receive answers at once with no
    // packet, every time. A datagram for it wakes the proc; the manager must go on answering.
    ASSERT_EQ(clib_shutdown(s, 0), 0) << std::strerror(errno);
    clib_close(s);
    on_vm("echo x | nc -u -w 1 -p 4757 192.0.2.2 4757 || true");
    int st = -1;
    out_of("timeout 10 " + std::string(IFCONFIG) + " -a >/dev/null 2>&1", &st);
    EXPECT_EQ(st, 0) << "the manager still answers (124: it hung)";
    EXPECT_EQ(ifconfig("gre2 destroy"), 0);
}

TEST_F(TunnelPeer, GifOverIpv6CarriesIpv6AndIpv4WithLinuxIp6tnl)
{
    ipv6_on_the_link();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(ifconfig("gif1 create"), 0);
    ASSERT_EQ(ifconfig("gif1 tunnel 2001:db8:1::2 2001:db8:1::9"), 0);
    ASSERT_EQ(add_p2p("gif1", 0xc6336416, 0xc6336415), 0);
    ASSERT_EQ(ifconfig("gif1 inet6 2001:db8:66::2/64"), 0);
    std::string shown;
    ASSERT_EQ(ifconfig("gif1", &shown), 0);
    EXPECT_NE(shown.find("tunnel inet6 2001:db8:1::2 --> 2001:db8:1::9"), std::string::npos) << shown;
    // Linux's ip6tnl in mode any takes IPv6 and IPv4 inside; without the encapsulation limit
    // option, as ours has none.
    on_vm("/usr/sbin/ip -6 tunnel add t6 mode any local 2001:db8:1::9 remote 2001:db8:1::2 encaplimit none && "
          "/usr/sbin/ip link set t6 up && /usr/sbin/ip -6 addr add 2001:db8:66::1/64 dev t6 nodad && "
          "/usr/sbin/ip addr add 198.51.100.21 peer 198.51.100.22 dev t6");
    ASSERT_TRUE(address_ready("gif1", "2001:db8:66::2"));
    start_capture("ip6");
    EXPECT_TRUE(vm_pings6("2001:db8:66::2")) << "IPv6 in IPv6, the machine to the manager";
    EXPECT_TRUE(manager_pings6("2001:db8:66::1")) << "IPv6 in IPv6, the manager to the machine";
    EXPECT_TRUE(vm_pings("198.51.100.22")) << "IPv4 in IPv6, the machine to the manager";
    EXPECT_TRUE(manager_pings("198.51.100.21")) << "IPv4 in IPv6, the manager to the machine";
    EXPECT_TRUE(tcp_echo_through("2001:db8:66::2", "2001:db8:66::2")) << "TCP over IPv6 in IPv6";
    EXPECT_TRUE(tcp_echo_through("198.51.100.22", "198.51.100.22")) << "TCP over IPv4 in IPv6";
    // Inner packets of 1348 bytes: their tunnel packets leave in fragments of at most 1280.
    ASSERT_EQ(ifconfig("gif1 mtu 1400"), 0);
    EXPECT_TRUE(manager_pings6("2001:db8:66::1", 1300)) << "large pings through the tunnel";
    stop_capture();
    // Our tunnel packets (not the link's own neighbour discovery): the outer header straight
    // in front of the inner packet, no options: next header 41 or 4 (44 for fragments), hop
    // limit 30, traffic class as the inner one (0).
    const std::string ours = "eth.src == 02:00:00:00:00:02 && ipv6.src#1 == 2001:db8:1::2 && ipv6.nxt#1 != 58";
    std::string outer = fields(ours, "-e ipv6.nxt -e ipv6.hlim -e ipv6.tclass");
    EXPECT_GE(lines(fields(ours + " && ipv6.nxt#1 == 41 && icmpv6.type == 129", "-e ipv6.hlim")), 3) << outer;
    EXPECT_GE(lines(fields(ours + " && ipv6.nxt#1 == 4 && icmp.type == 0", "-e ipv6.hlim")), 3) << outer;
    // Full segments of the echoed data: their tunnel packets are above 1280 bytes, so tshark
    // shows them on the last fragment, reassembled.
    EXPECT_GT(lines(fields(ours + " && ip.version == 4 && tcp.len > 1000", "-e tcp.len")), 200)
        << "the echoed IPv4 data in full segments inside our outer headers";
    EXPECT_EQ(lines(fields(ours + " && !(ipv6.hlim#1 == 30 && ipv6.tclass#1 == 0 && (ipv6.nxt#1 == 41 || "
                                  "ipv6.nxt#1 == 4 || ipv6.nxt#1 == 44))",
                           "-e ipv6.nxt -e ipv6.hlim")),
              0)
        << outer;
    EXPECT_EQ(lines(fields(ours + " && frame.len > 1294", "-e frame.len")), 0) << "a tunnel packet above 1280";
    EXPECT_GE(lines(fields(ours + " && ipv6.fraghdr.more == 1 && ipv6.fraghdr.nxt == 41", "-e frame.len")), 3)
        << "first fragments of the large pings' tunnel packets";
    EXPECT_EQ(complaints(), "");
    on_vm("/usr/sbin/ip -6 tunnel del t6");
    EXPECT_EQ(ifconfig("gif1 destroy"), 0);
}

TEST_F(TunnelPeer, GifCarriesIpv6InIpv4WithLinuxSit)
{
    ipv6_on_the_link();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(ifconfig("gif2 create"), 0);
    ASSERT_EQ(ifconfig("gif2 tunnel 192.0.2.2 192.0.2.9"), 0);
    ASSERT_EQ(ifconfig("gif2 inet6 2001:db8:44::2/64"), 0);
    on_vm("/usr/sbin/ip tunnel add s4 mode sit local 192.0.2.9 remote 192.0.2.2 ttl 30 && "
          "/usr/sbin/ip link set s4 up && /usr/sbin/ip -6 addr add 2001:db8:44::1/64 dev s4 nodad");
    ASSERT_TRUE(address_ready("gif2", "2001:db8:44::2"));
    start_capture();
    EXPECT_TRUE(vm_pings6("2001:db8:44::2"));
    EXPECT_TRUE(manager_pings6("2001:db8:44::1"));
    EXPECT_TRUE(tcp_echo_through("2001:db8:44::2", "2001:db8:44::2")) << "TCP over IPv6 in IPv4";
    stop_capture();
    const std::string ours = "eth.src == 02:00:00:00:00:02 && ip.proto == 41";
    EXPECT_GE(lines(fields(ours + " && icmpv6.type == 129", "-e ip.ttl")), 3);
    EXPECT_GT(lines(fields(ours + " && tcp.len > 1000", "-e tcp.len")), 100) << "the echoed data in full segments";
    EXPECT_EQ(lines(fields(ours + " && !(ip.ttl == 30 && ip.flags.df == 0)", "-e ip.ttl")), 0);
    EXPECT_EQ(complaints(), "");
    on_vm("/usr/sbin/ip tunnel del s4");
    EXPECT_EQ(ifconfig("gif2 destroy"), 0);
}

}  // namespace
