// Asynchronous PPP against Linux's pppd in the peer machine: pppd on the machine's second and
// third serial ports (qemu ports on host pseudo-terminals), our unit on the other end through a
// relay that records both directions, our side negotiated by the test daemon. Every frame we
// send is judged by a reader of the test's own (check sequence, escapes by the negotiated map,
// address/control and protocol compression) and decoded by tshark; IP traffic (ping, TCP both
// ways with sha256 compared) crosses the link with each framing, with Van Jacobson compression,
// with BSD-Compress, Deflate and MPPE (MS-CHAPv2 keys), and over a Multilink bundle of both
// ports. One peer machine for the whole program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "build_dir.h"
#include "manager.h"
#include "peer_vm.h"
#include "ppp_peer_env.h"

using namespace ppp_test;

namespace {

constexpr char kOurs[] = "198.51.100.1";
constexpr char kPeer[] = "198.51.100.2";
constexpr int kLink = 120000;

class PppPeer : public ::testing::Test {
protected:
    static inline korvan_test::PeerVm *vm = nullptr;
    static inline init_test::root_dir *root = nullptr;
    static inline init_test::manager *mgr = nullptr;
    static inline LineRelay *relay[2] = {nullptr, nullptr};
    static inline std::string ns, tap, why;

    static void SetUpTestSuite()
    {
        why = korvan_test::PeerVm::unavailable();
        if (!why.empty())
            return;
        ns = "kppp" + std::to_string(getpid() % 100000) + "n";
        tap = "kppp" + std::to_string(getpid() % 100000) + "t";
        sh("ip netns del " + ns + " 2>/dev/null");
        sh("ip netns add " + ns + " && ip tuntap add dev " + tap + " mode tap && ip link set " + tap + " netns " + ns);
        vm = new korvan_test::PeerVm;
        korvan_test::PeerVmOptions o;
        o.netns = ns;
        o.tap = tap;
        o.extra_args = {"-serial", "stdio", "-chardev", "pty,id=s1", "-serial", "chardev:s1", "-chardev", "pty,id=s2", "-serial", "chardev:s2"};
        if (!vm->start(o, &why))
            return;
        for (int i = 0; i < 2; i++) {
            std::string pty = vm->pty_of(i == 0 ? "s1" : "s2");
            relay[i] = new LineRelay;
            if (pty.empty() || !relay[i]->start(pty, &why)) {
                why = "serial port " + std::to_string(i + 1) + ": " + (pty.empty() ? "no pseudo-terminal" : why);
                return;
            }
        }
        auto r = vm->run("modprobe ppp_async && modprobe ppp_deflate && modprobe bsd_comp && modprobe ppp_mppe && "
                         "(test -c /dev/ppp || mknod /dev/ppp c 108 0) && mkdir -p /etc/ppp && : > /etc/ppp/options");
        if (r.status != 0) {
            why = "ppp modules: " + r.out;
            return;
        }
        root = new init_test::root_dir;
        mgr = new init_test::manager(*root, {});
        if (!mgr->wait_path("/dev/socket/pppmgr"))
            why = "the manager did not serve the control device\n" + mgr->log_text();
    }
    static void TearDownTestSuite()
    {
        for (LineRelay *&r : relay) {
            delete r;
            r = nullptr;
        }
        delete vm;
        vm = nullptr;
        if (mgr != nullptr) {
            int st = mgr->terminate();
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << mgr->log_text();
        }
        delete mgr;
        delete root;
        mgr = nullptr;
        root = nullptr;
        if (!ns.empty())
            sh("ip netns del " + ns + " 2>/dev/null");
    }
    void SetUp() override
    {
        if (!why.empty()) {
            if (std::getenv("CI") != nullptr)
                FAIL() << why;
            GTEST_SKIP() << why;
        }
        for (LineRelay *r : relay)
            r->clear();
    }
    void TearDown() override { end_case(); }
    // Stops this case's daemon and pppd; on a failure shows what each said.
    void end_case()
    {
        daemon_->stop();
        // pppd is gone, and its unit with it, before the next case starts one: a pppd still
        // leaving keeps the port's channel, and the next one cannot attach to its unit.
        for (const std::string &link : links_)
            vm->run("f=/var/run/ppp-" + link + ".pid; test -f $f && p=$(head -1 $f) && kill $p 2>/dev/null && "
                    "for n in $(seq 60); do kill -0 $p 2>/dev/null || break; sleep 1; done; rm -f $f",
                    120000);
        links_.clear();
        for (int n = 0; n < 60 && vm->run("ls /sys/class/net | grep -q '^ppp'").status == 0; n++)
            sleep(1);
        if (HasFailure()) {
            // The whole line both ways, for decoding the frames at leisure.
            for (int i = 0; i < 2; i++)
                if (relay[i] != nullptr) {
                    std::string base = "/tmp/ppp-peer-" + std::to_string(getpid()) + "-" + std::to_string(pppd_runs_) +
                                       "-line" + std::to_string(i);
                    std::ofstream(base + ".us", std::ios::binary | std::ios::trunc)
                        .write(reinterpret_cast<const char *>(relay[i]->from_us().data()),
                               static_cast<std::streamsize>(relay[i]->from_us().size()));
                    std::ofstream(base + ".peer", std::ios::binary | std::ios::trunc)
                        .write(reinterpret_cast<const char *>(relay[i]->from_peer().data()),
                               static_cast<std::streamsize>(relay[i]->from_peer().size()));
                    std::printf("--- line (all of it in %s.us and .peer):\n%s", base.c_str(),
                                line_trace(*relay[i]).c_str());
                }
            std::printf("--- test daemon:\n%s\n", daemon_->output().c_str());
            std::printf("--- pppd:\n%s\n", vm->run("cat /tmp/pppd1.log /tmp/pppd2.log 2>/dev/null | tail -150").out.c_str());
            std::printf("--- kernel:\n%s\n", vm->run("dmesg | tail -30").out.c_str());
            std::printf("--- manager log:\n%s\n", mgr->log_text().c_str());
            const std::string &c = vm->console();
            std::printf("--- console (end):\n%s\n", c.substr(c.size() > 6000 ? c.size() - 6000 : 0).c_str());
        }
    }

