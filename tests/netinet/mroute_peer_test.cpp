// Multicast routing against Linux hosts: the manager routes between three namespaces, each
// with a TAP to one of its interfaces (A 192.0.2.0/24 with the sender, B 198.51.100.0/24 with
// a listener, C 203.0.113.0/24 without members). The test's daemon, a client process of the
// manager, learns B's member from the IGMP report Linux sends (version 2, as the namespaces are
// set to), and answers the no-cache upcall of A's first datagram with an entry to B. Every
// datagram reaches B's listener with its TTL lowered, none appears on C's link, and the
// manager's IGMP and routing counters agree.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inet_client.h"
#include "manager.h"
#include "netns.h"
#include "peer_env.h"
#include "plat/clib.h"
#include "sys/sysctl/nlist.h"

using peertest::Program;
using peertest::shell;

namespace {

struct Link {
    std::unique_ptr<korvan_test::Netns> ns;
    std::string tap, linux_addr, our_addr;
};

// The manager's variable of that name, read from its memory.
template <class T>
bool read_exported(int pid, const char *name, T *out)
{
    uint8_t entry[NLIST_ENTRY_SIZE] = {};
    std::strncpy(reinterpret_cast<char *>(entry), name, NLIST_NAME_LEN - 1);
    if (clib_nlist(entry, 1) != 0)
        return false;
    uint64_t addr = 0;
    std::memcpy(&addr, entry + NLIST_ENTRY_ADDR, sizeof addr);
    if (addr == 0)
        return false;
    struct iovec local{out, sizeof *out};
    struct iovec remote{reinterpret_cast<void *>(uintptr_t(addr)), sizeof *out};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == ssize_t(sizeof *out);
}

TEST(MroutePeer, ForwardsALinuxSendersGroupToTheLinkWithAMemberOnly)
{
    std::string why = peertest::cannot_run();
    if (!why.empty())
        GTEST_SKIP() << why;
    for (const char *tool : {"/usr/bin/socat", "/usr/bin/tcpdump"})
        ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing (scripts/setup installs it)";

    const std::string id = std::to_string(getpid() % 100000);
    Link links[3] = {{nullptr, "kmr" + id + "a", "192.0.2.1", "192.0.2.2"},
                     {nullptr, "kmr" + id + "b", "198.51.100.1", "198.51.100.2"},
                     {nullptr, "kmr" + id + "c", "203.0.113.1", "203.0.113.2"}};
    std::vector<std::string> args;
    for (int i = 0; i < 3; i++) {
        links[i].ns = std::make_unique<korvan_test::Netns>("kmr");
        ASSERT_TRUE(links[i].ns->ok());
        shell("ip link del " + links[i].tap + " 2>/dev/null");
        ASSERT_EQ(shell("ip tuntap add dev " + links[i].tap + " mode tap"), 0);
        args.insert(args.end(), {"-d", std::string(KORVAN_MODULES_DIR) + "/nmod-ltap.so",
                                 "ifname=" + links[i].tap + ",mac=02:00:00:00:01:0" + std::to_string(i + 1)});
    }
    struct TapCleanup {
        Link *l;
        ~TapCleanup()
        {
            for (int i = 0; i < 3; i++)
                shell("ip link del " + l[i].tap + " 2>/dev/null");
        }
    } cleanup{links};

    init_test::root_dir root;
    unsetenv("KORVAN_ROOT");
    init_test::manager mgr(root, args);
    ASSERT_TRUE(mgr.wait_path("/dev/socket/2")) << mgr.log_text();
    setenv("KORVAN_ROOT", root.path().c_str(), 1);
    for (int i = 0; i < 3; i++) {
        const Link &l = links[i];
        const std::string ns = l.ns->name();
        for (const std::string &cmd :
             {"ip link set " + l.tap + " netns " + ns, l.ns->in("sysctl -qw net.ipv6.conf.all.disable_ipv6=1"),
              l.ns->in("sysctl -qw net.ipv4.conf.all.force_igmp_version=2"),
              "ip -n " + ns + " addr add " + l.linux_addr + "/24 dev " + l.tap, "ip -n " + ns + " link set lo up",
              "ip -n " + ns + " link set " + l.tap + " up"})
            ASSERT_EQ(shell(cmd + " 2>&1"), 0) << cmd;
        uint32_t a = ntohl(inet_addr(l.our_addr.c_str()));
        ASSERT_EQ(inet_client::add_address(("ltap" + std::to_string(i)).c_str(), a, 24), 0);
    }

    Program daemon({MROUTED_PROBE, "192.0.2.2", "198.51.100.2", "203.0.113.2"});
    ASSERT_TRUE(daemon.wait_for("ready\n", 20)) << daemon.output() << mgr.log_text();

    // tcpdump on B's and C's links for the datagrams to the group.
    const std::string filter = "udp and dst host 233.252.0.1";
    // Each through exec, so that the end of the test kills the program itself (ip netns exec
    // execs it too) and nothing outlives the test holding its output.
    Program on_b({"/bin/sh", "-c", "exec " + links[1].ns->in("tcpdump -l -n -v -i " + links[1].tap + " " + filter)});
    Program on_c({"/bin/sh", "-c", "exec " + links[2].ns->in("tcpdump -l -n -i " + links[2].tap + " " + filter)});
    Program listener(
        {"/bin/sh", "-c",
         "exec " + links[1].ns->in("/usr/bin/socat -u UDP4-RECV:5001,ip-add-membership=233.252.0.1:198.51.100.1 -")});
    ASSERT_TRUE(daemon.wait_for("member 233.252.0.1 vif 1", 20)) << "no report from B's member\n" << daemon.output();

    Program sender({"/bin/sh", "-c",
                    "for i in 1 2 3 4 5; do echo hello$i; sleep 0.3; done | " +
                        links[0].ns->in("/usr/bin/socat -u - "
                                        "UDP4-DATAGRAM:233.252.0.1:5001,ip-multicast-ttl=4,ip-multicast-if=192.0.2.1")});
    EXPECT_TRUE(listener.wait_for("hello5", 20)) << "B's listener got: " << listener.output();
    EXPECT_EQ(sender.wait_exit(20), 0);
    for (int i = 1; i <= 5; i++)
        EXPECT_NE(listener.output().find("hello" + std::to_string(i)), std::string::npos) << i;
    daemon.wait_for("mfc 192.0.2.1", 5);
    EXPECT_NE(daemon.output().find("nocache 192.0.2.1 233.252.0.1 vif 0"), std::string::npos) << daemon.output();
    EXPECT_NE(daemon.output().find("mfc 192.0.2.1 233.252.0.1 parent 0 ttls 1\n"), std::string::npos)
        << daemon.output();
    on_b.drain(1500);
    on_c.drain(1500);
    EXPECT_NE(on_b.output().find("ttl 3"), std::string::npos) << "forwarded with TTL 4 - 1\n" << on_b.output();
    EXPECT_EQ(on_c.output().find("233.252.0.1"), std::string::npos) << "a link without members got\n"
                                                                      << on_c.output();

    uint32_t mrt[13] = {};
    ASSERT_TRUE(read_exported(mgr.pid(), "mrtstat", &mrt));
    EXPECT_EQ(mrt[2], 1u) << "one upcall";
    EXPECT_GE(mrt[0], 5u) << "cache lookups";
    uint64_t igmp[9] = {};
    ASSERT_TRUE(read_exported(mgr.pid(), "igmpstat", &igmp));
    EXPECT_GE(igmp[5], 1u) << "reports received";
    EXPECT_EQ(igmp[2], 0u) << "no bad checksums from Linux";
}

}  // namespace
