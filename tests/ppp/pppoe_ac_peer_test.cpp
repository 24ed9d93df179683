// Our PPPoE concentrator against Linux: pppd with its PPPoE plugin in the peer machine (under
// qemu; this host's kernel has no PPP) on the far side of a bridge that also holds the
// manager's ltap0. Passive pppoe units on ltap0 answer the client's discovery, ask it to
// authenticate by PAP or by CHAP (MD5) and give it its address; the session carries pings and
// a TCP transfer hashed on both ends, and either side's hang-up (PADT) ends it on the other.
// Clients crafted with scapy on a third port of the bridge open many sessions at once (their
// ids all different), answer the authenticator with a success of their own instead of
// credentials (no network phase follows), and flood the concentrator with PADI from many
// addresses while a session runs. tshark decodes what crossed the bridge.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "build_dir.h"
#include "child_run.h"
#include "ltap_wait.h"
#include "manager.h"
#include "peer_vm.h"
#include "plat/clib.h"
#include "ppp_peer_env.h"

using korvan_test::PeerVm;

namespace {

// The PPPoE commands and their records, as a client program sees them.
constexpr uint32_t PPPOESETPARMS = 0x8230696eu, PPPOEGETSESSION = 0xc0206970u;
constexpr uint32_t PPPOE_STATE_INITIAL = 0, PPPOE_STATE_SESSION = 3;
constexpr uint16_t IFF_LINK0 = 0x1000;  // passive: the unit waits for a client's discovery
struct pppoediscparms {
    char ifname[16];
    char eth_ifname[16];
    uint32_t ac_name_ptr, ac_name_len, service_name_ptr, service_name_len;
    char ac_name[256];
    char service_name[256];
};
static_assert(sizeof(pppoediscparms) == 560);
struct pppoeconnectionstate {
    char ifname[16];
    uint32_t state, session_id, padi_retry_no, padr_retry_no;
};
static_assert(sizeof(pppoeconnectionstate) == 32);

constexpr const char *kOurs = "10.78.0.1";    // the concentrator's end
constexpr const char *kClient = "10.78.0.2";  // what pppd is given

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

std::string output_of(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    if (p != nullptr)
        pclose(p);
    return out;
}

class PppoeConcentrator : public ::testing::Test {
protected:
    static inline std::string why_not, start_error, ns, tapm, tapq, vscapy, pcap;
    static inline init_test::root_dir *root = nullptr;
    static inline init_test::manager *mgr = nullptr;
    static inline PeerVm *vm = nullptr;

