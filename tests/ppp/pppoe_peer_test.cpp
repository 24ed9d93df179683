// PPP over Ethernet against Linux: rp-pppoe's pppoe-server in the peer machine (under qemu; this
// host's kernel has no PPP) on the far side of a bridge that also holds the manager's ltap0.
// Our pppoe0 is the client: discovery (PADI, PADO, PADR, PADS), then LCP and IPCP with the
// pppd the server starts for the session, both addresses given by the server; pings both ways
// and a TCP transfer hashed on both ends; when the server's side hangs up (its PADT), our unit
// leaves the session at once. The server's pppd also asks us to authenticate, by PAP and by
// CHAP, with the right secret and a wrong one; pppd without magic numbers and then stopped,
// for our keepalive; discovery frames crafted with scapy, counted where they are refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/wait.h>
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

// The machine's busybox has no pkill: the pids of a command line from ps.
std::string kill_all(const std::string &what)
{
    return "for p in $(ps | awk '/" + what + "/ && !/awk/ {print $1}'); do kill $p; done";
}

constexpr const char *kServer = "10.77.0.1";  // the server's pppd
constexpr const char *kClient = "10.77.0.2";  // what it gives us

class PppoePeer : public ::testing::Test {
protected:
    static inline std::string why_not, start_error, ns, tapm, tapq;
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
    static korvan_test::ChildRun ifconfig_run(const std::vector<std::string> &words)
    {
        korvan_test::ChildOptions opt;
        opt.env = {"KORVAN_ROOT=" + root->path()};
        opt.merge_stderr = true;
        std::vector<std::string> argv = {korvan_test::build_path("tools/ifconfig/ifconfig")};
        argv.insert(argv.end(), words.begin(), words.end());
        return korvan_test::run_child(argv, opt);
    }
    static std::string ifconfig(const std::vector<std::string> &words)
    {
        korvan_test::ChildRun r = ifconfig_run(words);
        return r.exit_code() == 0 ? "" : "ifconfig: " + r.describe();
    }
    static std::string ifconfig_out(const std::string &ifname) { return ifconfig_run({ifname}).out; }
    // pppoe0 made, bound to ltap0, both addresses left to the server (0.0.0.0 ours, 0.0.0.1
    // the peer's), and up: LCP asks for the lower layer, and discovery starts.
    static std::string configure_client()
    {
        for (const std::vector<std::string> &w : {std::vector<std::string>{"ltap0", "up"}, {"pppoe0", "create"}})
            if (std::string e = ifconfig(w); !e.empty())
                return e;
        struct pppoediscparms p = {};
        std::memcpy(p.ifname, "pppoe0", 6);
        std::memcpy(p.eth_ifname, "ltap0", 5);
        if (int err = inet_ioctl(PPPOESETPARMS, &p))
            return std::string("PPPOESETPARMS: ") + std::strerror(err);
        uint8_t ra[64] = {};
        std::memcpy(ra, "pppoe0", 6);
        const uint8_t addr[8] = {16, PLAT_AF_INET, 0, 0, 0, 0, 0, 0}, dst[8] = {16, PLAT_AF_INET, 0, 0, 0, 0, 0, 1};
        std::memcpy(ra + 16, addr, sizeof addr);
        std::memcpy(ra + 32, dst, sizeof dst);
        if (int err = inet_ioctl(0x8040691au, ra))
            return std::string("SIOCAIFADDR: ") + std::strerror(err);
        return "";
    }
    static int set_flag(const char *ifname, uint16_t flag)
    {
        uint8_t ifr[144] = {};
        std::snprintf(reinterpret_cast<char *>(ifr), 16, "%s", ifname);
        if (int err = inet_ioctl(0xc0906911u, ifr))
            return err;
        uint16_t f;
        std::memcpy(&f, ifr + 16, 2);
        f |= flag;
        std::memcpy(ifr + 16, &f, 2);
        return inet_ioctl(0x80906910u, ifr);
    }
    // Our credentials as the peer of an authenticator (PAP or CHAP), through the interface's
    // authentication record: the name and secret stand inline after it, each behind its tag.
    static int set_my_auth(const char *ifname, uint32_t proto, const std::string &name, const std::string &secret)
    {
        std::vector<uint8_t> rec(1864, 0);
        std::snprintf(reinterpret_cast<char *>(rec.data()), 16, "%s", ifname);
        auto put32 = [&](size_t off, uint32_t v) { std::memcpy(rec.data() + off, &v, 4); };
        put32(20, proto);                                     // myauth
        put32(24, static_cast<uint32_t>(name.size() + 1));    // myname_length
        put32(28, static_cast<uint32_t>(secret.size() + 1));  // mysecret_length
        put32(48, 1);                                         // myname present
        put32(52, 1);                                         // mysecret present
        put32(64, 0x1 | 0x2);                                 // presence: my name, my secret
        size_t off = 68;
        for (const auto &[tag, text] : {std::pair<uint8_t, std::string>{0x1, name}, {0x2, secret}}) {
            rec[off++] = tag;
            std::memcpy(rec.data() + off, text.c_str(), text.size() + 1);
            off += text.size() + 1;
        }
        return inet_ioctl(0x87486979u /* SPPPSETAUTHCFG */, rec.data());
    }
    static struct pppoeconnectionstate session()
    {
        struct pppoeconnectionstate st = {};
        std::memcpy(st.ifname, "pppoe0", 6);
        (void)inet_ioctl(PPPOEGETSESSION, &st);
        return st;
    }
    static bool wait_state(uint32_t state, int seconds)
    {
        for (int i = 0; i < seconds * 4; i++) {
            if (session().state == state)
                return true;
            usleep(250000);
        }
        return false;
    }
    static bool wait_address(int seconds)
    {
        for (int i = 0; i < seconds; i++) {
            if (ifconfig_out("pppoe0").find(std::string("inet ") + kClient) != std::string::npos)
                return true;
            sleep(1);
        }
        return false;
    }
    // The server: pppoe-server on eth0 starts a pppd for each session with these options.
    static std::string start_server(const std::string &pppd_options)
    {
        auto r = vm->run(kill_all("pppoe-server") + "; " + kill_all("pppd") +
                             "; sleep 1; mkdir -p /etc/ppp /var/run /var/lock; printf '" + pppd_options +
                             "\\n' > /etc/ppp/pppoe-server-options; (test -c /dev/ppp || mknod /dev/ppp c "
                             "108 0); modprobe ppp_async; modprobe ppp_generic; pppoe-server -I eth0 -L " +
                             kServer + " -R " + kClient + " -N 4 -C korvan-ac -S korvan-svc",
                         60000);
        return r.done && r.status == 0 ? "" : "pppoe-server: " + r.out;
    }

