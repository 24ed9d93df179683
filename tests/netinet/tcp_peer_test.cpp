// TCP of the manager against the Linux kernel across a TAP, with unmodified programs run
// through korvan-run: curl and python's web server both ways with the bytes compared, socat
// bulk transfers both ways, many short connections one after the other and many at once,
// half-close, resets (unread data, SO_LINGER 0) and SO_ERROR, SO_LINGER with a time,
// connections refused and timed out, keepalive, FIN_WAIT_2 expiry, TIME_WAIT and the reuse of
// its ports, simultaneous open, urgent data at the mark, the negotiated options as Linux's ss
// shows them, transfers under random loss (nftables in the namespace), across a delayed and a
// reordering link (a vde hub and wirefilter), a table of hostile segments from scapy, tshark
// judging every segment the manager sent, and the TCP and UDP control-block listings read
// through the client library.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <climits>
#include <tuple>
#include <vector>

#include "peer_env.h"
#include "plat/clib.h"

using namespace peertest;

namespace {

#define SKIP_WITHOUT_PEER()                                  \
    do {                                                     \
        std::string why = cannot_run();                      \
        if (!why.empty())                                    \
            GTEST_SKIP() << why;                             \
    } while (0)

std::vector<std::string> py(const std::vector<std::string> &args)
{
    std::vector<std::string> w = {PYTHON3, TCP_PROGRAMS};
    w.insert(w.end(), args.begin(), args.end());
    return w;
}

std::vector<std::string> in_ns(const Peer &p, const std::vector<std::string> &words)
{
    std::vector<std::string> w = {"/usr/sbin/ip", "netns", "exec", p.ns()};
    w.insert(w.end(), words.begin(), words.end());
    return w;
}

std::string quoted(const std::vector<std::string> &words)
{
    std::string s;
    for (const std::string &w : words)
        s += (s.empty() ? "'" : " '") + w + "'";
    return s;
}

// A manager sysctl integer by name components (KORVAN_ROOT names the manager).
int set_sysctl(std::vector<int> name, int value)
{
    int old = 0;
    size_t len = sizeof old;
    if (clib_sysctl(name.data(), static_cast<unsigned>(name.size()), &old, &len, &value, sizeof value) != 0)
        return -errno;
    return old;
}

enum { kTcpKeepintvl = 18, kTcpKeepcnt = 19 };

// Loads an nftables rule set into the namespace (a file, so no shell quoting gets in the way).
int nft(const Peer &p, const std::string &rules)
{
    std::string file = "/tmp/korvan-tcp-nft-" + std::to_string(getpid()) + ".nft";
    FILE *f = std::fopen(file.c_str(), "w");
    if (f == nullptr)
        return -1;
    std::fputs(rules.c_str(), f);
    std::fclose(f);
    int st = p.in_ns(std::string(NFT) + " -f " + file);
    unlink(file.c_str());
    return st;
}
std::vector<int> tcp_node(int n) { return {4, 2, 6, n}; }

// Every frame on the TAP while it lives; judge() runs tshark over them: the manager's segments
// must decode with right checksums and carry no expert finding of warning level or above that
// Linux's own segments in the same capture do not also show.
class Capture {
public:
    // On the manager's TAP, or on another interface of the namespace, or of another namespace
    // (ns) where Linux has the address linux_addr.
    // With a count, only the first `count` frames (a long transfer's capture stays small).
    explicit Capture(const Peer &p, const std::string &iface = "", const std::string &ns = "",
                     const std::string &linux_addr = kLinuxAddr, int count = 0)
        : p_(p), linux_addr_(linux_addr)
    {
        file_ = "/tmp/korvan-tcp-cap-" + std::to_string(getpid()) + "-" + std::to_string(serial_++) + ".pcap";
        std::vector<std::string> w = {"/usr/sbin/ip", "netns", "exec", ns.empty() ? p.ns() : ns,
                                      TCPDUMP, "-U", "--immediate-mode", "-n", "-B", "16384", "-i",
                                      iface.empty() ? p.tap() : iface, "-w", file_};
        if (count > 0)
            w.insert(w.end(), {"-c", std::to_string(count)});
        // The traffic starts once tcpdump says it listens: frames before it would be missed.
        dump_ = std::make_unique<Program>(merged(w));
        if (!dump_->wait_for("listening on", 60))
            ADD_FAILURE() << "tcpdump: " << dump_->output();
    }
    ~Capture()
    {
        // Kept for a look when the test failed.
        if (!::testing::Test::HasFailure())
            unlink(file_.c_str());
        else
            std::fprintf(stderr, "capture kept in %s\n", file_.c_str());
    }
    // `expected`: findings the test's own traffic calls for in the manager's segments (each the
    // start of a finding's text).
    void judge(const std::set<std::string> &expected = {})
    {
        auto is_expected = [&](const std::string &m) {
            for (const std::string &e : expected)
                if (m.compare(0, e.size(), e) == 0)
                    return true;
            return false;
        };
        usleep(300000);
        dump_.reset();
        // Without the DCE/RPC heuristic: the test streams are random bytes that it at times
        // takes for its protocol, and its reassembly then calls a faithful retransmission an
        // overlap. The bytes are judged end to end by their sha256.
        std::string base = std::string(TSHARK) + " -r " + file_ +
                           " --disable-heuristic dcerpc_tcp"
                           " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE";
        // 0xffff where tshark computes 0x0000 is the same sum (RFC 1624): Linux writes it so at
        // times when it completes a checksum left to it. Allowed only where the test says so.
        const bool negative_zero = is_expected(kNegativeZero);
        std::string malformed;
        shell(base + " -Y 'ip.src==192.0.2.2 && (_ws.malformed || " +
                  (negative_zero ? "(tcp.checksum.status == 0 && !(tcp.checksum == 0xffff && tcp.checksum_calculated == 0))"
                                 : "tcp.checksum.status == 0") +
                  " || ip.checksum.status == 0 || udp.checksum.status == 0)' "
                     "-T fields -e frame.number 2>/dev/null",
              &malformed);
        EXPECT_TRUE(malformed.empty()) << "malformed or bad checksums in frames " << malformed;
        auto findings = [&](const char *src) {
            std::string out;
            shell(base + " -Y 'ip.src==" + src + " && _ws.expert.severity >= warning' -T fields -e _ws.expert.message 2>/dev/null",
                  &out);
            std::set<std::string> set;
            std::istringstream in(out);
            std::string line;
            while (std::getline(in, line)) {
                // A duplicate ACK that reports a D-SACK is the receiver's answer to a segment
                // the peer sent twice (a retransmission the peer's timer made), as RFC 2883 asks.
                const bool dsack = line.find("D-SACK Sequence") != std::string::npos;
                std::istringstream parts(line);
                std::string m;
                while (std::getline(parts, m, ','))
                    if (!m.empty()) {
                        // Without the frame numbers tshark puts in: "Duplicate ACK (#3)".
                        m = m.substr(0, m.find('['));
                        m = m.substr(0, m.find(" (#"));
                        if (!(dsack && m == "Duplicate ACK"))
                            set.insert(m);
                    }
            }
            return set;
        };
        std::set<std::string> ours = findings("192.0.2.2"), theirs = findings(linux_addr_.c_str());
        // A receiver whose reader is slower than the sender closes its window, and reports a
        // segment it received twice: conditions of the traffic, not faults of the segments.
        // A capture on a loaded machine may miss frames: conditions of the capture.
        const std::set<std::string> receiver_conditions = {
            "TCP Zero Window segment",
            "D-SACK Sequence",
            "ACKed segment that wasn't captured (common at capture start)",
            "Previous segment(s) not captured (common at capture start)",
        };
        for (const std::string &m : ours)
            EXPECT_TRUE(theirs.count(m) || receiver_conditions.count(m) || is_expected(m))
                << "tshark finds in the manager's segments only: " << m;
        std::string count;
        shell(base + " -Y 'ip.src==192.0.2.2 && tcp' -T fields -e frame.number 2>/dev/null | wc -l", &count);
        segments = std::stoi(count.empty() ? "0" : count);
    }
    static constexpr const char *kNegativeZero = "TCP Checksum 0xffff instead of 0x0000";
    int segments = 0;
    const std::string &file() const { return file_; }
    // Ends the capture without judging it: the file.
    const std::string &stop()
    {
        usleep(300000);
        dump_.reset();
        return file_;
    }

private:
    const Peer &p_;
    std::string linux_addr_;
    std::string file_;
    std::unique_ptr<Program> dump_;
    static inline int serial_ = 0;
};

std::string field_after(const std::string &out, const std::string &word)
{
    size_t at = out.find(word);
    if (at == std::string::npos)
        return "";
    at += word.size();
    size_t end = out.find_first_of(" \n", at);
    return out.substr(at, end - at);
}

// The link made longer: the manager's TAP and kda on one bridge, kdb on another that holds
// Linux's address, and between kda and kdb a vde hub and wirefilter, which delays both ways
// (delay "MS" or "MS+JITTER"; reorder lets jittered frames pass each other).
class DelayedLink {
public:
    DelayedLink(const Peer &p, const std::string &delay, bool reorder) : p_(p)
    {
        dir_ = "/tmp/korvan-tcp-vde-" + std::to_string(getpid()) + "-" + std::to_string(serial_++);
        if (p.in_ns("ip addr flush dev " + p.tap()) != 0)
            return;
        switch_ = std::make_unique<Program>(in_ns(p, {VDE_SWITCH, "--hub", "--tap", "kda", "--sock", dir_}), true);
        if (!wait_link("kda"))
            return;
        std::vector<std::string> wf = {WIREFILTER, "-v", dir_ + ":tap://kdb", "-d", delay};
        if (reorder)
            wf.push_back("-N");
        filter_ = std::make_unique<Program>(in_ns(p, wf), true);
        if (!wait_link("kdb"))
            return;
        const std::vector<std::string> steps = {
            "ip link add kdbr1 type bridge", "ip link add kdbr2 type bridge",
            "ip link set " + p.tap() + " master kdbr1", "ip link set kda master kdbr1",
            "ip link set kdb master kdbr2", "ip addr add 192.0.2.1/24 dev kdbr2",
            "ip link set kda up", "ip link set kdb up", "ip link set kdbr1 up", "ip link set kdbr2 up",
        };
        for (const std::string &st : steps)
            if (p.in_ns(st) != 0) {
                ADD_FAILURE() << "failed: " << st;
                return;
            }
        ok_ = true;
    }
    ~DelayedLink()
    {
        filter_.reset();
        switch_.reset();
        shell("rm -rf " + dir_);
    }
    bool ok() const { return ok_; }
    // The mean round trip ping measures to the manager, in milliseconds (-1 without answers).
    double rtt_ms() const
    {
        std::string out;
        shell(quoted(in_ns(p_, {PING, "-c", "3", "-i", "0.3", "-q", "192.0.2.2"})) + " | tail -1", &out);
        size_t at = out.find(" = ");
        return at == std::string::npos ? -1 : std::atof(out.substr(out.find('/', at) + 1).c_str());
    }

private:
    bool wait_link(const std::string &name)
    {
        for (int i = 0; i < 50; i++) {
            if (p_.in_ns("ip link show " + name + " >/dev/null 2>&1") == 0)
                return true;
            usleep(100000);
        }
        ADD_FAILURE() << name << " never appeared";
        return false;
    }
    const Peer &p_;
    std::string dir_;
    std::unique_ptr<Program> switch_, filter_;
    bool ok_ = false;
    static inline int serial_ = 0;
};

// A row of netstat's connection list with these local and foreign addresses and state.
bool has_row(const std::string &list, const std::string &local, const std::string &foreign, const std::string &state)
{
    std::istringstream in(list);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        std::string x;
        while (words >> x)
            w.push_back(x);
        if (w.size() == 6 && w[3] == local && w[4] == foreign && w[5] == state)
            return true;
    }
    return false;
}

