// Queueing disciplines in a running manager, configured by altqctl, with Linux across the TAP:
// configurations the tool refuses before asking anything; the devices' answers (the discipline
// and regulator an interface shows, the superuser check, the last close taking a discipline
// away); and real traffic: iperf3 through korvan-run sends UDP flows of three CBQ classes to
// iperf3 servers in Linux's namespace, and the same tree built by tc's htb on a veth pair
// carries the same flows between two namespaces of Linux's own: each class's share, measured
// at the receivers, must be its configured share and Linux's; a regulator alone must hold the
// interface to its rate.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "build_dir.h"
#include "child_run.h"
#include "peer_env.h"
#include "plat/clib.h"
#include "plat/iomsg.h"
#include "sys/altq/altq_wire.h"

using peertest::Peer;
using peertest::Program;
using peertest::shell;

namespace {

constexpr const char *kAltqctl = ALTQCTL;

std::string unique(const std::string &what)
{
    return what + std::to_string(getpid());
}

std::string write_file(const std::string &name, const std::string &text)
{
    std::string path = "/tmp/" + unique(name);
    std::ofstream(path) << text;
    return path;
}

korvan_test::ChildRun altqctl(const std::vector<std::string> &args, const std::vector<std::string> &prefix = {})
{
    std::vector<std::string> argv = prefix;
    argv.push_back(kAltqctl);
    argv.insert(argv.end(), args.begin(), args.end());
    korvan_test::ChildOptions o;
    o.merge_stderr = true;
    o.timeout_ms = 30000;
    return korvan_test::run_child(argv, o);
}

Peer *start_peer()
{
    return new Peer("nooffload", {"-p", std::string(KORVAN_MODULES) + "/lsm-altq.so"});
}

// ---- Configurations refused before the manager is asked ---------------------------------------------

TEST(AltqTool, BadConfigurationsAreRefusedWithTheirLine)
{
    struct row {
        const char *text;
        const char *says;
    } rows[] = {
        {"interface ltap0 bandwidth 0 cbq\n", "a bandwidth of 0"},
        {"interface ltap0 cbq\n", "needs the interface's bandwidth"},
        {"interface ltap0 red thmin 15 thmax 5\n", "thresholds out of order"},
        {"interface ltap0 bandwidth 10M hfsc\nclass ltap0 root - ls 0\n", "zero slope"},
        {"interface ltap0 bandwidth 10M cbq\nclass ltap0 a nosuch bandwidth 10%\n", "no parent class nosuch"},
        {"interface ltap0 bandwidth 10M cbq\nclass ltap0 root - bandwidth 100%\nclass ltap0 r2 - bandwidth 100%\n",
         "a second root class"},
        {"interface ltap0 bandwidth 10M cbq\nclass ltap0 root - bandwidth 100%\nfilter ltap0 root dport 99999\n",
         "bad"},
        {"interface ltap0 red\nconditioner ltap0\ntbmeter ltap0 m 1M 3000 mark AF99 pass\n", "unknown DSCP"},
        {"interface ltap0 red\nconditioner ltap0\ntbmeter ltap0 m 0 3000 pass drop\n", "a meter of rate 0"},
        {"interface ltap0 red\nconditioner ltap0\ntswtcm ltap0 t 2M 1M 100 pass pass drop\n", "peak rate below"},
        {"interface ltap0 bandwidth 10M cbq\ninterface ltap0 red\n", "given twice"},
        {"frobnicate ltap0\n", "unknown statement"},
    };
    for (const row &r : rows) {
        std::string file = write_file("altq-bad", r.text);
        korvan_test::ChildRun run = altqctl({"-c", "-f", file});
        EXPECT_EQ(run.exit_code(), 2) << r.text << run.describe();
        EXPECT_NE(run.out.find(r.says), std::string::npos) << r.text << run.describe();
        EXPECT_NE(run.out.find(file + ":"), std::string::npos) << "the message names the file and line\n"
                                                               << run.describe();
        unlink(file.c_str());
    }
}

// ---- The devices through a running manager ----------------------------------------------------------

TEST(AltqPeer, TheDevicesAnswerThroughTheManager)
{
    if (std::string why = peertest::cannot_run(); !why.empty())
        GTEST_SKIP() << why;
    std::unique_ptr<Peer> p(start_peer());
    ASSERT_TRUE(p->ok());
    // A bare interface: no discipline, no regulator.
    korvan_test::ChildRun bare = altqctl({"-s", "ltap0"});
    EXPECT_EQ(bare.exit_code(), 0) << bare.describe();
    EXPECT_NE(bare.out.find("ltap0: none"), std::string::npos) << bare.describe();
    EXPECT_EQ(bare.out.find("regulator"), std::string::npos) << bare.describe();
    // An unknown interface is the manager's error, status 1.
    korvan_test::ChildRun unknown = altqctl({"-s", "nosuch0"});
    EXPECT_EQ(unknown.exit_code(), 1) << unknown.describe();

    std::string file = write_file("altq-cbq", "interface ltap0 bandwidth 10M tbr 10M 15000 cbq\n"
                                              "class ltap0 root - bandwidth 100%\n"
                                              "class ltap0 def root bandwidth 50% borrow default\n"
                                              "class ltap0 ctl root bandwidth 5% priority 6 control\n"
                                              "class ltap0 bulk root bandwidth 30% red ecn\n"
                                              "filter ltap0 bulk dport 5001 proto tcp\n");
    // Nobody but the superuser configures.
    korvan_test::ChildRun nobody =
        altqctl({"-f", file, "-t", "0"}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(nobody.exit_code(), 1) << nobody.describe();
    EXPECT_TRUE(nobody.out.find(strerror(EACCES)) != std::string::npos ||
                nobody.out.find(strerror(EPERM)) != std::string::npos)
        << nobody.describe();
    EXPECT_NE(altqctl({"-s", "ltap0"}).out.find("ltap0: none"), std::string::npos);

    {
        Program held({kAltqctl, "-f", file, "-t", "120"});
        ASSERT_TRUE(held.wait_for("configured")) << held.output() << p->manager().log_text();
        korvan_test::ChildRun shown = altqctl({"-s", "ltap0"});
        EXPECT_EQ(shown.exit_code(), 0) << shown.describe();
        EXPECT_NE(shown.out.find("ltap0: cbq"), std::string::npos) << shown.describe();
        // The rate is kept as bytes a clock tick scaled by 2^32, and reads back a little low.
        EXPECT_NE(shown.out.find("regulator 9999999 bit/s, 15000 bytes"), std::string::npos) << shown.describe();
        EXPECT_NE(shown.out.find("red: avg"), std::string::npos) << "the RED class's statistics\n" << shown.describe();
        // A second configuration of the same interface is refused while the first holds it.
        korvan_test::ChildRun second = altqctl({"-f", file, "-t", "0"});
        EXPECT_EQ(second.exit_code(), 1) << second.describe();
        kill(held.pid(), SIGTERM);
        EXPECT_EQ(held.wait_exit(30), 0) << held.output();
    }
    // The tool's end closed the devices: their last close took CBQ and the regulator away.
    korvan_test::ChildRun after = altqctl({"-s", "ltap0"});
    EXPECT_NE(after.out.find("ltap0: none"), std::string::npos) << after.describe();
    EXPECT_EQ(after.out.find("regulator"), std::string::npos) << after.describe();
    unlink(file.c_str());
}

// The directory's entries from reads of `room` bytes each: names, and the reads it took.
std::vector<std::string> read_directory(int fd, size_t room, int *reads)
{
    std::vector<std::string> names;
    std::vector<uint8_t> buf(room);
    *reads = 0;
    for (int i = 0; i < 40; i++) {
        ssize_t n = clib_read(fd, buf.data(), buf.size());
        if (n <= 0)
            break;
        (*reads)++;
        // Records: u64 inode, u64 offset, u16 record length, u16 name length, the name and a NUL.
        for (size_t at = 0; at + 20 <= static_cast<size_t>(n);) {
            uint16_t reclen, namelen;
            std::memcpy(&reclen, &buf[at + 16], 2);
            std::memcpy(&namelen, &buf[at + 18], 2);
            if (reclen != 21 + namelen || at + reclen > static_cast<size_t>(n)) {
                ADD_FAILURE() << "a record of length " << reclen << " with a name of " << namelen;
                return names;
            }
            names.emplace_back(reinterpret_cast<const char *>(&buf[at + 20]), namelen);
            at += reclen;
        }
    }
    return names;
}

constexpr uint32_t kCbqType = 1;  // the discipline type numbers: none 0, cbq 1, ...

template <class T>
T named(const char *ifname)
{
    T r;
    std::memset(&r, 0, sizeof r);
    std::snprintf(r.ifname, sizeof r.ifname, "%s", ifname);
    return r;
}

TEST(AltqPeer, TheControlDevicesMessages)
{
    if (std::string why = peertest::cannot_run(); !why.empty())
        GTEST_SKIP() << why;
    std::unique_ptr<Peer> p(start_peer());
    ASSERT_TRUE(p->ok());
    const std::vector<std::string> all = {"altq", "cbq",    "wfq",  "afm",  "fifoq", "red",
                                          "rio",  "localq", "hfsc", "cdnr", "blue",  "priq"};
    {
        // Room for one entry a read: the longest ("localq") takes 27 bytes, two of the shortest
        // 48. Then everything at once. "noq" has no device to open and is not listed.
        int dir = clib_open("/dev/altq", PLAT_O_RDONLY);
        ASSERT_GE(dir, 0) << strerror(errno);
        int reads = 0;
        EXPECT_EQ(read_directory(dir, 27, &reads), all);
        EXPECT_EQ(reads, static_cast<int>(all.size()));
        clib_close(dir);
        dir = clib_open("/dev/altq", PLAT_O_RDONLY);
        EXPECT_EQ(read_directory(dir, 4096, &reads), all);
        EXPECT_EQ(reads, 1);
        clib_close(dir);
    }
    errno = 0;
    EXPECT_LT(clib_open("/dev/altq/noq", PLAT_O_RDONLY), 0);
    EXPECT_EQ(errno, ENOTSUP);
    errno = 0;
    EXPECT_LT(clib_open("/dev/altq/nosuch", PLAT_O_RDONLY), 0);
    EXPECT_EQ(errno, ENOENT);

    int common = clib_open("/dev/altq/altq", PLAT_O_RDONLY);
    int cbq = clib_open("/dev/altq/cbq", PLAT_O_RDONLY);
    ASSERT_GE(common, 0);
    ASSERT_GE(cbq, 0);
    int ret = -1;
    // A bare interface has no regulator and no discipline.
    auto t = named<tbrreq>("ltap0");
    t.rate = t.depth = 77;
    EXPECT_EQ(clib_devctl(common, ALTQTBRGET, &t, sizeof t, &ret), 0);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(t.rate, 0u);
    EXPECT_EQ(t.depth, 0u);
    auto type = named<altqreq>("ltap0");
    EXPECT_EQ(clib_devctl(common, ALTQGTYPE, &type, sizeof type, &ret), 0);
    EXPECT_EQ(type.arg, 0u);
    // A command that fails: the errno in the reply's header, the record as it was.
    auto none = named<cbq_add_class>("nosuch0");
    none.class_handle = 1234;
    EXPECT_EQ(clib_devctl(cbq, CBQ_ADD_CLASS, &none, sizeof none, &ret), 0);
    EXPECT_EQ(ret, EBADF);
    EXPECT_EQ(none.class_handle, 1234u);
    // A message shorter than the record its command encodes is refused, never read past.
    auto a = named<altq_ifreq>("ltap0");
    EXPECT_EQ(clib_devctl(cbq, CBQ_ADD_CLASS, &a, sizeof a, &ret), 0);
    EXPECT_EQ(ret, EINVAL);
    // CBQ attached on ltap0 goes with the last close of its device.
    EXPECT_EQ(clib_devctl(cbq, CBQ_IF_ATTACH, &a, sizeof a, &ret), 0);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(clib_devctl(common, ALTQGTYPE, &type, sizeof type, &ret), 0);
    EXPECT_EQ(type.arg, kCbqType);
    int second = clib_open("/dev/altq/cbq", PLAT_O_RDONLY);
    clib_close(cbq);
    EXPECT_EQ(clib_devctl(common, ALTQGTYPE, &type, sizeof type, &ret), 0);
    EXPECT_EQ(type.arg, kCbqType) << "another descriptor holds the device";
    clib_close(second);
    EXPECT_EQ(clib_devctl(common, ALTQGTYPE, &type, sizeof type, &ret), 0);
    EXPECT_EQ(type.arg, 0u) << "the last close detached CBQ";
    clib_close(common);
}

// ---- Shares across the TAP against Linux's htb ----------------------------------------------------

constexpr int kFirstPort = 5301;
constexpr int kSeconds = 8;

struct flow {
    int port;
    double share;  // of the link
};
const flow kFlows[] = {{kFirstPort, 0.20}, {kFirstPort + 1, 0.30}, {kFirstPort + 2, 0.40}};

// A command line that ends once an iperf3 server of its namespace listens on the port (status
// 0), or after a minute (status 1): a client that came before it would find no one there.
std::string until_listening(int port)
{
    return "for i in $(seq 600); do ss -Hltn sport = :" + std::to_string(port) +
           " | grep -q . && exit 0; sleep 0.1; done; exit 1";
}

// The bits a second a finished iperf3 server received in the whole seconds from 1 to `seconds`
// (its JSON report): the first second has the start in it, the last the end.
double received_bps(const std::string &json_file, int seconds)
{
    std::string out;
    shell("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
          "iv=[i[\"sum\"] for i in d[\"intervals\"] if i[\"sum\"][\"start\"] >= 0.9 and i[\"sum\"][\"end\"] <= " +
              std::to_string(seconds) +
              " - 0.9]; "
              "print(sum(i[\"bytes\"] for i in iv)*8/max(1e-9,sum(i[\"seconds\"] for i in iv)))' " +
              json_file + " 2>/dev/null",
          &out);
    return std::atof(out.c_str());
}

// UDP flows at `offered` bits a second each from the clients to servers at `server_addr`.
// run_server(cmd) runs a command line in the receivers' namespace (its status); client(port)
// gives the words of a client. What each port received, in bits a second.
std::map<int, double> run_flows(const std::function<int(const std::string &)> &run_server,
                                const std::function<std::vector<std::string>(int)> &client, const std::string &tag)
{
    std::map<int, std::string> files;
    for (const flow &f : kFlows) {
        files[f.port] = "/tmp/" + unique("altq-" + tag + std::to_string(f.port)) + ".json";
        run_server("timeout 60 iperf3 -s -1 -J -p " + std::to_string(f.port) + " > " + files[f.port] + " 2>&1 &");
    }
    for (const flow &f : kFlows)
        EXPECT_EQ(run_server(until_listening(f.port)), 0) << "no iperf3 server on port " << f.port;
    std::vector<std::unique_ptr<Program>> clients;
    for (const flow &f : kFlows)
        clients.push_back(std::make_unique<Program>(client(f.port)));
    for (auto &c : clients)
        c->wait_exit(kSeconds + 30);
    std::map<int, double> got;
    for (const flow &f : kFlows) {
        // The server writes its report when the test has ended.
        for (int i = 0; i < 50 && received_bps(files[f.port], kSeconds) == 0; i++)
            usleep(100000);
        got[f.port] = received_bps(files[f.port], kSeconds);
        unlink(files[f.port].c_str());
    }
    return got;
}

std::vector<std::string> iperf_udp(int port, const std::string &to, const std::string &offered)
{
    return {"iperf3", "-u",    "-c", to,     "-p", std::to_string(port),
            "-b",     offered, "-l", "1200", "-t", std::to_string(kSeconds)};
}

std::vector<std::string> iperf_tcp(int port, const std::string &to)
{
    return {"iperf3", "-c", to, "-p", std::to_string(port), "-t", std::to_string(kSeconds)};
}

using client_words = std::function<std::vector<std::string>(int port, const std::string &to)>;
const client_words kUdp = [](int port, const std::string &to) { return iperf_udp(port, to, "6M"); };
const client_words kTcp = iperf_tcp;

// The flows through a configuration of ltap0 that altqctl holds while they run.
std::map<int, double> our_flows(Peer &p, const std::string &conf, const std::string &tag,
                                const client_words &client = kUdp)
{
    std::string file = write_file("altq-shares", conf);
    Program held({kAltqctl, "-f", file, "-t", "300"});
    if (!held.wait_for("configured")) {
        ADD_FAILURE() << held.output() << p.manager().log_text();
        return {};
    }
    std::map<int, double> got = run_flows([&](const std::string &cmd) { return p.in_ns("sh -c '" + cmd + "'"); },
                                          [&](int port) { return p.via_manager(client(port, "192.0.2.1")); }, tag);
    kill(held.pid(), SIGTERM);
    held.wait_exit(30);
    unlink(file.c_str());
    return got;
}

TEST(AltqPeer, ClassesShareTheLinkAsConfiguredAndAsLinuxsHtbDoes)
{
    if (std::string why = peertest::cannot_run(); !why.empty())
        GTEST_SKIP() << why;
    // Linux's: two namespaces on a veth pair, htb with the same tree on the sender's side.
    std::string a = unique("kqa"), b = unique("kqb");
    std::string tc = "tc -n " + a + " ";
    std::string setup = "ip netns add " + a + " && ip netns add " + b + " && ip -n " + a +
                        " link add v0 type veth peer name v1 netns " + b + " && ip -n " + a +
                        " addr add 198.51.100.1/24 dev v0 && ip -n " + b +
                        " addr add 198.51.100.2/24 dev v1 && ip -n " + a + " link set v0 up && ip -n " + b +
                        " link set v1 up && ip -n " + a + " link set lo up && ip -n " + b + " link set lo up && " + tc +
                        "qdisc add dev v0 root handle 1: htb default 99 && " + tc +
                        "class add dev v0 parent 1: classid 1:1 htb rate 10mbit ceil 10mbit && " + tc +
                        "class add dev v0 parent 1:1 classid 1:99 htb rate 1mbit ceil 1mbit";
    for (size_t i = 0; i < std::size(kFlows); i++) {
        std::string id = "1:1" + std::to_string(i);
        std::string rate = std::to_string(static_cast<int>(kFlows[i].share * 10000)) + "kbit";
        setup += " && " + tc + "class add dev v0 parent 1:1 classid " + id + " htb rate " + rate + " ceil " + rate;
        for (const char *proto : {"17", "6"})
            setup += " && " + tc + "filter add dev v0 parent 1: protocol ip prio 1 u32 match ip protocol " + proto +
                     " 0xff match ip dport " + std::to_string(kFlows[i].port) + " 0xffff flowid " + id;
    }
    int linux_ok = shell("(" + setup + ") 2>&1");
    struct cleanup {
        std::string a, b;
        ~cleanup() { shell("ip netns del " + a + " 2>/dev/null; ip netns del " + b + " 2>/dev/null"); }
    } gone{a, b};
    ASSERT_EQ(linux_ok, 0) << setup;
    auto linux_flows = [&](const client_words &client, const std::string &tag) {
        return run_flows([&](const std::string &cmd) { return shell("ip netns exec " + b + " sh -c '" + cmd + "'"); },
                         [&](int port) {
                             std::string line = "exec ip netns exec " + a;
                             for (const std::string &w : client(port, "198.51.100.2"))
                                 line += " " + w;
                             return std::vector<std::string>{"/bin/sh", "-c", line};
                         },
                         tag);
    };
    std::map<int, double> linux_bps = linux_flows(kUdp, "lx");
    std::map<int, double> linux_tcp_bps = linux_flows(kTcp, "lxtcp");

    // Ours: the same tree on ltap0 by altqctl, the clients through korvan-run.
    std::unique_ptr<Peer> p(start_peer());
    ASSERT_TRUE(p->ok());
    std::string conf = "interface ltap0 bandwidth 10M cbq\n"
                       "class ltap0 root - bandwidth 100%\n"
                       "class ltap0 def root bandwidth 5% default\n"
                       "class ltap0 ctl root bandwidth 5% priority 6 control\n";
    for (size_t i = 0; i < std::size(kFlows); i++) {
        std::string n = "c" + std::to_string(i);
        conf += "class ltap0 " + n + " root bandwidth " + std::to_string(static_cast<int>(kFlows[i].share * 100)) +
                "% qlimit 200\n";
        conf += "filter ltap0 " + n + " dport " + std::to_string(kFlows[i].port) + " proto udp\n";
        conf += "filter ltap0 " + n + " dport " + std::to_string(kFlows[i].port) + " proto tcp\n";
    }
    std::map<int, double> our_bps = our_flows(*p, conf, "cbq");
    std::map<int, double> our_tcp_bps = our_flows(*p, conf, "cbqtcp", kTcp);

    for (const flow &f : kFlows) {
        double ours = our_bps[f.port] / 10e6, linux = linux_bps[f.port] / 10e6;
        std::printf("port %d: configured %.3f, ours (CBQ) %.3f, Linux's htb %.3f of 10 Mbit/s\n", f.port, f.share, ours,
                    linux);
        EXPECT_NEAR(ours, f.share, f.share * 0.1) << "port " << f.port;
        EXPECT_NEAR(ours, linux, linux * 0.1) << "port " << f.port;
    }
    // TCP flows back off to what their class leaves them, as Linux's do. A segment the class
    // refuses is ENOBUFS to our TCP, which starts again from one segment (Linux's qdisc holds
    // its flow back instead): the fastest class comes out some 10 % under its share (0.35 of
    // 0.40, Linux's 0.38), so the bound here is 15 %.
    for (const flow &f : kFlows) {
        double ours = our_tcp_bps[f.port] / 10e6, linux = linux_tcp_bps[f.port] / 10e6;
        std::printf("port %d: configured %.3f, ours (CBQ, TCP) %.3f, Linux's htb (TCP) %.3f of 10 Mbit/s\n", f.port,
                    f.share, ours, linux);
        EXPECT_NEAR(ours, f.share, f.share * 0.15) << "port " << f.port;
        EXPECT_NEAR(ours, linux, linux * 0.15) << "port " << f.port;
    }

    // HFSC: link-sharing curves of the same rates, each capped by an upper limit of its rate.
    conf = "interface ltap0 bandwidth 10M hfsc\n"
           "class ltap0 root - ls 10M\n"
           "class ltap0 def root ls 1M default\n";
    for (size_t i = 0; i < std::size(kFlows); i++) {
        std::string n = "c" + std::to_string(i), rate = std::to_string(static_cast<int>(kFlows[i].share * 10000)) + "K";
        conf += "class ltap0 " + n + " root ls " + rate + " ul " + rate + "\n";
        conf += "filter ltap0 " + n + " dport " + std::to_string(kFlows[i].port) + " proto udp\n";
    }
    our_bps = our_flows(*p, conf, "hfsc");
    for (const flow &f : kFlows) {
        double ours = our_bps[f.port] / 10e6;
        std::printf("port %d: configured %.3f, ours (HFSC) %.3f of 10 Mbit/s\n", f.port, f.share, ours);
        EXPECT_NEAR(ours, f.share, f.share * 0.1) << "port " << f.port;
    }
}

// ---- A regulator alone ------------------------------------------------------------------------

// Bytes of frames the TAP delivered to Linux, read with the time it was read.
struct tap_reading {
    double t_s;
    double bytes;
};

tap_reading read_tap(const Peer &p)
{
    std::string out;
    auto t0 = std::chrono::steady_clock::now();
    shell("ip netns exec " + p.ns() + " cat /sys/class/net/" + p.tap() + "/statistics/rx_bytes", &out);
    auto t1 = std::chrono::steady_clock::now();
    auto mid = t0 + (t1 - t0) / 2;
    return {std::chrono::duration<double>(mid.time_since_epoch()).count(), std::atof(out.c_str())};
}

// The mean rate an iperf3 client's per-second lines say it sent over the intervals that lie in
// [from_s, to_s); 0 when there are none.
double iperf3_sent_bps(const std::string &text, double from_s, double to_s)
{
    static const std::regex line(R"(\[\s*\d+\]\s+([\d.]+)-([\d.]+)\s+sec\s+\S+\s+\S+\s+([\d.]+)\s+([KMG]?)bits/sec)");
    double sum = 0;
    int n = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
        double a = std::stod((*it)[1]), b = std::stod((*it)[2]);
        if (a < from_s || b > to_s || b - a > 1.5)
            continue;
        std::string unit = (*it)[4];
        double scale = unit == "K" ? 1e3 : unit == "M" ? 1e6 : unit == "G" ? 1e9 : 1;
        sum += std::stod((*it)[3]) * scale;
        n++;
    }
    return n ? sum / n : 0;
}

TEST(AltqPeer, ARegulatorHoldsTheInterfaceToItsRate)
{
    if (std::string why = peertest::cannot_run(); !why.empty())
        GTEST_SKIP() << why;
    std::unique_ptr<Peer> p(start_peer());
    ASSERT_TRUE(p->ok());
    // The regulator counts frames, as Linux's receiving TAP does; their rate is taken in the
    // middle seconds of a flow offered well above it. The buckets hold 24 ms of their rate, so
    // that a sender the loaded host delays that long loses none of it.
    struct row {
        const char *rate, *depth, *offered;
        double bps;
    } rows[] = {
        {"10M", "30000", "40M", 10e6},
        {"100M", "300000", "150M", 100e6},
    };
    for (const row &r : rows) {
        std::string file = write_file("altq-tbr", std::string("interface ltap0 tbr ") + r.rate + " " + r.depth + "\n");
        Program held({kAltqctl, "-f", file, "-t", "120"});
        ASSERT_TRUE(held.wait_for("configured")) << held.output() << p->manager().log_text();
        p->in_ns("sh -c 'timeout 60 iperf3 -s -1 -p 5310 >/dev/null 2>&1 &'");
        ASSERT_EQ(p->in_ns("sh -c '" + until_listening(5310) + "'"), 0) << "no iperf3 server";
        // The TAP is read when the client says it has sent for 2 s and again at 5 s (its lines
        // flushed as they come), so that the frames counted are those of the seconds the
        // sender's own lines cover, however late it started.
        Program client(p->via_manager({"iperf3", "-u", "-c", "192.0.2.1", "-p", "5310", "-b", r.offered, "-l", "1200",
                                       "-t", "7", "--forceflush"}));
        // An interval's line ends "-2.0x" whatever its rounding on a loaded host ("1.00-2.01").
        ASSERT_TRUE(client.wait_for("-2.0", 60)) << client.output();
        tap_reading a = read_tap(*p);
        ASSERT_TRUE(client.wait_for("-5.0", 60)) << client.output();
        tap_reading b = read_tap(*p);
        client.wait_exit(60);
        double bps = (b.bytes - a.bytes) * 8 / (b.t_s - a.t_s);
        std::printf("regulator %s: %.2f Mbit/s of frames received (%s offered)\n", r.rate, bps / 1e6, r.offered);
        // Never above the rate. Below it by what the sender fell short of it (on a loaded host
        // iperf3 through the manager may offer less than the rate for a while: its lines count
        // payload, the TAP frames with their 42 bytes of headers), and by what a late dequeue
        // loses of a bucket only 24 ms deep; the harness holds the exact figures.
        EXPECT_LE(bps, r.bps * 1.02) << r.rate << "\n" << client.output();
        double sent = iperf3_sent_bps(client.output(), 2.0, 5.0) * (1200 + 42) / 1200;
        double floor = std::min(r.bps, sent > 0 ? sent : r.bps);
        EXPECT_GE(bps, floor * 0.9) << r.rate << ", the sender offered " << sent / 1e6 << " Mbit/s in frames\n"
                                    << client.output();
        kill(held.pid(), SIGTERM);
        EXPECT_EQ(held.wait_exit(30), 0) << held.output();
        unlink(file.c_str());
    }
}

// ---- Priority under a flood -------------------------------------------------------------------

// The round trips of 20 pings from Linux to the manager (sorted; the lost ones missing) while
// the manager floods Linux with UDP through the regulator: the replies queue behind the flood,
// or are dropped with it, or go ahead of it.
std::vector<double> pings_under_flood(Peer &p, const std::string &config)
{
    std::vector<double> rtts;
    std::string file = write_file("altq-prio", config);
    Program held({kAltqctl, "-f", file, "-t", "120"});
    if (!held.wait_for("configured")) {
        ADD_FAILURE() << held.output() << p.manager().log_text();
        return rtts;
    }
    p.in_ns("sh -c 'timeout 60 iperf3 -s -1 -p 5320 >/dev/null 2>&1 &'");
    EXPECT_EQ(p.in_ns("sh -c '" + until_listening(5320) + "'"), 0) << "no iperf3 server";
    // The pings start once the flood has run for 2 s.
    Program flood(p.via_manager(
        {"iperf3", "-u", "-c", "192.0.2.1", "-p", "5320", "-b", "40M", "-l", "1200", "-t", "8", "--forceflush"}));
    EXPECT_TRUE(flood.wait_for("-2.0", 60)) << flood.output();  // "1.00-2.00", or "1.01-2.01" when late
    std::string out;
    shell("ip netns exec " + p.ns() + " ping -n -c 20 -i 0.2 -W 2 192.0.2.2", &out);
    flood.wait_exit(60);
    kill(held.pid(), SIGTERM);
    held.wait_exit(30);
    unlink(file.c_str());
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (size_t at = line.find("time="); at != std::string::npos)
            rtts.push_back(std::atof(line.c_str() + at + 5));
    std::sort(rtts.begin(), rtts.end());
    return rtts;
}

std::string describe(const std::vector<double> &rtts)
{
    if (rtts.empty())
        return "no replies of 20";
    char text[96];
    std::snprintf(text, sizeof text, "%zu replies of 20, median %.2f ms", rtts.size(), rtts[rtts.size() / 2]);
    return text;
}

TEST(AltqPeer, PriorityTrafficKeepsItsLatencyUnderAFlood)
{
    if (std::string why = peertest::cannot_run(); !why.empty())
        GTEST_SKIP() << why;
    std::unique_ptr<Peer> p(start_peer());
    ASSERT_TRUE(p->ok());
    // The regulator holds ltap0 to 10 Mbit/s, so a flood of 40 fills the send queue: a reply
    // behind it waits for the whole queue (256 frames, a quarter of a second) or is dropped
    // with the flood's excess; ahead of it, it waits for one frame.
    std::vector<double> fifo = pings_under_flood(*p, "interface ltap0 tbr 10M 15000\n");
    std::vector<double> priq = pings_under_flood(*p, "interface ltap0 bandwidth 10M tbr 10M 15000 priq\n"
                                                     "class ltap0 bulk - priority 1 default\n"
                                                     "class ltap0 urgent - priority 7\n"
                                                     "filter ltap0 urgent proto icmp\n");
    std::printf("ping round trips under a flood: behind it (FIFO) %s; ahead of it (PRIQ) %s\n", describe(fifo).c_str(),
                describe(priq).c_str());
    EXPECT_TRUE(fifo.size() < 10 || fifo[fifo.size() / 2] > 50.0) << "the flood fills the plain queue";
    ASSERT_GE(priq.size(), 18u) << describe(priq);
    EXPECT_LT(priq[priq.size() / 2], 25.0) << describe(priq);
}

}  // namespace