    // The bytes a recording holds before its first flag, in hex.
    static std::string leading_bytes(const Bytes &b)
    {
        std::string out;
        char hex[4];
        for (size_t i = 0; i < b.size() && b[i] != 0x7e && i < 64; i++) {
            std::snprintf(hex, sizeof hex, " %02x", b[i]);
            out += hex;
        }
        return out.empty() ? " (nothing)" : out;
    }

    // The first frames each way, as the line carried them: protocol, length, leading bytes.
    static std::string line_trace(LineRelay &r)
    {
        std::string out;
        char buf[160];
        for (int way = 0; way < 2; way++) {
            std::vector<Frame> frames = split_frames(way == 0 ? r.from_us() : r.from_peer());
            for (size_t i = 0; i < frames.size() && i < 40; i++) {
                const Frame &f = frames[i];
                int n = std::snprintf(buf, sizeof buf, "%s %04x len %zu%s:", way == 0 ? "us  " : "peer", f.proto,
                                      f.info.size(), f.fcs_ok ? "" : " (bad fcs)");
                for (size_t j = 0; j < f.info.size() && j < 16 && n < 150; j++)
                    n += std::snprintf(buf + n, sizeof buf - n, " %02x", f.info[j]);
                out += buf;
                out += "\n";
            }
        }
        return out;
    }

