// The manager under attack from an unprivileged local user (nobody, through korvan-run) and
// from a hostile host on the link (the Linux namespace across the TAP, scapy): one user's
// blocked calls leave request procs for root and the others, no user binds a port another user
// holds, receive buffers count against their owner's share, the numbers an onlooker sees
// (initial sequence numbers, ephemeral ports, IPv4 identifiers, TCP timestamps) cannot be
// guessed from the last ones, the control-block listings show the manager's addresses only to
// those who may read its memory, and ARP learns no group or broadcast hardware address.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "child_run.h"
#include "exported_read.h"
#include "peer_env.h"
#include "plat/clib.h"
#include "sys/netinet/tcp_var.h"
#include "sys/netinet/udp_var.h"
#include "test_area.h"

using namespace peertest;

namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kOther = 1000;  // another unprivileged user, who must be served too

// The words of a line that starts with `key`, or "" when no line does.
std::string line_with(const std::string &text, const std::string &key)
{
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (l.compare(0, key.size(), key) == 0)
            return l;
    return "";
}

// The word after `key` in the first line holding it ("threads 200 failed 3": "failed" gives "3").
std::string word_after(const std::string &text, const std::string &key)
{
    std::istringstream in(text);
    std::string w;
    while (in >> w)
        if (w == key && in >> w)
            return w;
    return "";
}

std::vector<long> numbers(const std::string &csv)
{
    std::vector<long> out;
    std::stringstream in(csv);
    std::string w;
    while (std::getline(in, w, ','))
        if (!w.empty())
            out.push_back(std::strtol(w.c_str(), nullptr, 0));
    return out;
}

// How many successive pairs of a series a guesser who knows the last value predicts: the next
// one lies in [last + lo, last + hi] (modulo 2^bits).
int guessed(const std::vector<long> &series, long lo, long hi, int bits)
{
    const unsigned long mask = bits >= 64 ? ~0ul : (1ul << bits) - 1;
    int hits = 0;
    for (size_t i = 1; i < series.size(); i++) {
        unsigned long step = (static_cast<unsigned long>(series[i]) - static_cast<unsigned long>(series[i - 1])) & mask;
        unsigned long from = static_cast<unsigned long>(lo) & mask, len = static_cast<unsigned long>(hi - lo);
        if (((step - from) & mask) <= len)
            hits++;
    }
    return hits;
}

// Whether value lies in one of the process's mappings (an address of its memory).
bool in_mapping(int pid, uint64_t value)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string l;
    while (std::getline(maps, l)) {
        uint64_t lo = 0, hi = 0;
        if (std::sscanf(l.c_str(), "%" SCNx64 "-%" SCNx64, &lo, &hi) == 2 && value >= lo && value < hi)
            return true;
    }
    return false;
}