TEST(TcpPeer, CurlAndPythonServersBothWays)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    Capture cap(p);
    std::string dir = "/tmp/korvan-tcp-www-" + std::to_string(getpid());
    ASSERT_EQ(shell("mkdir -p " + dir + " && head -c 3000000 /dev/urandom > " + dir + "/file"), 0);
    std::string want;
    shell("sha256sum " + dir + "/file | cut -c1-64", &want);
    {
        // A web server of the manager; Linux's curl fetches from it.
        // The server says "Serving HTTP" once it listens (unbuffered, so that it comes then).
        Program server(p.via_manager({PYTHON3, "-u", "-m", "http.server", "--directory", dir, "8080"}));
        ASSERT_TRUE(server.wait_for("Serving HTTP", 60)) << server.output();
        std::string got;
        EXPECT_EQ(shell(quoted(in_ns(p, {CURL, "-sS", "-m", "30", "http://192.0.2.2:8080/file"})) + " | sha256sum | cut -c1-64",
                        &got),
                  0);
        EXPECT_EQ(got, want) << "Linux fetched other bytes from the manager's server";
    }
    {
        // Linux's web server; curl through the manager fetches from it.
        Program server(in_ns(p, {PYTHON3, "-u", "-m", "http.server", "--directory", dir, "8081"}));
        ASSERT_TRUE(server.wait_for("Serving HTTP", 60)) << server.output();
        std::string got;
        EXPECT_EQ(shell(quoted(p.via_manager({CURL, "-sS", "-m", "30", "http://192.0.2.1:8081/file"})) +
                            " | sha256sum | cut -c1-64",
                        &got),
                  0);
        EXPECT_EQ(got, want) << "the manager's curl fetched other bytes";
    }
    shell("rm -rf " + dir);
    cap.judge();
    EXPECT_GT(cap.segments, 100);
}

TEST(TcpPeer, BulkBothWaysWithTheirSha256)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    for (bool ours_send : {true, false}) {
        SCOPED_TRACE(ours_send ? "the manager sends" : "Linux sends");
        std::unique_ptr<Program> rx, tx;
        if (ours_send) {
            rx = std::make_unique<Program>(in_ns(p, py({"sink", "9001"})));
            ASSERT_TRUE(rx->wait_for("ready"));
            tx = std::make_unique<Program>(p.via_manager(py({"source", "192.0.2.1", "9001", "1024"})));
        } else {
            rx = std::make_unique<Program>(p.via_manager(py({"sink", "9002"})));
            ASSERT_TRUE(rx->wait_for("ready"));
            tx = std::make_unique<Program>(in_ns(p, py({"source", "192.0.2.2", "9002", "1024"})));
        }
        EXPECT_EQ(tx->wait_exit(300), 0) << tx->output();
        ASSERT_TRUE(rx->wait_for("got ", 60)) << rx->output();
        EXPECT_EQ(field_after(rx->output(), "sha256 "), field_after(tx->output(), "sha256 "))
            << rx->output() << tx->output();
        EXPECT_EQ(field_after(rx->output(), "got "), std::to_string(1024ull << 20));
    }
}

// A second namespace behind Linux's end of the TAP: the TAP and a veth pair on a bridge, the
// far end (192.0.2.3) in its own namespace. The bridge's veth has checksum and segmentation
// offload switched off, so that Linux itself cuts what the manager hands over as one frame and
// completes the checksums the manager left to it: a wrong header or pseudo-header sum shows on
// the far side as bad checksums and as data that never arrives.
class FarSide {
public:
    explicit FarSide(const Peer &p) : p_(p), ns_(p.ns() + "f")
    {
        const std::vector<std::string> steps = {
            "ip netns add " + ns_,
            "ip -n " + p.ns() + " addr flush dev " + p.tap(),
            "ip -n " + p.ns() + " link add kobr type bridge",
            "ip -n " + p.ns() + " link set " + p.tap() + " master kobr",
            "ip -n " + p.ns() + " link add koa type veth peer name kob netns " + ns_,
            "ip -n " + p.ns() + " link set koa master kobr",
            "ip -n " + p.ns() + " addr add 192.0.2.1/24 dev kobr",
            "ip -n " + p.ns() + " link set koa up",
            "ip -n " + p.ns() + " link set kobr up",
            "ip netns exec " + p.ns() + " " ETHTOOL " -K koa tx off tso off gso off",
            "ip -n " + ns_ + " addr add 192.0.2.3/24 dev kob",
            "ip -n " + ns_ + " link set kob up",
            "ip -n " + ns_ + " link set lo up",
        };
        for (const std::string &st : steps)
            if (shell(st + " >/dev/null 2>&1") != 0) {
                ADD_FAILURE() << "failed: " << st;
                return;
            }
        ok_ = true;
    }
    ~FarSide() { shell("ip netns del " + ns_ + " 2>/dev/null"); }
    bool ok() const { return ok_; }
    const std::string &ns() const { return ns_; }
    std::vector<std::string> run(const std::vector<std::string> &words) const
    {
        std::vector<std::string> w = {"/usr/sbin/ip", "netns", "exec", ns_};
        w.insert(w.end(), words.begin(), words.end());
        return w;
    }
    // Linux's own error counters on the far side: what grew since the start.
    std::string errors() const
    {
        std::string out;
        shell("ip netns exec " + ns_ + " " NSTAT " -az IpInHdrErrors TcpInCsumErrors UdpInCsumErrors TcpInErrs "
              "| awk 'NR>1 && $2 != 0'",
              &out);
        return out;
    }

private:
    const Peer &p_;
    std::string ns_;
    bool ok_ = false;
};

// The manager's IPv6 segments of a stream to Linux as the TAP took them: without offload none
// carries more than the segment size Linux announced and every TCP checksum is right; with
// offload the manager writes frames above the MTU for the TAP to cut (their checksums are left
// to it, so they are not judged here).
void judge_ipv6_segments(const std::string &file, bool offload)
{
    const std::string base = std::string(TSHARK) + " -r " + file + " -o tcp.check_checksum:TRUE";
    const std::string ours = std::string("ipv6.src==") + kOurAddr6 + " && tcp";
    std::string mss, data, longest, bad, big;
    shell(base + " -Y 'ipv6.src==" + kLinuxAddr6 + " && tcp.flags.syn==1' -T fields -e tcp.options.mss_val 2>/dev/null",
          &mss);
    shell(base + " -Y '" + ours + " && tcp.len > 0' -T fields -e tcp.len 2>/dev/null | wc -l", &data);
    shell(base + " -Y '" + ours + "' -T fields -e tcp.len 2>/dev/null | sort -n | tail -1", &longest);
    shell(base + " -Y '" + ours + " && tcp.checksum.status == 0' -T fields -e frame.number 2>/dev/null", &bad);
    shell(base + " -Y '" + ours + " && frame.len > 1514' -T fields -e frame.len 2>/dev/null | wc -l", &big);
    ASSERT_FALSE(mss.empty()) << "Linux's SYN and ACK is in the capture";
    EXPECT_GT(std::stoi(data), 1000) << "our data segments in the capture";
    if (offload) {
        EXPECT_GT(std::stoi(big), 10) << "no frame above the MTU for the TAP to cut";
        return;
    }
    EXPECT_LE(std::stoi(longest), std::stoi(mss)) << "a segment above the segment size Linux announced";
    EXPECT_EQ(std::stoi(big), 0) << "frames above the MTU without offload";
    EXPECT_EQ(bad, "") << "bad TCP checksums in frames";
}