    // pppd on ttyS<port>, in the background, with the addresses and these options.
    void start_pppd(int port, const std::string &opts)
    {
        std::string n = std::to_string(port);
        // pppd puts itself in the background (one kept in the console's foreground or in a
        // session of its own took the console's shell down with it) and keeps its pid in
        // /var/run/ppp-<link>.pid. Each start has a link name of its own: pppd would take up
        // again the unit an earlier pppd of the same name had.
        std::string link = "t" + n + "r" + std::to_string(++pppd_runs_);
        links_.push_back(link);
        auto r = vm->run("rm -f /tmp/pppd" + n + ".log; mkdir -p /var/run /var/lock; pppd /dev/ttyS" + n +
                         " 115200 local nocrtscts linkname " + link + " debug logfile /tmp/pppd" + n + ".log " + kPeer +
                         ":" + kOurs + " " + opts + " </dev/null >/dev/null 2>&1");
        ASSERT_EQ(r.status, 0) << r.out;
    }
    void start_daemon(const std::vector<std::string> &extra, int ports = 1)
    {
        std::vector<std::string> args = {"--tty", relay[0]->our_tty()};
        if (ports == 2) {
            args.push_back("--tty");
            args.push_back(relay[1]->our_tty());
        }
        for (const char *a : {"--local", kOurs, "--remote", kPeer, "--stats"})
            args.push_back(a);
        args.insert(args.end(), extra.begin(), extra.end());
        std::string err;
        ASSERT_TRUE(daemon_->start(args, root->path(), &err)) << err;
    }
    void wait_link(std::string *up_line = nullptr)
    {
        ASSERT_TRUE(daemon_->wait_for("RESULT interface", kLink, up_line)) << "the link did not come up";
        ASSERT_TRUE(vm_eventually("ip -4 addr show ppp0 | grep -q " + std::string(kPeer), 60)) << "pppd's side";
    }
    // pppd's kernel takes data frames at once but hears of CCP only when pppd has read the
    // frames that opened it: our first compressed packets wait until pppd says its side is on.
    void wait_pppd_compressing()
    {
        bool on = false;
        for (int i = 0; i < 60 && !on; i++) {
            on = vm->run("grep -q 'compression enabled' /tmp/pppd1.log").status == 0;
            if (!on)
                sleep(1);
        }
        ASSERT_TRUE(on) << "pppd's compression";
    }
    bool vm_eventually(const std::string &cmd, int seconds)
    {
        for (int i = 0; i < seconds; i++) {
            if (vm->run("/usr/sbin/" + cmd).status == 0)
                return true;
            sleep(1);
        }
        return false;
    }
    void ping_both_ways()
    {
        std::string out;
        // The first answer may take a moment while pppd's side finishes its interface.
        for (int i = 0; i < 10; i++)
            if (korvan_run(root->path(), {"/usr/bin/ping", "-c", "1", "-W", "3", kPeer}, &out, 30000) == 0)
                break;
        EXPECT_EQ(korvan_run(root->path(), {"/usr/bin/ping", "-c", "3", "-W", "10", kPeer}, &out, 60000), 0) << out;
        auto r = vm->run(std::string("ping -c 3 -W 10 ") + kOurs, 60000);
        EXPECT_EQ(r.status, 0) << r.out;
    }
    // TCP from us to pppd's side and back, the data hashed on both ends.
    void tcp_both_ways(size_t kbytes, const std::string &content = "random")
    {
        std::string file = "/tmp/ppp-peer-" + std::to_string(getpid()) + ".bin";
        std::string mk = content == "random" ? "head -c " + std::to_string(kbytes * 1024) + " /dev/urandom > " + file
                                             : "yes 'compressible line of text 0123456789' | head -c " +
                                                   std::to_string(kbytes * 1024) + " > " + file;
        ASSERT_EQ(sh(mk), 0);
        std::string ours = sha_of(file);
        // The machine's listener, waited for in its socket tables (a slow guest may take more
        // than a moment to start it).
        ASSERT_EQ(vm->run("rm -f /tmp/recv; (sleep 100000 | nc -l -p 5001 > /tmp/recv &) ; " +
                              korvan_test::tcp_listening_command(5001),
                          90000)
                      .status,
                  0)
            << "no listener on the machine's port 5001";
        std::string out;
        EXPECT_EQ(korvan_run(root->path(), {"socat", "-u", "OPEN:" + file, std::string("TCP:") + kPeer + ":5001"}, &out,
                             240000),
                  0)
            << out;
        std::string theirs;
        for (int i = 0; i < 60 && theirs != ours; i++) {
            theirs = trimmed(vm->run("sha256sum /tmp/recv | cut -d' ' -f1").out);
            if (theirs != ours)
                sleep(1);
        }
        EXPECT_EQ(theirs, ours) << "what pppd's side received";
        // And back: pppd's side sends a file of its own.
        auto r = vm->run("dd if=/dev/urandom of=/tmp/back bs=1024 count=" + std::to_string(kbytes) +
                         " 2>/dev/null; sha256sum /tmp/back | cut -d' ' -f1");
        std::string sent = trimmed(r.out);
        std::string back = file + ".back";
        std::remove(back.c_str());
        std::thread listener([&] {
            std::string lo;
            korvan_run(root->path(), {"socat", "-u", "TCP-LISTEN:5002,reuseaddr", "OPEN:" + back + ",creat,trunc"}, &lo,
                       240000);
        });
        EXPECT_TRUE(manager_tcp_listening(root->path(), 5002)) << "no listener of ours on port 5002";
        auto s = vm->run(std::string("nc ") + kOurs + " 5002 < /tmp/back", 240000);
        listener.join();
        EXPECT_EQ(sha_of(back), sent) << "what we received from pppd's side (" << s.out << ")";
        std::remove(file.c_str());
        std::remove(back.c_str());
    }
    static std::string trimmed(std::string s)
    {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
            s.pop_back();
        return s;
    }
    static std::string sha_of(const std::string &file)
    {
        FILE *p = popen(("sha256sum " + file + " | cut -d' ' -f1").c_str(), "r");
        char buf[128] = {};
        if (p != nullptr) {
            if (std::fgets(buf, sizeof buf, p) == nullptr)
                buf[0] = 0;
            pclose(p);
        }
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }

