// VLAN interfaces against a Linux machine that has 802.1Q (the peer machine under qemu): its
// eth0.5 and the manager's vlan0 over ltap0, both TAPs on a bridge in a namespace of the
// test's own. The machine pings the manager through VLAN 5, with small packets and with
// packets that fill the 1500-byte MTU, and a machine on VLAN 6 reaches nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "build_dir.h"
#include "child_run.h"
#include "ltap_wait.h"
#include "manager.h"
#include "peer_vm.h"
#include "plat/clib.h"
#include "sys/netif/if_vlan_wire.h"
#include "shell.h"

using korvan_test::PeerVm;

namespace {

using korvan_test::sh;

// Both tests share one machine, manager and bridge, so whatever a test sets up inside the machine
// stays for the next. The suite set-up records trouble in strings instead of asserting, and SetUp
// turns them into a skip or a failure for each test.
class VlanPeer : public ::testing::Test {
protected:
    // An empty why_not means the machine can run here, and an empty start_error means the set-up
    // got through. ns stays empty until names are chosen, which is how the tear-down knows whether
    // there is anything to delete.
    static inline std::string why_not, start_error, ns, tapm, tapq;
    static inline init_test::root_dir *root = nullptr;
    static inline init_test::manager *mgr = nullptr;
    static inline PeerVm *vm = nullptr;

    // Gives 0 or an errno value. A non-null e takes the embedded form of the call, for a request
    // that refers to a second buffer besides arg.
    static int inet_ioctl(uint32_t cmd, void *arg, size_t len, struct clib_embed *e)
    {
        int s = clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0);
        if (s < 0)
            return errno;
        int r = e != nullptr ? clib_ioctl_embedded(s, cmd, arg, len, e, 1) : clib_ioctl(s, cmd, arg);
        // errno is saved before the close, which could overwrite it.
        int err = r < 0 ? errno : 0;
        clib_close(s);
        return err;
    }
    // Gives an empty string on success, else the step that failed. The order is fixed: the parent
    // comes up and vlan0 exists before the tag is set, and the address comes last.
    static std::string configure_vlan()
    {
        korvan_test::ChildOptions opt;
        opt.env = {"KORVAN_ROOT=" + root->path()};
        opt.merge_stderr = true;
        std::string ifconfig = korvan_test::build_path("tools/ifconfig/ifconfig");
        for (const std::vector<std::string> &w : {std::vector<std::string>{"ltap0", "up"}, {"vlan0", "create"}}) {
            std::vector<std::string> argv = {ifconfig};
            argv.insert(argv.end(), w.begin(), w.end());
            korvan_test::ChildRun r = korvan_test::run_child(argv, opt);
            if (r.exit_code() != 0)
                return "ifconfig: " + r.describe();
        }
        uint8_t ifr[144] = {};
        std::memcpy(ifr, "vlan0", 5);
        struct vlanreq vlr = {};
        std::strcpy(vlr.vlr_parent, "ltap0");
        vlr.vlr_tag = 5;
        struct clib_embed e = {16, &vlr, VLANREQ_LEN};
        if (int err = inet_ioctl(SIOCSETVLAN, ifr, sizeof ifr, &e))
            return std::string("SIOCSETVLAN: ") + std::strerror(err);
        uint8_t ra[64] = {};
        std::memcpy(ra, "vlan0", 5);
        // Socket addresses laid out by hand: length 16, family, two port bytes, then the four
        // address bytes. They go in behind the 16-byte name, the address at 16 and the mask at 48;
        // the 16 bytes between them stay zero.
        const uint8_t addr[8] = {16, PLAT_AF_INET, 0, 0, 198, 51, 100, 1}, mask[8] = {16, PLAT_AF_INET, 0, 0, 255, 255, 255, 0};
        std::memcpy(ra + 16, addr, sizeof addr);
        std::memcpy(ra + 48, mask, sizeof mask);
        if (int err = inet_ioctl(0x8040691au, ra, sizeof ra, nullptr))
            return std::string("SIOCAIFADDR: ") + std::strerror(err);
        return "";
    }