// With offload the manager leaves TCP and UDP checksums to the TAP's virtio header and writes
// TCP frames of up to 64 KiB, and Linux leaves the same to the manager on what it sends (a read
// brings up to 64 KiB); without it every frame is at most the MTU with its sums made by the
// stack. Either way Linux beyond the TAP receives the same bytes in valid segments (1 GiB each
// way with offload, checked by sha256), and what Linux sends the manager arrives whole; IPv6
// streams both ways with Linux on the link (256 MiB each, with offload and without) arrive
// whole too, the manager's segments judged by tshark.
TEST(TcpPeer, OffloadOnAndOffThroughTheTap)
{
    SKIP_WITHOUT_PEER();
    if (access(ETHTOOL, X_OK) != 0)
        GTEST_SKIP() << "no " ETHTOOL " (scripts/setup installs it)";
    for (bool offload : {false, true}) {
        SCOPED_TRACE(offload ? "offload" : "no offload");
        const std::string mib = offload ? "1024" : "32";
        Peer p(offload ? "offload" : "nooffload");
        ASSERT_TRUE(p.ok());
        FarSide far(p);
        ASSERT_TRUE(far.ok());
        // The tap's frames (both ways) and, beyond the bridge, the start of the traffic as the
        // wire carries it: Linux's segments cut from the manager's frames, with their sums.
        Capture tap_out(p, "", "", kLinuxAddr, 20000), beyond(p, "kob", far.ns(), "192.0.2.3", 30000);
        {
            Program rx(far.run(py({"sink", "9011"})));
            ASSERT_TRUE(rx.wait_for("ready"));
            Program tx(p.via_manager(py({"source", "192.0.2.3", "9011", mib})));
            EXPECT_EQ(tx.wait_exit(300), 0) << tx.output();
            ASSERT_TRUE(rx.wait_for("got ", 60)) << rx.output();
            EXPECT_EQ(field_after(rx.output(), "sha256 "), field_after(tx.output(), "sha256 "));
            EXPECT_EQ(field_after(rx.output(), "got "), std::to_string(std::stoull(mib) << 20));
        }
        std::string out_file = tap_out.stop();
        Capture tap_in(p, "", "", kLinuxAddr, 20000);
        {
            Program rx(p.via_manager(py({"sink", "9012"})));
            ASSERT_TRUE(rx.wait_for("ready"));
            Program tx(far.run(py({"source", "192.0.2.2", "9012", offload ? mib : "16"})));
            EXPECT_EQ(tx.wait_exit(300), 0) << tx.output();
            ASSERT_TRUE(rx.wait_for("got ", 60)) << rx.output();
            EXPECT_EQ(field_after(rx.output(), "sha256 "), field_after(tx.output(), "sha256 "));
        }
        {
            // IPv6 both ways with Linux on the link (on its bridge, whose TAP cuts and sums
            // what the manager leaves to it), 256 MiB each way with offload and without.
            const std::string mib6 = "256";
            ASSERT_EQ(p.in_ns("ip addr add " + std::string(kLinuxAddr6) + "/64 dev kobr nodad"), 0);
            std::string out;
            const std::string ifconfig = "KORVAN_ROOT=" + p.root() + " " IFCONFIG " ltap0";
            ASSERT_EQ(shell(ifconfig + " inet6 " + kOurAddr6 + "/64", &out), 0) << out;
            // Until our addresses have passed duplicate address detection (bounded).
            bool tentative = true;
            for (int i = 0; i < 300 && tentative; i++) {
                out.clear();
                tentative = shell(ifconfig, &out) != 0 || out.find("tentative") != std::string::npos ||
                            out.find(kOurAddr6) == std::string::npos;
                if (tentative)
                    usleep(100000);
            }
            ASSERT_FALSE(tentative) << out;
            // The start of the manager's stream as the TAP takes it.
            Capture tap6(p, "", "", kLinuxAddr, 20000);
            Program rx(in_ns(p, py({"sink6", "9014"})));
            ASSERT_TRUE(rx.wait_for("ready"));
            Program tx(p.via_manager(py({"source", kLinuxAddr6, "9014", mib6})));
            EXPECT_EQ(tx.wait_exit(300), 0) << tx.output();
            ASSERT_TRUE(rx.wait_for("got ", 60)) << rx.output();
            EXPECT_EQ(field_after(rx.output(), "sha256 "), field_after(tx.output(), "sha256 "));
            EXPECT_EQ(field_after(rx.output(), "got "), std::to_string(std::stoull(mib6) << 20));
            judge_ipv6_segments(tap6.stop(), offload);
            Program rx6(p.via_manager(py({"sink6", "9015"})));
            ASSERT_TRUE(rx6.wait_for("ready"));
            Program tx6(in_ns(p, py({"source", kOurAddr6, "9015", mib6})));
            EXPECT_EQ(tx6.wait_exit(300), 0) << tx6.output();
            ASSERT_TRUE(rx6.wait_for("got ", 60)) << rx6.output();
            EXPECT_EQ(field_after(rx6.output(), "sha256 "), field_after(tx6.output(), "sha256 "));
        }
        {
            // A datagram: its checksum is left to the interface too.
            Program rx(merged(far.run({SOCAT, "-d", "-d", "-u", "UDP-RECV:9013", "STDOUT"})));
            ASSERT_TRUE(rx.wait_for(kSocatBound, 60)) << rx.output();
            Program tx(p.via_manager({SOCAT, "-u", "STDIN", "UDP:192.0.2.3:9013"}), true);
            tx.write_input("a datagram through the tap\n");
            EXPECT_EQ(tx.wait_exit(), 0);
            EXPECT_TRUE(rx.wait_for("a datagram through the tap")) << rx.output();
        }
        // Linux completes the checksums: a sum of 0 may come out as 0xffff. The manager as
        // receiver reports what Linux sent it twice (a D-SACK in a duplicate ACK); what is
        // judged here are the checksums, the bytes and Linux's error counters.
        beyond.judge({Capture::kNegativeZero, "Duplicate ACK"});
        EXPECT_GT(beyond.segments, 1000);
        EXPECT_EQ(far.errors(), "") << "Linux counted bad segments";
        // Frames above the MTU only with offload: the manager's, and Linux's towards it.
        std::string in_file = tap_in.stop();
        for (const char *src : {"192.0.2.2", "192.0.2.3"}) {
            std::string big;
            shell(std::string(TSHARK) + " -r " + (src[8] == '2' ? out_file : in_file) + " -Y 'ip.src==" + src +
                      " && frame.len > 1514' -T fields -e frame.len 2>/dev/null | wc -l",
                  &big);
            if (offload)
                EXPECT_GT(std::stoi(big), 10) << "no frame above the MTU from " << src;
            else
                EXPECT_EQ(std::stoi(big), 0) << "frames above the MTU without offload from " << src;
        }
    }
}

TEST(TcpPeer, SocatBothWays)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    Program lin(merged(in_ns(p, {SOCAT, "-d", "-d", "-u", "TCP-LISTEN:9003,reuseaddr", "STDOUT"})));
    ASSERT_TRUE(lin.wait_for("listening on")) << lin.output();
    Program ours(p.via_manager({SOCAT, "-u", "STDIN", "TCP:192.0.2.1:9003"}), true);
    ours.write_input("from the manager over socat\n");
    EXPECT_EQ(ours.wait_exit(), 0);
    EXPECT_TRUE(lin.wait_for("from the manager over socat")) << lin.output();

    Program ours_l(merged(p.via_manager({SOCAT, "-d", "-d", "-u", "TCP-LISTEN:9004,reuseaddr", "STDOUT"})));
    ASSERT_TRUE(ours_l.wait_for("listening on")) << ours_l.output();
    EXPECT_EQ(shell("echo from linux over socat | " + quoted(in_ns(p, {SOCAT, "-u", "STDIN", "TCP:192.0.2.2:9004"}))), 0);
    EXPECT_TRUE(ours_l.wait_for("from linux over socat")) << ours_l.output();

    Program nc_l(merged(p.via_manager({NETCAT, "-n", "-v", "-l", "9005"})));
    ASSERT_TRUE(nc_l.wait_for("Listening on")) << nc_l.output();
    EXPECT_EQ(shell("echo hello nc | timeout 5 " + quoted(in_ns(p, {NETCAT, "-N", "192.0.2.2", "9005"}))), 0);
    EXPECT_TRUE(nc_l.wait_for("hello nc")) << nc_l.output();
}

TEST(TcpPeer, ManyShortConnections)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    Program server(in_ns(p, py({"manyserve", "9010"})));
    ASSERT_TRUE(server.wait_for("ready"));
    Program seq(p.via_manager(py({"many", "192.0.2.1", "9010", "10000", "1"})));
    EXPECT_EQ(seq.wait_exit(600), 0);
    EXPECT_NE(seq.output().find("ok 10000"), std::string::npos) << seq.output();
    Program par(p.via_manager(py({"many", "192.0.2.1", "9010", "2000", "200"})));
    EXPECT_EQ(par.wait_exit(300), 0);
    EXPECT_NE(par.output().find("ok 2000"), std::string::npos) << par.output();
    // The other way: Linux opens them to the manager.
    Program ours(p.via_manager(py({"manyserve", "9011"})));
    ASSERT_TRUE(ours.wait_for("ready"));
    std::string out;
    EXPECT_EQ(shell(quoted(in_ns(p, py({"many", "192.0.2.2", "9011", "2000", "200"}))), &out), 0);
    EXPECT_NE(out.find("ok 2000"), std::string::npos) << out;
}

// TIME_WAIT on the manager's side, both as the client and as the server.
TEST(TcpPeer, TimeWaitAndThePortsItHolds)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    Capture cap(p);
    auto listed = [&] {
        std::string out;
        shell(quoted({NETSTAT, "-a", "-n", "-p", "tcp"}), &out);
        return out;
    };
    {
        // Our client closes first: its four stay in TIME_WAIT, so the same four cannot connect
        // again while the port itself still reaches another peer port.
        Program a(in_ns(p, py({"twserve", "9090"})));
        ASSERT_TRUE(a.wait_for("ready"));
        Program b(in_ns(p, py({"twserve", "9091"})));
        ASSERT_TRUE(b.wait_for("ready"));
        Program c(p.via_manager(py({"twclient", "192.0.2.1", "9090", "9091", "45001"})));
        EXPECT_EQ(c.wait_exit(), 0);
        EXPECT_NE(c.output().find("first ok"), std::string::npos) << c.output();
        EXPECT_NE(c.output().find("same error EADDRINUSE"), std::string::npos) << c.output();
        EXPECT_NE(c.output().find("other ok"), std::string::npos) << c.output();
        std::string l = listed();
        EXPECT_TRUE(has_row(l, "192.0.2.2.45001", "192.0.2.1.9090", "TIME_WAIT")) << l;
    }
    {
        // Our server closes first; Linux comes back from the same port at once, each time: its
        // SYN (a higher sequence number) ends our TIME_WAIT and opens a new connection.
        Program server(p.via_manager(py({"manyserve", "9092"})));
        ASSERT_TRUE(server.wait_for("ready"));
        std::string out;
        EXPECT_EQ(shell(quoted(in_ns(p, py({"reconnect", "192.0.2.2", "9092", "45002", "20"}))), &out), 0);
        EXPECT_NE(out.find("ok 20"), std::string::npos) << out;
        std::string l = listed();
        EXPECT_TRUE(has_row(l, "192.0.2.2.9092", "192.0.2.1.45002", "TIME_WAIT")) << l;
    }
    // tshark takes each new connection of the same four for an old one's segments.
    cap.judge({"A new tcp session is started with the same ports", "Connection establish acknowledge (SYN+ACK)",
               "Previous segment(s) not captured"});
}