    static int inet_ioctl(uint32_t cmd, void *arg)
    {
        int s = clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0);
        if (s < 0)
            return errno;
        int err = clib_ioctl(s, cmd, arg) < 0 ? errno : 0;
        clib_close(s);
        return err;
    }
    static korvan_test::ChildRun tool_run(const std::string &tool, const std::vector<std::string> &words)
    {
        korvan_test::ChildOptions opt;
        opt.env = {"KORVAN_ROOT=" + root->path()};
        opt.merge_stderr = true;
        std::vector<std::string> argv = {korvan_test::build_path("tools/" + tool + "/" + tool)};
        argv.insert(argv.end(), words.begin(), words.end());
        return korvan_test::run_child(argv, opt);
    }
    static std::string ifconfig(const std::vector<std::string> &words)
    {
        korvan_test::ChildRun r = tool_run("ifconfig", words);
        return r.exit_code() == 0 ? "" : "ifconfig: " + r.describe();
    }
    static unsigned long long drops(const std::string &name)
    {
        korvan_test::ChildRun r = tool_run("sysctl", {"-n", "net.pppoe.drops." + name});
        EXPECT_EQ(r.exit_code(), 0) << r.describe();
        return std::strtoull(r.out.c_str(), nullptr, 10);
    }
    static int set_flag(const std::string &ifname, uint16_t flag)
    {
        uint8_t ifr[144] = {};
        std::snprintf(reinterpret_cast<char *>(ifr), 16, "%s", ifname.c_str());
        if (int err = inet_ioctl(0xc0906911u, ifr))
            return err;
        uint16_t f;
        std::memcpy(&f, ifr + 16, 2);
        f |= flag;
        std::memcpy(ifr + 16, &f, 2);
        return inet_ioctl(0x80906910u, ifr);
    }
    // What we ask of the client as its authenticator (PAP or CHAP), through the interface's
    // authentication record: our own name (a CHAP challenge carries it), the name and secret
    // we expect, inline after the record, each behind its tag. proto 0: the client need not
    // authenticate.
    static int set_his_auth(const std::string &ifname, uint32_t proto, const std::string &name,
                            const std::string &secret)
    {
        const std::string mine = "korvan-ac";
        std::vector<uint8_t> rec(1864, 0);
        std::snprintf(reinterpret_cast<char *>(rec.data()), 16, "%s", ifname.c_str());
        auto put32 = [&](size_t off, uint32_t v) { std::memcpy(rec.data() + off, &v, 4); };
        put32(16, proto);                                     // hisauth
        put32(24, static_cast<uint32_t>(mine.size() + 1));    // myname_length
        put32(32, static_cast<uint32_t>(name.size() + 1));    // hisname_length
        put32(36, static_cast<uint32_t>(secret.size() + 1));  // hissecret_length
        put32(48, 1);                                         // myname present
        put32(56, 1);                                         // hisname present
        put32(60, 1);                                         // hissecret present
        put32(64, 0x1 | 0x4 | 0x8);                           // presence: my name, his name and secret
        size_t off = 68;
        for (const auto &[tag, text] : {std::pair<uint8_t, std::string>{0x1, mine}, {0x4, name}, {0x8, secret}}) {
            rec[off++] = tag;
            std::memcpy(rec.data() + off, text.c_str(), text.size() + 1);
            off += text.size() + 1;
        }
        return inet_ioctl(0x87486979u /* SPPPSETAUTHCFG */, rec.data());
    }
    static int set_address(const std::string &ifname, const char *ours, const char *his)
    {
        uint8_t ra[64] = {};
        std::snprintf(reinterpret_cast<char *>(ra), 16, "%s", ifname.c_str());
        uint8_t addr[8] = {16, PLAT_AF_INET, 0, 0}, dst[8] = {16, PLAT_AF_INET, 0, 0};
        inet_pton(AF_INET, ours, addr + 4);
        inet_pton(AF_INET, his, dst + 4);
        std::memcpy(ra + 16, addr, sizeof addr);
        std::memcpy(ra + 32, dst, sizeof dst);
        return inet_ioctl(0x8040691au /* SIOCAIFADDR */, ra);
    }
    // A passive unit on ltap0 with both ends' addresses, up: it waits for a client.
    static std::string make_concentrator(const std::string &ifname, const char *ours, const char *his)
    {
        if (std::string e = ifconfig({ifname, "create"}); !e.empty())
            return e;
        struct pppoediscparms p = {};
        std::snprintf(p.ifname, sizeof p.ifname, "%s", ifname.c_str());
        std::memcpy(p.eth_ifname, "ltap0", 5);
        if (int err = inet_ioctl(PPPOESETPARMS, &p))
            return std::string("PPPOESETPARMS: ") + std::strerror(err);
        if (int err = set_address(ifname, ours, his))
            return std::string("SIOCAIFADDR: ") + std::strerror(err);
        if (int err = set_flag(ifname, IFF_LINK0))
            return std::string("passive: ") + std::strerror(err);
        return ifconfig({ifname, "up"});
    }
    static struct pppoeconnectionstate session(const std::string &ifname = "pppoe0")
    {
        struct pppoeconnectionstate st = {};
        std::snprintf(st.ifname, sizeof st.ifname, "%s", ifname.c_str());
        (void)inet_ioctl(PPPOEGETSESSION, &st);
        return st;
    }
    static bool eventually(const std::function<bool()> &pred, int seconds)
    {
        for (int i = 0; i < seconds * 4; i++) {
            if (pred())
                return true;
            usleep(250000);
        }
        return pred();
    }
    // pppd as the client: its PPPoE plugin on eth0, our name and the secret it holds for us.
    static std::string start_pppd(const std::string &secret)
    {
        auto r = vm->run("kill $(cat /tmp/ac-pppd.pid 2>/dev/null) 2>/dev/null; sleep 1; rm -f /tmp/ac-pppd.log; "
                         "mkdir -p /etc/ppp /var/run /var/lock; printf 'ppptest * " +
                             secret +
                             " *\\n' > /etc/ppp/pap-secrets; cp /etc/ppp/pap-secrets /etc/ppp/chap-secrets; "
                             "(test -c /dev/ppp || mknod /dev/ppp c 108 0); modprobe ppp_generic; modprobe pppoe; "
                             "(pppd plugin pppoe.so eth0 user ppptest noauth noipdefault nodefaultroute noccp novj "
                             "nodetach maxfail 1 debug logfile /tmp/ac-pppd.log </dev/null >/dev/null 2>&1 & "
                             "echo $! > /tmp/ac-pppd.pid)",
                         60000);
        return r.done && r.status == 0 ? "" : "pppd: " + r.out;
    }
    static bool pppd_running() { return vm->run("kill -0 $(cat /tmp/ac-pppd.pid) 2>/dev/null").status == 0; }
    static bool pppd_log_has(const std::string &pattern)
    {
        return vm->run("grep -qE '" + pattern + "' /tmp/ac-pppd.log").status == 0;
    }
    static std::string scapy(const std::vector<std::string> &words, int timeout_ms = 300000)
    {
        std::string cmd = "ip netns exec " + ns + " timeout " + std::to_string(timeout_ms / 1000) +
                          " /usr/bin/python3 " PPPOE_AC_PEER_PY " " + vscapy;
        for (const std::string &w : words)
            cmd += " " + w;
        return output_of(cmd + " 2>&1");
    }