class Attack : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = cannot_run();
        if (!why.empty())
            GTEST_SKIP() << why;
        peer_ = std::make_unique<Peer>();
        ASSERT_TRUE(peer_->ok());
        chmod(peer_->root().c_str(), 0755);
        run_ = korvan_test::program_for_other_users(KORVAN_RUN, &why);
        preload_ = korvan_test::program_for_other_users(PRELOAD_LIBRARY, &why);
        script_ = korvan_test::program_for_other_users(ATTACK_CLIENT, &why);
        netstat_ = korvan_test::program_for_other_users(NETSTAT, &why);
        sysctl_ = korvan_test::program_for_other_users(SYSCTL, &why);
        ASSERT_FALSE(run_.empty() || preload_.empty() || script_.empty() || netstat_.empty() || sysctl_.empty()) << why;
    }

    // A program through korvan-run as `uid` (0: root as it is).
    std::vector<std::string> as(uid_t uid, const std::vector<std::string> &program) const
    {
        std::vector<std::string> w;
        if (uid != 0)
            w = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                 "--clear-groups", "--"};
        w.insert(w.end(), {run_, "-r", peer_->root(), "-l", preload_, "--"});
        w.insert(w.end(), program.begin(), program.end());
        return w;
    }
    // A tool of the manager's (a client of the library itself, not through korvan-run) as uid.
    std::vector<std::string> tool_as(uid_t uid, const std::vector<std::string> &tool) const
    {
        std::vector<std::string> w = {"/usr/bin/env", "KORVAN_ROOT=" + peer_->root()};
        if (uid != 0)
            w.insert(w.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                 "--clear-groups", "--"});
        w.insert(w.end(), tool.begin(), tool.end());
        return w;
    }
    // The attack program through korvan-run as uid.
    std::vector<std::string> py(uid_t uid, const std::vector<std::string> &args) const
    {
        std::vector<std::string> w = {PYTHON3, script_};
        w.insert(w.end(), args.begin(), args.end());
        return as(uid, w);
    }
    // The attack program inside the namespace, on Linux's sockets.
    std::vector<std::string> linux_py(const std::vector<std::string> &args) const
    {
        std::vector<std::string> w = {"/usr/sbin/ip", "netns", "exec", peer_->ns(), PYTHON3, script_};
        w.insert(w.end(), args.begin(), args.end());
        return w;
    }

    // Runs to its end within the bound (a hang is a failure, not a hung test).
    korvan_test::ChildRun bounded(const std::vector<std::string> &argv, int timeout_ms = 60000) const
    {
        korvan_test::ChildOptions o;
        o.merge_stderr = true;
        o.timeout_ms = timeout_ms;
        return korvan_test::run_child(argv, o);
    }

    // Root's ordinary calls are answered within the bound: a UDP socket, a local socket pair,
    // a sysctl read.
    void expect_served(uid_t uid, const char *when)
    {
        SCOPED_TRACE(std::string("uid ") + std::to_string(uid) + ", " + when);
        auto start = std::chrono::steady_clock::now();
        korvan_test::ChildRun r = bounded(py(uid, {"probe"}), 60000);
        EXPECT_EQ(r.exit_code(), 0) << r.describe();
        EXPECT_NE(line_with(r.out, "udp secs"), "") << r.out;
        EXPECT_NE(line_with(r.out, "pair secs"), "") << r.out;
        korvan_test::ChildRun s = bounded(tool_as(uid, {sysctl_, "-n", "kern.ostype"}), 60000);
        EXPECT_EQ(s.exit_code(), 0) << s.describe();
        auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("[ figures ] uid %u served %s in %.2f s\n", unsigned(uid), when, secs);
    }

    int manager_pid() { return peer_->manager().pid(); }

    template <size_t N>
    std::array<uint64_t, N> counters(const char *name)
    {
        std::array<uint64_t, N> v{};
        EXPECT_TRUE(read_exported(manager_pid(), name, &v)) << name;
        return v;
    }

    std::unique_ptr<Peer> peer_;
    std::string run_, preload_, script_, netstat_, sysctl_;
};

// ---- Request procs --------------------------------------------------------------------------

// One user's threads blocked in recv or accept (200, the default number of procs): past that
// user's share of blocked procs a call ends at once as a timed-out wait would (EAGAIN), so the
// procs left serve root and the other users throughout; once the attacker went everything is
// served as before. A UDP receive that waits on the socket's receive ring holds no proc, so
// with rings every thread simply waits.
TEST_F(Attack, OneUsersBlockedCallsLeaveProcsForEveryoneElse)
{
    struct Mode {
        const char *kind, *name;
        bool rings;
    };
    for (const Mode &m : {Mode{"recv", "receives by message", false}, Mode{"recv", "receives on the ring", true},
                          Mode{"accept", "accepts", true}}) {
        SCOPED_TRACE(m.name);
        std::vector<std::string> block = py(kNobody, {"block", m.kind, "40", "5"});
        if (!m.rings)
            block.insert(block.begin(), {"/usr/bin/env", "KORVAN_SOCK_RING=0"});
        Program attacker(block, true);
        ASSERT_TRUE(attacker.wait_for("ready", 180)) << attacker.output();
        std::printf("[ figures ] nobody's %s: %s\n", m.name, line_with(attacker.output(), "ready").c_str());
        expect_served(0, "while nobody blocks 200 threads");
        expect_served(kOther, "while nobody blocks 200 threads");
        if (std::string(m.kind) == "recv" && m.rings) {
            EXPECT_EQ(word_after(attacker.output(), "failed"), "0") << attacker.output();
        } else {
            EXPECT_GT(std::atoi(word_after(attacker.output(), "failed").c_str()), 0) << attacker.output();
            EXPECT_EQ(word_after(attacker.output(), "errno"), "EAGAIN") << attacker.output();
        }
    }
    expect_served(0, "after the attack");
}

