// The peer machine itself: it boots in a namespace of the test's own, reaches the namespace over
// its TAP both ways, and has the kernel features later protocol tests rely on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "netns.h"
#include "peer_vm.h"
#include "shell.h"

using korvan_test::PeerVm;

namespace {

using korvan_test::sh;

// One machine serves the whole suite, since a boot under emulation is slow, so what a test changes
// on it (addresses, links, modules) is still there for the tests after it.
class PeerMachine : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why = PeerVm::unavailable();
        // Leaves vm_ null; SetUp asks again and turns the same reason into a skip of each test.
        if (!why.empty())
            return;
        netns_ = new korvan_test::Netns("kpv");
        ns_ = netns_->name();
        // With a seven-digit pid the name has 11 characters, within Linux's limit of 15 for
        // interface names.
        tap_ = "kpv" + std::to_string(getpid()) + "t";
        // The TAP must stand in the namespace before the start: qemu gets script=no and so
        // configures nothing on it itself.
        sh("ip -n " + ns_ + " tuntap add dev " + tap_ + " mode tap");
        sh("ip -n " + ns_ + " addr add 192.0.2.1/24 dev " + tap_);
        sh("ip -n " + ns_ + " link set " + tap_ + " up");
        vm_ = new PeerVm;
        // Only the namespace and the TAP are given; memory and boot bound keep their defaults. The
        // reason for a failure stays in start_error_ for SetUp to show.
        if (!vm_->start({ns_, tap_}, &start_error_)) {
            delete vm_;
            vm_ = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        // The machine goes first, as its destructor ends the qemu that runs inside the namespace.
        // After a skip both pointers are null and the deletes do nothing.
        delete vm_;
        vm_ = nullptr;
        delete netns_;
        netns_ = nullptr;
    }
    void SetUp() override
    {
        std::string why = PeerVm::unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        // A fatal failure here keeps the test body from running, so the tests use vm_ unchecked.
        ASSERT_NE(vm_, nullptr) << start_error_;
    }
    static PeerVm *vm_;
    static korvan_test::Netns *netns_;
    static std::string ns_, tap_, start_error_;
};

PeerVm *PeerMachine::vm_ = nullptr;
korvan_test::Netns *PeerMachine::netns_ = nullptr;
std::string PeerMachine::ns_, PeerMachine::tap_, PeerMachine::start_error_;

TEST_F(PeerMachine, BootsAndReachesTheNamespaceBothWays)
{
    std::printf("peer machine boot: %.1f s\n", vm_->boot_seconds());
    auto up = vm_->run("/usr/sbin/ip addr add 192.0.2.9/24 dev eth0 && /usr/sbin/ip link set eth0 up");
    ASSERT_TRUE(up.done && up.status == 0) << up.out;
    auto ping = vm_->run("ping -c 2 -W 5 192.0.2.1", 30000);
    EXPECT_TRUE(ping.done && ping.status == 0) << ping.out;
    EXPECT_NE(ping.out.find("bytes from 192.0.2.1"), std::string::npos) << ping.out;
    // And from the namespace to the machine (the host has busybox's ping, not iputils').
    EXPECT_EQ(sh("ip netns exec " + ns_ + " busybox ping -c 2 -W 5 192.0.2.9 >/dev/null"), 0)
        << "the namespace reaches the machine";
}

TEST_F(PeerMachine, CommandsReportTheirStatusAndOutput)
{
    // The exit 7 runs in a shell of its own: a bare exit would end the console's shell before it
    // printed the marker run() waits for.
    struct {
        const char *cmd;
        int status;
        const char *out;
    } cases[] = {
        {"echo hello", 0, "hello\n"},
        {"false", 1, ""},
        {"sh -c 'exit 7'", 7, ""},
        {"printf 'a\\nb\\n'", 0, "a\nb\n"},
    };
    for (auto &c : cases) {
        auto r = vm_->run(c.cmd);
        ASSERT_TRUE(r.done) << c.cmd << "\n" << r.out;
        EXPECT_EQ(r.status, c.status) << c.cmd;
        EXPECT_EQ(r.out, c.out) << c.cmd;
    }
    // A line longer than the console's default width comes back whole.
    std::string longword(600, 'x');
    // The line stays under the 1000 columns that start() sets, even with run()'s marker appended.
    auto r = vm_->run("echo " + longword);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.out, longword + "\n");
}

TEST_F(PeerMachine, HasTheKernelFeaturesTheHostLacks)
{
    const char *modules[] = {"ipip", "ip_gre", "sit", "8021q", "xfrm_user", "af_key", "esp4", "ah4",
                             "xfrm4_tunnel", "ppp_generic", "ppp_async", "bridge", "sch_netem"};
    for (const char *m : modules) {
        auto r = vm_->run(std::string("modprobe ") + m);
        EXPECT_TRUE(r.done && r.status == 0) << m << ": " << r.out;
    }
    // The pipe binds tighter than &&, so a failed add skips the listing and its status is the one
    // reported.
    auto r = vm_->run("/usr/sbin/ip link add pvip type ipip local 192.0.2.9 remote 192.0.2.2 && "
                      "/usr/sbin/ip link add link eth0 name eth0.5 type vlan id 5 && "
                      "/usr/sbin/ip link add pvgre type gre local 192.0.2.9 remote 192.0.2.2 key 7 && "
                      "/usr/sbin/ip -o link show | wc -l");
    ASSERT_TRUE(r.done && r.status == 0) << r.out;
    // grep -c exits with 1 when it counts nothing, so status 0 also shows that the state is
    // listed.
    auto x = vm_->run("/usr/sbin/ip xfrm state add src 192.0.2.9 dst 192.0.2.2 proto esp spi 0x100 "
                      "mode transport enc 'cbc(aes)' 0x00112233445566778899aabbccddeeff && "
                      "/usr/sbin/ip xfrm state list | grep -c spi");
    EXPECT_TRUE(x.done && x.status == 0) << x.out;
    // A command that does not end leaves status at -1, so this fails on a timeout too.
    EXPECT_EQ(vm_->run("test -c /dev/ppp").status, 0) << "ppp_generic makes /dev/ppp";
}

}  // namespace