    static void SetUpTestSuite()
    {
        why_not = PeerVm::unavailable();
        if (!why_not.empty())
            return;
        std::string id = std::to_string(getpid());
        ns = "kpe" + id;
        tapm = "kpe" + id + "m";
        tapq = "kpe" + id + "q";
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
              n + "link set " + tapq + " master kbr0", n + "link set " + tapm + " up", n + "link set " + tapq + " up",
              n + "link set kbr0 up"}) {
            if (ppp_test::sh(s + " 2>&1") != 0) {
                start_error = "failed: " + s;
                return;
            }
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
            vm->run(kill_all("pppoe-server") + "; " + kill_all("pppd"), 30000);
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
            std::printf("--- machine:\n%s\n",
                        vm->run("tail -30 /tmp/pppoe-pppd.log; ps | grep ppp; cat /proc/net/dev").out.c_str());
        }
    }
};

TEST_F(PppoePeer, ASessionWithPppoeServer)
{
    ASSERT_EQ(start_server("debug\\nlogfile /tmp/pppoe-pppd.log\\nnoauth\\nlcp-echo-interval 5\\nlcp-echo-failure "
                           "3\\nnodefaultroute\\nnoccp\\nnovj"),
              "");
    // What crosses the bridge, for tshark to show when something fails.
    std::string pcap = "/tmp/pppoe-peer-" + std::to_string(getpid()) + ".pcap";
    ppp_test::sh("ip netns exec " + ns + " timeout 120 tshark -q -i kbr0 -f 'pppoed or pppoes' -w " + pcap +
                 " >/dev/null 2>&1 &");
    // The session starts once the capture has (it is there to be shown when something fails).
    (void)ppp_test::capture_started(pcap);
    ASSERT_EQ(configure_client(), "");
    ASSERT_EQ(set_flag("pppoe0", 0x4 /* debug: the exchanges go to the log */), 0);
    ASSERT_EQ(ifconfig({"pppoe0", "up"}), "");
    ASSERT_TRUE(wait_state(PPPOE_STATE_SESSION, 90)) << "state " << session().state;
    EXPECT_NE(session().session_id, 0u);
    bool addressed = wait_address(90);
    if (!addressed) {
        FILE *p = popen(("tshark -r " + pcap + " -V -Y pppoes 2>/dev/null | head -150").c_str(), "r");
        char buf[512];
        while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr)
            std::fputs(buf, stdout);
        if (p != nullptr)
            pclose(p);
    }
    ASSERT_TRUE(addressed) << ifconfig_out("pppoe0");
    std::string out;
    int rc = 1;
    for (int i = 0; i < 10 && rc != 0; i++)
        rc = ppp_test::korvan_run(root->path(), {"/usr/bin/ping", "-c", "1", "-W", "3", kServer}, &out, 30000);
    EXPECT_EQ(ppp_test::korvan_run(root->path(), {"/usr/bin/ping", "-c", "3", "-W", "10", kServer}, &out, 60000), 0)
        << out;
    // Full-size packets: the interface's MTU leaves the six bytes of the session header.
    EXPECT_EQ(ppp_test::korvan_run(root->path(),
                                   {"/usr/bin/ping", "-c", "2", "-W", "10", "-s", "1464", "-M", "do", kServer}, &out,
                                   60000),
              0)
        << out;
    auto r = vm->run(std::string("ping -c 3 -W 10 ") + kClient, 60000);
    EXPECT_EQ(r.status, 0) << r.out;

    // The server's side hangs up: pppd ends the link and the server's session process its
    // session with a PADT; our unit leaves the session without waiting for its keepalive.
    r = vm->run(kill_all("pppd pty"), 30000);
    bool left = false;
    for (int i = 0; i < 80 && !left; i++) {
        left = session().state != PPPOE_STATE_SESSION;
        if (!left)
            usleep(250000);
    }
    EXPECT_TRUE(left) << "still in the session";
    EXPECT_EQ(ifconfig({"pppoe0", "down"}), "");
}

