// IPv6 multicast routing against Linux hosts: the manager routes between four namespaces, each
// with a TAP to one of its interfaces (A 2001:db8:1::/64 with the sender, B 2001:db8:2::/64
// and C 2001:db8:3::/64 with a listener each, D 2001:db8:4::/64 without one but with the
// rendezvous point). The test's daemon, a client process of the manager on its raw ICMPv6
// socket, learns the listeners from the MLD reports Linux sends and answers the no-cache
// upcall of A's first datagram with one entry to B, C and the register mif. The datagrams
// reach both listeners with the hop limit lowered, none appears on D's link, and each reaches
// the rendezvous point as a PIM register (from the daemon, which the manager handed the whole
// packet) that tshark decodes with a good checksum. Registers sent from D's side to us are
// taken apart: their datagrams reach the listeners as arriving on the register mif, and one
// around an IPv4 header counts as a bad register.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exported_read.h"
#include "ltap_wait.h"
#include "manager.h"
#include "netns.h"
#include "peer_env.h"

using peertest::Program;
using peertest::read_exported;
using peertest::shell;

namespace {

struct Link {
    std::unique_ptr<korvan_test::Netns> ns;
    std::string tap, linux_addr, our_addr;
};

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(Mroute6Peer, ForwardsALinuxSendersGroupToTheLinksWithListeners)
{
    std::string why = peertest::cannot_run();
    if (!why.empty())
        GTEST_SKIP() << why;
    for (const char *tool : {"/usr/bin/python3", "/usr/bin/tcpdump", "/usr/bin/tshark"})
        ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing (scripts/setup installs it)";

    const std::string id = std::to_string(getpid() % 100000);
    constexpr int kLinks = 4;
    Link links[kLinks];
    std::vector<std::string> args;
    for (int i = 0; i < kLinks; i++) {
        std::string n = std::to_string(i + 1);
        // Not "kmr6<pid>": that is the IPv4 multicast test's "kmr<pid>" when its pid is ours after a 6.
        links[i] = {std::make_unique<korvan_test::Netns>("kmr6"), "km6" + id + char('a' + i), "2001:db8:" + n + "::1",
                    "2001:db8:" + n + "::2"};
        ASSERT_TRUE(links[i].ns->ok());
        shell("ip link del " + links[i].tap + " 2>/dev/null");
        ASSERT_EQ(shell("ip tuntap add dev " + links[i].tap + " mode tap"), 0);
        args.insert(args.end(), {"-d", std::string(KORVAN_MODULES_DIR) + "/nmod-ltap.so",
                                 "ifname=" + links[i].tap + ",mac=02:00:00:00:02:0" + n});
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
    for (int i = 0; i < kLinks; i++)
        ASSERT_TRUE(ltap_wait::wait_for_interface("ltap" + std::to_string(i))) << mgr.log_text();
    auto tool = [&](const std::string &cmd) { return shell("KORVAN_ROOT=" + root.path() + " " + cmd + " 2>&1"); };
    for (int i = 0; i < kLinks; i++) {
        const Link &l = links[i];
        const std::string ns = l.ns->name();
        for (const std::string &cmd :
             {"ip link set " + l.tap + " netns " + ns, l.ns->in("sysctl -qw net.ipv6.conf." + l.tap + ".accept_dad=0"),
              l.ns->in("sysctl -qw net.ipv6.conf." + l.tap + ".router_solicitations=0"),
              "ip -n " + ns + " -6 addr add " + l.linux_addr + "/64 dev " + l.tap + " nodad",
              "ip -n " + ns + " link set lo up", "ip -n " + ns + " link set " + l.tap + " up"})
            ASSERT_EQ(shell(cmd + " 2>&1"), 0) << cmd;
        ASSERT_EQ(tool(std::string(IFCONFIG) + " ltap" + std::to_string(i) + " inet6 " + l.our_addr + "/64"), 0);
    }
    // Listener reports carry the router-alert option: a forwarding node takes them in, and the
    // daemon reads them on its socket.
    ASSERT_EQ(tool(std::string(SYSCTL) + " net.inet6.ip6.forwarding=1"), 0);
    for (int i = 0; i < kLinks; i++) {
        std::string out;
        bool ready = false;
        for (int tries = 0; tries < 200 && !ready; tries++) {
            out.clear();
            shell("KORVAN_ROOT=" + root.path() + " " + IFCONFIG + " ltap" + std::to_string(i), &out);
            ready = out.find("inet6 " + links[i].our_addr + " ") != std::string::npos &&
                    out.find("tentative") == std::string::npos;
            if (!ready)
                usleep(100000);
        }
        ASSERT_TRUE(ready) << out;
    }

    const std::string rp = links[3].linux_addr;
    Program daemon({MROUTED6_PROBE, "--rp", rp, links[3].our_addr, "ltap0", "ltap1", "ltap2", "ltap3"});
    ASSERT_TRUE(daemon.wait_for("ready\n", 20)) << daemon.output() << mgr.log_text();

    const std::string group = "ff0e::1:2";
    std::unique_ptr<Program> dump[kLinks];
    for (int i = 1; i < kLinks; i++) {
        dump[i] = std::make_unique<Program>(std::vector<std::string>{
            "/bin/sh", "-c",
            "exec " + links[i].ns->in("tcpdump -l -n -v -i " + links[i].tap + " udp and dst host " + group) + " 2>&1"});
        ASSERT_TRUE(dump[i]->wait_for("listening on", 30)) << dump[i]->output();
    }
    // The registers are written by tcpdump and read by tshark afterwards (a live tshark leaves
    // its capture child behind when it is killed).
    const std::string pcap = root.path() + "/pim.pcap";
    auto registers = std::make_unique<Program>(std::vector<std::string>{
        "/bin/sh", "-c",
        "exec " + links[3].ns->in("tcpdump -Z root -U -n -i " + links[3].tap + " -w " + pcap + " ip6 proto 103") +
            " 2>&1"});
    ASSERT_TRUE(registers->wait_for("listening on", 30)) << registers->output();
    auto listen = [&](int i) {
        return std::make_unique<Program>(
            std::vector<std::string>{"/bin/sh", "-c",
                                     "exec " + links[i].ns->in(std::string("/usr/bin/python3 ") + MCAST6_PEER +
                                                               " listen " + links[i].tap + " " + group + " 5001")});
    };
    std::unique_ptr<Program> on_b = listen(1), on_c = listen(2);
    ASSERT_TRUE(on_b->wait_for("joined", 20)) << on_b->output();
    ASSERT_TRUE(on_c->wait_for("joined", 20)) << on_c->output();
    ASSERT_TRUE(daemon.wait_for("member " + group + " mif 1", 30)) << "no report from B's listener\n"
                                                                   << daemon.output();
    ASSERT_TRUE(daemon.wait_for("member " + group + " mif 2", 30)) << "no report from C's listener\n"
                                                                   << daemon.output();

    Program sender({"/bin/sh", "-c",
                    links[0].ns->in(std::string("/usr/bin/python3 ") + MCAST6_PEER + " send " + links[0].tap + " " +
                                    group + " 5001 5 hello 5")});
    EXPECT_EQ(sender.wait_exit(30), 0) << sender.output();
    EXPECT_TRUE(on_b->wait_for("hello5", 20)) << "B's listener got: " << on_b->output();
    EXPECT_TRUE(on_c->wait_for("hello5", 20)) << "C's listener got: " << on_c->output();
    for (int i = 1; i <= 5; i++) {
        EXPECT_NE(on_b->output().find("hello" + std::to_string(i) + "\n"), std::string::npos) << i;
        EXPECT_NE(on_c->output().find("hello" + std::to_string(i) + "\n"), std::string::npos) << i;
    }
    daemon.wait_for("register ", 10);
    daemon.drain(500);
    EXPECT_NE(daemon.output().find("nocache " + links[0].linux_addr + " " + group + " mif 0\n"), std::string::npos)
        << daemon.output();
    EXPECT_NE(daemon.output().find("mfc " + links[0].linux_addr + " " + group + " parent 0 out 1 2 4\n"),
              std::string::npos)
        << daemon.output();
    for (int i = 1; i < kLinks; i++)
        dump[i]->drain(1000);
    EXPECT_EQ(count(dump[1]->output(), "hlim 4,"), 5) << "B: forwarded with hop limit 5 - 1\n" << dump[1]->output();
    EXPECT_EQ(count(dump[2]->output(), "hlim 4,"), 5) << "C\n" << dump[2]->output();
    EXPECT_EQ(dump[3]->output().find(group + ".5001"), std::string::npos) << "D, a link without listeners, got\n"
                                                                          << dump[3]->output();

    // Every datagram went to the rendezvous point as a register from our address on D:
    // version 2, type 1, a good checksum (over the register's 8 bytes), not a null register,
    // the inner datagram with its hop limit lowered.
    EXPECT_TRUE(daemon.wait_for("register " + links[0].linux_addr + " " + group + " to " + rp, 10)) << daemon.output();
    usleep(1000000);  // (what the kernel took and tcpdump has not written yet)
    registers.reset();
    std::string fields;
    shell("tshark -r " + pcap +
              " -T fields -E 'separator=|' -e ipv6.src -e ipv6.dst -e ipv6.hlim -e pim.version -e pim.type "
              "-e pim.cksum.status -e pim.register_flag.null_register -e udp.dstport 2>/dev/null",
          &fields);
    int good = 0;
    const std::string outer = links[3].our_addr + "," + links[0].linux_addr + "|" + rp + "," + group + "|";
    for (size_t from = 0, nl; (nl = fields.find('\n', from)) != std::string::npos; from = nl + 1) {
        std::string line = fields.substr(from, nl - from);
        if (line.find('|') == std::string::npos)
            continue;
        EXPECT_EQ(line.rfind(outer, 0), 0u) << line;
        EXPECT_NE(line.find(",4|2|1|1|0|5001"), std::string::npos) << line;
        good += line.rfind(outer, 0) == 0 && line.find(",4|2|1|1|0|5001") != std::string::npos;
    }
    EXPECT_EQ(good, 5) << fields;

    // From the rendezvous point's side: registers to our address on D, whose datagrams (from a
    // source of their own) go down to the listeners as arriving on the register mif; one around
    // an IPv4 header is a bad register.
    const std::string source = "2001:db8:9::9";
    Program reg({"/bin/sh", "-c",
                 links[3].ns->in(std::string("/usr/bin/python3 ") + MCAST6_PEER + " register " + rp + " " +
                                 links[3].our_addr + " " + source + " " + group + " 5001 reg 3") +
                     " 2>&1"});
    EXPECT_EQ(reg.wait_exit(30), 0) << reg.output();
    Program v4({"/bin/sh", "-c",
                links[3].ns->in(std::string("/usr/bin/python3 ") + MCAST6_PEER + " register " + rp + " " +
                                links[3].our_addr + " " + source + " " + group + " 5001 v4 1") +
                    " 2>&1"});
    EXPECT_EQ(v4.wait_exit(30), 0) << v4.output();
    EXPECT_TRUE(on_b->wait_for("reg3", 20)) << "B's listener got: " << on_b->output();
    EXPECT_TRUE(on_c->wait_for("reg3", 20)) << "C's listener got: " << on_c->output();
    EXPECT_TRUE(daemon.wait_for("nocache " + source + " " + group + " mif 4\n", 10)) << daemon.output();
    EXPECT_TRUE(daemon.wait_for("mfc " + source + " " + group + " parent 4 out 1 2\n", 10)) << daemon.output();
    uint64_t pim[7] = {};
    ASSERT_TRUE(read_exported(mgr.pid(), "pim6stat", &pim));
    EXPECT_EQ(pim[4], 4u) << "registers received";
    EXPECT_EQ(pim[5], 1u) << "the bad register";
    EXPECT_EQ(pim[2], 0u) << "no bad checksums";
    EXPECT_GE(pim[6], 5u) << "registers sent (whole packets to the daemon)";

    uint64_t mrt[13] = {};
    ASSERT_TRUE(read_exported(mgr.pid(), "mrt6stat", &mrt));
    EXPECT_GE(mrt[2], 6u) << "the no-cache upcall and five whole packets";
    EXPECT_GE(mrt[0], 5u) << "cache lookups";
    EXPECT_EQ(mrt[6], 0u) << "no packet on a wrong mif";
}

}  // namespace