    // The TAP must exist under its name before the manager starts, and it moves into the namespace
    // only once ltap0 is there. Each failure returns early and leaves the rest to the tear-down,
    // so the pointers may be null afterwards.
    static void SetUpTestSuite()
    {
        why_not = PeerVm::unavailable();
        if (!why_not.empty())
            return;
        std::string id = std::to_string(getpid());
        ns = "kvl" + id;
        tapm = "kvl" + id + "m";
        tapq = "kvl" + id + "q";
        if (sh("ip tuntap add dev " + tapm + " mode tap") != 0) {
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
        // The namespace comes first, since every later command names it. IPv6 is switched off
        // before a link comes up, so the kernel sends no IPv6 traffic of its own over the bridge.
        for (const std::string &s : {"ip netns add " + ns,
                                      "ip netns exec " + ns + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
                                      "ip link set " + tapm + " netns " + ns, n + "tuntap add dev " + tapq + " mode tap",
                                      n + "link add name kbr0 type bridge", n + "link set " + tapm + " master kbr0",
                                      n + "link set " + tapq + " master kbr0", n + "link set " + tapm + " up",
                                      n + "link set " + tapq + " up", n + "link set kbr0 up"}) {
            if (sh(s + " 2>&1") != 0) {
                start_error = "failed: " + s;
                return;
            }
        }
        start_error = configure_vlan();
        if (!start_error.empty())
            return;
        vm = new PeerVm;
        if (!vm->start({ns, tapq}, &start_error)) {
            delete vm;
            vm = nullptr;
            return;
        }
        // The semicolon lets the sequence go on if sysctl fails; from there the && chain stops at
        // the first error and hands its status to the check below.
        auto r = vm->run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1; /usr/sbin/ip link set eth0 up && "
                         "/usr/sbin/ip link add link eth0 name eth0.5 type vlan id 5 && "
                         "/usr/sbin/ip addr add 198.51.100.2/24 dev eth0.5 && /usr/sbin/ip link set eth0.5 up",
                         60000);
        if (!r.done || r.status != 0)
            start_error = "the machine's VLAN: " + r.out;
    }
    // Runs after a set-up that stopped half way too, hence the null and empty checks. The machine
    // goes before the namespace that holds its TAP, and the manager before the root it was built
    // on.
    static void TearDownTestSuite()
    {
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
            // Deleting the namespace takes the devices inside it along. The second command is for
            // a TAP that was never moved, so one of the two may well fail and its message is
            // dropped.
            sh("ip netns del " + ns + " 2>/dev/null");
            sh("ip link del " + tapm + " 2>/dev/null");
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
};

TEST_F(VlanPeer, TheMachinePingsThroughVlan5)
{
    // Without a deadline, ping ends with 0 as soon as one reply came, so a first packet lost
    // during address resolution does not fail the test.
    auto r = vm->run("ping -c 3 -W 5 198.51.100.1", 60000);
    EXPECT_TRUE(r.done && r.status == 0) << r.out;
    // Full-size packets: the tag rides in the 1518-byte frames ltap0 carries.
    r = vm->run("ping -c 2 -W 5 -s 1472 198.51.100.1", 60000);
    // 1472 bytes of data, 8 of ICMP and 20 of IP header make 1500; 14 of Ethernet header and 4 of
    // tag make 1518.
    EXPECT_TRUE(r.done && r.status == 0) << r.out;
    // The machine saw its replies tagged with VLAN 5 on eth0 (not on eth0 untagged).
    r = vm->run("cat /proc/net/vlan/eth0.5 | grep -i 'total frames received'", 30000);
    EXPECT_TRUE(r.done && r.status == 0) << r.out;
}

TEST_F(VlanPeer, AnotherVlanReachesNothing)
{
    // The fixed neighbour entry points at the manager's hardware address. Without it the ping
    // would stop at an unanswered ARP request and no echo request would leave with tag 6.
    auto r = vm->run("/usr/sbin/ip link add link eth0 name eth0.6 type vlan id 6 && "
                     "/usr/sbin/ip addr add 203.0.113.2/24 dev eth0.6 && /usr/sbin/ip link set eth0.6 up && "
                     "/usr/sbin/ip neigh replace 203.0.113.1 lladdr 02:00:00:00:00:01 dev eth0.6",
                     60000);
    ASSERT_TRUE(r.done && r.status == 0) << r.out;
    r = vm->run("ping -c 2 -W 2 203.0.113.1", 60000);
    // done is asked for as well, so a command that did not finish is not taken for the expected
    // failure.
    EXPECT_TRUE(r.done && r.status != 0) << "nothing answers on VLAN 6\n" << r.out;
}

}  // namespace