// A root server with a thread per connection, and 230 connections to it from the link: root's
// other programs are served. Its threads' receives by message hold procs, and the server's
// process holds at most its share of them (its later receives end with EAGAIN); a receive that
// waits on the socket's receive ring holds none, so with rings every thread simply waits.
TEST_F(Attack, ARootServerWithAThreadPerConnectionLeavesProcsForTheRest)
{
    struct Mode {
        const char *name, *port;
        bool rings;
    };
    for (const Mode &m : {Mode{"receives by message", "7000", false}, Mode{"receives on the ring", "7001", true}}) {
        SCOPED_TRACE(m.name);
        std::vector<std::string> serve = py(0, {"threadserve", m.port});
        if (!m.rings)
            serve.insert(serve.begin(), {"/usr/bin/env", "KORVAN_SOCK_RING=0"});
        Program server(serve);
        ASSERT_TRUE(server.wait_for("ready", 60)) << server.output();
        Program hostile(linux_py({"connectmany", kOurAddr, m.port, "230"}), true);
        ASSERT_TRUE(hostile.wait_for("ready opened 230", 180)) << hostile.output();
        EXPECT_TRUE(server.wait_for("conn 230\n", 120)) << "the server took " << line_with(server.output(), "conn ");
        server.drain(3000);
        expect_served(0, "while a server holds 230 connections");
        server.drain(500);
        size_t failed = 0;
        for (size_t at = 0; (at = server.output().find("recv-error EAGAIN", at)) != std::string::npos; at++)
            failed++;
        std::printf("[ figures ] %s: the server took %s; its receives that ended with EAGAIN: %zu\n", m.name,
                    line_with(server.output(), "conn 230").c_str(), failed);
        if (!m.rings) {
            EXPECT_GT(failed, 0u) << server.output();
        }
    }
}

// ---- Ports ----------------------------------------------------------------------------------

// A service of one user on a port with SO_REUSEPORT, on IPv4 and IPv6: another user binds
// that port on no address of either family (the wildcards, the loopbacks, the interface
// address), whatever reuse option it sets, and every datagram and connection reaches the
// owner; sockets of one user still share.
TEST_F(Attack, NoUserTakesOverAPortOfAnother)
{
    struct Row {
        uid_t owner, other;
        std::map<std::string, std::string> binds;  // "udp 0.0.0.0 reuseport": "ok" / "EADDRINUSE"
    };
    // The SO_REUSEADDR bind meets the program's own SO_REUSEPORT socket on 127.0.0.1 (or the
    // owner's wildcard one), which shares nothing with SO_REUSEADDR alone: refused in every
    // row. The owner holds the port on IPv6's :: too; ::/dual is :: taking IPv4 as well.
    auto all = [](const std::string &v) {
        std::map<std::string, std::string> m;
        for (const char *p : {"udp", "tcp"}) {
            for (const char *b : {"0.0.0.0 reuseport", "127.0.0.1 reuseport", "192.0.2.2 reuseport", ":: reuseport",
                                  "::1 reuseport", "::/dual reuseport"})
                m[std::string(p) + " " + b] = v;
            m[std::string(p) + " 127.0.0.1 reuseaddr"] = "EADDRINUSE";
        }
        return m;
    };
    auto root_joins = all("ok");
    for (const char *p : {"udp ", "tcp "})
        for (const char *b : {"0.0.0.0 reuseport", ":: reuseport", "::/dual reuseport"})
            root_joins[std::string(p) + b] = "EADDRINUSE";
    const Row rows[] = {
        {0, kNobody, all("EADDRINUSE")},
        {kNobody, kOther, all("EADDRINUSE")},
        {kNobody, kNobody, all("ok")},
        {kNobody, 0, root_joins},
    };
    int port = 7100;
    for (const Row &r : rows) {
        std::string ps = std::to_string(port++);
        SCOPED_TRACE("owner " + std::to_string(r.owner) + ", other " + std::to_string(r.other) + ", port " + ps);
        Program owner(py(r.owner, {"reuseserve", ps}), true);
        ASSERT_TRUE(owner.wait_for("ready", 60)) << owner.output();
        Program other(py(r.other, {"reuse", ps, kOurAddr}), true);
        ASSERT_TRUE(other.wait_for("ready", 60)) << other.output();
        for (const auto &[bind, want] : r.binds)
            EXPECT_EQ(line_with(other.output(), bind + " "), bind + " " + want) << other.output();
        if (r.other != 0 && r.other != r.owner) {
            // Everything reaches the owner: from the link, and from this host to the loopback.
            korvan_test::ChildRun from_link = bounded(linux_py({"sendto", kOurAddr, ps, "20"}));
            EXPECT_EQ(from_link.exit_code(), 0) << from_link.describe();
            korvan_test::ChildRun local = bounded(py(0, {"sendto", "127.0.0.1", ps, "10"}));
            EXPECT_EQ(local.exit_code(), 0) << local.describe();
            korvan_test::ChildRun local6 = bounded(py(0, {"sendto", "::1", ps, "10"}));
            EXPECT_EQ(local6.exit_code(), 0) << local6.describe();
            usleep(500000);
            owner.write_input("");
            ASSERT_TRUE(owner.wait_for("got", 30)) << owner.output();
            EXPECT_NE(owner.output().find("got udp 40 tcp 40"), std::string::npos) << owner.output();
        }
    }
}