    // The frames we sent, each judged: a good check sequence, and, once LCP settled what the
    // peer wants (accm: what it asked us to escape), the escapes and header compression.
    struct Framing {
        uint32_t accm = 0;
        bool acfc = true, pfc = true;
    };
    void judge_our_frames(const Framing &want, size_t *ip_frames)
    {
        std::vector<Frame> frames = split_frames(relay[0]->from_us());
        ASSERT_FALSE(frames.empty());
        bool lcp_settled = false;
        size_t n_ip = 0;
        for (size_t i = 0; i < frames.size(); i++) {
            const Frame &f = frames[i];
            SCOPED_TRACE("frame " + std::to_string(i));
            EXPECT_TRUE(f.fcs_ok) << "check sequence";
            EXPECT_FALSE(f.escaped_other) << "only control characters, 0x7d and 0x7e are escaped";
            if (f.proto == 0xc021) {
                EXPECT_TRUE(f.has_ac) << "LCP keeps address and control";
                EXPECT_FALSE(f.short_proto) << "LCP keeps its two-byte protocol";
                if (!f.info.empty() && f.info[0] == 2)
                    lcp_settled = true;   // our acknowledgement of pppd's request
                continue;
            }
            if (!lcp_settled)
                continue;
            EXPECT_EQ(f.raw_ctl & want.accm, 0u) << "a character of the peer's map went unescaped";
            if (f.proto == 0x21 || f.proto == 0x2d || f.proto == 0x2f || f.proto == 0xfd) {
                n_ip++;
                EXPECT_EQ(f.has_ac, !want.acfc) << "address/control compression";
                EXPECT_EQ(f.short_proto, want.pfc) << "protocol compression";
            }
        }
        if (ip_frames != nullptr)
            *ip_frames = n_ip;
    }
    // Our frames in a capture (link type PPP) that tshark decodes: nothing malformed, the
    // checksums of IP and TCP right, and these protocols present.
    void tshark_decodes(const std::vector<std::string> &protocols)
    {
        std::vector<Frame> frames = split_frames(relay[0]->from_us());
        std::string pcap = "/tmp/ppp-peer-" + std::to_string(getpid()) + ".pcap";
        {
            std::ofstream o(pcap, std::ios::binary);
            uint32_t gh[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 9};
            o.write(reinterpret_cast<const char *>(gh), sizeof gh);
            uint32_t t = 0;
            for (const Frame &f : frames) {
                if (!f.fcs_ok)
                    continue;
                // The PPP link type wants the full header: address, control and two-byte protocol.
                Bytes d = {0xff, 0x03, static_cast<uint8_t>(f.proto >> 8), static_cast<uint8_t>(f.proto)};
                d.insert(d.end(), f.info.begin(), f.info.end());
                uint32_t rh[4] = {t++, 0, static_cast<uint32_t>(d.size()), static_cast<uint32_t>(d.size())};
                o.write(reinterpret_cast<const char *>(rh), sizeof rh);
                o.write(reinterpret_cast<const char *>(d.data()), static_cast<long>(d.size()));
            }
        }
        std::string cmd = "tshark -r " + pcap +
                          " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE"
                          " -Y '_ws.malformed || _ws.expert.severity >= error' 2>&1 | grep -v 'Running as user'";
        FILE *p = popen(cmd.c_str(), "r");
        std::string bad;
        char buf[512];
        while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr)
            bad += buf;
        if (p != nullptr)
            pclose(p);
        EXPECT_EQ(bad, "") << "tshark on our frames";
        for (const std::string &proto : protocols) {
            std::string c = "tshark -r " + pcap + " -Y " + proto + " 2>/dev/null | wc -l";
            FILE *q = popen(c.c_str(), "r");
            int lines = 0;
            if (q != nullptr) {
                if (std::fscanf(q, "%d", &lines) != 1)
                    lines = 0;
                pclose(q);
            }
            EXPECT_GT(lines, 0) << proto << " in our frames";
        }
        std::remove(pcap.c_str());
    }
    // The unit's counters and flags as the daemon printed them at its end.
    std::string stats_line(const std::string &which)
    {
        daemon_->stop();
        std::string line;
        daemon_->wait_for("RESULT " + which + " ", 1000, &line);
        return line;
    }
    static uint32_t field(const std::string &line, const std::string &name, int index = 0)
    {
        std::regex rx(name + " ([0-9]+)(?:/([0-9]+))?");
        std::smatch m;
        if (!std::regex_search(line, m, rx))
            return 0xffffffffu;
        return static_cast<uint32_t>(std::stoul(m[index == 0 ? 1 : 2].str()));
    }