TEST(TcpPeer, HalfCloseResetsAndLinger)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    Capture cap(p);
    {
        // Our side shuts down sending and still reads the answer.
        Program server(in_ns(p, py({"serve", "9020", "halfclose"})));
        ASSERT_TRUE(server.wait_for("ready"));
        Program c(p.via_manager(py({"ask", "192.0.2.1", "9020", "twelve bytes"})));
        EXPECT_EQ(c.wait_exit(), 0);
        EXPECT_NE(c.output().find("answer done 12"), std::string::npos) << c.output();
    }
    {
        // Linux closes with data unread: it resets, and the manager's reader sees it.
        Program server(in_ns(p, py({"serve", "9021", "unread"})));
        ASSERT_TRUE(server.wait_for("ready"));
        Program c(p.via_manager(py({"reset", "192.0.2.1", "9021"})));
        EXPECT_EQ(c.wait_exit(), 0);
        EXPECT_NE(c.output().find("error ECONNRESET"), std::string::npos) << c.output();
    }
    {
        // SO_LINGER 0 on the manager's side: Linux's reader sees the reset.
        Program server(in_ns(p, py({"serve", "9022", "sink"})));
        ASSERT_TRUE(server.wait_for("ready"));
        Program c(p.via_manager(py({"lingerzero", "192.0.2.1", "9022"})));
        EXPECT_EQ(c.wait_exit(), 0);
        server.wait_exit(10);
        EXPECT_EQ(server.output().find("got "), std::string::npos) << "a reset, not an orderly end: " << server.output();
    }
    {
        // SO_LINGER with a time: the close waits until the data is acknowledged, well within it.
        Program server(in_ns(p, py({"serve", "9023", "sink"})));
        ASSERT_TRUE(server.wait_for("ready"));
        Program c(p.via_manager(py({"linger", "192.0.2.1", "9023", "10"})));
        EXPECT_EQ(c.wait_exit(30), 0);
        EXPECT_TRUE(server.wait_for("got 65536", 20)) << server.output();
    }
    cap.judge();
}

TEST(TcpPeer, RefusedAndTimedOutConnections)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    Program r(p.via_manager(py({"refused", "192.0.2.1", "9030"})));
    EXPECT_EQ(r.wait_exit(), 0);
    EXPECT_NE(r.output().find("error ECONNREFUSED"), std::string::npos) << r.output();
    // Nothing answers: SYNs are dropped in the namespace; the establishment limit is 75 s.
    ASSERT_EQ(nft(p, "table inet kt {\n chain ci {\n type filter hook input priority 0;\n tcp dport 9031 drop\n }\n}\n"), 0);
    Program t(p.via_manager(py({"timeout", "192.0.2.1", "9031"})));
    EXPECT_EQ(t.wait_exit(120), 0);
    EXPECT_NE(t.output().find("error ETIMEDOUT"), std::string::npos) << t.output();
    int secs = std::atoi(field_after(t.output(), "after ").c_str());
    EXPECT_GE(secs, 70);
    EXPECT_LE(secs, 80);
}

TEST(TcpPeer, KeepaliveAndFinWait2Expiry)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    // Probes every second, two of them: a dead peer is found within seconds.
    ASSERT_GE(set_sysctl(tcp_node(kTcpKeepintvl), 2), 0);
    ASSERT_GE(set_sysctl(tcp_node(kTcpKeepcnt), 2), 0);
    Capture cap(p);
    {
        Program server(in_ns(p, py({"serve", "9040", "hold"})));
        ASSERT_TRUE(server.wait_for("ready"));
        Program c(p.via_manager(py({"keepalive", "192.0.2.1", "9040", "2"})));
        ASSERT_TRUE(c.wait_for("idle"));
        sleep(4);
        // Linux answered the probes so far; now it goes silent.
        ASSERT_EQ(nft(p, "table inet kk {\n chain ci {\n type filter hook input priority 0;\n tcp dport 9040 drop\n }\n}\n"), 0);
        EXPECT_EQ(c.wait_exit(30), 0);
        EXPECT_NE(c.output().find("error ETIMEDOUT"), std::string::npos) << c.output();
        p.in_ns(std::string(NFT) + " delete table inet kk");
    }
    {
        // Our side closes first, Linux never sends its FIN: FIN_WAIT_2 ends after the idle
        // limit (keepcnt x keepintvl, here 2 s) and the connection leaves the manager's list.
        Program server(in_ns(p, py({"serve", "9041", "hold"})));
        ASSERT_TRUE(server.wait_for("ready"));
        Program c(p.via_manager(py({"finwait", "192.0.2.1", "9041"})));
        EXPECT_EQ(c.wait_exit(), 0);
        auto listed = [&] {
            std::string out;
            shell(quoted({NETSTAT, "-a", "-n", "-p", "tcp"}), &out);
            return out;
        };
        // Linux's acknowledgement of our FIN may still be on its way.
        std::string before = listed();
        for (int i = 0; i < 20 && before.find("FIN_WAIT_2") == std::string::npos; i++) {
            usleep(100000);
            before = listed();
        }
        EXPECT_NE(before.find("FIN_WAIT_2"), std::string::npos) << before;
        sleep(5);
        std::string after = listed();
        EXPECT_EQ(after.find("192.0.2.1.9041"), std::string::npos) << after;
    }
    // The connection the probes found dead is reset.
    cap.judge({"Connection reset (RST)"});
}

TEST(TcpPeer, SimultaneousOpenAndUrgentData)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    {
        // Both ends connect to each other's bound port while the link drops everything; once
        // it passes segments again, the retransmitted SYNs cross.
        ASSERT_EQ(nft(p, "table inet ks {\n chain ci {\n type filter hook input priority 0;\n tcp dport 9050 drop\n }\n"
                         " chain co {\n type filter hook output priority 0;\n tcp dport 9051 drop\n }\n}\n"),
                  0);
        Program ours(p.via_manager(py({"simopen", "9051", "192.0.2.1", "9050"})));
        Program lin(in_ns(p, py({"simopen", "9050", "192.0.2.2", "9051"})));
        ASSERT_TRUE(ours.wait_for("connecting"));
        ASSERT_TRUE(lin.wait_for("connecting"));
        sleep(2);
        p.in_ns(std::string(NFT) + " delete table inet ks");
        EXPECT_EQ(ours.wait_exit(60), 0);
        EXPECT_EQ(lin.wait_exit(60), 0);
        EXPECT_NE(ours.output().find("ok hi from 9050"), std::string::npos) << ours.output();
        EXPECT_NE(lin.output().find("ok hi from 9051"), std::string::npos) << lin.output();
    }
    {
        // Urgent data from the manager: Linux's reader finds the mark before the urgent byte.
        Program server(in_ns(p, py({"serve", "9052", "oob"})));
        ASSERT_TRUE(server.wait_for("ready"));
        Program c(p.via_manager(py({"oobsend", "192.0.2.1", "9052"})));
        EXPECT_EQ(c.wait_exit(), 0);
        EXPECT_EQ(server.wait_exit(20), 0);
        EXPECT_NE(server.output().find("stream abc[!]def mark 3"), std::string::npos) << server.output();
    }
    {
        // And the other way.
        Program server(p.via_manager(py({"serve", "9053", "oob"})));
        ASSERT_TRUE(server.wait_for("ready"));
        std::string out;
        EXPECT_EQ(shell(quoted(in_ns(p, py({"oobsend", "192.0.2.2", "9053"}))), &out), 0);
        EXPECT_EQ(server.wait_exit(20), 0);
        EXPECT_NE(server.output().find("stream abc[!]def mark 3"), std::string::npos) << server.output();
    }
}

// Both ends close at once: their FINs are held back on the way until both have sent theirs, so
// each receives the other's FIN while its own is unacknowledged, and both end in TIME_WAIT.
TEST(TcpPeer, SimultaneousCloseEndsInTimeWaitOnBothSides)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    Capture cap(p);
    ASSERT_EQ(nft(p, "table inet kc {\n chain ci {\n type filter hook input priority 0;\n"
                     " tcp dport 9056 tcp flags & fin == fin drop\n }\n"
                     " chain co {\n type filter hook output priority 0;\n"
                     " tcp sport 9056 tcp flags & fin == fin drop\n }\n}\n"),
              0);
    Program server(in_ns(p, py({"serve", "9056", "closelater"})));
    ASSERT_TRUE(server.wait_for("ready"));
    Program c(p.via_manager(py({"closelater", "192.0.2.1", "9056"})));
    ASSERT_TRUE(c.wait_for("closed"));
    ASSERT_TRUE(server.wait_for("closed"));
    sleep(1);
    p.in_ns(std::string(NFT) + " delete table inet kc");
    auto ours_in_time_wait = [](const std::string &list) {
        std::istringstream in(list);
        std::string line;
        while (std::getline(in, line))
            if (line.find("192.0.2.1.9056") != std::string::npos && line.find("TIME_WAIT") != std::string::npos)
                return true;
        return false;
    };
    std::string ours, linux_side;
    bool ours_tw = false;
    for (int i = 0; i < 100 && !(ours_tw && !linux_side.empty()); i++) {
        usleep(200000);
        ours.clear();
        linux_side.clear();
        shell(quoted({NETSTAT, "-a", "-n", "-p", "tcp"}), &ours);
        shell(quoted(in_ns(p, {SS, "-tan", "state", "time-wait", "sport", "= :9056"})) + " | tail -n +2", &linux_side);
        ours_tw = ours_in_time_wait(ours);
    }
    EXPECT_TRUE(ours_tw) << "the manager's end is not in TIME_WAIT:\n" << ours;
    EXPECT_FALSE(linux_side.empty()) << "Linux's end is not in TIME_WAIT";
    cap.judge();
    std::string fins;
    shell(std::string(TSHARK) + " -r " + cap.file() + " -Y 'tcp.port==9056 && tcp.flags.fin==1' -T fields -e ip.src 2>/dev/null",
          &fins);
    EXPECT_NE(fins.find("192.0.2.2"), std::string::npos) << fins;
    EXPECT_NE(fins.find("192.0.2.1"), std::string::npos) << fins;
}