    static void SetUpTestSuite()
    {
        why_not = PeerVm::unavailable();
        if (why_not.empty() && ppp_test::sh("/usr/bin/python3 -c 'import scapy.all' 2>/dev/null") != 0)
            why_not = "python3-scapy is missing (scripts/setup installs it)";
        if (!why_not.empty())
            return;
        std::string id = std::to_string(getpid());
        ns = "kpa" + id;
        tapm = "kpa" + id + "m";
        tapq = "kpa" + id + "q";
        vscapy = "kpa" + id + "s";
        pcap = "/tmp/pppoe-ac-" + id + ".pcap";
        if (ppp_test::sh("ip tuntap add dev " + tapm + " mode tap") != 0) {
            start_error = "cannot make the TAP " + tapm;
            return;
        }
        root = new init_test::root_dir;
        setenv("KORVAN_ROOT", root->path().c_str(), 1);
        mgr = new init_test::manager(*root, {"-d", korvan_test::build_path("modules/nmod-ltap.so"),
                                             "ifname=" + tapm + ",mac=02:00:00:00:00:01"});
        if (!mgr->wait_path("/dev/tap3") || !ltap_wait::wait_for_interface("ltap0")) {
            start_error = "the manager did not start\n" + mgr->log_text();
            return;
        }
        const std::string n = "ip -n " + ns + " ";
        for (const std::string &s :
             {"ip netns add " + ns, "ip netns exec " + ns + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
              "ip link set " + tapm + " netns " + ns, n + "tuntap add dev " + tapq + " mode tap",
              n + "link add name kbr0 type bridge", n + "link set " + tapm + " master kbr0",
              n + "link set " + tapq + " master kbr0", n + "link add " + vscapy + " type veth peer name kbrs",
              n + "link set kbrs master kbr0", n + "link set " + tapm + " up", n + "link set " + tapq + " up",
              n + "link set kbrs up", n + "link set " + vscapy + " up", n + "link set kbr0 up"}) {
            if (ppp_test::sh(s + " 2>&1") != 0) {
                start_error = "failed: " + s;
                return;
            }
        }
        if (std::string e = ifconfig({"ltap0", "up"}); !e.empty()) {
            start_error = e;
            return;
        }
        vm = new PeerVm;
        if (!vm->start({ns, tapq}, &start_error)) {
            delete vm;
            vm = nullptr;
            return;
        }
        auto r = vm->run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1; /usr/sbin/ip link set eth0 up", 60000);
        if (!r.done || r.status != 0)
            start_error = "the machine's eth0: " + r.out;
    }
    static void TearDownTestSuite()
    {
        if (vm != nullptr)
            vm->run("kill $(cat /tmp/ac-pppd.pid 2>/dev/null) 2>/dev/null", 30000);
        delete vm;
        vm = nullptr;
        if (!pcap.empty()) {
            stop_capture();
            std::remove(pcap.c_str());
        }
        if (mgr != nullptr) {
            int st = mgr->terminate();
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << mgr->log_text();
        }
        delete mgr;
        delete root;
        mgr = nullptr;
        root = nullptr;
        if (!ns.empty()) {
            ppp_test::sh("ip netns del " + ns + " 2>/dev/null");
            ppp_test::sh("ip link del " + tapm + " 2>/dev/null");
        }
    }
    void SetUp() override
    {
        if (!why_not.empty()) {
            if (std::getenv("CI") != nullptr)
                FAIL() << why_not;
            GTEST_SKIP() << why_not;
        }
        ASSERT_TRUE(start_error.empty()) << start_error;
        ASSERT_NE(vm, nullptr);
    }
    void TearDown() override
    {
        if (HasFailure() && mgr != nullptr && vm != nullptr) {
            std::printf("--- manager log:\n%s\n", mgr->log_text().c_str());
            std::printf("--- machine:\n%s\n", vm->run("tail -40 /tmp/ac-pppd.log; ps | grep ppp").out.c_str());
        }
    }
    // Discovery and session frames across the bridge, for tshark.
    static void start_capture()
    {
        ppp_test::sh("ip netns exec " + ns + " tshark -q -i kbr0 -f 'pppoed or pppoes' -w " + pcap +
                     " >/dev/null 2>&1 & echo $! > " + pcap + ".pid");
        EXPECT_TRUE(ppp_test::capture_started(pcap)) << "tshark never started its capture in " << pcap;
    }
    // Interrupted, tshark writes what it still holds; the file is read once it has ended (a
    // minute at most; an ended tshark nobody has reaped yet counts as ended).
    static void stop_capture()
    {
        ppp_test::sh("p=$(cat " + pcap +
                     ".pid 2>/dev/null); if [ -n \"$p\" ]; then kill -INT $p 2>/dev/null; "
                     "for i in $(seq 600); do kill -0 $p 2>/dev/null || break; "
                     "grep -q ') Z' /proc/$p/stat 2>/dev/null && break; sleep 0.1; done; fi; rm -f " +
                     pcap + ".pid");
    }
    // pppd's ppp0 holds the address we gave it.
    static bool client_addressed()
    {
        return vm->run(std::string("ip -4 addr show ppp0 2>/dev/null | grep -q 'inet ") + kClient + "'").status == 0;
    }
    // TCP from us to pppd's side and back, the data hashed on both ends.
    static void tcp_both_ways(size_t kbytes)
    {
        std::string file = "/tmp/pppoe-ac-" + std::to_string(getpid()) + ".bin";
        ASSERT_EQ(ppp_test::sh("head -c " + std::to_string(kbytes * 1024) + " /dev/urandom > " + file), 0);
        std::string ours = trimmed(output_of("sha256sum " + file + " | cut -d' ' -f1"));
        // The machine's listener, waited for in its socket tables.
        ASSERT_EQ(vm->run("rm -f /tmp/recv; (sleep 100000 | nc -l -p 5001 > /tmp/recv &) ; " +
                              korvan_test::tcp_listening_command(5001),
                          90000)
                      .status,
                  0)
            << "no listener on the machine's port 5001";
        std::string out;
        EXPECT_EQ(ppp_test::korvan_run(root->path(),
                                       {"socat", "-u", "OPEN:" + file, std::string("TCP:") + kClient + ":5001"}, &out,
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
        vm->run("for p in $(ps | awk '/nc -l -p 5001/ && !/awk/ {print $1}'); do kill $p; done");
        auto r = vm->run("dd if=/dev/urandom of=/tmp/back bs=1024 count=" + std::to_string(kbytes) +
                         " 2>/dev/null; sha256sum /tmp/back | cut -d' ' -f1");
        std::string sent = trimmed(r.out);
        std::string back = file + ".back";
        std::remove(back.c_str());
        std::thread listener([&] {
            std::string lo;
            ppp_test::korvan_run(root->path(),
                                 {"socat", "-u", "TCP-LISTEN:5002,reuseaddr", "OPEN:" + back + ",creat,trunc"}, &lo,
                                 240000);
        });
        EXPECT_TRUE(ppp_test::manager_tcp_listening(root->path(), 5002)) << "no listener of ours on port 5002";
        auto s = vm->run(std::string("nc ") + kOurs + " 5002 < /tmp/back", 240000);
        listener.join();
        EXPECT_EQ(trimmed(output_of("sha256sum " + back + " | cut -d' ' -f1")), sent)
            << "what we received from pppd's side (" << s.out << ")";
        std::remove(file.c_str());
        std::remove(back.c_str());
    }
};

// pppd connects to our concentrator and is asked to authenticate, by PAP and by CHAP (MD5):
// with the secret we hold for it the session reaches IPCP, pppd gets its address from us and
// the session carries traffic; with a wrong one we refuse it, pppd gives up and never gets an
// address. Either side may hang up: pppd's LCP Terminate frees our unit, and our unit going
// down sends a PADT that ends pppd.
TEST_F(PppoeConcentrator, PppdAuthenticatesAndCarriesTraffic)
{
    struct row {
        const char *what;
        uint32_t proto;  // 1 PAP, 2 CHAP
        const char *pppd_secret;
        bool accepted;
        bool we_hang_up;  // else pppd does
        bool transfer;
    } rows[] = {
        {"PAP, right secret", 1, "s3cret-ac", true, false, true},
        {"PAP, wrong secret", 1, "not-the-secret", false, false, false},
        {"CHAP, right secret", 2, "s3cret-ac", true, true, false},
        {"CHAP, wrong secret", 2, "s3cret-ad", false, false, false},
    };
    start_capture();
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        (void)ifconfig({"pppoe0", "destroy"});  // an earlier case's unit
        ASSERT_EQ(make_concentrator("pppoe0", kOurs, kClient), "");
        ASSERT_EQ(set_his_auth("pppoe0", r.proto, "ppptest", "s3cret-ac"), 0);
        ASSERT_EQ(start_pppd(r.pppd_secret), "");
        ASSERT_TRUE(eventually([] { return session().state == PPPOE_STATE_SESSION; }, 90))
            << "state " << session().state;
        EXPECT_NE(session().session_id, 0u);
        if (!r.accepted) {
            EXPECT_TRUE(eventually([] { return pppd_log_has("(PAP|CHAP) authentication failed"); }, 90))
                << vm->run("tail -20 /tmp/ac-pppd.log").out;
            EXPECT_TRUE(eventually([] { return !pppd_running(); }, 60)) << "pppd gives up after the refusal";
            EXPECT_FALSE(client_addressed()) << "an address after a refusal";
            EXPECT_FALSE(pppd_log_has("local  IP address")) << vm->run("tail -20 /tmp/ac-pppd.log").out;
            EXPECT_EQ(ifconfig({"pppoe0", "destroy"}), "");
            continue;
        }
        ASSERT_TRUE(eventually(client_addressed, 90)) << vm->run("tail -30 /tmp/ac-pppd.log").out;
        EXPECT_TRUE(pppd_log_has(std::string("remote IP address ") + kOurs));
        auto p = vm->run(std::string("ping -c 3 -W 10 ") + kOurs, 60000);
        EXPECT_EQ(p.status, 0) << p.out;
        std::string out;
        EXPECT_EQ(ppp_test::korvan_run(root->path(), {"/usr/bin/ping", "-c", "3", "-W", "10", kClient}, &out, 60000), 0)
            << out;
        // Full-size packets: the session's MTU leaves room for its six header bytes.
        EXPECT_EQ(ppp_test::korvan_run(root->path(),
                                       {"/usr/bin/ping", "-c", "2", "-W", "10", "-s", "1464", "-M", "do", kClient},
                                       &out, 60000),
                  0)
            << out;
        if (r.transfer)
            tcp_both_ways(512);
        if (r.we_hang_up) {
            // Our unit goes down: LCP terminates, the PADT follows and pppd ends.
            EXPECT_EQ(ifconfig({"pppoe0", "down"}), "");
            EXPECT_TRUE(eventually([] { return !pppd_running(); }, 60)) << vm->run("tail -20 /tmp/ac-pppd.log").out;
            EXPECT_TRUE(pppd_log_has("LCP terminated by peer")) << vm->run("tail -20 /tmp/ac-pppd.log").out;
        } else {
            // pppd hangs up (LCP Terminate; this pppd's plugin sends no PADT of its own, the
            // crafted clients below do): our unit ends the session with its PADT at once and
            // is ready for the next client.
            ASSERT_EQ(vm->run("kill $(cat /tmp/ac-pppd.pid)").status, 0);
            EXPECT_TRUE(eventually([] { return session().state == PPPOE_STATE_INITIAL; }, 30))
                << "state " << session().state;
        }
        EXPECT_EQ(ifconfig({"pppoe0", "destroy"}), "");
    }
    // tshark decodes both stages of what crossed the bridge: discovery with our AC-Cookie,
    // LCP, PAP, CHAP and IPCP inside the sessions.
    stop_capture();
    struct decoded {
        const char *what;
        const char *filter;
    } decodes[] = {
        {"PADI", "pppoe.code == 0x09"},
        {"PADO", "pppoe.code == 0x07"},
        {"PADR", "pppoe.code == 0x19"},
        {"PADS", "pppoe.code == 0x65"},
        {"AC-Cookie", "pppoed.tags.ac_cookie"},
        {"AC-Name", "pppoed.tags.ac_name"},
        {"our PADT", "pppoe.code == 0xa7 && eth.src == 02:00:00:00:00:01"},
        {"LCP", "lcp"},
        {"PAP", "pap"},
        {"CHAP", "chap"},
        {"IPCP", "ipcp"},
    };
    for (const decoded &d : decodes) {
        SCOPED_TRACE(d.what);
        std::string n = trimmed(output_of("tshark -n -r " + pcap + " -Y '" + d.filter + "' 2>/dev/null | wc -l"));
        EXPECT_GT(std::atoi(n.c_str()), 0) << d.filter << "\n"
                                           << output_of("ls -la " + pcap + "; tshark -n -r " + pcap + " | head -50");
    }
    std::remove(pcap.c_str());
}

// A crafted client opens LCP with a unit that asks it to authenticate, then sends the
// success an authenticator would send (PAP Authenticate-Ack, CHAP Success with the
// challenge's identifier) instead of its credentials: the network phase never opens, until
// the real credentials come.
TEST_F(PppoeConcentrator, UnsolicitedSuccessOpensNothing)
{
    struct row {
        const char *how;
        uint32_t proto;
        int asked;  // the authentication protocol our LCP request names
    } rows[] = {{"pap", 1, 0xc023}, {"chap", 2, 0xc223}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.how);
        (void)ifconfig({"pppoe0", "destroy"});
        ASSERT_EQ(make_concentrator("pppoe0", kOurs, kClient), "");
        ASSERT_EQ(set_his_auth("pppoe0", r.proto, "ppptest", "s3cret-ac"), 0);
        ASSERT_EQ(set_flag("pppoe0", 0x4 /* debug: the exchange is in the log when it fails */), 0);
        std::string out = scapy({"unsolicited", r.how, "ppptest", "s3cret-ac"}, 120000);
        EXPECT_NE(out.find("\"discovered\": true"), std::string::npos) << out;
        EXPECT_NE(out.find("\"lcp_opened\": true"), std::string::npos) << out;
        EXPECT_NE(out.find("\"asked_auth\": " + std::to_string(r.asked)), std::string::npos) << out;
        if (r.proto == 2) {
            EXPECT_NE(out.find("\"challenge\": true"), std::string::npos) << out;
        }
        EXPECT_NE(out.find("\"ipcp\": false"), std::string::npos) << "IPCP after a forged success: " << out;
        // The same client with its real credentials is let through: what kept IPCP away was
        // the forged success alone.
        EXPECT_NE(out.find("\"authenticated\": true"), std::string::npos) << out;
        EXPECT_NE(out.find("\"ipcp_after\": true"), std::string::npos) << out;
        EXPECT_EQ(ifconfig({"pppoe0", "destroy"}), "");
    }
}