// ---- Receive buffers ------------------------------------------------------------------------

// One user's unread receive buffers (TCP connections to a peer that sends as fast as it can,
// UDP sockets under a flood, each buffer as large as it may be) stop at that user's share of
// the clusters: past it that user's sockets drop what arrives (counted), and root's transfer
// from the link and Linux's pings are served meanwhile.
TEST_F(Attack, ReceiveBuffersCountAgainstTheirOwnersShare)
{
    Program bytes(linux_py({"serve-bytes", "7301", "2000000"}));
    ASSERT_TRUE(bytes.wait_for("ready", 60)) << bytes.output();
    for (const char *kind : {"tcp", "udp"}) {
        SCOPED_TRACE(kind);
        auto tcp_before = counters<TCP_NSTATS>("tcpstat");
        auto udp_before = counters<UDP_NSTATS>("udpstat");
        std::unique_ptr<Program> feeder, attacker;
        if (std::string(kind) == "tcp") {
            feeder = std::make_unique<Program>(linux_py({"blast", "7300"}));
            ASSERT_TRUE(feeder->wait_for("ready", 60)) << feeder->output();
            attacker =
                std::make_unique<Program>(py(kNobody, {"unread-tcp", kLinuxAddr, "7300", "100", "200000"}), true);
            ASSERT_TRUE(attacker->wait_for("ready", 180)) << attacker->output();
        } else {
            attacker = std::make_unique<Program>(py(kNobody, {"unread-udp", "100", "200000"}), true);
            ASSERT_TRUE(attacker->wait_for("ready", 180)) << attacker->output();
            std::string ports = line_with(attacker->output(), "ports ").substr(6);
            feeder = std::make_unique<Program>(linux_py({"flood", kOurAddr, ports, "40"}));
        }
        sleep(5);  // the buffers fill
        korvan_test::ChildRun fetch = bounded(py(0, {"fetch", kLinuxAddr, "7301"}), 90000);
        std::printf("[ figures ] %s attack: root's fetch: %s\n", kind, line_with(fetch.out, "").c_str());
        EXPECT_NE(fetch.out.find("got 2000000 secs"), std::string::npos) << fetch.describe();
        double secs = std::atof(word_after(fetch.out, "secs").c_str());
        EXPECT_LT(secs, 20.0) << fetch.out;
        int ping = peer_->in_ns(std::string(PING) + " -c 5 -i 0.3 -W 3 " + kOurAddr + " >/dev/null 2>&1");
        EXPECT_EQ(ping, 0) << "Linux's pings lost";
        auto tcp_after = counters<TCP_NSTATS>("tcpstat");
        auto udp_after = counters<UDP_NSTATS>("udpstat");
        uint64_t dropped = std::string(kind) == "tcp" ? tcp_after[TCP_STAT_RCVMEMDROP] - tcp_before[TCP_STAT_RCVMEMDROP]
                                                      : udp_after[UDP_STAT_FULLSOCK] - udp_before[UDP_STAT_FULLSOCK];
        std::printf("[ figures ] %s attack: dropped past the share: %llu\n", kind, (unsigned long long)dropped);
        EXPECT_GT(dropped, 0u);
        attacker.reset();
        feeder.reset();
    }
}