TEST(TcpPeer, OptionsNegotiateWithLinux)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    Capture cap(p);
    Program server(in_ns(p, py({"serve", "9060", "hold"})));
    ASSERT_TRUE(server.wait_for("ready"));
    // A receive buffer above 64 KiB makes the manager ask for window scaling.
    Program c(p.via_manager({SOCAT, "-u", "STDIN", "TCP:192.0.2.1:9060,rcvbuf=200000"}), true);
    // Linux's end once the connection is established (a minute at most).
    std::string ss;
    for (int i = 0; i < 600 && ss.find("wscale:") == std::string::npos; i++) {
        if (i > 0)
            usleep(100000);
        ss.clear();
        shell(quoted(in_ns(p, {SS, "-tin", "state", "established", "sport", "= :9060"})), &ss);
    }
    std::string ws = field_after(ss, "wscale:");
    EXPECT_EQ(ws.substr(0, ws.find(',')), "2") << "the manager's shift for 200000 bytes: " << ss;
    EXPECT_NE(ss.find("mss:1448"), std::string::npos) << "1460 less the timestamps: " << ss;
    c.write_input("x");
    usleep(500000);
    cap.judge();
    auto fields = [&](const std::string &filter, const std::string &what) {
        std::string out;
        shell(std::string(TSHARK) + " -r " + cap.file() + " -Y '" + filter + "' -T fields " + what + " 2>/dev/null",
              &out);
        return out;
    };
    std::string syn = fields("ip.src==192.0.2.2 && tcp.flags.syn==1",
                             "-e tcp.options.mss_val -e tcp.options.wscale.shift -e tcp.options.sack_perm -e tcp.options.timestamp.tsval");
    EXPECT_EQ(syn.substr(0, syn.find('\t')), "1460") << syn;
    EXPECT_NE(syn.find("\t2\t"), std::string::npos) << "window scale 2: " << syn;
    std::string synack = fields("ip.src==192.0.2.1 && tcp.flags.syn==1 && tcp.flags.ack==1",
                                "-e tcp.options.sack_perm -e tcp.options.timestamp.tsval");
    EXPECT_FALSE(synack.empty() || synack[0] == '\t') << "Linux permits SACK: " << synack;
    std::string data = fields("ip.src==192.0.2.2 && tcp.len > 0", "-e tcp.options.timestamp.tsecr");
    EXPECT_FALSE(data.empty() || data == "\n") << "timestamps on the data: " << data;
}

// Linux connecting to the manager: the SYN+ACK carries the MSS, SACK permission and a
// timestamp, and every later segment echoes Linux's clock, wherever that clock stands (Linux
// starts each connection's at random, often past half the range).
TEST(TcpPeer, AcceptedConnectionsNegotiateAndEchoLinuxsTimestamps)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    Capture cap(p);
    Program server(p.via_manager(py({"manyserve", "9062"})));
    ASSERT_TRUE(server.wait_for("ready", 60)) << server.output();
    std::string out;
    EXPECT_EQ(shell(quoted(in_ns(p, py({"many", "192.0.2.2", "9062", "12", "1"}))), &out), 0);
    EXPECT_NE(out.find("ok 12"), std::string::npos) << out;
    cap.judge();
    auto fields = [&](const std::string &filter, const std::string &what) {
        std::string got;
        shell(std::string(TSHARK) + " -r " + cap.file() + " -Y '" + filter + "' -T fields " + what + " 2>/dev/null", &got);
        return got;
    };
    std::string synacks = fields("ip.src==192.0.2.2 && tcp.flags.syn==1 && tcp.flags.ack==1",
                                 "-e tcp.options.mss_val -e tcp.options.sack_perm -e tcp.options.timestamp.tsecr");
    std::istringstream in(synacks);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        n++;
        EXPECT_EQ(line.substr(0, 5), "1460\t") << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 2) << line;
        EXPECT_NE(line.back(), '\t') << "a timestamp echoed in the SYN+ACK: " << line;
    }
    EXPECT_EQ(n, 12);
    std::string zero = fields("ip.src==192.0.2.2 && tcp.flags.syn==0 && tcp.options.timestamp.tsecr == 0", "-e frame.number");
    EXPECT_TRUE(zero.empty()) << "segments that echo 0 instead of Linux's clock: " << zero;
    std::string echoed = fields("ip.src==192.0.2.2 && tcp.flags.syn==0 && tcp.options.timestamp.tsecr", "-e frame.number");
    EXPECT_FALSE(echoed.empty()) << "no timestamps after the handshake";
}

// The sysctl tool's answer for one name (the value alone), and its exit status.
int sysctl_tool(const std::string &item, std::string *value)
{
    value->clear();
    int st = shell(quoted({SYSCTL, "-n", item}) + " 2>&1", value);
    while (!value->empty() && value->back() == '\n')
        value->pop_back();
    return st;
}

// The TCP tree as a client reads and writes it, and the options of a program's socket as it
// sets and reads them (through korvan-run, with the host's option numbers).
TEST(TcpPeer, SysctlTreeAndSocketOptions)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    const struct {
        const char *name, *value;
    } defaults[] = {
        {"net.inet.tcp.rfc1323", "1"},      {"net.inet.tcp.sendspace", "22528"},
        {"net.inet.tcp.recvspace", "32768"}, {"net.inet.tcp.mssdflt", "536"},
        {"net.inet.tcp.keepidle", "14400"}, {"net.inet.tcp.keepintvl", "150"},
        {"net.inet.tcp.keepcnt", "8"},      {"net.inet.tcp.slowhz", "2"},
        {"net.inet.tcp.init_win_local", "4"}, {"net.inet.tcp.rstppslimit", "100"},
        {"net.inet.tcp.congctl.available", "reno newreno"}, {"net.inet.tcp.congctl.selected", "newreno"},
    };
    for (const auto &d : defaults) {
        std::string v;
        EXPECT_EQ(sysctl_tool(d.name, &v), 0) << d.name << ": " << v;
        EXPECT_EQ(v, d.value) << d.name;
    }
    // Writes the handlers refuse leave the value as it was.
    const struct {
        const char *item;
        bool ok;
        const char *name, *after;
    } writes[] = {
        {"net.inet.tcp.mssdflt=31", false, "net.inet.tcp.mssdflt", "536"},
        {"net.inet.tcp.mssdflt=32", true, "net.inet.tcp.mssdflt", "32"},
        {"net.inet.tcp.mssdflt=536", true, "net.inet.tcp.mssdflt", "536"},
        {"net.inet.tcp.congctl.selected=nosuch", false, "net.inet.tcp.congctl.selected", "newreno"},
        {"net.inet.tcp.slowhz=5", false, "net.inet.tcp.slowhz", "2"},
        // The port ranges stay valid: anonymous ports at 1024 or above and min below max, the
        // privileged range within 600..1023.
        {"net.inet.ip.anonportmin=1000", false, "net.inet.ip.anonportmin", "49152"},
        {"net.inet.ip.anonportmin=65535", false, "net.inet.ip.anonportmin", "49152"},
        {"net.inet.ip.anonportmax=70000", false, "net.inet.ip.anonportmax", "65535"},
        {"net.inet.ip.anonportmax=49152", false, "net.inet.ip.anonportmax", "65535"},
        {"net.inet.ip.lowportmin=599", false, "net.inet.ip.lowportmin", "600"},
        {"net.inet.ip.lowportmax=1024", false, "net.inet.ip.lowportmax", "1023"},
        {"net.inet.ip.lowportmin=1023", false, "net.inet.ip.lowportmin", "600"},
        {"net.inet.ip.anonportmin=50000", true, "net.inet.ip.anonportmin", "50000"},
        {"net.inet.ip.anonportmax=50009", true, "net.inet.ip.anonportmax", "50009"},
    };
    for (const auto &w : writes) {
        std::string out, v;
        int st = shell(quoted({SYSCTL, "-q", w.item}) + " 2>&1", &out);
        EXPECT_EQ(st == 0, w.ok) << w.item << ": " << out;
        sysctl_tool(w.name, &v);
        EXPECT_EQ(v, w.after) << w.item;
    }

    // Anonymous ports now come from 50000..50009, downwards from its top.
    {
        int u = clib_socket(PLAT_AF_INET, PLAT_SOCK_STREAM, 0);
        ASSERT_GE(u, 0);
        uint8_t sin[16] = {16, PLAT_AF_INET};
        ASSERT_EQ(clib_bind(u, sin, sizeof sin), 0) << strerror(errno);
        uint32_t len = sizeof sin;
        ASSERT_EQ(clib_getsockname(u, sin, &len), 0);
        int port = sin[2] << 8 | sin[3];
        EXPECT_TRUE(port >= 50000 && port <= 50009) << port;
        clib_close(u);
    }
    for (const char *item : {"net.inet.ip.anonportmin=49152", "net.inet.ip.anonportmax=65535"}) {
        std::string out;
        EXPECT_EQ(shell(quoted({SYSCTL, "-q", item}) + " 2>&1", &out), 0) << item << ": " << out;
    }

    Program server(in_ns(p, py({"twserve", "9070"})));
    ASSERT_TRUE(server.wait_for("ready"));
    // A connection made while newreno is selected keeps it when reno is selected; a new one
    // gets reno.
    Program before(p.via_manager(py({"ccwait", "192.0.2.1", "9070"})), true);
    EXPECT_TRUE(before.wait_for("cc newreno")) << before.output();
    std::string out;
    EXPECT_EQ(shell(quoted({SYSCTL, "-q", "net.inet.tcp.congctl.selected=reno"}) + " 2>&1", &out), 0) << out;
    Program after(p.via_manager(py({"ccwait", "192.0.2.1", "9070"})), true);
    EXPECT_TRUE(after.wait_for("cc reno")) << after.output();
    // Who owns a connection, by its addresses and ports (net.inet.tcp.ident): the client's uid
    // for the connection that exists, ESRCH for one that does not.
    {
        std::string list;
        shell(quoted({NETSTAT, "-a", "-n", "-p", "tcp"}), &list);
        int lport = -1;
        std::istringstream in(list);
        std::string line;
        while (std::getline(in, line) && lport < 0) {
            std::istringstream words(line);
            std::vector<std::string> w;
            std::string x;
            while (words >> x)
                w.push_back(x);
            if (w.size() == 6 && w[4] == "192.0.2.1.9070" && w[5] == "ESTABLISHED" && w[3].rfind("192.0.2.2.", 0) == 0)
                lport = std::atoi(w[3].substr(10).c_str());
        }
        ASSERT_GT(lport, 0) << list;
        auto ident = [](int fport, int lp, uint32_t *uid) {
            int name[] = {4, 2, 6, 27, static_cast<int>(htonl(0xc0000201)), static_cast<int>(htons(static_cast<uint16_t>(fport))),
                          static_cast<int>(htonl(0xc0000202)), static_cast<int>(htons(static_cast<uint16_t>(lp)))};
            size_t len = sizeof *uid;
            return clib_sysctl(name, 8, uid, &len, nullptr, 0) == 0 ? 0 : errno;
        };
        uint32_t uid = 12345;
        EXPECT_EQ(ident(9070, lport, &uid), 0);
        EXPECT_EQ(uid, getuid()) << "the owner is the client that connected";
        EXPECT_EQ(ident(9071, lport, &uid), ESRCH) << "no such connection";
    }
    before.write_input("");
    after.write_input("");
    EXPECT_EQ(before.wait_exit(), 0);
    EXPECT_EQ(after.wait_exit(), 0);
    EXPECT_NE(before.output().find("still newreno"), std::string::npos) << before.output();
    EXPECT_EQ(shell(quoted({SYSCTL, "-q", "net.inet.tcp.congctl.selected=newreno"}) + " 2>&1", &out), 0) << out;

    // The options of one socket, before and after it connects.
    Program opts(p.via_manager(py({"options", "192.0.2.1", "9070"})));
    EXPECT_EQ(opts.wait_exit(), 0) << opts.output();
    const char *const lines[] = {
        "maxseg_unconnected 536\n",            // the default MSS until a peer offers one
        "cc newreno\n",
        "keepidle_0 error EINVAL\n", "keepidle_-1 error EINVAL\n", "keepidle_32768 error EINVAL\n",
        "keepidle_60 ok\n", "keepidle 60\n",
        "nodelay_1 ok\n", "nodelay 1\n",
        "cc_nosuch error EINVAL\n", "cc_reno ok\n", "cc reno\n",
        "maxseg_connected 1460\n",              // Linux's offer
        // Above the segment size in use the preload library takes the value as Linux does and
        // leaves the size as it is (docs/preload.md).
        "maxseg_10 error EINVAL\n", "maxseg_63 error EINVAL\n", "maxseg_100000 ok\n",
        "maxseg_1000 ok\n", "maxseg 1000\n",
        "keepidle 60\n",
    };
    size_t at = 0;
    for (const char *l : lines) {
        size_t found = opts.output().find(l, at);
        EXPECT_NE(found, std::string::npos) << "no \"" << l << "\" in order in:\n" << opts.output();
        if (found != std::string::npos)
            at = found + std::strlen(l);
    }
}

