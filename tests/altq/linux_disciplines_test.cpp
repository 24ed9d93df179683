// Our HFSC and RED against Linux's, with the same configurations and the same flows: a manager
// with lsm-altq.so on ltap0 (192.0.2.2, Linux's end of its TAP 192.0.2.1) and the peer
// machine on a second TAP in the same namespace (the machine 198.51.100.9, the namespace
// 198.51.100.1), whose kernel has hfsc and red; Debian's tc goes into it in an overlay, with
// udp_flows (static) as the sender. One receiver in the namespace counts what each port got:
// from the manager (configured by altqctl) and from the machine (configured by tc). Rates are
// a few Mbit/s, which the emulated machine sustains.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_dir.h"
#include "child_run.h"
#include "peer_env.h"
#include "peer_vm.h"

using korvan_test::PeerVm;
using peertest::Peer;
using peertest::Program;
using peertest::shell;

namespace {

constexpr const char *kAltqctl = ALTQCTL;
constexpr const char *kMachineAddr = "198.51.100.9";
constexpr const char *kNsMachineSide = "198.51.100.1";
constexpr int kLength = 1200;  // UDP payload of every datagram
constexpr int kSeconds = 12;   // each sender's run
constexpr int kSkip = 3;       // seconds after the first datagram before counting
constexpr int kMeasure = 7;    // seconds counted

std::string unique(const std::string &what)
{
    return what + std::to_string(getpid());
}

// The shared setting of every case: the manager, the namespace and the machine, once.
class LinuxDisciplines : public ::testing::Test {
protected:
    static std::unique_ptr<Peer> peer_;
    static std::unique_ptr<PeerVm> vm_;
    static std::string why_not_, start_error_, overlay_;

    static void SetUpTestSuite()
    {
        why_not_ = peertest::cannot_run();
        if (why_not_.empty())
            why_not_ = PeerVm::unavailable();
        if (!why_not_.empty())
            return;
        peer_ = std::make_unique<Peer>("nooffload",
                                       std::vector<std::string>{"-p", std::string(KORVAN_MODULES) + "/lsm-altq.so"});
        if (!peer_->ok()) {
            start_error_ = "the manager did not start";
            return;
        }
        std::string tap = unique("kld") + "q";
        std::string n = "ip -n " + peer_->ns() + " ";
        if (shell(n + "tuntap add dev " + tap + " mode tap && " + n + "link set " + tap + " up && " + n + "addr add " +
                  kNsMachineSide + "/24 dev " + tap + " 2>&1") != 0) {
            start_error_ = "cannot make the machine's TAP";
            return;
        }
        // tc with the libraries it loads, and the sender.
        std::vector<std::pair<std::string, std::string>> files = {
            {"/usr/sbin/tc", "/usr/sbin/tc"},
            {korvan_test::build_path("tests/altq/udp_flows_static"), "/bin/udp_flows"},
        };
        std::string libs;
        shell("ldd /usr/sbin/tc | awk '/=>/ {print $3}'", &libs);
        std::istringstream in(libs);
        for (std::string lib; in >> lib;) {
            char real[4096];
            if (realpath(lib.c_str(), real) != nullptr)
                files.push_back({real, lib});
        }
        overlay_ = "/tmp/" + unique("altq-linux-overlay") + ".cpio.gz";
        if (!PeerVm::make_overlay(files, overlay_, &start_error_))
            return;
        vm_ = std::make_unique<PeerVm>();
        korvan_test::PeerVmOptions o;
        o.netns = peer_->ns();
        o.tap = tap;
        o.overlays = {overlay_};
        if (!vm_->start(o, &start_error_)) {
            vm_.reset();
            return;
        }
        std::printf("peer machine boot: %.1f s\n", vm_->boot_seconds());
        auto r = vm_->run(std::string("/usr/sbin/ip addr add ") + kMachineAddr + "/24 dev eth0 && " +
                              "/usr/sbin/ip link set eth0 up && ping -c 1 -W 10 " + kNsMachineSide +
                              " >/dev/null && /usr/sbin/tc qdisc show dev eth0",
                          60000);
        if (!r.done || r.status != 0)
            start_error_ = "the machine is not ready: " + r.out;
    }