    // Text both ways (compressible) and random data, then what each direction compressed
    // (only pppd's when we send uncompressed).
    void compression_case(bool both_ways = true)
    {
        tcp_both_ways(96, "text");
        tcp_both_ways(32);
        EXPECT_TRUE(daemon_->wait_for("RESULT ccp reset acknowledged", 30000)) << "pppd answered our reset request";
        std::string cs = stats_line("cstats");
        if (both_ways) {
            EXPECT_GT(field(cs, "comp"), 20u) << cs;
        }
        EXPECT_GT(field(cs, "decomp"), 20u) << cs;
        std::string st = stats_line("stats");
        // The reset we ask for races pppd's data: a packet its compressor sent after it reset
        // may come before its acknowledgement and fail our decompression once, which our
        // daemon answers with a reset request of its own when it sees the unit's error flag.
        // It looks once a loop, and the acknowledgement of the reset the test asked for clears
        // the flag: a failure just before that acknowledgement goes unanswered. So every input
        // error but at most one must be an answered one.
        std::string said = daemon_->output();
        uint32_t answered = 0;
        for (size_t at = 0; (at = said.find("ccp reset request sent (decompression error)", at)) != std::string::npos; at++)
            answered++;
        EXPECT_GE(field(st, "ierrors"), answered) << st << "\n" << said;
        EXPECT_LE(field(st, "ierrors"), answered + 1) << st << "\n" << said;
        size_t compressed = 0;
        for (const Frame &f : split_frames(relay[0]->from_us()))
            compressed += f.proto == 0xfd;
        if (both_ways) {
            EXPECT_GT(compressed, 20u) << "packets went as 0x00fd";
        } else {
            EXPECT_EQ(compressed, 0u) << "we were to send uncompressed";
        }
    }

    std::unique_ptr<Daemon> daemon_ = std::make_unique<Daemon>();
    std::vector<std::string> links_;   // pppd's link names started in this case
    static inline int pppd_runs_ = 0;
};