TEST(TcpPeer, TransfersUnderLoss)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    for (int loss : {1, 5}) {
        SCOPED_TRACE(std::to_string(loss) + " % loss");
        // At 5 % each way most losses of a small window end in the retransmit timer (a second
        // at least): a few megabytes take a minute.
        std::string mbytes = loss == 1 ? "32" : "4";
        std::string t = "kl" + std::to_string(loss);
        std::string pct = std::to_string(loss);
        ASSERT_EQ(nft(p, "table inet " + t + " {\n chain ci {\n type filter hook input priority 0;\n meta l4proto tcp numgen random mod 100 < " +
                             pct + " drop\n }\n chain co {\n type filter hook output priority 0;\n meta l4proto tcp numgen random mod 100 < " +
                             pct + " drop\n }\n}\n"),
                  0);
        for (bool ours_send : {true, false}) {
            std::unique_ptr<Program> rx, tx;
            int port = 9070 + loss * 2 + (ours_send ? 0 : 1);
            if (ours_send) {
                rx = std::make_unique<Program>(in_ns(p, py({"sink", std::to_string(port)})));
                ASSERT_TRUE(rx->wait_for("ready"));
                tx = std::make_unique<Program>(p.via_manager(py({"source", "192.0.2.1", std::to_string(port), mbytes})));
            } else {
                rx = std::make_unique<Program>(p.via_manager(py({"sink", std::to_string(port)})));
                ASSERT_TRUE(rx->wait_for("ready"));
                tx = std::make_unique<Program>(in_ns(p, py({"source", "192.0.2.2", std::to_string(port), mbytes})));
            }
            EXPECT_EQ(tx->wait_exit(300), 0) << tx->output();
            ASSERT_TRUE(rx->wait_for("got ", 60)) << rx->output();
            EXPECT_EQ(field_after(rx->output(), "sha256 "), field_after(tx->output(), "sha256 "));
        }
        p.in_ns(std::string(NFT) + " delete table inet " + t);
    }
}

// Transfers across a link of 40 ms round trip and more. With 200000-byte buffers each side keeps
// more than the 64 KiB an unscaled window allows in flight, and nothing Linux acknowledged is
// sent again: the retransmit timer follows the measured round trip.
TEST(TcpPeer, DelayedLinkKeepsTheWindowOpen)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    DelayedLink link(p, "20", false);
    ASSERT_TRUE(link.ok());
    double rtt = link.rtt_ms();
    ASSERT_GE(rtt, 35.0) << "the link is not delayed";
    // Each side's flight shows where its segments leave: ours on the TAP, Linux's on its bridge.
    Capture cap(p), far(p, "kdbr2");
    for (bool ours_send : {true, false}) {
        SCOPED_TRACE(ours_send ? "the manager sends" : "Linux sends");
        std::unique_ptr<Program> rx, tx;
        std::string port = ours_send ? "9100" : "9101";
        if (ours_send) {
            rx = std::make_unique<Program>(in_ns(p, py({"sink", port})));
            ASSERT_TRUE(rx->wait_for("ready"));
            tx = std::make_unique<Program>(p.via_manager(py({"source", "192.0.2.1", port, "8", "200000"})));
        } else {
            rx = std::make_unique<Program>(p.via_manager(py({"sink", port, "200000"})));
            ASSERT_TRUE(rx->wait_for("ready"));
            tx = std::make_unique<Program>(in_ns(p, py({"source", "192.0.2.2", port, "8"})));
        }
        EXPECT_EQ(tx->wait_exit(120), 0) << tx->output();
        ASSERT_TRUE(rx->wait_for("secs ", 60)) << rx->output();
        EXPECT_EQ(field_after(rx->output(), "sha256 "), field_after(tx->output(), "sha256 "));
    }
    // The hub drops frames of long bursts (its datagram sockets fill): there are retransmissions
    // and duplicate acknowledgements.
    cap.judge({"This frame is a (suspected) retransmission", "This frame is a (suspected) fast retransmission",
               "This frame is a (suspected) out-of-order segment", "Duplicate ACK"});
    far.judge({"This frame is a (suspected) retransmission", "This frame is a (suspected) fast retransmission",
               "This frame is a (suspected) out-of-order segment", "Duplicate ACK",
               "Previous segment(s) not captured (common at capture start)"});
    auto most_in_flight = [&](const Capture &c, const char *src) {
        std::string out;
        shell(std::string(TSHARK) + " -r " + c.file() + " -Y 'ip.src==" + src +
                  " && tcp.analysis.bytes_in_flight' -T fields -e tcp.analysis.bytes_in_flight 2>/dev/null | sort -n | tail -1",
              &out);
        return std::atol(out.c_str());
    };
    EXPECT_GT(most_in_flight(cap, "192.0.2.2"), 65535) << "the manager's flight stayed within an unscaled window";
    EXPECT_GT(most_in_flight(far, "192.0.2.1"), 65535) << "the manager's scaled window never let Linux past 64 KiB";
    // A retransmission of what Linux had acknowledged is a time-out shorter than the round trip.
    std::string spurious;
    shell(std::string(TSHARK) + " -r " + cap.file() +
              " -Y 'ip.src==192.0.2.2 && tcp.analysis.spurious_retransmission' -T fields -e frame.number 2>/dev/null | wc -l",
          &spurious);
    EXPECT_EQ(std::atoi(spurious.c_str()), 0) << "the manager resent what Linux had acknowledged; round trip " << rtt
                                              << " ms";
}

// Jitter that lets frames pass each other: segments arrive out of order both ways, and every
// byte still arrives once, in order.
TEST(TcpPeer, ReorderingLinkDeliversIntact)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    DelayedLink link(p, "10+8", true);
    ASSERT_TRUE(link.ok());
    Capture cap(p);
    for (bool ours_send : {true, false}) {
        SCOPED_TRACE(ours_send ? "the manager sends" : "Linux sends");
        std::unique_ptr<Program> rx, tx;
        std::string port = ours_send ? "9102" : "9103";
        if (ours_send) {
            rx = std::make_unique<Program>(in_ns(p, py({"sink", port})));
            ASSERT_TRUE(rx->wait_for("ready"));
            tx = std::make_unique<Program>(p.via_manager(py({"source", "192.0.2.1", port, "8", "200000"})));
        } else {
            rx = std::make_unique<Program>(p.via_manager(py({"sink", port, "200000"})));
            ASSERT_TRUE(rx->wait_for("ready"));
            tx = std::make_unique<Program>(in_ns(p, py({"source", "192.0.2.2", port, "8"})));
        }
        EXPECT_EQ(tx->wait_exit(300), 0) << tx->output();
        ASSERT_TRUE(rx->wait_for("secs ", 60)) << rx->output();
        EXPECT_EQ(field_after(rx->output(), "sha256 "), field_after(tx->output(), "sha256 "));
        EXPECT_EQ(field_after(rx->output(), "got "), std::to_string(8u << 20));
    }
    // tshark's analysis takes frames that passed each other for losses, duplicates and probes;
    // an acknowledgement of Linux's that arrives after the connection has closed is reset.
    cap.judge({"Connection reset (RST)", "Duplicate ACK", "ACK to a TCP keep-alive segment", "This frame is a (suspected) out-of-order segment",
               "This frame is a (suspected) retransmission", "This frame is a (suspected) fast retransmission",
               "This frame is a (suspected) spurious retransmission", "Previous segment(s) not captured (common at capture start)",
               "ACKed segment that wasn't captured (common at capture start)", "TCP keep-alive segment"});
    // The reordering happened: Linux saw segments out of order.
    std::string ooo;
    shell(std::string(TSHARK) + " -r " + cap.file() +
              " -Y 'ip.src==192.0.2.1 && tcp.options.sack_le' -T fields -e frame.number 2>/dev/null | wc -l",
          &ooo);
    EXPECT_GT(std::atoi(ooo.c_str()), 0) << "Linux never SACKed: the link did not reorder";
}