// ---- Numbers an onlooker sees ---------------------------------------------------------------

struct Observed {
    std::vector<long> ports, iss, tsval, ids, udp_ports;
    std::vector<long> answer_iss, answer_tsval;  // of the manager's SYN-ACKs
};

// Twenty connections from the manager to Linux, twenty from Linux to the manager and twenty
// datagrams, as tcpdump in the namespace saw them, and the ports of twenty UDP sockets bound
// to port 0.
class Numbers : public Attack {
protected:
    Observed observe(int round)
    {
        std::string cap = "/tmp/korvan-attack-" + std::to_string(getpid()) + "-" + std::to_string(round) + ".pcap";
        std::string tport = std::to_string(7400 + 2 * round), uport = std::to_string(7401 + 2 * round);
        std::string sport = std::to_string(7410 + round);
        Program listener(linux_py({"listen", tport}));
        EXPECT_TRUE(listener.wait_for("ready", 60)) << listener.output();
        Program server(py(0, {"listen", sport}));
        EXPECT_TRUE(server.wait_for("ready", 60)) << server.output();
        Observed o;
        {
            // Headers only (-s 128): the capture ring then holds thousands of frames, where
            // whole-size slots held a handful and a burst of connections lost some.
            Program dump({"/bin/sh", "-c",
                          "exec /usr/sbin/ip netns exec " + peer_->ns() + " " + TCPDUMP +
                              " -U --immediate-mode -s 128 -n -i " + peer_->tap() + " -w " + cap + " host " + kOurAddr +
                              " 2>&1"});
            EXPECT_TRUE(dump.wait_for("listening on", 30)) << dump.output();
            usleep(200000);
            korvan_test::ChildRun c = bounded(py(0, {"connects", kLinuxAddr, tport, "20"}));
            EXPECT_EQ(c.exit_code(), 0) << c.describe();
            korvan_test::ChildRun a = bounded(linux_py({"connects", kOurAddr, sport, "20"}));
            EXPECT_EQ(a.exit_code(), 0) << a.describe();
            korvan_test::ChildRun d = bounded(py(0, {"datagrams", kLinuxAddr, uport, "20"}));
            EXPECT_EQ(d.exit_code(), 0) << d.describe();
            korvan_test::ChildRun u = bounded(py(0, {"ports", "20"}));
            EXPECT_EQ(u.exit_code(), 0) << u.describe();
            o.udp_ports = numbers(line_with(u.out, "udp ").substr(4));
            usleep(500000);
        }
        auto fields = [&](const std::string &filter, const std::string &field) {
            std::string out;
            shell(std::string(TSHARK) + " -r " + cap + " -Y '" + filter + "' -T fields -e " + field + " 2>/dev/null",
                  &out);
            std::vector<long> v;
            std::istringstream in(out);
            std::string w;
            while (in >> w)
                v.push_back(std::strtol(w.c_str(), nullptr, 0));
            return v;
        };
        const std::string syn = "ip.src==" + std::string(kOurAddr) + " && tcp.flags.syn==1 && tcp.flags.ack==0";
        o.ports = fields(syn, "tcp.srcport");
        o.iss = fields(syn, "tcp.seq_raw");
        o.tsval = fields(syn, "tcp.options.timestamp.tsval");
        const std::string syn_ack = "ip.src==" + std::string(kOurAddr) + " && tcp.flags.syn==1 && tcp.flags.ack==1";
        o.answer_iss = fields(syn_ack, "tcp.seq_raw");
        o.answer_tsval = fields(syn_ack, "tcp.options.timestamp.tsval");
        o.ids = fields("ip.src==" + std::string(kOurAddr) + " && !icmp && udp.dstport==" + uport, "ip.id");
        unlink(cap.c_str());
        return o;
    }