// The link with pppd's defaults (it asks for ACCM 0 and both header compressions) and the
// framings pppd can ask for: its default map (everything escaped), extra escapes, no header
// compression, a smaller MRU. Each carries pings and TCP both ways.
TEST_F(PppPeer, FramingsAgainstPppd)
{
    struct row {
        const char *what;
        const char *pppd;
        std::vector<std::string> ours;
        Framing want;
    } rows[] = {
        {"defaults", "asyncmap 0 novj noccp", {}, {0, true, true}},
        {"the default map", "default-asyncmap novj noccp", {}, {0xffffffffu, true, true}},
        {"no header compression", "asyncmap 0 noaccomp nopcomp novj noccp", {}, {0, false, false}},
        {"a smaller MRU and our map", "asyncmap 000a0000 mru 1000 novj noccp", {"--accm", "00002000"},
         {0x000a0000u, true, true}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        relay[0]->clear();
        start_pppd(1, r.pppd);
        start_daemon(r.ours);
        std::string up;
        wait_link(&up);
        if (HasFatalFailure())
            return;
        ping_both_ways();
        tcp_both_ways(32);
        size_t ip_frames = 0;
        judge_our_frames(r.want, &ip_frames);
        EXPECT_GT(ip_frames, 20u);
        std::string st = stats_line("stats");
        // Every frame pppd sent once the link was up arrived whole. Before that, the line may
        // hold what the port carried before pppd framed it (bytes before its first flag make
        // one frame that fails its check, as they must): at most one such frame.
        EXPECT_EQ(field(st, "ierrors"), field(up, "ierrors")) << st << "\nat link-up: " << up;
        EXPECT_LE(field(up, "ierrors"), 1u) << up << "\nthe line from pppd began with: "
                                            << leading_bytes(relay[0]->from_peer());
        if (&r == &rows[0])
            tshark_decodes({"lcp", "ipcp", "icmp", "tcp"});
        end_case();
        daemon_ = std::make_unique<Daemon>();
    }
}

// A whole session: pppd with its options, the daemon with ours, the link up; false when it
// did not come up.
#define SESSION(pppd_opts, ours)                                                   \
    do {                                                                           \
        relay[0]->clear();                                                         \
        relay[1]->clear();                                                         \
        start_pppd(1, pppd_opts);                                                  \
        start_daemon(ours);                                                        \
        wait_link();                                                               \
        if (HasFatalFailure())                                                     \
            return;                                                                \
    } while (0)

// Van Jacobson compression against pppd's: its default 16 slots and its fewest, with and
// without slot-id compression; a frame from pppd damaged on the line (our check sequence
// refuses it, the decompressor tosses until the connection is named again, TCP recovers).
TEST_F(PppPeer, VanJacobsonAgainstPppd)
{
    struct row {
        const char *what;
        const char *pppd;
        std::vector<std::string> ours;
        bool spoil;
    } rows[] = {
        {"sixteen slots and a damaged frame", "asyncmap 0 noccp", {"--vj", "15"}, true},
        {"the fewest slots", "asyncmap 0 noccp vj-max-slots 2", {"--vj", "1"}, false},
        {"no slot-id compression", "asyncmap 0 noccp novjccomp", {"--vj", "15", "--no-vj-cid"}, false},
    };
    // Van Jacobson's compression cannot carry TCP options that change from segment to segment:
    // with timestamps every segment of Linux's would go uncompressed.
    ASSERT_EQ(vm->run("sysctl -w net.ipv4.tcp_timestamps=0").status, 0);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        SESSION(r.pppd, r.ours);
        std::thread spoiler;
        if (r.spoil)
            spoiler = std::thread([] {
                while (relay[0]->passed(LineRelay::FromPeer) < 20000)
                    usleep(20000);
                relay[0]->flip_next_frame(LineRelay::FromPeer);
            });
        tcp_both_ways(48);
        if (spoiler.joinable())
            spoiler.join();
        if (&r == &rows[0])
            tshark_decodes({"vjc", "tcp"});
        std::string st = stats_line("stats");
        uint32_t v[8];
        {
            std::regex rx("vj ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+)");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(st, m, rx)) << st;
            for (int i = 0; i < 8; i++)
                v[i] = static_cast<uint32_t>(std::stoul(m[i + 1].str()));
        }
        EXPECT_GT(v[1], 20u) << "compressed on output: " << st;
        EXPECT_GT(v[5], 20u) << "compressed on input: " << st;
        if (r.spoil) {
            EXPECT_GE(field(st, "ierrors"), 1u) << "the damaged frame: " << st;
        } else {
            EXPECT_EQ(field(st, "ierrors"), 0u) << st;
        }
        end_case();
        daemon_ = std::make_unique<Daemon>();
    }
    vm->run("sysctl -w net.ipv4.tcp_timestamps=1");
}