    static void TearDownTestSuite()
    {
        vm_.reset();
        peer_.reset();
        if (!overlay_.empty())
            unlink(overlay_.c_str());
    }

    void SetUp() override
    {
        if (!why_not_.empty()) {
            if (std::getenv("CI") != nullptr)
                FAIL() << why_not_;
            GTEST_SKIP() << why_not_;
        }
        ASSERT_TRUE(start_error_.empty()) << start_error_ << (vm_ ? vm_->console() : "");
        ASSERT_NE(vm_, nullptr);
    }

    void hfsc_shares();
    void hfsc_delay();
    void red_drops();

    // Runs tc commands in the machine, after removing what eth0 had when `afresh`; false with
    // what it said.
    static bool machine_tc(const std::vector<std::string> &cmds, std::string *said, bool afresh = true)
    {
        std::string line = afresh ? "/usr/sbin/tc qdisc del dev eth0 root 2>/dev/null; true" : "true";
        for (const std::string &c : cmds)
            line += " && /usr/sbin/tc " + c;
        auto r = vm_->run(line, 60000);
        *said = r.out;
        return r.done && r.status == 0;
    }

    struct counts {
        std::map<int, long> sent;      // datagrams each port's sender handed to its socket
        std::map<int, long> received;  // datagrams that arrived
        std::map<int, double> bps;     // payload bits a second in the counted seconds
    };

    // The receiver in the namespace for `ports`, while `send` runs the senders; false when the
    // receiver printed nothing usable.
    static bool measure(const std::vector<int> &ports, const std::function<std::string()> &send, counts *c)
    {
        std::vector<std::string> words = {"/usr/sbin/ip",
                                          "netns",
                                          "exec",
                                          peer_->ns(),
                                          korvan_test::build_path("tests/altq/udp_flows"),
                                          "recv",
                                          std::to_string(kSeconds + 20),
                                          std::to_string(kSkip),
                                          std::to_string(kMeasure)};
        for (int p : ports)
            words.push_back(std::to_string(p));
        Program receiver(words);
        if (!receiver.wait_for("listening"))
            return false;
        std::istringstream sent(send());
        std::string word;
        for (int port; sent >> word;)
            if (word == "sent" && sent >> port >> c->sent[port]) {
            }
        receiver.wait_exit(kSeconds + 60);
        std::istringstream got(receiver.output());
        for (int port; got >> word;)
            if (word == "port" && got >> port >> c->received[port] >> c->bps[port]) {
            }
        return c->bps.size() == ports.size();
    }

    // The senders of `flows` ("PORT:BPS[:PRIORITY]") in the machine; what they printed.
    static std::string machine_send(const std::vector<std::string> &flows)
    {
        std::string line = std::string("/bin/udp_flows send ") + kNsMachineSide + " " + std::to_string(kSeconds) + " " +
                           std::to_string(kLength);
        for (const std::string &f : flows)
            line += " " + f;
        return vm_->run(line, (kSeconds + 60) * 1000).out;
    }