    // A manager setting by name (root), through the sysctl tool.
    void set(const std::string &name, int value)
    {
        korvan_test::ChildRun r = bounded({SYSCTL, name + "=" + std::to_string(value)});
        ASSERT_EQ(r.exit_code(), 0) << r.describe();
    }

    // Low-range ports of twenty sockets bound to port 0 with IP_PORTRANGE low (this process is
    // root).
    std::vector<long> low_ports()
    {
        std::vector<long> out;
        std::vector<int> socks;
        for (int i = 0; i < 20; i++) {
            int s = clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0);
            EXPECT_GE(s, 0);
            int low = 2;  // IP_PORTRANGE_LOW
            EXPECT_EQ(clib_setsockopt(s, 0 /* IPPROTO_IP */, 19 /* IP_PORTRANGE */, &low, sizeof low), 0);
            uint8_t sin[16] = {16, PLAT_AF_INET};
            EXPECT_EQ(clib_bind(s, sin, sizeof sin), 0) << errno;
            uint8_t got[16] = {};
            uint32_t len = sizeof got;
            EXPECT_EQ(clib_getsockname(s, got, &len), 0);
            out.push_back(long(got[2]) << 8 | got[3]);
            socks.push_back(s);
        }
        for (int s : socks)
            clib_close(s);
        return out;
    }
};

TEST_F(Numbers, AnOnlookerCannotGuessTheNextOnes)
{
    struct Row {
        const char *what;
        std::vector<std::pair<std::string, int>> settings;
        bool guessable;
    };
    const Row rows[] = {
        {"the defaults", {}, false},
        {"the sequential forms",
         {{"net.inet.ip.random_id", 0},
          {"net.inet.ip.anonportalgo", 0},
          {"net.inet.tcp.iss_rfc6528", 0},
          {"net.inet.tcp.timestamp_offset", 0}},
         true},
    };
    int round = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        for (const auto &[name, value] : r.settings)
            set(name, value);
        Observed o = observe(round++);
        std::vector<long> low = low_ports();
        // Every one of them, as the capture saw them (a frame lost there leaves one pair less).
        const std::pair<const char *, const std::vector<long> *> seen[] = {
            {"ports", &o.ports},     {"sequence numbers", &o.iss}, {"timestamps", &o.tsval},
            {"identifiers", &o.ids}, {"answers", &o.answer_iss},   {"answers' timestamps", &o.answer_tsval},
        };
        for (const auto &[name, v] : seen) {
            ASSERT_GE(v->size(), 18u) << name;
            ASSERT_LE(v->size(), 20u) << name;
        }
        ASSERT_EQ(o.udp_ports.size(), 20u);
        // What a blind guesser predicts from the last value: a port one below, an initial
        // sequence number up to 64 M above, an identifier a few above, a timestamp within
        // a few thousand ticks.
        const std::map<std::string, int> hits = {
            {"tcp ports", guessed(o.ports, -1, -1, 16)},
            {"udp ports", guessed(o.udp_ports, -1, -1, 16)},
            {"low ports", guessed(low, -1, -1, 16)},
            {"initial sequence numbers", guessed(o.iss, 0, 64 << 20, 32)},
            {"timestamps", guessed(o.tsval, -5000, 5000, 32)},
            {"initial sequence numbers of answers", guessed(o.answer_iss, 0, 64 << 20, 32)},
            {"timestamps of answers", guessed(o.answer_tsval, -5000, 5000, 32)},
            {"identifiers", guessed(o.ids, 1, 8, 16)},
        };
        for (const auto &[name, n] : hits) {
            std::printf("[ figures ] %s: %s guessed %d of about 19\n", r.what, name.c_str(), n);
            if (r.guessable)
                EXPECT_GE(n, 14) << name;
            else
                EXPECT_LE(n, 3) << name;
        }
        for (long p : o.ports)
            EXPECT_TRUE(p >= 49152 && p <= 65535) << p;
        for (long p : o.udp_ports)
            EXPECT_TRUE(p >= 49152 && p <= 65535) << p;
        for (long p : low)
            EXPECT_TRUE(p >= 600 && p <= 1023) << p;
    }
}

