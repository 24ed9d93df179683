// IPv4 configured and watched with the tools, against the Linux kernel across a TAP (the
// peer fixture: Linux 192.0.2.1/24 in a namespace, the manager's ltap0 192.0.2.2/24): ifconfig
// shows the address with its mask and broadcast address, takes it away and gives it back;
// pings cross both ways only while it is there; netstat -r shows the prefix route and the
// neighbour Linux is, netstat -s the IPv4 and ICMP counters the pings moved. Also ifconfig's
// inet forms (masks, broadcast addresses, point-to-point peers, bad command lines) and an ARP
// flood from made-up senders against the learned-entry bound.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

#include "child_run.h"
#include "plat/clib.h"
#include "sys/netif/if_ioctl.h"
#include "peer_env.h"

using namespace peertest;

namespace {

korvan_test::ChildRun tool(const Peer &p, const std::string &path, const std::vector<std::string> &words)
{
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), words.begin(), words.end());
    korvan_test::ChildOptions opt;
    opt.env = {"KORVAN_ROOT=" + p.root()};
    opt.merge_stderr = true;
    return korvan_test::run_child(argv, opt);
}

// The number in front of `what` on a line of netstat -s output (-1: no such line).
long long stat_line(const std::string &out, const std::string &what)
{
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find(what);
        if (at == std::string::npos || at + what.size() != line.size())
            continue;
        return std::atoll(line.c_str());
    }
    return -1;
}

// The count of a histogram line ("\t\techo: 3") of the histogram that follows `title`.
long long histogram_line(const std::string &out, const std::string &title, const std::string &name)
{
    size_t at = out.find("\t" + title + ":\n");
    if (at == std::string::npos)
        return 0;
    std::istringstream in(out.substr(at + title.size() + 3));
    std::string line;
    while (std::getline(in, line) && line.rfind("\t\t", 0) == 0)
        if (line.rfind("\t\t" + name + ": ", 0) == 0)
            return std::atoll(line.c_str() + 4 + name.size());
    return 0;
}