    // The same senders through the manager, while altqctl holds `conf` on ltap0.
    static std::string our_send(const std::string &conf, const std::vector<std::string> &flows, std::string *shown)
    {
        std::string file = "/tmp/" + unique("altq-linux") + ".conf";
        std::ofstream(file) << conf;
        Program held({kAltqctl, "-f", file, "-t", "300"});
        if (!held.wait_for("configured")) {
            ADD_FAILURE() << held.output() << peer_->manager().log_text();
            unlink(file.c_str());
            return "";
        }
        std::vector<std::string> words = {korvan_test::build_path("tests/altq/udp_flows"), "send", peertest::kLinuxAddr,
                                          std::to_string(kSeconds), std::to_string(kLength)};
        words.insert(words.end(), flows.begin(), flows.end());
        Program sender(peer_->via_manager(words));
        sender.wait_exit(kSeconds + 60);
        korvan_test::ChildOptions co;
        co.merge_stderr = true;
        co.timeout_ms = 30000;
        *shown = korvan_test::run_child({kAltqctl, "-s", "ltap0"}, co).out;
        kill(held.pid(), SIGTERM);
        held.wait_exit(30);
        unlink(file.c_str());
        return sender.output();
    }
};

std::unique_ptr<Peer> LinuxDisciplines::peer_;
std::unique_ptr<PeerVm> LinuxDisciplines::vm_;
std::string LinuxDisciplines::why_not_, LinuxDisciplines::start_error_, LinuxDisciplines::overlay_;

struct hfsc_class {
    int port;
    int kbit;  // its link-sharing rate
};
// A 1.2 Mbit/s link shared 20:30:50 (a default class of 100 kbit/s stays idle), every flow
// offered the whole link, twice the largest share, so that a sender the loaded host slows
// still asks more than its share.
constexpr int kLinkKbit = 1200;
constexpr hfsc_class kHfsc[] = {{5401, 240}, {5402, 360}, {5403, 600}};
constexpr double kOffered = 1.2e6;

// Each class its configured share of the link, in ours and in Linux's.
void LinuxDisciplines::hfsc_shares()
{
    std::vector<int> ports;
    int busy_kbit = 0;
    for (const hfsc_class &c : kHfsc) {
        ports.push_back(c.port);
        busy_kbit += c.kbit;
    }
    // Linux's: classes picked by the sockets' priority (major:minor of the class).
    std::vector<std::string> tc = {
        "qdisc add dev eth0 root handle 1: hfsc default 99",
        "class add dev eth0 parent 1: classid 1:1 hfsc ls m2 " + std::to_string(kLinkKbit) + "kbit ul m2 " +
            std::to_string(kLinkKbit) + "kbit",
        "class add dev eth0 parent 1:1 classid 1:99 hfsc ls m2 100kbit",
    };
    std::vector<std::string> machine_flows, our_flows;
    // Ours: the discipline's root class stands where Linux's qdisc does, and the upper limit
    // is on a class under it, as Linux's 1:1.
    const std::string link = std::to_string(kLinkKbit) + "K";
    std::string conf = "interface ltap0 bandwidth " + link + " hfsc\nclass ltap0 root - ls " + link +
                       "\nclass ltap0 top root ls " + link + " ul " + link + "\nclass ltap0 def top ls 100K default\n";
    for (size_t i = 0; i < std::size(kHfsc); i++) {
        const hfsc_class &c = kHfsc[i];
        std::string minor = std::to_string(10 + i);
        tc.push_back("class add dev eth0 parent 1:1 classid 1:" + minor + " hfsc ls m2 " + std::to_string(c.kbit) +
                     "kbit");
        char prio[16];
        std::snprintf(prio, sizeof prio, "0x%x", 0x10010 + static_cast<int>(i));  // tc's minors are hex
        machine_flows.push_back(std::to_string(c.port) + ":" + std::to_string(kOffered) + ":" + prio);
        our_flows.push_back(std::to_string(c.port) + ":" + std::to_string(kOffered));
        std::string n = "c" + std::to_string(i);
        conf += "class ltap0 " + n + " top ls " + std::to_string(c.kbit) + "K\n";
        conf += "filter ltap0 " + n + " dport " + std::to_string(c.port) + " proto udp\n";
    }
    std::string said;
    ASSERT_TRUE(machine_tc(tc, &said)) << said;
    counts linux_c;
    ASSERT_TRUE(measure(
        ports, [&] { return machine_send(machine_flows); }, &linux_c));
    machine_tc({"-s class show dev eth0"}, &said, false);
    std::string linux_classes = said;
    machine_tc({}, &said);

    counts our_c;
    std::string shown;
    ASSERT_TRUE(measure(
        ports, [&] { return our_send(conf, our_flows, &shown); }, &our_c));

    double linux_sum = 0, our_sum = 0;
    for (int p : ports) {
        linux_sum += linux_c.bps[p];
        our_sum += our_c.bps[p];
    }
    std::printf("HFSC, %d kbit/s link: ours %.0f kbit/s delivered, Linux's %.0f\n", kLinkKbit, our_sum / 1e3,
                linux_sum / 1e3);
    ASSERT_GT(linux_sum, 0) << linux_classes;
    ASSERT_GT(our_sum, 0) << shown;
    for (const hfsc_class &c : kHfsc) {
        double want = static_cast<double>(c.kbit) / busy_kbit;
        double ours = our_c.bps[c.port] / our_sum, linux = linux_c.bps[c.port] / linux_sum;
        std::printf("port %d: configured share %.3f, ours %.3f (%.0f kbit/s), Linux's hfsc %.3f (%.0f kbit/s)\n",
                    c.port, want, ours, our_c.bps[c.port] / 1e3, linux, linux_c.bps[c.port] / 1e3);
        EXPECT_NEAR(ours, want, want * 0.1) << "port " << c.port << "\n" << shown;
        EXPECT_NEAR(linux, want, want * 0.1) << "port " << c.port << "\n" << linux_classes;
        EXPECT_NEAR(ours, linux, linux * 0.1) << "port " << c.port;
    }
    // Both links were full: the flows asked for more than the link.
    EXPECT_GT(our_sum, kLinkKbit * 1e3 * 0.8);
    EXPECT_GT(linux_sum, kLinkKbit * 1e3 * 0.8);
}

// The round trips of 20 pings from the namespace to `addr` (sorted, the lost ones missing)
// while `flood` runs the bulk flow.
std::vector<double> pings_under(const std::string &ns, const std::string &addr, const std::function<void()> &flood)
{
    std::string out;
    std::thread pinger([&] {
        usleep(3000000);
        shell("ip netns exec " + ns + " ping -n -c 20 -i 0.2 -W 2 " + addr, &out);
    });
    flood();
    pinger.join();
    std::vector<double> rtts;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (size_t at = line.find("time="); at != std::string::npos)
            rtts.push_back(std::atof(line.c_str() + at + 5));
    std::sort(rtts.begin(), rtts.end());
    return rtts;
}

// A real-time class (64 kbit/s, no link-sharing curve: only its deadlines serve it) holds
// its delay while a bulk class floods the 1.2 Mbit/s link at twice its rate: the echo replies
// (the default class) wait for one bulk frame and their own deadline, never the bulk queue.
void LinuxDisciplines::hfsc_delay()
{
    constexpr int kPort = 5421;
    std::string said;
    ASSERT_TRUE(machine_tc({"qdisc add dev eth0 root handle 1: hfsc default 20",
                            "class add dev eth0 parent 1: classid 1:1 hfsc ls m2 1200kbit ul m2 1200kbit",
                            "class add dev eth0 parent 1:1 classid 1:10 hfsc ls m2 1100kbit",
                            "class add dev eth0 parent 1:1 classid 1:20 hfsc rt m2 64kbit"},
                           &said))
        << said;
    counts linux_sink, our_sink;
    std::vector<double> linux_rtts = pings_under(peer_->ns(), kMachineAddr, [&] {
        measure(
            {kPort}, [&] { return machine_send({std::to_string(kPort) + ":2400000:0x10010"}); }, &linux_sink);
    });
    machine_tc({"-s class show dev eth0"}, &said, false);
    std::string linux_classes = said;
    machine_tc({}, &said);

    std::string shown;
    std::vector<double> our_rtts = pings_under(peer_->ns(), peertest::kOurAddr, [&] {
        measure(
            {kPort},
            [&] {
                return our_send("interface ltap0 bandwidth 1200K hfsc\n"
                                "class ltap0 root - ls 1200K\n"
                                "class ltap0 top root ls 1200K ul 1200K\n"
                                "class ltap0 bulk top ls 1100K\n"
                                "class ltap0 voice top rt 64K default\n"
                                "filter ltap0 bulk dport " +
                                    std::to_string(kPort) + " proto udp\n",
                                {std::to_string(kPort) + ":2400000"}, &shown);
            },
            &our_sink);
    });
    auto median = [](const std::vector<double> &v) { return v.empty() ? -1.0 : v[v.size() / 2]; };
    std::printf("HFSC real-time class under a flood: ours %zu replies of 20, median %.1f ms; Linux's %zu, "
                "median %.1f ms\n",
                our_rtts.size(), median(our_rtts), linux_rtts.size(), median(linux_rtts));
    // The flood was held to the link, so the bulk class stood backlogged behind its queue.
    std::printf("bulk flow delivered: ours %.0f kbit/s, Linux's %.0f\n", our_sink.bps[kPort] / 1e3,
                linux_sink.bps[kPort] / 1e3);
    EXPECT_NEAR(linux_sink.bps[kPort], 1.1e6, 0.15e6) << linux_classes;
    EXPECT_NEAR(our_sink.bps[kPort], 1.1e6, 0.15e6) << shown;
    ASSERT_GE(linux_rtts.size(), 18u) << linux_classes;
    ASSERT_GE(our_rtts.size(), 18u) << shown;
    // One bulk frame is 8 ms of the link and a reply's deadline 12 ms after it arrives; the
    // bulk queue would hold it for hundreds.
    EXPECT_LT(median(linux_rtts), 60.0) << linux_classes;
    EXPECT_LT(median(our_rtts), 60.0) << shown;
}

// RED behind a 2 Mbit/s regulator, thresholds 5 and 15 packets, maximum probability 1/10, the
// average's weight 2^-9; one flow offered 3 Mbit/s.
void LinuxDisciplines::red_drops()
{
    constexpr int kPort = 5411;
    constexpr int kFrame = kLength + 8 + 20 + 14;  // what the queues count
    const std::string flow = std::to_string(kPort) + ":3000000";
    std::string said;
    // tc derives the weight's shift from the burst; the shift it chose is checked below.
    ASSERT_TRUE(machine_tc({"qdisc add dev eth0 root handle 1: tbf rate 2mbit burst 3000 limit 200000",
                            "qdisc add dev eth0 parent 1:1 handle 10: red limit " + std::to_string(60 * kFrame) +
                                " min " + std::to_string(5 * kFrame) + " max " + std::to_string(15 * kFrame) +
                                " avpkt " + std::to_string(kFrame) + " burst 60 probability 0.1 bandwidth 2mbit"},
                           &said))
        << said;
    machine_tc({"-d qdisc show dev eth0"}, &said, false);
    EXPECT_NE(said.find("ewma 9 "), std::string::npos) << "the weight is 2^-9, as ours\n" << said;
    counts linux_c;
    ASSERT_TRUE(measure(
        {kPort}, [&] { return machine_send({flow}); }, &linux_c));
    machine_tc({"-s qdisc show dev eth0"}, &said, false);
    std::string linux_stats = said;
    machine_tc({}, &said);

    counts our_c;
    std::string shown;
    ASSERT_TRUE(measure(
        {kPort},
        [&] {
            return our_send("interface ltap0 tbr 2M 3000 red thmin 5 thmax 15 inv_pmax 10 weight 512 qlimit 60\n",
                            {flow}, &shown);
        },
        &our_c));

    auto drop_rate = [&](counts &c) {
        return c.sent[kPort] > 0 ? 1.0 - static_cast<double>(c.received[kPort]) / c.sent[kPort] : -1.0;
    };
    double ours = drop_rate(our_c), linux = drop_rate(linux_c);
    std::printf("RED: ours dropped %.3f (%ld of %ld), Linux's red %.3f (%ld of %ld)\n", ours,
                our_c.sent[kPort] - our_c.received[kPort], our_c.sent[kPort], linux,
                linux_c.sent[kPort] - linux_c.received[kPort], linux_c.sent[kPort]);
    ASSERT_GT(linux, 0.0) << linux_stats;
    EXPECT_NEAR(ours, linux, linux * 0.2) << shown << "\n" << linux_stats;
}

// One test, so that one boot of the machine serves both disciplines.
TEST_F(LinuxDisciplines, HfscSharesAndRedDropsAsLinuxsDo)
{
    {
        SCOPED_TRACE("HFSC");
        hfsc_shares();
    }
    {
        SCOPED_TRACE("HFSC real time");
        hfsc_delay();
    }
    {
        SCOPED_TRACE("RED");
        red_drops();
    }
}

}  // namespace