// Fifty clients from fifty addresses open sessions with fifty passive units: each gets a
// session, no two share an id, none is 0. Their PADTs free every unit again.
TEST_F(PppoeConcentrator, ManySessionsHaveDistinctIds)
{
    constexpr int kUnits = 50;
    for (int i = 1; i <= kUnits; i++) {
        std::string u = "pppoe" + std::to_string(i);
        std::string ours = "10.79." + std::to_string(i) + ".1", his = "10.79." + std::to_string(i) + ".2";
        ASSERT_EQ(make_concentrator(u, ours.c_str(), his.c_str()), "") << u;
        ASSERT_EQ(set_flag(u, 0x4 /* debug: the end of each session is logged with its reason */), 0);
    }
    size_t log_before = mgr->log_text().size();
    std::string out = scapy({"sessions", std::to_string(kUnits)});
    size_t at = out.find("\"sessions\": [");
    ASSERT_NE(at, std::string::npos) << out;
    std::vector<unsigned long> ids;
    for (const char *p = out.c_str() + at + 13; *p != ']' && *p != '\0';) {
        char *end;
        ids.push_back(std::strtoul(p, &end, 10));
        p = end;
        while (*p == ',' || *p == ' ')
            p++;
    }
    EXPECT_NE(out.find("\"failed\": 0"), std::string::npos) << out;
    EXPECT_EQ(ids.size(), static_cast<size_t>(kUnits)) << out;
    std::set<unsigned long> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), ids.size()) << out;
    EXPECT_EQ(distinct.count(0), 0u) << out;
    // What the units report is what the clients were told.
    std::set<unsigned long> reported;
    for (int i = 1; i <= kUnits; i++)
        reported.insert(session("pppoe" + std::to_string(i)).session_id);
    reported.erase(0);  // a unit whose client's PADT came already
    for (unsigned long id : reported)
        EXPECT_EQ(distinct.count(id), 1u) << id;
    EXPECT_TRUE(eventually(
        [] {
            for (int i = 1; i <= kUnits; i++)
                if (session("pppoe" + std::to_string(i)).state != PPPOE_STATE_INITIAL)
                    return false;
            return true;
        },
        60))
        << "every client's PADT frees its unit";
    // At least the sessions opened last were still in LCP when their client's PADT came
    // (the earlier ones may have given up on LCP first).
    EXPECT_NE(mgr->log_text().find("terminated, received PADT", log_before), std::string::npos);
    for (int i = 1; i <= kUnits; i++)
        EXPECT_EQ(ifconfig({"pppoe" + std::to_string(i), "destroy"}), "");
}

