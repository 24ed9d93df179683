// Multicast routing against Linux hosts: the manager routes between four namespaces, each
// with a TAP to one of its interfaces (A 192.0.2.0/24 with the sender, B 198.51.100.0/24 and
// C 203.0.113.0/25 with a listener each, D 203.0.113.128/25 without members). The test's
// daemon, a client process of the manager, learns the members from the IGMP reports Linux
// sends (version 2, as the namespaces are set to), and answers the no-cache upcall of A's first
// datagram with one entry to B (threshold 1) and C (threshold 2). Datagrams with TTL 4 reach
// both listeners with their TTL lowered, those with TTL 2 only B's, none appears on D's link,
// and the manager's IGMP and routing counters agree. The entry also names the register vif and
// a rendezvous point on D: each datagram reaches it as a PIM register that tshark decodes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "exported_read.h"
#include "inet_client.h"
#include "ltap_wait.h"
#include "manager.h"
#include "netns.h"
#include "peer_env.h"
#include "plat/clib.h"

using peertest::Program;
using peertest::read_exported;
using peertest::shell;

namespace {

struct Link {
    std::unique_ptr<korvan_test::Netns> ns;
    std::string tap, linux_addr, our_addr;
    int prefix;
    std::string daemon_word;  // the vif as the test's daemon takes it
};

TEST(MroutePeer, ForwardsALinuxSendersGroupToTheLinksWithMembersByThreshold)
{
    std::string why = peertest::cannot_run();
    if (!why.empty())
        GTEST_SKIP() << why;
    for (const char *tool : {"/usr/bin/socat", "/usr/bin/tcpdump"})
        ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing (scripts/setup installs it)";

    // A has the sender; B and C a member each (C's vif with threshold 2); D no member.
    const std::string id = std::to_string(getpid() % 100000);
    constexpr int kLinks = 4;
    Link links[kLinks] = {
        {nullptr, "kmr" + id + "a", "192.0.2.1", "192.0.2.2", 24, "192.0.2.2"},
        {nullptr, "kmr" + id + "b", "198.51.100.1", "198.51.100.2", 24, "198.51.100.2"},
        {nullptr, "kmr" + id + "c", "203.0.113.1", "203.0.113.2", 25, "203.0.113.2/25:2"},
        {nullptr, "kmr" + id + "d", "203.0.113.129", "203.0.113.130", 25, "203.0.113.130/25"}};
    std::vector<std::string> args;
    for (int i = 0; i < kLinks; i++) {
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
            for (int i = 0; i < kLinks; i++)
                shell("ip link del " + l[i].tap + " 2>/dev/null");
        }
    } cleanup{links};

    init_test::root_dir root;
    unsetenv("KORVAN_ROOT");
    init_test::manager mgr(root, args);
    ASSERT_TRUE(mgr.wait_path("/dev/socket/2")) << mgr.log_text();
    setenv("KORVAN_ROOT", root.path().c_str(), 1);
    // The driver holds each TAP once its interface answers: only then may the devices move.
    for (int i = 0; i < kLinks; i++)
        ASSERT_TRUE(ltap_wait::wait_for_interface("ltap" + std::to_string(i))) << mgr.log_text();
    // The daemon also sends every datagram as a PIM register to a rendezvous point on D.
    const std::string rp = links[3].linux_addr;
    std::vector<std::string> daemon_words = {MROUTED_PROBE, "--rp", rp};
    for (int i = 0; i < kLinks; i++) {
        const Link &l = links[i];
        const std::string ns = l.ns->name();
        for (const std::string &cmd :
             {"ip link set " + l.tap + " netns " + ns, l.ns->in("sysctl -qw net.ipv6.conf.all.disable_ipv6=1"),
              l.ns->in("sysctl -qw net.ipv4.conf.all.force_igmp_version=2"),
              "ip -n " + ns + " addr add " + l.linux_addr + "/" + std::to_string(l.prefix) + " dev " + l.tap,
              "ip -n " + ns + " link set lo up", "ip -n " + ns + " link set " + l.tap + " up"})
            ASSERT_EQ(shell(cmd + " 2>&1"), 0) << cmd;
        uint32_t a = ntohl(inet_addr(l.our_addr.c_str()));
        ASSERT_EQ(inet_client::add_address(("ltap" + std::to_string(i)).c_str(), a, l.prefix), 0);
        daemon_words.push_back(l.daemon_word);
    }

    Program daemon(daemon_words);
    ASSERT_TRUE(daemon.wait_for("ready\n", 20)) << daemon.output() << mgr.log_text();

    // tcpdump on the links of B, C and D for the datagrams to the group. Each program through
    // exec, so that the end of the test kills the program itself (ip netns exec execs it too)
    // and nothing outlives the test holding its output.
    const std::string filter = "udp and dst host 233.252.0.1";
    std::unique_ptr<Program> dump[kLinks];
    for (int i = 1; i < kLinks; i++) {
        dump[i] = std::make_unique<Program>(std::vector<std::string>{
            "/bin/sh", "-c", "exec " + links[i].ns->in("tcpdump -l -n -v -i " + links[i].tap + " " + filter) + " 2>&1"});
        ASSERT_TRUE(dump[i]->wait_for("listening on", 30)) << dump[i]->output();
    }
    Program registers({"/bin/sh", "-c",
                       "exec " + links[3].ns->in("/usr/bin/tshark -i " + links[3].tap +
                                                 " -l -n -f 'ip proto 103' -T fields -E 'separator=|' -e ip.src "
                                                 "-e ip.dst -e ip.ttl -e pim.version -e pim.type -e pim.cksum.status "
                                                 "-e pim.register_flag.border -e pim.register_flag.null_register "
                                                 "-e udp.dstport") +
                           " 2>&1"});
    ASSERT_TRUE(registers.wait_for("Capture started", 60)) << registers.output();
    auto listen = [&](int i) {
        return std::make_unique<Program>(std::vector<std::string>{
            "/bin/sh", "-c",
            "exec " + links[i].ns->in("/usr/bin/socat -u UDP4-RECV:5001,ip-add-membership=233.252.0.1:" +
                                      links[i].linux_addr + " -")});
    };
    std::unique_ptr<Program> on_b = listen(1), on_c = listen(2);
    ASSERT_TRUE(daemon.wait_for("member 233.252.0.1 vif 1", 20)) << "no report from B's member\n" << daemon.output();
    ASSERT_TRUE(daemon.wait_for("member 233.252.0.1 vif 2", 20)) << "no report from C's member\n" << daemon.output();