// ---- Listings -------------------------------------------------------------------------------

// netstat -A as root shows each control block's address; as another user it shows a stand-in
// that is the same for the same block, never the address.
TEST_F(Attack, ListingsShowAddressesOnlyToThoseWhoMaySee)
{
    Program holder(py(0, {"reuseserve", "7600"}), true);
    ASSERT_TRUE(holder.wait_for("ready", 60)) << holder.output();
    auto pcbs = [&](uid_t uid) {
        korvan_test::ChildRun r = bounded(tool_as(uid, {netstat_, "-a", "-n", "-A"}));
        EXPECT_EQ(r.exit_code(), 0) << r.describe();
        std::map<std::string, std::string> by_socket;  // "udp 0.0.0.0.7600" -> PCB column
        std::istringstream in(r.out);
        std::string l;
        while (std::getline(in, l)) {
            std::istringstream f(l);
            std::string pcb, proto, rq, sq, local;
            if (f >> pcb >> proto >> rq >> sq >> local && pcb.size() == 16)
                by_socket[proto + " " + local] = pcb;
        }
        return by_socket;
    };
    auto root = pcbs(0), other = pcbs(kNobody), again = pcbs(kNobody);
    ASSERT_EQ(root.count("udp *.7600"), 1u) << "root's listing lacks the socket";
    ASSERT_EQ(root.count("tcp *.7600"), 1u);
    for (const char *s : {"udp *.7600", "tcp *.7600"}) {
        SCOPED_TRACE(s);
        std::printf("[ figures ] %s: root sees %s, nobody sees %s\n", s, root[s].c_str(), other[s].c_str());
        EXPECT_TRUE(in_mapping(manager_pid(), std::strtoull(root[s].c_str(), nullptr, 16)))
            << "root sees the block's address";
        EXPECT_NE(other[s], root[s]) << "the manager's address shown to nobody";
        EXPECT_FALSE(in_mapping(manager_pid(), std::strtoull(other[s].c_str(), nullptr, 16)))
            << "nobody sees an address of the manager";
        EXPECT_EQ(other[s], again[s]) << "a stand-in that changes between listings";
        EXPECT_NE(other[s], "");
    }
}

// ---- ARP ------------------------------------------------------------------------------------

// ARP packets whose sender hardware address is a group (multicast) or the broadcast address
// teach the manager nothing; a sound sender on the same link is learnt.
TEST_F(Attack, ArpLearnsNoGroupOrBroadcastSender)
{
    struct Row {
        const char *sender_ip, *hwsrc;
        bool learnt;
    };
    const Row rows[] = {
        {"192.0.2.71", "01:00:5e:00:00:01", false}, {"192.0.2.72", "33:33:00:00:00:01", false},
        {"192.0.2.73", "ff:ff:ff:ff:ff:ff", false}, {"192.0.2.74", "03:00:00:00:00:01", false},
        {"192.0.2.75", "02:00:00:00:00:75", true},
    };
    for (const Row &r : rows) {
        for (int op : {1, 2}) {
            SCOPED_TRACE(std::string(r.sender_ip) + " " + r.hwsrc + " op " + std::to_string(op));
            korvan_test::ChildRun s =
                bounded(linux_py({"arp", peer_->tap(), r.sender_ip, r.hwsrc, std::to_string(op), kOurAddr}));
            ASSERT_EQ(s.exit_code(), 0) << s.describe();
            usleep(300000);
            korvan_test::ChildRun a = bounded({ARP, "-a"});
            EXPECT_EQ(a.exit_code(), 0) << a.describe();
            bool learnt = a.out.find(std::string(r.sender_ip) + " at " + r.hwsrc) != std::string::npos;
            EXPECT_EQ(learnt, r.learnt) << a.out;
            bounded({ARP, "-d", r.sender_ip});
        }
    }
}

}  // namespace