// A compression method against the Linux kernel's: compressible data both ways, the
// statistics of both our directions, a Reset-Request answered.
struct CompressionRow {
    const char *what;
    const char *pppd;
    const char *ours;
    bool receive_only = false;  // pppd compresses toward us; we send uncompressed
};
#define COMPRESSION_ROWS(rows)                                                                                         \
    for (const CompressionRow &r : rows) {                                                                             \
        SCOPED_TRACE(r.what);                                                                                          \
        std::vector<std::string> ours = {"--ccp", r.ours, "--ccp-reset-after", "4"};                                   \
        if (r.receive_only)                                                                                            \
            ours.push_back("--ccp-receive-only");                                                                      \
        SESSION(r.pppd, ours);                                                                                         \
        ASSERT_TRUE(daemon_->wait_for("RESULT ccp opened", 30000)) << "CCP";                                           \
        wait_pppd_compressing();                                                                                       \
        compression_case(!r.receive_only);                                                                             \
        end_case();                                                                                                    \
        daemon_ = std::make_unique<Daemon>();                                                                          \
    }

TEST_F(PppPeer, CompressionAgainstPppd)
{
    const CompressionRow rows[] = {
        {"Deflate 15", "asyncmap 0 novj nobsdcomp deflate 15,15", "deflate:15"},
    };
    COMPRESSION_ROWS(rows);
}

// BSD-Compress one way: pppd's kernel compresses, we decompress (and build the same
// dictionary from what it sends uncompressed). The other way cannot be judged by this peer:
// the 64-bit Linux decoder reads a code whose top bit starts a byte as a negative number
// (our second packet, first code 0x101 with its dictionary at 0x138 entries, is logged as
// "bad code 0xffffff01 oldcode=0x100 max_ent=0x138 explen=3"), and every packet after the
// first starts with such a code. Its dictionary count equals ours, entry for entry.
TEST_F(PppPeer, BsdCompressAgainstPppd)
{
    const CompressionRow rows[] = {
        {"BSD-Compress 12", "asyncmap 0 novj nodeflate bsdcomp 12,12", "bsd:12", true},
        {"BSD-Compress 15", "asyncmap 0 novj nodeflate bsdcomp 15,15", "bsd:15", true},
    };
    COMPRESSION_ROWS(rows);
}