    // TTL 4 passes both thresholds; TTL 2 only B's (a TTL must exceed the threshold).
    auto send = [&](const std::string &word, int count, int ttl) {
        Program sender({"/bin/sh", "-c",
                        "for i in $(seq " + std::to_string(count) + "); do echo " + word + "$i; sleep 0.3; done | " +
                            links[0].ns->in("/usr/bin/socat -u - UDP4-DATAGRAM:233.252.0.1:5001,ip-multicast-ttl=" +
                                            std::to_string(ttl) + ",ip-multicast-if=192.0.2.1")});
        EXPECT_EQ(sender.wait_exit(20), 0) << word;
    };
    send("hello", 5, 4);
    EXPECT_TRUE(on_b->wait_for("hello5", 20)) << "B's listener got: " << on_b->output();
    EXPECT_TRUE(on_c->wait_for("hello5", 20)) << "C's listener got: " << on_c->output();
    send("low", 3, 2);
    EXPECT_TRUE(on_b->wait_for("low3", 20)) << "B's listener got: " << on_b->output();
    on_c->drain(1000);
    for (int i = 1; i <= 5; i++) {
        EXPECT_NE(on_b->output().find("hello" + std::to_string(i)), std::string::npos) << i;
        EXPECT_NE(on_c->output().find("hello" + std::to_string(i)), std::string::npos) << i;
    }
    for (int i = 1; i <= 3; i++)
        EXPECT_NE(on_b->output().find("low" + std::to_string(i)), std::string::npos) << i;
    EXPECT_EQ(on_c->output().find("low"), std::string::npos) << "TTL 2 passed C's threshold 2\n" << on_c->output();

    daemon.wait_for("mfc 192.0.2.1", 5);
    EXPECT_NE(daemon.output().find("nocache 192.0.2.1 233.252.0.1 vif 0"), std::string::npos) << daemon.output();
    EXPECT_NE(daemon.output().find("mfc 192.0.2.1 233.252.0.1 parent 0 ttls 1:1 2:2 4:1\n"), std::string::npos)
        << daemon.output();
    for (int i = 1; i < kLinks; i++)
        dump[i]->drain(1000);
    auto count = [](const std::string &text, const std::string &what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(count(dump[1]->output(), "ttl 3,"), 5) << "B: forwarded with TTL 4 - 1\n" << dump[1]->output();
    EXPECT_EQ(count(dump[1]->output(), "ttl 1,"), 3) << "B: forwarded with TTL 2 - 1\n" << dump[1]->output();
    EXPECT_EQ(count(dump[2]->output(), "ttl 3,"), 5) << "C\n" << dump[2]->output();
    EXPECT_EQ(count(dump[2]->output(), "233.252.0.1.5001"), 5) << "C: only the TTL-4 datagrams\n"
                                                                << dump[2]->output();
    EXPECT_EQ(dump[3]->output().find("233.252.0.1"), std::string::npos) << "D, a link without members, got\n"
                                                                         << dump[3]->output();

    // Every datagram also went to the rendezvous point as a PIM register from vif 0's address,
    // tshark's checksum check (over the 8-byte header of a register) good, the inner datagram
    // with its TTL lowered.
    registers.drain(1000);
    int with_ttl3 = 0, with_ttl1 = 0;
    const std::string outer = "192.0.2.2,192.0.2.1|" + rp + ",233.252.0.1|64,";
    for (size_t from = 0, nl; (nl = registers.output().find('\n', from)) != std::string::npos; from = nl + 1) {
        std::string line = registers.output().substr(from, nl - from);
        if (line.find('|') == std::string::npos)
            continue;
        EXPECT_EQ(line.rfind(outer, 0), 0u) << line;
        EXPECT_NE(line.find("|2|1|1|0|0|5001"), std::string::npos) << "version 2, register, good, no flags: " << line;
        with_ttl3 += line.find(outer + "3|") == 0;
        with_ttl1 += line.find(outer + "1|") == 0;
    }
    EXPECT_EQ(with_ttl3, 5) << registers.output();
    EXPECT_EQ(with_ttl1, 3) << registers.output();

    uint32_t mrt[13] = {};
    ASSERT_TRUE(read_exported(mgr.pid(), "mrtstat", &mrt));
    EXPECT_EQ(mrt[2], 1u) << "one upcall";
    EXPECT_GE(mrt[0], 8u) << "cache lookups";
    EXPECT_EQ(mrt[6], 0u) << "no packet on a wrong interface";
    uint64_t igmp[9] = {};
    ASSERT_TRUE(read_exported(mgr.pid(), "igmpstat", &igmp));
    EXPECT_GE(igmp[5], 2u) << "reports received";
    EXPECT_EQ(igmp[2], 0u) << "no bad checksums from Linux";
}

}  // namespace
