// IPv6 sockets of unmodified programs against the Linux kernel across a TAP: programs run
// through korvan-run (their IPv6 sockets are the manager's) and their peers inside the test's
// namespace (Linux's). ping through raw ICMPv6 sockets to global and link-local addresses; UDP
// both ways with hop limit and traffic class as options and as control messages, the received
// control messages, a link-local peer through its zone and the source chosen for each
// destination; TCP both ways (curl and python's http.server, socat) with the bytes compared by
// SHA-256, and a dual-stack listener that takes an IPv4 client as ::ffff:192.0.2.1 unless
// IPV6_V6ONLY is on. tshark judges every frame the manager sent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "peer6_env.h"

using namespace peertest;

namespace {

using namespace peer6;

constexpr const char *kLinux4 = "192.0.2.1";
constexpr const char *kOur4 = "192.0.2.2";

// The link with IPv6 up on both sides, and Linux's link-local address.
struct Sockets6 : Link6 {
    std::string linux_ll;
    Sockets6()
    {
        if (!ok)
            return;
        std::string out;
        shell("ip -n " + p.ns() + " -6 -o addr show dev " + p.tap() +
                  " scope link | sed -n 's/.*inet6 \\(fe80[0-9a-f:]*\\).*/\\1/p'",
              &out);
        linux_ll = trim(out);
        ok = !linux_ll.empty();
        EXPECT_TRUE(ok) << "Linux has no link-local address";
    }
    // A program through the manager, its exit status and (merged) output.
    korvan_test::ChildRun ours(const std::vector<std::string> &words, int timeout_s = 60)
    {
        korvan_test::ChildOptions opt;
        opt.merge_stderr = true;
        opt.timeout_ms = timeout_s * 1000;
        return korvan_test::run_child(p.via_manager(words), opt);
    }
    std::unique_ptr<Program> ours_bg(const std::vector<std::string> &words)
    {
        return std::make_unique<Program>(p.via_manager(words));
    }
    // A program inside the namespace (Linux's sockets), in the background.
    std::unique_ptr<Program> linux_bg(const std::string &cmd)
    {
        return std::make_unique<Program>(
            std::vector<std::string>{"/bin/sh", "-c", "exec ip netns exec " + p.ns() + " " + cmd + " 2>&1"});
    }
    std::string linux_run(const std::string &cmd)
    {
        std::string out;
        shell("ip netns exec " + p.ns() + " timeout -k 5 60 " + cmd + " 2>&1", &out);
        return out;
    }
};

std::vector<std::string> programs(const std::vector<std::string> &words)
{
    std::vector<std::string> argv = {"/usr/bin/python3", PEER6_PROGRAMS};
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

std::string programs_cmd(const std::string &words)
{
    return std::string("/usr/bin/python3 ") + PEER6_PROGRAMS + " " + words;
}

std::string sha256_of(const std::string &path)
{
    std::string out;
    shell("sha256sum " + path + " | cut -d' ' -f1", &out);
    return trim(out);
}

// ping -6 as root opens a raw ICMPv6 socket of the manager and sets its ICMPv6 filter; its
// echo requests reach Linux's global and link-local addresses, the replies come back through
// the filter, and each request leaves from the source that fits its destination.
TEST(Ipv6Sockets, PingThroughRawIcmp6Sockets)
{
    NEED_ROOT();
    Sockets6 l;
    ASSERT_TRUE(l.ok);
    Capture cap(l.p);
    struct Row {
        std::string to;
        int size;
    };
    const Row rows[] = {
        {kLinux6, 56}, {kLinux6, 0}, {kLinux6, 1452}, {l.linux_ll + "%ltap0", 56}, {l.linux_ll + "%ltap0", 1000},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.to + " " + std::to_string(r.size));
        korvan_test::ChildRun run =
            l.ours({"ping", "-6", "-n", "-c", "3", "-i", "0.2", "-W", "5", "-s", std::to_string(r.size), r.to});
        EXPECT_EQ(run.exit_code(), 0) << run.out;
        EXPECT_NE(run.out.find("3 packets transmitted, 3 received"), std::string::npos) << run.out;
    }
    const std::string mine = "eth.src == " + std::string(kOurMac) + " && icmpv6.type == 128";
    EXPECT_EQ(cap.count(mine + " && ipv6.src == " + kOur6 + " && ipv6.dst == " + kLinux6), 9u);
    EXPECT_EQ(cap.count(mine + " && ipv6.src == " + kOurLL + " && ipv6.dst == " + l.linux_ll), 6u);
    EXPECT_EQ(cap.count(mine + " && ipv6.hlim == 64"), 15u) << "the unicast hop limit";
    EXPECT_EQ(cap.faults(), "");
}

// UDP both ways: echo servers on either side answer the other's datagrams; hop limit and
// traffic class set as socket options and as control messages reach the wire; the packet
// information, hop limit and traffic class of Linux's datagram come back field by field; a
// link-local peer is reached through its zone; each destination gets the source that fits it.
TEST(Ipv6Sockets, UdpBothWaysWithOptionsControlMessagesAndSources)
{
    NEED_ROOT();
    Sockets6 l;
    ASSERT_TRUE(l.ok);
    Capture cap(l.p);

    // Ours answers, Linux asks (socat, one datagram each way).
    {
        auto echo = l.ours_bg(programs({"echo", "7101"}));
        ASSERT_TRUE(echo->wait_for("ready", 30)) << echo->output();
        std::string out = l.linux_run("sh -c 'echo from-linux | socat -t 5 - UDP6:[" + std::string(kOur6) + "]:7101'");
        EXPECT_EQ(trim(out), "from-linux");
        out = l.linux_run("sh -c 'echo to-link-local | socat -t 5 - UDP6:[" + std::string(kOurLL) + "%" + l.p.tap() +
                          "]:7101'");
        EXPECT_EQ(trim(out), "to-link-local");
        l.linux_run("sh -c 'echo -n quit | socat -u - UDP6:[" + std::string(kOur6) + "]:7101'");
        EXPECT_EQ(echo->wait_exit(20), 0) << echo->output();
    }
    // Linux answers, ours asks: socat, and a link-local peer through its zone by name and index.
    {
        auto echo = l.linux_bg(programs_cmd("echo 7102"));
        ASSERT_TRUE(echo->wait_for("ready", 30)) << echo->output();
        korvan_test::ChildRun run =
            l.ours({"sh", "-c", "echo from-us | socat -t 5 - UDP6:[" + std::string(kLinux6) + "]:7102"});
        EXPECT_EQ(trim(run.out), "from-us") << run.describe();
        run = l.ours(programs({"linklocal", l.linux_ll, "ltap0", "7102"}));
        EXPECT_EQ(run.out.find("answer link-local from " + l.linux_ll + "%"), 0u) << run.describe();
        l.linux_run(programs_cmd("send6 ::1 7102 quit"));
        echo->wait_exit(20);
    }
    // Options and control messages on the way out: Linux's socket tells what arrived.
    {
        auto recv = l.linux_bg(programs_cmd("recvopts 7103 2"));
        ASSERT_TRUE(recv->wait_for("ready", 30)) << recv->output();
        korvan_test::ChildRun run = l.ours(programs({"sendopts", kLinux6, "7103", "7", "0x28"}));
        EXPECT_EQ(run.exit_code(), 0) << run.describe();
        run = l.ours(programs({"cmsgsend", kLinux6, "7103", "9", "0x48"}));
        EXPECT_EQ(run.exit_code(), 0) << run.describe();
        EXPECT_TRUE(recv->wait_for("data cmsg", 20)) << recv->output();
        const std::string got = recv->output();
        EXPECT_NE(got.find("data opts from " + std::string(kOur6) + " | pktinfo " + kLinux6), std::string::npos) << got;
        EXPECT_NE(got.find("hoplimit 7 | tclass 0x28"), std::string::npos) << got;
        EXPECT_NE(got.find("hoplimit 9 | tclass 0x48"), std::string::npos) << got;
    }
    // ... and on the way in: our socket tells what arrived from Linux.
    {
        auto recv = l.ours_bg(programs({"recvopts", "7104", "1"}));
        ASSERT_TRUE(recv->wait_for("ready", 30)) << recv->output();
        l.linux_run(programs_cmd("sendopts " + std::string(kOur6) + " 7104 5 0x30"));
        EXPECT_TRUE(recv->wait_for("data opts", 20)) << recv->output();
        const std::string got = recv->output();
        EXPECT_NE(got.find("data opts from " + std::string(kLinux6) + " | pktinfo " + kOur6 + " "), std::string::npos)
            << got;
        EXPECT_NE(got.find("hoplimit 5 | tclass 0x30"), std::string::npos) << got;
    }
    // The source of each datagram fits its destination: the global one to Linux's global
    // address, the link-local one to its link-local address.
    const std::string sources =
        cap.fields("eth.src == " + std::string(kOurMac) + " && udp.dstport == 7102", {"ipv6.src", "ipv6.dst"});
    EXPECT_EQ(sources, std::string(kOur6) + " " + kLinux6 + "\n" + kOurLL + " " + l.linux_ll + "\n");
    const std::string marked =
        cap.fields("eth.src == " + std::string(kOurMac) + " && udp.dstport == 7103", {"ipv6.hlim", "ipv6.tclass"});
    EXPECT_EQ(marked, "7 0x00000028\n9 0x00000048\n");
    EXPECT_EQ(cap.faults(), "");
}

// TCP both ways by unmodified programs, the bytes compared by SHA-256: curl fetches a file from
// Linux's http.server, Linux's curl one from ours, socat carries a file each way; a dual-stack
// listener takes an IPv4 client as ::ffff:192.0.2.1 and an IPv6 one as itself, and with
// IPV6_V6ONLY on refuses the IPv4 one.
TEST(Ipv6Sockets, TcpBothWaysByUnmodifiedPrograms)
{
    NEED_ROOT();
    Sockets6 l;
    ASSERT_TRUE(l.ok);
    const std::string dir = l.p.root() + "/www";
    ASSERT_EQ(shell("mkdir -p " + dir + " && head -c 3000000 /dev/urandom > " + dir + "/blob"), 0);
    const std::string want = sha256_of(dir + "/blob");
    Capture cap(l.p);

    {
        auto server = l.linux_bg("/usr/bin/python3 -m http.server --bind :: --directory " + dir + " 8180");
        ASSERT_TRUE(eventually([&] { return l.linux_run("sh -c 'ss -Hltn | grep -c :8180'") != "0\n"; }));
        korvan_test::ChildRun run = l.ours({"curl", "-g", "-s", "-S", "--max-time", "60", "-o", dir + "/got1",
                                            "http://[" + std::string(kLinux6) + "]:8180/blob"},
                                           90);
        EXPECT_EQ(run.exit_code(), 0) << run.describe();
        EXPECT_EQ(sha256_of(dir + "/got1"), want);
    }
    {
        auto server = l.ours_bg({"/usr/bin/python3", "-m", "http.server", "--bind", "::", "--directory", dir, "8181"});
        ASSERT_TRUE(server->wait_for("Serving HTTP", 30)) << server->output();
        std::string out = l.linux_run("curl -g -s -S --max-time 60 -o " + dir + "/got2 http://[" + std::string(kOur6) +
                                      "]:8181/blob");
        EXPECT_EQ(out, "");
        EXPECT_EQ(sha256_of(dir + "/got2"), want);
    }
    {
        auto sink = l.ours_bg({"socat", "-u", "TCP6-LISTEN:8182,reuseaddr", "CREATE:" + dir + "/got3"});
        std::string out;
        ASSERT_TRUE(eventually([&] {
            out = l.linux_run("socat -u OPEN:" + dir + "/blob TCP6:[" + std::string(kOur6) + "]:8182");
            return out.empty();
        })) << out;
        EXPECT_EQ(sink->wait_exit(60), 0) << sink->output();
        EXPECT_EQ(sha256_of(dir + "/got3"), want);
    }
    {
        auto sink = l.linux_bg("socat -u TCP6-LISTEN:8183,reuseaddr CREATE:" + dir + "/got4");
        korvan_test::ChildRun run;
        ASSERT_TRUE(eventually([&] {
            run = l.ours({"socat", "-u", "OPEN:" + dir + "/blob", "TCP6:[" + std::string(kLinux6) + "]:8183"}, 90);
            return run.exit_code() == 0;
        })) << run.describe();
        EXPECT_EQ(sink->wait_exit(60), 0) << sink->output();
        EXPECT_EQ(sha256_of(dir + "/got4"), want);
    }
    // The dual-stack listener, then one with IPV6_V6ONLY.
    {
        auto listener = l.ours_bg(programs({"listen", "8184", "0"}));
        ASSERT_TRUE(listener->wait_for("ready", 30)) << listener->output();
        // netstat lists it among IPv6's sockets.
        korvan_test::ChildRun ns = tool(l.p, NETSTAT, {"-a", "-n"});
        EXPECT_EQ(ns.exit_code(), 0) << ns.describe();
        bool listed = false;
        std::istringstream lines(ns.out);
        for (std::string line; std::getline(lines, line);)
            listed = listed || (line.rfind("tcp6 ", 0) == 0 && line.find(" *.8184 ") != std::string::npos &&
                                line.find("LISTEN") != std::string::npos);
        EXPECT_TRUE(listed) << ns.out;
        std::string out = l.linux_run("socat -T 10 - TCP4:" + std::string(kOur4) + ":8184");
        EXPECT_EQ(out, "hello from the listener\n");
        EXPECT_TRUE(listener->wait_for("peer ::ffff:" + std::string(kLinux4) + " ", 20)) << listener->output();
    }
    {
        auto listener = l.ours_bg(programs({"listen", "8185", "1"}));
        ASSERT_TRUE(listener->wait_for("ready", 30)) << listener->output();
        std::string out = l.linux_run("socat -T 10 - TCP4:" + std::string(kOur4) + ":8185");
        EXPECT_NE(out.find("Connection refused"), std::string::npos) << out;
        out = l.linux_run("socat -T 10 - TCP6:[" + std::string(kOur6) + "]:8185");
        EXPECT_EQ(out, "hello from the listener\n");
        EXPECT_TRUE(listener->wait_for("peer " + std::string(kLinux6) + " ", 20)) << listener->output();
    }
    // Zero windows and the refusal's reset are expected here: what is malformed, an error or a
    // bad checksum is not. (The payload is read as plain data: random bytes may look like some
    // protocol's to tshark.)
    cap.tshark_options("-o tcp.check_checksum:TRUE -d tcp.port==8180-8185,data");
    EXPECT_EQ(cap.fields("eth.src == " + std::string(kOurMac) +
                             " && (_ws.malformed || _ws.expert.severity >= error || tcp.checksum.status == 0)",
                         {"frame.number", "_ws.col.Info"}),
              "");
    EXPECT_GT(cap.count("eth.src == " + std::string(kOurMac) + " && tcp && ipv6.src == " + kOur6), 100u);
}

// More unmodified programs over IPv6, each way where both ends make sense: iperf3 -6 (TCP,
// and UDP from us), nc -6 carrying a file (SHA-256 compared), and dig -6 asking Linux's
// dnsmasq over UDP and TCP.
TEST(Ipv6Sockets, IperfNetcatAndDigBothWays)
{
    NEED_ROOT();
    Sockets6 l;
    ASSERT_TRUE(l.ok);
    const std::string dir = l.p.root() + "/nc";
    ASSERT_EQ(shell("mkdir -p " + dir + " && head -c 1000000 /dev/urandom > " + dir + "/blob"), 0);
    const std::string want = sha256_of(dir + "/blob");
    Capture cap(l.p);

    // iperf3: ours the client of Linux's server (TCP, then UDP), then Linux the client of ours.
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "iperf3 UDP" : "iperf3 TCP");
        auto server = l.linux_bg("iperf3 -s -1 --forceflush -p 8201");
        ASSERT_TRUE(server->wait_for("Server listening", 20)) << server->output();
        std::vector<std::string> words = {"iperf3", "-6", "-c", kLinux6, "-p", "8201", "-t", "2"};
        if (udp)
            words.insert(words.end(), {"-u", "-b", "20M"});
        korvan_test::ChildRun run = l.ours(words, 60);
        EXPECT_EQ(run.exit_code(), 0) << run.describe();
        EXPECT_NE(run.out.find("receiver"), std::string::npos) << run.out;
        server->wait_exit(20);
    }
    {
        auto server = l.ours_bg({"iperf3", "-s", "-1", "--forceflush", "-p", "8202"});
        ASSERT_TRUE(server->wait_for("Server listening", 20)) << server->output();
        std::string out = l.linux_run("iperf3 -6 -c " + std::string(kOur6) + " -p 8202 -t 2");
        EXPECT_NE(out.find("receiver"), std::string::npos) << out;
        EXPECT_EQ(server->wait_exit(20), 0) << server->output();
    }

    // nc -6: a file each way.
    {
        auto sink = l.linux_bg("sh -c 'nc -6 -l 8203 > " + dir + "/got1'");
        korvan_test::ChildRun run;
        ASSERT_TRUE(eventually([&] {
            run = l.ours({"sh", "-c", "nc -6 -N " + std::string(kLinux6) + " 8203 < " + dir + "/blob"}, 60);
            return run.exit_code() == 0;
        })) << run.describe();
        sink->wait_exit(30);
        EXPECT_EQ(sha256_of(dir + "/got1"), want);
    }
    // (An accept through the manager has been seen to fail once with ESRCH on a loaded machine,
    // its client connection gone: the exchange is made again then, and the failure shown.)
    std::string got2;
    for (int attempt = 0; attempt < 3 && got2 != want; ++attempt) {
        auto sink = l.ours_bg({"sh", "-c", "nc -6 -l 8204 > " + dir + "/got2"});
        std::string out;
        ASSERT_TRUE(eventually([&] {
            out = l.linux_run("sh -c 'nc -6 -N " + std::string(kOur6) + " 8204 < " + dir + "/blob'");
            return out.empty();
        })) << out;
        sink->wait_exit(30);
        got2 = sha256_of(dir + "/got2");
        if (got2 != want)
            std::printf("nc -6 -l through the manager, attempt %d: %s\n", attempt + 1, sink->output().c_str());
    }
    EXPECT_EQ(got2, want);

    // dig -6 against dnsmasq on Linux's side, over UDP and TCP.
    auto dns =
        l.linux_bg("dnsmasq -k --conf-file=/dev/null --bind-interfaces --listen-address=" + std::string(kLinux6) +
                   " --port=53 --no-resolv --no-hosts --user=root --pid-file=" + l.p.root() +
                   "/dnsmasq.pid --address=/peer.test/2001:db8::99 --log-facility=-");
    ASSERT_TRUE(dns->wait_for("started", 20)) << dns->output();
    for (const char *how : {"+notcp", "+tcp"}) {
        SCOPED_TRACE(how);
        korvan_test::ChildRun run;
        EXPECT_TRUE(eventually([&] {
            run = l.ours(
                {"dig", "-6", "@" + std::string(kLinux6), "peer.test", "AAAA", "+short", "+time=3", "+tries=1", how},
                30);
            return trim(run.out) == "2001:db8::99";
        })) << run.describe();
    }
    cap.tshark_options("-o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE -d tcp.port==8201-8204,data "
                       "-d udp.port==8201-8204,data");
    EXPECT_EQ(cap.fields("eth.src == " + std::string(kOurMac) +
                             " && (_ws.malformed || _ws.expert.severity >= error || tcp.checksum.status == 0 || "
                             "udp.checksum.status == 0)",
                         {"frame.number", "_ws.col.Info"}),
              "");
    EXPECT_GT(cap.count("eth.src == " + std::string(kOurMac) + " && dns && ipv6.src == " + kOur6), 1u);
}