// The server's pppd asks us to authenticate, by PAP and by CHAP (MD5): with the secret it
// holds for our name the session reaches IPCP and carries a ping; with a wrong one pppd
// refuses us, ends the link, and we never get an address.
TEST_F(PppoePeer, AuthenticationToPppd)
{
    struct row {
        const char *what;
        const char *require;
        uint32_t proto;  // 1 PAP, 2 CHAP
        const char *secret;
        bool accepted;
    } rows[] = {
        {"PAP, right secret", "require-pap", 1, "s3cret-pap", true},
        {"PAP, wrong secret", "require-pap", 1, "not-the-secret", false},
        {"CHAP, right secret", "require-chap", 2, "s3cret-chap", true},
        {"CHAP, wrong secret", "require-chap", 2, "s3cret-chaq", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(vm->run("rm -f /tmp/pppoe-pppd.log; mkdir -p /etc/ppp && printf 'ppptest * s3cret-pap *\\n' > "
                          "/etc/ppp/pap-secrets && "
                          "printf 'ppptest * s3cret-chap *\\n' > /etc/ppp/chap-secrets")
                      .status,
                  0);
        ASSERT_EQ(start_server(std::string("debug\\nlogfile /tmp/pppoe-pppd.log\\nauth\\n") + r.require +
                               "\\nname korvan-ac\\nnodefaultroute\\nnoccp\\nnovj"),
                  "");
        (void)ifconfig({"pppoe0", "destroy"});  // an earlier case's unit
        ASSERT_EQ(configure_client(), "");
        ASSERT_EQ(set_my_auth("pppoe0", r.proto, "ppptest", r.secret), 0);
        ASSERT_EQ(ifconfig({"pppoe0", "up"}), "");
        ASSERT_TRUE(wait_state(PPPOE_STATE_SESSION, 90)) << "state " << session().state;
        if (r.accepted) {
            ASSERT_TRUE(wait_address(90)) << ifconfig_out("pppoe0");
            std::string out;
            int rc = 1;
            for (int i = 0; i < 10 && rc != 0; i++)
                rc = ppp_test::korvan_run(root->path(), {"/usr/bin/ping", "-c", "1", "-W", "3", kServer}, &out, 30000);
            EXPECT_EQ(rc, 0) << out;
        } else {
            bool refused = false;
            for (int i = 0; i < 60 && !refused; i++) {
                refused =
                    vm->run("grep -qE 'authentication failed|failed CHAP authentication' /tmp/pppoe-pppd.log").status ==
                    0;
                if (!refused)
                    sleep(1);
            }
            EXPECT_TRUE(refused) << vm->run("tail -20 /tmp/pppoe-pppd.log").out;
            EXPECT_EQ(ifconfig_out("pppoe0").find(std::string("inet ") + kClient), std::string::npos)
                << "an address after a refusal";
        }
        EXPECT_EQ(ifconfig({"pppoe0", "down"}), "");
        EXPECT_EQ(ifconfig({"pppoe0", "destroy"}), "");
    }
}

// With pppd's nomagic neither end has a magic number (0): its echo request and our answer
// carry 0, which must not be taken for a looped line, and the link stays up. Then pppd is
// stopped: our keepalive goes unanswered and the unit restarts the connection.
TEST_F(PppoePeer, KeepaliveWithoutMagicNumbers)
{
    ASSERT_EQ(start_server("debug\\nlogfile /tmp/pppoe-pppd.log\\nnoauth\\nnomagic\\nlcp-echo-interval "
                           "2\\nlcp-echo-failure 3\\nnodefaultroute\\nnoccp\\nnovj"),
              "");
    (void)ifconfig({"pppoe0", "destroy"});  // an earlier case's unit
    ASSERT_EQ(configure_client(), "");
    ASSERT_EQ(ifconfig({"pppoe0", "up"}), "");
    ASSERT_TRUE(wait_state(PPPOE_STATE_SESSION, 90)) << "state " << session().state;
    ASSERT_TRUE(wait_address(90)) << ifconfig_out("pppoe0");
    // pppd's first echo request carries magic 0 and is answered, not taken for a loop; then
    // the link stays up (the trickle of other traffic both ways keeps both keepalives quiet).
    size_t log_before = mgr->log_text().size();
    sleep(20);
    std::string ours = mgr->log_text().substr(log_before);
    EXPECT_EQ(ours.find("loopback"), std::string::npos) << ours;
    EXPECT_EQ(ours.find("keepalive timed out"), std::string::npos) << ours;
    auto r = vm->run("echo $(grep -c 'rcvd \\[LCP EchoRep id=0x[0-9a-f]* magic=0x0\\]' /tmp/pppoe-pppd.log); "
                     "grep -E 'not responding|looped' /tmp/pppoe-pppd.log; true");
    EXPECT_GE(std::atoi(r.out.c_str()), 1) << "our answer to pppd's echo, magic 0\n" << r.out;
    EXPECT_EQ(r.out.find("not responding"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("looped"), std::string::npos) << r.out;
    std::string out;
    EXPECT_EQ(ppp_test::korvan_run(root->path(), {"/usr/bin/ping", "-c", "2", "-W", "10", kServer}, &out, 60000), 0)
        << out;

    // pppd stops answering: after 15 s of silence and three unanswered echoes our unit gives up.
    ASSERT_EQ(vm->run("for p in $(ps | awk '/pppd pty/ && !/awk/ {print $1}'); do kill -STOP $p; done").status, 0);
    bool restarted = false;
    for (int i = 0; i < 120 && !restarted; i++) {
        restarted = mgr->log_text().find("LCP keepalive timed out, going to restart the connection", log_before) !=
                    std::string::npos;
        if (!restarted)
            sleep(1);
    }
    EXPECT_TRUE(restarted) << mgr->log_text().substr(log_before);
    vm->run("for p in $(ps | awk '/pppd pty/ && !/awk/ {print $1}'); do kill -CONT $p; done");
    EXPECT_EQ(ifconfig({"pppoe0", "down"}), "");
    EXPECT_EQ(ifconfig({"pppoe0", "destroy"}), "");
}

// Discovery frames crafted with scapy on the bridge, to our unit while it looks for a
// concentrator (none answers): each is counted under its reason in net.pppoe.drops, none
// ends or stalls anything, and the unit goes on with its discovery.
TEST_F(PppoePeer, MalformedDiscoveryIsCounted)
{
    if (ppp_test::sh("/usr/bin/python3 -c 'import scapy.all' 2>/dev/null") != 0) {
        if (std::getenv("CI") != nullptr)
            FAIL() << "python3-scapy is missing (scripts/setup installs it)";
        GTEST_SKIP() << "python3-scapy is missing";
    }
    vm->run(kill_all("pppoe-server") + "; " + kill_all("pppd"), 30000);
    (void)ifconfig({"pppoe0", "destroy"});  // an earlier case's unit
    ASSERT_EQ(configure_client(), "");
    ASSERT_EQ(ifconfig({"pppoe0", "up"}), "");
    struct row {
        const char *what;
        const char *payload;  // the PPPoE header and tags, as a Python bytes expression
        const char *counter;
    } rows[] = {
        {"a length past the frame", "b'\\x11\\x07\\x00\\x00\\x00\\x40\\x01\\x01\\x00\\x00'", "short_frames"},
        {"another version", "b'\\x12\\x07\\x00\\x00\\x00\\x04\\x01\\x01\\x00\\x00'", "short_frames"},
        {"a tag past the payload", "b'\\x11\\x07\\x00\\x00\\x00\\x08\\x01\\x03\\x00\\x20abcd'", "bad_tags"},
        {"a Host-Uniq of no unit", "b'\\x11\\x07\\x00\\x00\\x00\\x0c\\x01\\x01\\x00\\x00\\x01\\x03\\x00\\x04zzzz'",
         "unmatched"},
        {"a PADT for no session, padded as on a wire", "b'\\x11\\xa7\\x12\\x34\\x00\\x00' + bytes(40)", "unmatched"},
        {"an error tag", "b'\\x11\\x07\\x00\\x00\\x00\\x08\\x02\\x03\\x00\\x04oops'", "error_tags"},
    };
    auto counter = [&](const std::string &name) {
        korvan_test::ChildOptions opt;
        opt.env = {"KORVAN_ROOT=" + root->path()};
        korvan_test::ChildRun r = korvan_test::run_child(
            {korvan_test::build_path("tools/sysctl/sysctl"), "-n", "net.pppoe.drops." + name}, opt);
        EXPECT_EQ(r.exit_code(), 0) << r.describe();
        return std::strtoull(r.out.c_str(), nullptr, 10);
    };
    constexpr int kEach = 5;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        unsigned long long before = counter(r.counter);
        std::string script = "from scapy.all import *\nconf.verb = 0\nsendp(Ether(dst='02:00:00:00:00:01', "
                             "src='02:00:00:00:00:77', type=0x8863)/Raw(" +
                             std::string(r.payload) + "), iface='kbr0', count=" + std::to_string(kEach) + ")\n";
        std::string file = "/tmp/pppoe-scapy-" + std::to_string(getpid()) + ".py";
        std::ofstream(file) << script;
        ASSERT_EQ(ppp_test::sh("ip netns exec " + ns + " /usr/bin/python3 " + file), 0);
        std::remove(file.c_str());
        unsigned long long after = before;
        for (int i = 0; i < 100 && after < before + kEach; i++) {
            after = counter(r.counter);
            if (after < before + kEach)
                usleep(100000);
        }
        EXPECT_EQ(after - before, static_cast<unsigned long long>(kEach));
    }
    // Still looking for a concentrator, still answering.
    uint32_t state = session().state;
    EXPECT_NE(state, PPPOE_STATE_SESSION);
    EXPECT_NE(state, PPPOE_STATE_INITIAL) << "discovery goes on";
    EXPECT_EQ(ifconfig({"pppoe0", "down"}), "");
    EXPECT_EQ(ifconfig({"pppoe0", "destroy"}), "");
}

}  // namespace