// PADI from 10 000 addresses while pppd's session runs and three units are free: each free
// unit answers one client at a time (what the flood can hold is those units, for as long
// as their offer waits for a PADR); every other PADI is counted and dropped; pppd's session
// goes on carrying traffic, and a new client is served once the flood is over.
TEST_F(PppoeConcentrator, PadiFloodIsBounded)
{
    (void)ifconfig({"pppoe0", "destroy"});
    ASSERT_EQ(make_concentrator("pppoe0", kOurs, kClient), "");
    ASSERT_EQ(set_his_auth("pppoe0", 0, "", ""), 0);
    ASSERT_EQ(start_pppd("unused"), "");
    ASSERT_TRUE(eventually(client_addressed, 120)) << vm->run("tail -30 /tmp/ac-pppd.log").out;
    for (int i = 1; i <= 3; i++) {
        std::string u = "pppoe" + std::to_string(i);
        std::string ours = "10.79." + std::to_string(i) + ".1", his = "10.79." + std::to_string(i) + ".2";
        ASSERT_EQ(make_concentrator(u, ours.c_str(), his.c_str()), "") << u;
    }
    auto counted = [] { return drops("unmatched") + drops("queue_full"); };
    // What Linux could not hand to the manager's TAP (its queue full) never reached us.
    auto lost_on_tap = [] {
        return std::strtoull(
            output_of("ip netns exec " + ns + " cat /sys/class/net/" + tapm + "/statistics/tx_dropped").c_str(),
            nullptr, 10);
    };
    unsigned long long before = counted(), queue_full_before = drops("queue_full"), lost_before = lost_on_tap();
    constexpr int kFlood = 10000;
    std::string out = scapy({"flood", std::to_string(kFlood)});
    ASSERT_NE(out.find("\"sent\": " + std::to_string(kFlood)), std::string::npos) << out;
    // Every PADI that found no free unit, or no room in the input queue, is counted (a few
    // may be lost on the bridge; the free units took at most three).
    unsigned long long after = before;
    eventually(
        [&] {
            after = counted();
            return after + lost_on_tap() - lost_before >= before + kFlood - 3;
        },
        60);
    unsigned long long lost = lost_on_tap() - lost_before;
    std::printf("PADI flood: %llu of %d counted as dropped (%llu for want of room in the input queue), %llu lost "
                "before the manager's TAP\n",
                after - before, kFlood, drops("queue_full") - queue_full_before, lost);
    EXPECT_GE(after - before + lost, static_cast<unsigned long long>(kFlood) * 9 / 10) << "PADI counted as dropped";
    EXPECT_EQ(session("pppoe0").state, PPPOE_STATE_SESSION) << "pppd's session survives the flood";
    auto p = vm->run(std::string("ping -c 3 -W 10 ") + kOurs, 60000);
    EXPECT_EQ(p.status, 0) << p.out;
    EXPECT_TRUE(pppd_running());
    // The units the flood held are free again once their offers time out; a client gets one.
    out = scapy({"sessions", "1"}, 120000);
    EXPECT_NE(out.find("\"failed\": 0"), std::string::npos) << out;
    vm->run("kill $(cat /tmp/ac-pppd.pid)");
    for (int i = 0; i <= 3; i++)
        EXPECT_EQ(ifconfig({"pppoe" + std::to_string(i), "destroy"}), "");
}

}  // namespace