// The manager's TCP counters (net.inet.tcp.stats).
std::vector<uint64_t> tcp_stats()
{
    int name[] = {4, 2, 6, 30};
    // As many counters as the manager keeps (at least the first 76 the indexes here name).
    size_t len = 0;
    if (clib_sysctl(name, 4, nullptr, &len, nullptr, 0) != 0)
        ADD_FAILURE() << "net.inet.tcp.stats: " << strerror(errno);
    std::vector<uint64_t> v(std::max<size_t>(len / 8, 76), 0);
    len = v.size() * 8;
    if (clib_sysctl(name, 4, v.data(), &len, nullptr, 0) != 0)
        ADD_FAILURE() << "net.inet.tcp.stats: " << strerror(errno);
    return v;
}

// Counter indexes of net.inet.tcp.stats.
enum {
    kRcvBadSum = 31, kRcvBadOff = 32, kRcvShort = 34, kRcvDupPack = 35, kRcvPackAfterWin = 41,
    kRcvAckTooMuch = 46, kPawsDrop = 50, kNoPort = 54, kBadSyn = 55, kScAdded = 57,
};

// A row of crafted segments each: what the manager answers (or that it stays silent), whether
// a connection it hit lives on, and the counter that moves; over IPv4 or IPv6, the rows that have
// a meaning there (IPv6 has no broadcast: a multicast source stands for it).
void hostile_segments(Peer &p, bool v6)
{
    const std::string our_addr = v6 ? kOurAddr6 : "192.0.2.2";
    const std::string row = v6 ? "row6" : "row", flood = v6 ? "flood6" : "flood";
    // Linux's own stack answers the manager's SYN+ACKs to our crafted handshakes with resets:
    // they stay in the namespace.
    ASSERT_EQ(nft(p, "table inet kh {\n chain co {\n type filter hook output priority 0;\n"
                     " tcp sport 41000-42999 tcp flags & rst == rst drop\n }\n}\n"),
              0);
    // It holds each connection, reading to the end.
    Program server(p.via_manager(py({v6 ? "twserve6" : "twserve", "7200"})));
    ASSERT_TRUE(server.wait_for("ready"));
    Capture cap(p);
    struct Row {
        const char *name;
        const char *reply;   // the start of what the row prints
        int counter;         // a net.inet.tcp.stats index that grows by one, or -1
        int family = 0;      // 4 or 6: a row of that family only
    } rows[] = {
        // A closed port answers a SYN with RST+ACK of the SYN, an ACK with an RST at its
        // acknowledgement, an RST with nothing (RFC 9293 3.10.7.1).
        {"closed_syn", "reply RA ack_ok", kNoPort},
        {"closed_ack", "reply R seq_ok", kNoPort},
        {"closed_rst", "reply none", kNoPort},
        // Broken headers are dropped and counted.
        {"badsum", "reply none", kRcvBadSum},
        {"badoff", "reply none", kRcvBadOff},
        {"offbeyond", "reply none", kRcvBadOff},
        {"short", "reply none", kRcvShort},
        // No answer to broadcast or multicast destinations, to a broadcast source, or to a SYN
        // from our own address and port.
        {"to_broadcast", "reply none", -1, 4},
        {"to_multicast", "reply none", -1},
        {"from_broadcast", "reply none", -1, 4},
        {"from_multicast", "reply none", -1, 6},
        {"land", "reply none", kBadSyn},
        // A listener resets an ACK it has no SYN for and ignores an RST.
        {"listener_ack", "reply R seq_ok", -1},
        {"listener_rst", "reply none", -1},
        // Options that break the walk end it; the SYN is still answered.
        {"zero_length_option", "reply SA", kScAdded},
        {"option_overrun", "reply SA", kScAdded},
        {"mss_zero", "reply SA", kScAdded},
        // Data on a SYN waits for the handshake: the SYN+ACK acknowledges the SYN alone.
        {"listener_syn_data", "reply SA ack_ok", kScAdded},
        // On a connection: an RST that is in the window but not at the next sequence number
        // gets a challenge ACK and leaves the connection (RFC 5961 3.2); one exactly at it
        // ends it.
        {"est_rst_in_window", "reply A ack_ok alive", -1},
        {"est_rst_exact", "reply none gone", -1},
        // An RST outside the window is dropped without a word; a burst of RSTs in the window
        // earns challenge ACKs only within the budget of acknowledgements a second.
        {"est_rst_out_of_window", "reply none alive", -1},
        {"est_rst_storm", "reply A limited alive", -1},
        // A SYN in the window is answered with an ACK and leaves the connection (RFC 5961 4.2).
        {"est_syn_in_window", "reply A alive", -1},
        {"est_syn_out_of_window", "reply A ack_ok alive", -1},
        // An ACK of data never sent, data past the window, and old data already had are each
        // answered with an ACK of where the connection is, and dropped.
        {"est_ack_too_much", "reply A ack_ok alive", kRcvAckTooMuch},
        {"est_after_window", "reply A ack_ok alive", kRcvPackAfterWin},
        {"est_old_duplicate", "reply A ack_ok alive", kRcvDupPack},
        // An older timestamp than the one last taken: acknowledged, not taken (PAWS).
        {"est_paws", "reply A ack_ok alive", kPawsDrop},
        // A synchronized connection drops a segment without ACK.
        {"est_no_ack_flag", "reply none alive", -1},
        // An urgent pointer far past the data does not disturb it.
        {"est_urgent_beyond", "reply A ack_ok alive", -1},
    };
    // Each row from a port of its own: rows leave connections and syn cache entries behind,
    // and a later row's handshake on the same port would meet them.
    int port = 41000;
    for (const Row &r : rows) {
        if (r.family != 0 && r.family != (v6 ? 6 : 4))
            continue;
        std::vector<uint64_t> before = tcp_stats();
        std::string out;
        port += 7;
        shell(quoted(in_ns(p, {PYTHON3, TCP_HOSTILE, row, p.tap(), r.name, std::to_string(port)})), &out);
        std::vector<uint64_t> after = tcp_stats();
        EXPECT_EQ(out.compare(0, std::strlen(r.reply), r.reply), 0) << r.name << ": " << out;
        if (r.counter >= 0) {
            EXPECT_EQ(after[size_t(r.counter)] - before[size_t(r.counter)], 1u) << r.name;
        }
    }
    // A flood of SYNs that never complete: the listener still serves a real client.
    std::vector<uint64_t> before = tcp_stats();
    std::string out;
    shell(quoted(in_ns(p, {PYTHON3, TCP_HOSTILE, flood, p.tap(), "500"})), &out);
    EXPECT_NE(out.find("sent"), std::string::npos) << out;
    EXPECT_GE(tcp_stats()[kScAdded] - before[kScAdded], 400u);
    std::string answer;
    EXPECT_EQ(shell(quoted(in_ns(p, py({"ask", our_addr, "7200", "after the flood"}))), &answer), 0);
    EXPECT_NE(answer.find("done 15"), std::string::npos) << answer;
    // netstat shows the counters the rows moved.
    std::string stats;
    EXPECT_EQ(shell(quoted({NETSTAT, "-s"}), &stats), 0);
    std::vector<uint64_t> now = tcp_stats();
    for (auto [index, what] : {std::pair<int, const char *>{kRcvBadSum, "dropped: bad checksum"},
                               {kPawsDrop, "dropped: older timestamp (PAWS)"},
                               {kScAdded, "syn cache entries added"}}) {
        std::string want = std::to_string(now[size_t(index)]) + " " + what + "\n";
        EXPECT_NE(stats.find(want), std::string::npos) << want << stats;
    }
    cap.judge({"Connection reset (RST)", "ACKed segment that wasn't captured", "Previous segment(s) not captured",
               "This frame is a (suspected) retransmission", "Duplicate ACK", "TCP window specified by the receiver is now completely full",
               "Connection establish acknowledge (SYN+ACK)", "A new tcp session is started with the same ports"});
}

TEST(TcpPeer, HostileSegments)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    hostile_segments(p, false);
}

// The same table over IPv6, once our address has passed duplicate address detection.
TEST(TcpPeer, HostileSegmentsOverIpv6)
{
    SKIP_WITHOUT_PEER();
    Peer p("nooffload", {}, true);
    ASSERT_TRUE(p.ok());
    const std::string ifconfig = "KORVAN_ROOT=" + p.root() + " " IFCONFIG " ltap0";
    std::string out;
    bool tentative = true;
    for (int i = 0; i < 300 && tentative; i++) {
        out.clear();
        tentative = shell(ifconfig, &out) != 0 || out.find("tentative") != std::string::npos ||
                    out.find(kOurAddr6) == std::string::npos;
        if (tentative)
            usleep(100000);
    }
    ASSERT_FALSE(tentative) << out;
    hostile_segments(p, true);
}

// The number of the "pcblist" node below net.inet.<protocol>, from a query of its children.
int pcblist_node(int protocol)
{
    int q[] = {4, 2, protocol, -2};
    uint8_t rec[96] = {};
    uint32_t vers = 0x01000000u;
    std::memcpy(rec, &vers, 4);
    std::vector<uint8_t> kids(96 * 64);
    size_t len = kids.size();
    if (clib_sysctl(q, 4, kids.data(), &len, rec, sizeof rec) != 0)
        return -1;
    for (size_t off = 0; off + 96 <= len; off += 96)
        if (std::strcmp(reinterpret_cast<const char *>(&kids[off + 8]), "pcblist") == 0) {
            int32_t num;
            std::memcpy(&num, &kids[off + 4], 4);
            return num;
        }
    return -1;
}

constexpr size_t kPcbRecord = 640;

// A listing read through the client library: its errno, the length the manager answered and
// the records it filled.
struct Listing {
    int error = 0;
    size_t len = 0;
    std::vector<uint8_t> bytes;
};
Listing list_pcbs(std::vector<int> name, bool with_buffer, size_t room)
{
    Listing r;
    r.bytes.assign(room, 0xee);
    r.len = room;
    if (clib_sysctl(name.data(), unsigned(name.size()), with_buffer ? r.bytes.data() : nullptr, &r.len, nullptr, 0) != 0)
        r.error = errno;
    return r;
}