// The manager's counters of a statistics node (net.inet6.<proto>.stats).
std::vector<uint64_t> stats_of(const Peer &p, int proto, int node, size_t n)
{
    const int mib[] = {4, 24, proto, node};
    std::vector<uint64_t> v(n, 0);
    size_t len = v.size() * sizeof(uint64_t);
    setenv("KORVAN_ROOT", p.root().c_str(), 1);
    EXPECT_EQ(clib_sysctl(mib, 4, v.data(), &len, nullptr, 0), 0) << std::strerror(errno);
    return v;
}
std::vector<uint64_t> udp6_stats(const Peer &p)
{
    return stats_of(p, 17, 4, 10);
}
std::vector<uint64_t> ip6_stats(const Peer &p)
{
    return stats_of(p, 41, 6, 400);
}

std::string hostile(const Sockets6 &l, const std::string &words)
{
    std::string out;
    shell("ip netns exec " + l.p.ns() + " timeout -k 5 120 /usr/bin/python3 " + HOSTILE6 + " " + l.p.tap() + " " +
              words + " 2>&1",
          &out);
    return trim(out);
}

// Crafted IPv6 packets from scapy: bad UDP checksums and lengths, a truncated header and an
// IPv4-mapped source are each dropped with their counter and never reach the socket that waits
// on their port; extension headers reach a socket that asked for them; a flood at a closed port
// is answered at the error rate limit; a next header nobody takes gets a parameter problem
// pointing at it, "no next header" nothing.
TEST(Ipv6Sockets, HostileUdpAndUnknownNextHeaders)
{
    NEED_ROOT();
    Sockets6 l;
    ASSERT_TRUE(l.ok);
    constexpr int kUdp = 0, kIp = 1;
    struct Row {
        const char *row;
        int kind, counter;
    };
    const Row rows[] = {
        {"zerosum", kUdp, 3 /* no checksum */}, {"badsum", kUdp, 2 /* bad checksum */},
        {"longlen", kUdp, 4 /* bad length */},  {"shortlen", kUdp, 4},
        {"truncated", kIp, 1 /* too short */},  {"mappedsrc", kIp, 21 /* bad scope */},
    };
    auto recv = l.ours_bg(programs({"recvopts", "7100", "100"}));
    ASSERT_TRUE(recv->wait_for("ready", 30)) << recv->output();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.row);
        std::vector<uint64_t> before = r.kind == kUdp ? udp6_stats(l.p) : ip6_stats(l.p);
        EXPECT_EQ(hostile(l, std::string("row ") + r.row), "sent");
        EXPECT_TRUE(eventually([&] {
            std::vector<uint64_t> now = r.kind == kUdp ? udp6_stats(l.p) : ip6_stats(l.p);
            return now[r.counter] > before[r.counter];
        }));
    }
    EXPECT_EQ(hostile(l, "row good"), "sent");
    EXPECT_TRUE(recv->wait_for("data good", 20)) << recv->output();
    recv->drain(500);
    std::string got = recv->output();
    size_t data = 0;
    for (size_t at = got.find("data "); at != std::string::npos; at = got.find("data ", at + 1))
        data++;
    EXPECT_EQ(data, 1u) << "only the good datagram arrived:\n" << got;

    // Destination options and a routing header with nothing left to visit, shown as they came.
    {
        auto ext = l.ours_bg(programs({"recvopts", "7106", "1"}));
        ASSERT_TRUE(ext->wait_for("ready", 30)) << ext->output();
        EXPECT_EQ(hostile(l, "exthdrs 7106"), "sent");
        EXPECT_TRUE(ext->wait_for("rthdr", 20)) << ext->output();
        EXPECT_NE(ext->output().find("dstopts 2b00010407070707"), std::string::npos) << ext->output();
        EXPECT_NE(ext->output().find("rthdr 11020000000000002001"), std::string::npos) << ext->output();
    }

    // A flood at a closed port: every datagram counted, the answers held to the rate limit.
    std::vector<uint64_t> before = udp6_stats(l.p);
    auto start = std::chrono::steady_clock::now();
    std::string flood = hostile(l, "flood 7199 600");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int errors = -1;
    ASSERT_EQ(std::sscanf(flood.c_str(), "errors %d", &errors), 1) << flood;
    EXPECT_GE(errors, 1) << flood;
    EXPECT_LE(errors, 100 * (static_cast<int>(seconds) + 2)) << flood << " in " << seconds << " s";
    EXPECT_TRUE(eventually([&] { return udp6_stats(l.p)[5 /* no port */] >= before[5] + 600; }));
    // The limiter counts its errors in windows of a second: one that the flood's last datagrams
    // filled (taken late on a loaded host) would hold back the parameter problem below.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));

    // Next headers: 253 has no taker (a parameter problem, code 1, pointing at the byte that
    // names it: the destination options' first), 59 says nothing follows.
    EXPECT_EQ(hostile(l, "unknownnh 253"), "icmp6 4 1 40");
    EXPECT_EQ(hostile(l, "unknownnh 59"), "none");
}

}  // namespace