TEST(IpTools, IfconfigNetstatAndPingsAgainstLinux)
{
    std::string why = cannot_run();
    if (!why.empty())
        GTEST_SKIP() << why;
    Peer p;
    ASSERT_TRUE(p.ok());
    auto linux_pings = [&p](int count) {
        return p.in_ns("ping -q -n -c " + std::to_string(count) + " -i 0.2 -W 2 192.0.2.2 >/dev/null 2>&1");
    };

    korvan_test::ChildRun r = tool(p, IFCONFIG, {"ltap0"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_NE(r.out.find("\tinet 192.0.2.2 netmask 0xffffff00 broadcast 192.0.2.255\n"), std::string::npos) << r.out;
    r = tool(p, IFCONFIG, {"lo0"});
    EXPECT_NE(r.out.find("\tinet 127.0.0.1 netmask 0xff000000\n"), std::string::npos) << r.out;

    // Taken away: the address, its route, and Linux's pings get no answer. A routing-socket
    // listener hears the address and its prefix route go, then come back.
    Program monitor({ROUTE, "-n", "monitor"});
    // Listening once it hears a question of another client (every listener hears the answers).
    bool listening = false;
    for (int i = 0; i < 50 && !listening; i++) {
        tool(p, ROUTE, {"-n", "get", "127.0.0.1"});
        listening = monitor.wait_for("RTM_GET", 1);
    }
    ASSERT_TRUE(listening) << monitor.output();
    r = tool(p, IFCONFIG, {"ltap0", "inet", "192.0.2.2", "-alias"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    r = tool(p, IFCONFIG, {"ltap0"});
    EXPECT_EQ(r.out.find("inet 192.0.2.2"), std::string::npos) << r.out;
    r = tool(p, NETSTAT, {"-rn", "-f", "inet"});
    EXPECT_EQ(r.out.find("192.0.2"), std::string::npos) << r.out;
    EXPECT_NE(linux_pings(1), 0) << "an answer without the address";

    // Given back with ifconfig's prefix form.
    r = tool(p, IFCONFIG, {"ltap0", "inet", "192.0.2.2/24"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    r = tool(p, IFCONFIG, {"ltap0"});
    EXPECT_NE(r.out.find("\tinet 192.0.2.2 netmask 0xffffff00 broadcast 192.0.2.255\n"), std::string::npos) << r.out;
    EXPECT_TRUE(monitor.wait_for("RTM_NEWADDR", 10)) << monitor.output();
    monitor.drain(500);
    for (const char *heard : {"RTM_DELADDR: address being removed from iface", "RTM_DELETE: Delete Route",
                              "RTM_NEWADDR: address being added to iface", "RTM_ADD: Add Route"})
        EXPECT_NE(monitor.output().find(heard), std::string::npos) << heard << " in\n" << monitor.output();
    EXPECT_NE(monitor.output().find(" 192.0.2.0 "), std::string::npos) << "the prefix route\n" << monitor.output();
    r = tool(p, NETSTAT, {"-s"});
    long long echo_in0 = histogram_line(r.out, "Input histogram", "echo");
    long long replies_out0 = histogram_line(r.out, "Output histogram", "echo reply");
    long long replies_in0 = histogram_line(r.out, "Input histogram", "echo reply");
    long long ours0 = stat_line(r.out, "packets for this host");
    ASSERT_GE(ours0, 0) << r.out;

    EXPECT_EQ(linux_pings(3), 0) << "Linux's pings answered";
    Program ping(p.via_manager({PING, "-n", "-c", "2", "-i", "0.2", "-W", "2", kLinuxAddr}));
    EXPECT_EQ(ping.wait_exit(), 0) << ping.output();
    EXPECT_NE(ping.output().find("2 received"), std::string::npos) << ping.output();

    // The route and the neighbour.
    r = tool(p, NETSTAT, {"-rn", "-f", "inet"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    std::string mac;
    shell("ip -n " + p.ns() + " -o link show " + p.tap() + " | sed 's/.*link\\/ether \\([0-9a-f:]*\\).*/\\1/'", &mac);
    mac.erase(mac.find_last_not_of("\n ") + 1);
    bool prefix = false, neighbour = false;
    std::istringstream rin(r.out);
    std::string line;
    while (std::getline(rin, line)) {
        std::istringstream w(line);
        std::string dst, gw, flags;
        w >> dst >> gw >> flags;
        if (line.find("ltap0") == std::string::npos)
            continue;
        prefix |= dst.rfind("192.0.2", 0) == 0 && dst.find("/24") != std::string::npos && flags.find('U') != std::string::npos;
        neighbour |= dst == "192.0.2.1" && gw == mac && flags.find('L') != std::string::npos;
    }
    EXPECT_TRUE(prefix) << r.out;
    EXPECT_TRUE(neighbour) << "Linux's address resolved to " << mac << ":\n" << r.out;

    // What the pings moved.
    r = tool(p, NETSTAT, {"-s"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_NE(r.out.find("ip:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("icmp:\n"), std::string::npos) << r.out;
    EXPECT_GE(histogram_line(r.out, "Input histogram", "echo") - echo_in0, 3) << r.out;
    EXPECT_GE(histogram_line(r.out, "Output histogram", "echo reply") - replies_out0, 3) << r.out;
    EXPECT_GE(histogram_line(r.out, "Input histogram", "echo reply") - replies_in0, 2) << r.out;
    EXPECT_GE(stat_line(r.out, "packets for this host") - ours0, 5) << r.out;
    EXPECT_EQ(stat_line(r.out, "bad header checksums"), 0) << r.out;
    EXPECT_GE(stat_line(r.out, "message responses generated"), 3) << r.out;
}

// The neighbour table with the arp tool (entries learnt, static, temporary, deleted; a
// permanent entry Linux cannot overwrite), a second address on the link that keeps the prefix
// when the first goes, and pings of this host itself (the route to an own address goes through
// lo0, and 127.0.0.1 from a client).
TEST(IpTools, ArpToolAliasesAndPingsOfOurselves)
{
    std::string why = cannot_run();
    if (!why.empty())
        GTEST_SKIP() << why;
    Peer p;
    ASSERT_TRUE(p.ok());
    std::string linux_mac;
    shell("ip -n " + p.ns() + " -o link show " + p.tap() + " | sed 's/.*link\\/ether \\([0-9a-f:]*\\).*/\\1/'",
          &linux_mac);
    linux_mac.erase(linux_mac.find_last_not_of("\n ") + 1);
    ASSERT_EQ(p.in_ns("ping -q -n -c 1 -W 2 192.0.2.2 >/dev/null"), 0);

    korvan_test::ChildRun r = tool(p, ARP, {"-a"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_NE(r.out.find("192.0.2.1 at " + linux_mac + " on ltap0 expires in "), std::string::npos) << r.out;
    r = tool(p, ARP, {"192.0.2.1"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(r.out.rfind("192.0.2.1 at " + linux_mac + " on ltap0 expires in ", 0), 0u) << r.out;

    // A static entry: used for output, never overwritten from the wire.
    r = tool(p, ARP, {"-s", "192.0.2.50", "02:00:00:00:00:50"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    r = tool(p, ARP, {"192.0.2.50"});
    EXPECT_EQ(r.out, "192.0.2.50 at 02:00:00:00:00:50 on ltap0 permanent\n");
    Program dump({"/bin/sh", "-c",
                  "exec ip netns exec " + p.ns() + " tcpdump -l -n -e -i " + p.tap() + " ether dst 02:00:00:00:00:50 2>&1"});
    ASSERT_TRUE(dump.wait_for("listening on", 10)) << dump.output();
    Program ping(p.via_manager({PING, "-n", "-c", "1", "-W", "1", "192.0.2.50"}));
    ping.wait_exit();
    EXPECT_TRUE(dump.wait_for("192.0.2.2 > 192.0.2.50: ICMP echo request", 10))
        << "our echo request to the static address\n" << dump.output();
    std::string claim = "from scapy.all import *; sendp(Ether(dst='02:00:00:00:00:02', src='02:00:00:00:00:66')/"
                        "ARP(op=2, hwsrc='02:00:00:00:00:66', psrc='192.0.2.50', hwdst='02:00:00:00:00:02', "
                        "pdst='192.0.2.2'), iface='" + p.tap() + "', verbose=0)";
    EXPECT_EQ(p.in_ns("/usr/bin/python3 -c \"" + claim + "\""), 0);
    r = tool(p, ARP, {"192.0.2.50"});
    EXPECT_EQ(r.out, "192.0.2.50 at 02:00:00:00:00:50 on ltap0 permanent\n") << "kept";
    for (int i = 0; i < 50 && p.manager().log_text().find("tried to overwrite permanent arp info for 192.0.2.50") ==
                                  std::string::npos; i++)
        usleep(100000);
    EXPECT_NE(p.manager().log_text().find("02:00:00:00:00:66 tried to overwrite permanent arp info for 192.0.2.50"),
              std::string::npos)
        << p.manager().log_text();
    // Temporary, then deleted.
    r = tool(p, ARP, {"-s", "192.0.2.50", "02:00:00:00:00:51", "temp"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    r = tool(p, ARP, {"192.0.2.50"});
    EXPECT_EQ(r.out.rfind("192.0.2.50 at 02:00:00:00:00:51 on ltap0 expires in 1", 0), 0u) << r.out;
    r = tool(p, ARP, {"-d", "192.0.2.50"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    r = tool(p, ARP, {"192.0.2.50"});
    EXPECT_EQ(r.exit_code(), 1) << r.describe();
    r = tool(p, ARP, {"-d", "192.0.2.77"});
    EXPECT_EQ(r.exit_code(), 1) << "no entry: " << r.describe();
    r = tool(p, ARP, {"-s", "203.0.113.1", "02:00:00:00:00:52"});
    EXPECT_EQ(r.exit_code(), 1) << "not on an attached network: " << r.describe();
    r = tool(p, ARP, {"-s", "192.0.2.51", "02:00:00:00:00"});
    EXPECT_EQ(r.exit_code(), 1) << r.describe();
    r = tool(p, ARP, {"-d", "-a"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    r = tool(p, ARP, {"-a"});
    EXPECT_EQ(r.out.find("192.0.2.1 at"), std::string::npos) << "learnt entries gone\n" << r.out;

    // A second address: answered beside the first, and holding the prefix once the first goes.
    r = tool(p, IFCONFIG, {"ltap0", "inet", "192.0.2.3/24", "alias"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(p.in_ns("ping -q -n -c 1 -W 2 192.0.2.3 >/dev/null"), 0);
    r = tool(p, IFCONFIG, {"ltap0", "inet", "192.0.2.2", "-alias"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(p.in_ns("ping -q -n -c 1 -W 2 192.0.2.3 >/dev/null"), 0) << "the prefix moved to the other address";
    EXPECT_NE(p.in_ns("ping -q -n -c 1 -W 1 192.0.2.2 >/dev/null"), 0);
    r = tool(p, NETSTAT, {"-rn", "-f", "inet"});
    EXPECT_NE(r.out.find("192.0.2.0/24       link#"), std::string::npos) << r.out;

    // This host pings itself: its own address through lo0, and 127.0.0.1.
    for (const char *self : {"192.0.2.3", "127.0.0.1"}) {
        Program own(p.via_manager({PING, "-n", "-c", "2", "-i", "0.2", "-W", "2", self}));
        EXPECT_EQ(own.wait_exit(), 0) << self << "\n" << own.output();
        EXPECT_NE(own.output().find("2 received"), std::string::npos) << own.output();
    }
    r = tool(p, NETSTAT, {"-rn", "-f", "inet"});
    bool local = false;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string dst;
        w >> dst;
        local |= dst == "192.0.2.3" && line.find("lo0") != std::string::npos;
    }
    EXPECT_TRUE(local) << "the route to our own address leads through lo0\n" << r.out;
}

// The manager's resident memory in kB (/proc), -1 when it cannot be read.
long rss_kb(int pid)
{
    std::string out;
    shell("awk '/^VmRSS:/ {print $2}' /proc/" + std::to_string(pid) + "/status", &out);
    return out.empty() ? -1 : std::atol(out.c_str());
}

long long sysctl_value(const Peer &p, const std::string &name)
{
    korvan_test::ChildRun r = tool(p, SYSCTL, {"-n", name});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    return std::atoll(r.out.c_str());
}

size_t arp_entries(const Peer &p)
{
    korvan_test::ChildRun r = tool(p, ARP, {"-a"});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    size_t n = 0;
    for (size_t at = r.out.find('\n'); at != std::string::npos; at = r.out.find('\n', at + 1))
        n++;
    return n;
}

// Ten thousand ARP requests for our three addresses from made-up senders (scapy in Linux's
// namespace, at the TAP's pace): every entry they make is a learned one, so the table stops at
// net.inet.arp.maxlearned (lowered here below what the three prefixes hold), the rest is counted
// as refused, the manager's memory stays bounded, and Linux, asking for us while the flood
// runs, is answered and resolved all the same. With a short lifetime the timer then frees the
// learned entries.
TEST(IpTools, ArpFloodFromManySendersStaysBounded)
{
    std::string why = cannot_run();
    if (!why.empty())
        GTEST_SKIP() << why;
    Peer p;
    ASSERT_TRUE(p.ok());
    constexpr int kBound = 300;
    for (const char *a : {"198.51.100.2/24", "203.0.113.2/24"}) {
        korvan_test::ChildRun r = tool(p, IFCONFIG, {"ltap0", "inet", a, "alias"});
        ASSERT_EQ(r.exit_code(), 0) << r.describe();
    }
    EXPECT_EQ(sysctl_value(p, "net.inet.arp.maxlearned"), 4096) << "the default";
    for (const char *bad : {"net.inet.arp.maxlearned=-1", "net.inet.arp.prune=0"}) {
        korvan_test::ChildRun r = tool(p, SYSCTL, {bad});
        EXPECT_NE(r.exit_code(), 0) << bad << " taken: " << r.describe();
    }
    EXPECT_EQ(sysctl_value(p, "net.inet.arp.prune"), 300);
    for (const std::string &set : {"net.inet.arp.maxlearned=" + std::to_string(kBound), std::string("net.inet.arp.keep=4"),
                                   std::string("net.inet.arp.prune=1"), std::string("net.inet.arp.refresh=2")}) {
        korvan_test::ChildRun r = tool(p, SYSCTL, {set});
        ASSERT_EQ(r.exit_code(), 0) << r.describe();
    }
    ASSERT_EQ(sysctl_value(p, "net.inet.arp.maxlearned"), kBound);
    long long refused0 = sysctl_value(p, "net.inet.arp.refused");
    size_t entries0 = arp_entries(p);
    long rss0 = rss_kb(p.manager().pid());

    // Neither side knows the other when the flood starts; Linux pings across it.
    tool(p, ARP, {"-d", kLinuxAddr});
    p.in_ns("ip neigh flush dev " + p.tap());
    Program ping({"/bin/sh", "-c", "exec ip netns exec " + p.ns() + " ping -n -c 20 -i 0.1 -W 1 " + kOurAddr});
    std::string sent;
    ASSERT_EQ(shell("ip netns exec " + p.ns() + " /usr/bin/python3 " + ARP_FLOOD + " " + p.tap() +
                        " 10000 ff:ff:ff:ff:ff:ff 192.0.2.2 198.51.100.2 203.0.113.2",
                    &sent),
              0)
        << sent;
    long long learned = sysctl_value(p, "net.inet.arp.learned");
    long long refused = sysctl_value(p, "net.inet.arp.refused");
    size_t entries = arp_entries(p);
    long rss1 = rss_kb(p.manager().pid());
    ping.wait_exit();
    std::printf("flood: %s; entries %zu -> %zu, learned %lld, refused %lld, manager RSS %ld kB -> %ld kB\n",
                sent.substr(0, sent.find('\n')).c_str(), entries0, entries, learned, refused - refused0, rss0, rss1);
    EXPECT_EQ(sent.rfind("sent ", 0), 0u) << sent;
    EXPECT_LE(learned, kBound);
    EXPECT_GT(refused, refused0) << "the bound was reached and refusals counted";
    EXPECT_LE(entries, size_t(kBound) + entries0 + 2) << "the table stops at the bound";
    EXPECT_GT(entries, entries0 + 50) << "the flood reached ARP";
    EXPECT_LT(rss1 - rss0, 32 * 1024) << "memory stays bounded";
    EXPECT_EQ(ping.output().find(" 0 received"), std::string::npos) << "Linux answered across the flood\n"
                                                                     << ping.output();

    // Both ways afterwards, and the learned entries freed at their (short) expiry while the
    // used one stays in use.
    EXPECT_EQ(p.in_ns(std::string("ping -q -n -c 3 -i 0.2 -W 2 ") + kOurAddr + " >/dev/null"), 0);
    Program ours(p.via_manager({PING, "-n", "-c", "3", "-i", "0.2", "-W", "2", kLinuxAddr}));
    EXPECT_EQ(ours.wait_exit(), 0) << ours.output();
    EXPECT_NE(ours.output().find("3 received"), std::string::npos) << ours.output();
    for (int i = 0; i < 100 && sysctl_value(p, "net.inet.arp.learned") > 0; i++)
        usleep(200000);
    EXPECT_EQ(sysctl_value(p, "net.inet.arp.learned"), 0) << "learned entries expire";
    EXPECT_LE(arp_entries(p), entries0 + 2);
    EXPECT_EQ(p.in_ns(std::string("ping -q -n -c 2 -i 0.2 -W 2 ") + kOurAddr + " >/dev/null"), 0);
}

// The line of `ifconfig NAME` that shows an address ("" when it is not there).
std::string inet_line(const Peer &p, const std::string &ifname, const std::string &addr)
{
    korvan_test::ChildRun r = tool(p, IFCONFIG, {ifname});
    std::string want = "\tinet " + addr + " ";
    size_t at = r.out.find(want);
    if (at == std::string::npos)
        return "";
    return r.out.substr(at + 1, r.out.find('\n', at) - at - 1);
}

// netstat -rn's IPv4 route to a destination, as "DESTINATION GATEWAY FLAGS ... IFACE" ("" when none).
std::string route_line(const Peer &p, const std::string &dst)
{
    korvan_test::ChildRun r = tool(p, NETSTAT, {"-rn", "-f", "inet"});
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string d;
        w >> d;
        if (d == dst)
            return line;
    }
    return "";
}

// One of the manager's address requests that read an address of an interface (SIOCGIFNETMASK,
// SIOCGIFBRDADDR, SIOCGIFDSTADDR): the address as text, or the errno's name.
std::string ask_address(const char *ifname, uint32_t cmd)
{
    int s = clib_socket(PLAT_AF_INET, PLAT_SOCK_DGRAM, 0);
    if (s < 0)
        return "no socket";
    struct ifreq r;
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.ifr_name, ifname, sizeof r.ifr_name - 1);
    int rc = clib_ioctl(s, cmd, &r);
    int error = errno;
    clib_close(s);
    if (rc != 0)
        return strerror(error);
    auto *a = reinterpret_cast<const uint8_t *>(&r.ifr_addr);
    return std::to_string(a[4]) + "." + std::to_string(a[5]) + "." + std::to_string(a[6]) + "." + std::to_string(a[7]);
}

// ifconfig's inet forms: malformed command lines refused with a message before anything
// changes; a netmask dotted and in hex; a broadcast address set explicitly, which Linux's ping
// -b then reaches (and does not before); a point-to-point peer given as a second address and
// with dest, its host route in netstat -r; aliases removed with -alias and delete.
TEST(IpTools, IfconfigInetFormsAgainstLinux)
{
    std::string why = cannot_run();
    if (!why.empty())
        GTEST_SKIP() << why;
    Peer p;
    ASSERT_TRUE(p.ok());
    korvan_test::ChildRun r = tool(p, IFCONFIG, {"gif0", "create"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    r = tool(p, IFCONFIG, {"gif0", "inet", "203.0.113.1", "203.0.113.9"});
    ASSERT_EQ(r.exit_code(), 0) << "the two-address form: " << r.describe();

    struct Bad {
        std::vector<std::string> words;
        const char *says;
    };
    const Bad bad[] = {
        {{"ltap0", "inet"}, "an address is missing"},
        {{"ltap0", "inet", "192.0.2.300"}, "not an IPv4 address"},
        {{"ltap0", "inet", "192.0.2.9/33"}, "not an IPv4 address"},
        {{"ltap0", "inet", "192.0.2.9/"}, "not an IPv4 address"},
        {{"ltap0", "inet", "192.0.2.9/24x"}, "not an IPv4 address"},
        {{"ltap0", "inet", "192.0.2.9", "netmask"}, "a mask is missing"},
        {{"ltap0", "inet", "192.0.2.9", "netmask", "255.0.255.0"}, "not a netmask"},
        {{"ltap0", "inet", "192.0.2.9", "netmask", "0xffffff0g"}, "not a netmask"},
        {{"ltap0", "inet", "192.0.2.9", "netmask", "0x1ffffff00"}, "not a netmask"},
        {{"ltap0", "inet", "192.0.2.9", "netmask", "0x"}, "not a netmask"},
        {{"ltap0", "inet", "192.0.2.9/24", "netmask", "255.255.255.0"}, "the prefix is given twice"},
        {{"ltap0", "inet", "192.0.2.9", "netmask", "255.255.255.0", "netmask", "255.255.0.0"}, "given twice"},
        {{"ltap0", "inet", "192.0.2.9", "broadcast"}, "an address is missing"},
        {{"ltap0", "inet", "192.0.2.9", "broadcast", "192.0.2"}, "not an IPv4 address"},
        {{"ltap0", "inet", "192.0.2.9", "broadcast", "192.0.2.255/24"}, "not an IPv4 address"},
        {{"ltap0", "inet", "192.0.2.9", "dest", "192.0.2.1"}, "not a point-to-point interface"},
        {{"ltap0", "inet", "192.0.2.9", "192.0.2.1"}, "not a point-to-point interface"},
        {{"gif0", "inet", "203.0.113.1", "broadcast", "203.0.113.255"}, "not a broadcast interface"},
        {{"gif0", "inet", "203.0.113.1", "dest"}, "an address is missing"},
        {{"gif0", "inet", "203.0.113.1", "203.0.113.9", "dest", "203.0.113.10"}, "the peer is given twice"},
        {{"ltap0", "inet", "192.0.2.9", "broadcast", "192.0.2.255", "dest", "192.0.2.1"}, "one or the other"},
        {{"ltap0", "inet", "192.0.2.9", "alias", "-alias"}, "given once"},
        {{"ltap0", "inet", "192.0.2.2", "delete", "netmask", "255.255.255.0"}, "take the address alone"},
        {{"ltap0", "inet", "192.0.2.9", "bogus"}, "unknown word"},
        {{"ltap0", "inet", "192.0.2.9", "192.0.2.8", "192.0.2.7"}, "unknown word"},
    };
    auto state = [&p] {
        return tool(p, IFCONFIG, {}).out + tool(p, NETSTAT, {"-rn", "-f", "inet"}).out;
    };
    std::string before = state();
    for (const Bad &b : bad) {
        std::string line;
        for (const std::string &w : b.words)
            line += " " + w;
        r = tool(p, IFCONFIG, b.words);
        EXPECT_EQ(r.exit_code(), 2) << line << ": " << r.describe();
        EXPECT_EQ(r.out.rfind("ifconfig: ", 0), 0u) << line << ": " << r.out;
        EXPECT_NE(r.out.find(b.says), std::string::npos) << line << ": " << r.out;
    }
    EXPECT_EQ(state(), before) << "the manager untouched";

    // Netmasks dotted and in hex, their broadcast addresses and prefix routes.
    r = tool(p, IFCONFIG, {"ltap0", "inet", "198.51.100.2", "netmask", "255.255.255.128", "alias"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    r = tool(p, IFCONFIG, {"ltap0", "inet", "198.51.100.130", "netmask", "0xffffff80"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(inet_line(p, "ltap0", "198.51.100.2"), "inet 198.51.100.2 netmask 0xffffff80 broadcast 198.51.100.127");
    EXPECT_EQ(inet_line(p, "ltap0", "198.51.100.130"),
              "inet 198.51.100.130 netmask 0xffffff80 broadcast 198.51.100.255");
    EXPECT_NE(route_line(p, "198.51.100.0/25"), "") << tool(p, NETSTAT, {"-rn", "-f", "inet"}).out;
    EXPECT_NE(route_line(p, "198.51.100.128/25"), "") << tool(p, NETSTAT, {"-rn", "-f", "inet"}).out;
    EXPECT_EQ(inet_line(p, "ltap0", "192.0.2.2"), "inet 192.0.2.2 netmask 0xffffff00 broadcast 192.0.2.255")
        << "the first address keeps its own";

    // -alias and delete.
    r = tool(p, IFCONFIG, {"ltap0", "inet", "198.51.100.130", "delete"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    r = tool(p, IFCONFIG, {"ltap0", "inet", "198.51.100.2", "-alias"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(inet_line(p, "ltap0", "198.51.100.130"), "");
    EXPECT_EQ(inet_line(p, "ltap0", "198.51.100.2"), "");
    EXPECT_EQ(route_line(p, "198.51.100.128/25"), "");
    EXPECT_EQ(route_line(p, "198.51.100.0/25"), "");
    r = tool(p, IFCONFIG, {"ltap0", "inet", "198.51.100.2", "delete"});
    EXPECT_EQ(r.exit_code(), 1) << "no such address: " << r.describe();

    // A broadcast address of our choosing: Linux, sending to 192.0.2.127 as to a broadcast
    // address (its neighbour entry the broadcast hardware address), reaches us only once it is
    // set.
    ASSERT_EQ(p.in_ns("ip neigh replace 192.0.2.127 lladdr ff:ff:ff:ff:ff:ff dev " + p.tap() + " nud permanent"), 0);
    auto linux_broadcast_ping = [&p] {
        std::string out;
        shell("ip netns exec " + p.ns() + " ping -b -n -c 2 -i 0.3 -W 1 192.0.2.127 2>&1", &out);
        return out;
    };
    std::string out = linux_broadcast_ping();
    EXPECT_NE(out.find(" 0 received"), std::string::npos) << "192.0.2.127 is none of ours yet\n" << out;
    r = tool(p, IFCONFIG, {"ltap0", "inet", "192.0.2.2", "broadcast", "192.0.2.127"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(inet_line(p, "ltap0", "192.0.2.2"), "inet 192.0.2.2 netmask 0xffffff00 broadcast 192.0.2.127");
    EXPECT_EQ(ask_address("ltap0", SIOCGIFBRDADDR), "192.0.2.127");
    EXPECT_EQ(ask_address("ltap0", SIOCGIFNETMASK), "255.255.255.0");
    EXPECT_EQ(ask_address("ltap0", SIOCGIFDSTADDR), strerror(EINVAL)) << "no peer on a broadcast interface";
    EXPECT_NE(route_line(p, "192.0.2.0/24"), "") << "the prefix route stays";
    out = linux_broadcast_ping();
    EXPECT_NE(out.find("from 192.0.2.2"), std::string::npos) << out;
    EXPECT_EQ(out.find(" 0 received"), std::string::npos) << "answered to the broadcast set\n" << out;
    // A new prefix length derives the broadcast address again.
    r = tool(p, IFCONFIG, {"ltap0", "inet", "192.0.2.2/25"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(inet_line(p, "ltap0", "192.0.2.2"), "inet 192.0.2.2 netmask 0xffffff80 broadcast 192.0.2.127");
    EXPECT_NE(route_line(p, "192.0.2.0/25"), "");
    EXPECT_EQ(route_line(p, "192.0.2.0/24"), "") << "the old prefix route went";

    // The peer of a point-to-point interface: a host route to it, moved when it changes.
    EXPECT_EQ(inet_line(p, "gif0", "203.0.113.1"), "inet 203.0.113.1 netmask 0xffffff00 --> 203.0.113.9");
    std::string host = route_line(p, "203.0.113.9");
    EXPECT_NE(host.find("gif0"), std::string::npos) << tool(p, NETSTAT, {"-rn", "-f", "inet"}).out;
    EXPECT_NE(host.find('H'), std::string::npos) << host;
    r = tool(p, IFCONFIG, {"gif0", "inet", "203.0.113.1", "dest", "203.0.113.10"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(inet_line(p, "gif0", "203.0.113.1"), "inet 203.0.113.1 netmask 0xffffff00 --> 203.0.113.10");
    EXPECT_EQ(ask_address("gif0", SIOCGIFDSTADDR), "203.0.113.10");
    EXPECT_EQ(ask_address("gif0", SIOCGIFBRDADDR), strerror(EINVAL));
    EXPECT_EQ(route_line(p, "203.0.113.9"), "");
    EXPECT_NE(route_line(p, "203.0.113.10").find("gif0"), std::string::npos)
        << tool(p, NETSTAT, {"-rn", "-f", "inet"}).out;
    r = tool(p, IFCONFIG, {"gif0", "inet", "203.0.113.5/30", "dest", "203.0.113.6", "alias"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(inet_line(p, "gif0", "203.0.113.5"), "inet 203.0.113.5 netmask 0xfffffffc --> 203.0.113.6");
    EXPECT_NE(route_line(p, "203.0.113.6").find("gif0"), std::string::npos);
    r = tool(p, IFCONFIG, {"gif0", "inet", "203.0.113.1", "delete"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(inet_line(p, "gif0", "203.0.113.1"), "");
    EXPECT_EQ(route_line(p, "203.0.113.10"), "");
    EXPECT_NE(route_line(p, "203.0.113.6"), "") << "the other address keeps its peer";
}

}  // namespace