uint32_t le32_at(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// What one record of a listing says of its block.
struct PcbRecord {
    uint32_t family, protocol, pcb_state, tcp_state;
    uint16_t lport, fport;
    uint32_t laddr, faddr;
};
std::vector<PcbRecord> records_of(const Listing &l)
{
    std::vector<PcbRecord> out;
    for (size_t off = 0; off + kPcbRecord <= l.len && off + kPcbRecord <= l.bytes.size(); off += kPcbRecord) {
        const uint8_t *r = &l.bytes[off];
        PcbRecord p{};
        p.family = le32_at(r + 24);
        p.protocol = le32_at(r + 32);
        p.pcb_state = le32_at(r + 44);
        p.tcp_state = le32_at(r + 48);
        EXPECT_EQ(r[72], 16) << "a sockaddr_in for the local address";
        p.lport = uint16_t(r[74] << 8 | r[75]);
        std::memcpy(&p.laddr, r + 76, 4);
        p.fport = uint16_t(r[338] << 8 | r[339]);
        std::memcpy(&p.faddr, r + 340, 4);
        out.push_back(p);
    }
    return out;
}

// The whole listing of net.inet.<protocol>.pcblist as a tool reads it: probe, then fetch.
std::vector<PcbRecord> pcbs(int protocol)
{
    std::vector<int> name = {4, 2, protocol, pcblist_node(protocol), 0, 0, int(kPcbRecord), INT32_MAX};
    Listing probe = list_pcbs(name, false, 0);
    EXPECT_EQ(probe.error, 0);
    Listing got = list_pcbs(name, true, probe.len);
    EXPECT_EQ(got.error, 0);
    return records_of(got);
}

int count_port(const std::vector<PcbRecord> &v, uint16_t lport)
{
    return int(std::count_if(v.begin(), v.end(), [&](const PcbRecord &p) { return p.lport == lport; }));
}

uint8_t *sin_of(uint8_t (&sin)[16], const char *addr, uint16_t port)
{
    std::memset(sin, 0, sizeof sin);
    sin[0] = 16;
    sin[1] = PLAT_AF_INET;
    sin[2] = uint8_t(port >> 8);
    sin[3] = uint8_t(port);
    inet_pton(AF_INET, addr, sin + 4);
    return sin;
}

// The TCP and UDP control-block listings through the client library: what a probe answers,
// what a buffer receives, the records' contents, the refused forms of the name, and what a
// client of another user sees (every block: the policy lets any caller list them).
TEST(TcpPeer, ControlBlockListings)
{
    SKIP_WITHOUT_PEER();
    Peer p;
    ASSERT_TRUE(p.ok());
    const int tcp_node = pcblist_node(6), udp_node = pcblist_node(17);
    ASSERT_GT(tcp_node, 0);
    ASSERT_GT(udp_node, 0);
    const size_t tcp_base = pcbs(6).size(), udp_base = pcbs(17).size();

    // A listener, a connection to it and the accepted end; two bound UDP sockets.
    uint8_t sin[16];
    int l = clib_socket(PLAT_AF_INET, PLAT_SOCK_STREAM, 0);
    ASSERT_GE(l, 0);
    ASSERT_EQ(clib_bind(l, sin_of(sin, kOurAddr, 9081), 16), 0) << strerror(errno);
    ASSERT_EQ(clib_listen(l, 4), 0);
    int c = clib_socket(PLAT_AF_INET, PLAT_SOCK_STREAM, 0);
    ASSERT_EQ(clib_connect(c, sin_of(sin, kOurAddr, 9081), 16), 0) << strerror(errno);
    uint32_t alen = sizeof sin;
    int a = clib_accept(l, sin, &alen);
    ASSERT_GE(a, 0) << strerror(errno);
    std::vector<int> udp;
    for (uint16_t port : {9082, 9083}) {
        int u = clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0);
        ASSERT_EQ(clib_bind(u, sin_of(sin, "0.0.0.0", port), 16), 0) << strerror(errno);
        udp.push_back(u);
    }

    std::vector<PcbRecord> t = pcbs(6);
    ASSERT_EQ(t.size(), tcp_base + 3);
    for (const PcbRecord &r : t) {
        EXPECT_EQ(r.family, 2u);
        EXPECT_EQ(r.protocol, 6u);
    }
    auto listener = std::find_if(t.begin(), t.end(), [](const PcbRecord &r) { return r.lport == 9081 && r.fport == 0; });
    ASSERT_NE(listener, t.end());
    EXPECT_EQ(listener->tcp_state, 1u) << "LISTEN";
    EXPECT_EQ(listener->pcb_state, 1u) << "bound";
    EXPECT_EQ(listener->faddr, 0u) << "no foreign address for a block that is not connected";
    auto client = std::find_if(t.begin(), t.end(), [](const PcbRecord &r) { return r.fport == 9081; });
    ASSERT_NE(client, t.end());
    EXPECT_EQ(client->tcp_state, 4u) << "ESTABLISHED";
    EXPECT_EQ(client->pcb_state, 2u) << "connected";
    auto server = std::find_if(t.begin(), t.end(), [&](const PcbRecord &r) { return r.lport == 9081 && r.fport == client->lport; });
    ASSERT_NE(server, t.end()) << "the accepted end names the client's port";
    EXPECT_EQ(server->tcp_state, 4u);
    EXPECT_EQ(server->faddr, client->laddr);
    std::vector<PcbRecord> u = pcbs(17);
    ASSERT_EQ(u.size(), udp_base + 2);
    EXPECT_EQ(count_port(u, 9082), 1);
    EXPECT_EQ(count_port(u, 9083), 1);
    for (const PcbRecord &r : u) {
        EXPECT_EQ(r.protocol, 17u);
        EXPECT_EQ(r.tcp_state, 0u) << "no TCP fields in the UDP listing";
    }

    // What a row answers, in records of 640 bytes.
    enum Answer { kVisible, kVisiblePlusSpare, kOne, kTooSmall, kRefused };
    struct Case {
        const char *what;
        std::vector<int> tail;      // the name below the node
        bool buffer;
        Answer answer;
        size_t room = 1000;         // records the buffer holds
    };
    const int all = INT32_MAX;
    const Case cases[] = {
        {"probe", {0, 0, 640, all}, false, kVisiblePlusSpare},
        {"probe with another record size", {0, 0, 100, all}, false, kVisiblePlusSpare},
        {"room for all", {0, 0, 640, all}, true, kVisible},
        {"a count of one", {0, 0, 640, 1}, true, kOne},
        // Short of room: ENOMEM with the records that fit, as for any sysctl read into too
        // small a buffer.
        {"room for one record", {0, 0, 640, all}, true, kTooSmall, 1},
        {"a record of 100 bytes", {0, 0, 100, all}, true, kRefused},
        {"a record of 641 bytes", {0, 0, 641, all}, true, kRefused},
        {"three components", {0, 0, 640}, true, kRefused},
        {"five components", {0, 0, 640, all, 0}, true, kRefused},
        {"no components", {}, true, kRefused},
    };
    for (auto [proto, node, visible] : {std::tuple{6, tcp_node, t.size()}, std::tuple{17, udp_node, u.size()}}) {
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(proto == 6 ? "tcp: " : "udp: ") + k.what);
            std::vector<int> name = {4, 2, proto, node};
            name.insert(name.end(), k.tail.begin(), k.tail.end());
            Listing got = list_pcbs(name, k.buffer, k.room * kPcbRecord);
            if (k.answer == kRefused) {
                EXPECT_EQ(got.error, EINVAL);
                continue;
            }
            if (k.answer == kTooSmall) {
                EXPECT_EQ(got.error, ENOMEM);
                std::vector<PcbRecord> fit = records_of(got);
                ASSERT_EQ(fit.size(), k.room);
                EXPECT_EQ(fit[0].family, 2u);
                EXPECT_EQ(fit[0].protocol, uint32_t(proto));
                continue;
            }
            EXPECT_EQ(got.error, 0);
            size_t want = k.answer == kOne ? 1 : k.answer == kVisible ? visible : visible + 20;
            EXPECT_EQ(got.len, want * kPcbRecord);
            if (k.buffer) {
                EXPECT_EQ(records_of(got).size(), want);
            }
        }
    }

    // A client of another user: it sees every block, its own and root's.
    chmod(p.root().c_str(), 0755);
    int res[2];
    ASSERT_EQ(pipe(res), 0);
    pid_t kid = fork();
    if (kid == 0) {
        close(res[0]);
        gid_t g = 1000;
        if (setgroups(1, &g) != 0 || setresgid(g, g, g) != 0 || setresuid(1000, 1000, 1000) != 0)
            _exit(2);
        int own = clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0);
        uint8_t s[16];
        if (own < 0 || clib_bind(own, sin_of(s, "0.0.0.0", 9084), 16) != 0)
            _exit(3);
        uint32_t seen[4] = {};
        for (int i = 0; i < 2; i++) {
            int proto = i == 0 ? 6 : 17;
            std::vector<int> name = {4, 2, proto, i == 0 ? tcp_node : udp_node, 0, 0, int(kPcbRecord), INT32_MAX};
            Listing probe = list_pcbs(name, false, 0);
            Listing got = list_pcbs(name, true, probe.error == 0 ? probe.len : 0);
            seen[2 * i] = probe.error == 0 ? uint32_t(probe.len / kPcbRecord) : UINT32_MAX;
            seen[2 * i + 1] = got.error == 0 ? uint32_t(got.len / kPcbRecord) : UINT32_MAX;
        }
        (void)!write(res[1], seen, sizeof seen);
        _exit(0);
    }
    close(res[1]);
    uint32_t seen[4] = {UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX};
    EXPECT_EQ(read(res[0], seen, sizeof seen), ssize_t(sizeof seen));
    close(res[0]);
    int st = 0;
    waitpid(kid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    EXPECT_EQ(seen[0], t.size() + 20);
    EXPECT_EQ(seen[1], t.size());
    EXPECT_EQ(seen[2], u.size() + 1 + 20) << "root's UDP sockets and the other user's own";
    EXPECT_EQ(seen[3], u.size() + 1);

    // Closed, the blocks leave the listings (the accepted end resets, so that neither end
    // waits in TIME_WAIT).
    struct linger lg = {1, 0};
    ASSERT_EQ(clib_setsockopt(a, PLAT_SOL_SOCKET, PLAT_SO_LINGER, &lg, sizeof lg), 0) << strerror(errno);
    for (int fd : {a, c, l, udp[0], udp[1]})
        EXPECT_EQ(clib_close(fd), 0);
    EXPECT_EQ(pcbs(17).size(), udp_base);
    // The reset reaches the client's end through the loopback queue: bounded wait for it.
    size_t left = 0;
    for (int i = 0; i < 100 && (left = pcbs(6).size()) != tcp_base; i++)
        usleep(20000);
    EXPECT_EQ(left, tcp_base);
}

}  // namespace