// MPPE against the Linux kernel's, the keys from MS-CHAPv2 (pppd authenticates us): 128 bits
// stateless and stateful, 40 bits. Once CCP is up no IP packet of ours goes in the clear.
TEST_F(PppPeer, MppeAgainstPppd)
{
    ASSERT_EQ(vm->run("printf 'ppptest * s3cret-Pass *\\n' > /etc/ppp/chap-secrets").status, 0);
    struct row {
        const char *what;
        const char *pppd;
        std::vector<std::string> ours;
    } rows[] = {
        {"128 bits stateless", "auth require-mschap-v2 require-mppe-128 name vmpeer", {"--ccp", "mppe:128"}},
        {"128 bits stateful", "auth require-mschap-v2 require-mppe-128 mppe-stateful name vmpeer",
         {"--ccp", "mppe:128", "--stateful"}},
        {"40 bits", "auth require-mschap-v2 require-mppe-40 name vmpeer", {"--ccp", "mppe:40"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> ours = {"--mschapv2", "ppptest", "s3cret-Pass"};
        ours.insert(ours.end(), r.ours.begin(), r.ours.end());
        SESSION(std::string("asyncmap 0 novj ") + r.pppd, ours);
        std::string line;
        EXPECT_TRUE(daemon_->wait_for("RESULT chap success", 5000, &line));
        EXPECT_NE(line.find("verified"), std::string::npos) << line;
        ASSERT_TRUE(daemon_->wait_for("RESULT ccp opened", 30000)) << "CCP";
        wait_pppd_compressing();
        ping_both_ways();
        tcp_both_ways(32);
        std::string cs = stats_line("cstats");
        EXPECT_GT(field(cs, "comp"), 20u) << cs;
        EXPECT_GT(field(cs, "decomp"), 20u) << cs;
        bool ccp_up = false;
        size_t clear_ip = 0, encrypted = 0;
        for (const Frame &f : split_frames(relay[0]->from_us())) {
            if (f.proto == 0x80fd && !f.info.empty() && f.info[0] == 2)
                ccp_up = true;
            if (ccp_up && f.proto == 0x21)
                clear_ip++;
            encrypted += f.proto == 0xfd;
        }
        EXPECT_EQ(clear_ip, 0u) << "IP in the clear after CCP";
        EXPECT_GT(encrypted, 20u);
        end_case();
        daemon_ = std::make_unique<Daemon>();
    }
}

// Multilink: both serial ports in one bundle with pppd's multilink, long and short sequence
// numbers. With small MRUs every packet goes in many fragments both ways, enough for the short
// numbers to wrap more than twice each way; a fragment lost on the line is found, its frame
// dropped, and TCP recovers.
TEST_F(PppPeer, MultilinkAgainstPppd)
{
    struct row {
        const char *what;
        const char *pppd;
        std::vector<std::string> ours;
        size_t kbytes;
    } rows[] = {
        {"long sequence numbers", "", {}, 48},
        {"short sequence numbers, wrapping", "mpshortseq mru 128", {"--shortseq", "--mru", "128"}, 900},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        relay[0]->clear();
        relay[1]->clear();
        std::string opts = std::string("asyncmap 0 novj noccp multilink mrru 1500 ") + r.pppd;
        start_pppd(1, opts);
        start_pppd(2, opts);
        std::vector<std::string> ours = {"--multilink"};
        ours.insert(ours.end(), r.ours.begin(), r.ours.end());
        start_daemon(ours, 2);
        ASSERT_TRUE(daemon_->wait_for("RESULT bundle formed", kLink)) << "the bundle";
        wait_link();
        if (HasFatalFailure())
            return;
        // One frame from pppd on the second line is lost once some traffic has passed; the
        // spoiler gives up when the transfers end first.
        std::atomic<bool> transfers_done{false}, dropped{false};
        uint64_t before = relay[1]->passed(LineRelay::FromPeer);
        std::thread spoiler([&] {
            while (!transfers_done && relay[1]->passed(LineRelay::FromPeer) < before + 8000)
                usleep(20000);
            if (!transfers_done) {
                relay[1]->drop_next_frame(LineRelay::FromPeer);
                dropped = true;
            }
        });
        ping_both_ways();
        tcp_both_ways(r.kbytes);
        transfers_done = true;
        spoiler.join();
        std::string st = stats_line("stats ppp0");
        EXPECT_TRUE(dropped) << "the transfers ended before a frame was lost";
        EXPECT_GE(field(st, "ierrors"), 1u) << "the lost fragment's frame: " << st;
        // Fragments of ours on both lines, numbered in one sequence.
        std::vector<uint32_t> seqs;
        bool shortseq = !r.ours.empty();
        for (int i = 0; i < 2; i++)
            for (const Frame &f : split_frames(relay[i]->from_us()))
                if (f.proto == 0x3d && f.info.size() >= 4)
                    seqs.push_back(shortseq ? ((f.info[0] & 0x0fu) << 8) | f.info[1]
                                            : (uint32_t(f.info[1]) << 16) | (uint32_t(f.info[2]) << 8) | f.info[3]);
        size_t lines[2] = {0, 0};
        for (int i = 0; i < 2; i++)
            for (const Frame &f : split_frames(relay[i]->from_us()))
                lines[i] += f.proto == 0x3d;
        EXPECT_GT(lines[0], 10u) << "fragments on the first line";
        EXPECT_GT(lines[1], 10u) << "fragments on the second line";
        if (shortseq) {
            EXPECT_GT(seqs.size(), 2u * 4096u) << "our short numbers wrapped twice";
        }
        end_case();
        daemon_ = std::make_unique<Daemon>();
    }
}

}  // namespace
