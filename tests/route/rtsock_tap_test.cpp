// The routing table of a running stack against the Linux kernel across a TAP device in a
// namespace the test makes: the stack (its TAP driver loaded with -d) has 192.0.2.2/24 on
// ltap0, Linux 192.0.2.1/24, and 203.0.113.0/24 is routed through 192.0.2.1 with the route
// tool. route monitor hears the neighbour entry ARP clones when Linux pings, and the redirects
// scapy sends from the gateway (applied) and from another host (refused with EINVAL and
// counted); netstat, route get and sysctl show the results. The tools are client processes
// of the stack; its address is set in the stack (no IPv4 socket serves address ioctls yet).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "build_dir.h"
#include "child_run.h"
#include "stack_child.h"
#include "sys/kern/proc.h"
#include "sys/kern/stk_ctl.h"
#include "sys/netif/if.h"
#include "sys/netif/if_ioctl.h"
#include "sys/netinet/in_var.h"
#include "shell.h"

namespace {

using korvan_test::sh;

// A namespace and a TAP device named after the test process; the test's parent makes and
// removes them, the child that runs the stack learns the name from its environment.
struct Link {
    std::string ns, dev;
    bool owner = false;
    Link()
    {
        const char *given = std::getenv("KORVAN_RT_LINK");
        ns = dev = given != nullptr ? given : "krt" + std::to_string(getpid() % 100000);
        if (given != nullptr)
            return;
        owner = true;
        setenv("KORVAN_RT_LINK", ns.c_str(), 1);
        sh("ip netns del " + ns + " 2>/dev/null; ip link del " + dev + " 2>/dev/null");
    }
    ~Link()
    {
        if (owner)
            sh("ip link del " + dev + " 2>/dev/null; ip netns del " + ns + " 2>/dev/null");
    }
    std::string in(const std::string &cmd) const { return "ip netns exec " + ns + " " + cmd; }
};

// ltap0 gets 192.0.2.2/24 (in_control's SIOCAIFADDR, as an IPv4 socket's ioctl would bring it).
int add_address()
{
    int err = -1;
    stack_test::in_stack([&] {
        struct ifnet *ifp = ifunit("ltap0");
        ASSERT_NE(ifp, nullptr);
        struct in_aliasreq r;
        std::memset(&r, 0, sizeof r);
        std::strncpy(r.ifra_name, "ltap0", sizeof r.ifra_name - 1);
        sockaddr_in_init(&r.ifra_addr, hton32(0xc0000202), 0);
        sockaddr_in_init(&r.ifra_mask, hton32(0xffffff00), 0);
        struct lwp *p0 = stk_ctl.proc0;
        proc0_getprivs(p0);
        err = in_control(nullptr, SIOCAIFADDR, &r, ifp, p0);
        proc0_remprivs(p0);
    });
    return err;
}

korvan_test::ChildRun tool(const std::string &name, std::vector<std::string> args)
{
    args.insert(args.begin(), korvan_test::build_path("tools/" + name + "/" + name));
    korvan_test::ChildOptions o;
    o.merge_stderr = true;
    o.timeout_ms = 30000;
    return korvan_test::run_child(args, o);
}

// route monitor as a child process, its output read line by line with a bound.
class Monitor {
public:
    Monitor()
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            std::string path = korvan_test::build_path("tools/route/route");
            execl(path.c_str(), path.c_str(), "monitor", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        fd_ = out[0];
    }
    ~Monitor()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            korvan_test::wait_bounded(pid_, 10000, &st);
        }
        if (fd_ >= 0)
            close(fd_);
    }
    // The lines up to and including the first of a message that holds every one of `words`
    // (messages end with an empty line); false when none comes within 20 s.
    bool until(const std::vector<std::string> &words, std::string *message = nullptr)
    {
        for (;;) {
            std::string msg;
            if (!next_message(&msg))
                return false;
            bool all = true;
            for (const std::string &w : words)
                all = all && msg.find(w) != std::string::npos;
            if (all) {
                if (message != nullptr)
                    *message = msg;
                return true;
            }
        }
    }
    bool printing() { return next_message(nullptr, 200); }
    const std::string &seen() const { return seen_; }

private:
    bool next_message(std::string *msg, int timeout_ms = 20000)
    {
        for (;;) {
            size_t end = buf_.find("\n\n");
            if (end != std::string::npos) {
                if (msg != nullptr)
                    *msg = buf_.substr(0, end + 1);
                seen_ += buf_.substr(0, end + 2);
                buf_.erase(0, end + 2);
                return true;
            }
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) != 1)
                return false;
            char b[1024];
            ssize_t n = read(fd_, b, sizeof b);
            if (n <= 0)
                return false;
            buf_.append(b, static_cast<size_t>(n));
        }
    }
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buf_, seen_;
};

// An ICMP redirect (host) from `from` to us, for `dst`, to `gateway`, sent by scapy on the
// Linux side.
int send_redirect(const Link &l, const char *from, const char *dst, const char *gateway)
{
    std::string py = "from scapy.all import *; conf.verb=0; "
                     "sendp(Ether(dst='02:00:00:00:00:01')/IP(src='" + std::string(from) +
                     "',dst='192.0.2.2')/ICMP(type=5,code=1,gw='" + gateway +
                     "')/IP(src='192.0.2.2',dst='" + dst + "')/UDP(sport=4000,dport=4001), iface='" + l.dev + "')";
    return sh(l.in("/usr/bin/python3 -c \"" + py + "\""));
}

void scenario(const Link &l)
{
    // The driver holds the device: it may go into the namespace now.
    ASSERT_EQ(sh("ip link set " + l.dev + " netns " + l.ns), 0);
    ASSERT_EQ(sh(l.in("sysctl -qw net.ipv6.conf." + l.dev + ".disable_ipv6=1")), 0);
    ASSERT_EQ(sh(l.in("ip addr add 192.0.2.1/24 dev " + l.dev)), 0);
    ASSERT_EQ(sh(l.in("ip link set " + l.dev + " up")), 0);
    ASSERT_EQ(add_address(), 0);
    auto r = tool("ifconfig", {"ltap0", "up"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    Monitor mon;
    // Until the monitor listens, ask again: it hears every answer once its socket is open.
    bool listening = false;
    for (int i = 0; i < 50 && !listening; i++) {
        tool("route", {"get", "192.0.2.3"});
        listening = mon.printing();
    }
    ASSERT_TRUE(listening) << "route monitor prints nothing";

    // The route through 192.0.2.1: its answer, and the neighbour entry ARP clones off the
    // interface route for the gateway.
    r = tool("route", {"add", "-net", "203.0.113.0/24", "192.0.2.1"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(r.out, "add net 203.0.113.0/24: gateway 192.0.2.1\n");
    EXPECT_TRUE(mon.until({"RTM_ADD: Add Route", "HOST", "LLINFO", "CLONED", " 192.0.2.1 "})) << mon.seen();
    EXPECT_TRUE(mon.until({"RTM_ADD: Add Route", "flags:<UP,GATEWAY,DONE,STATIC>",
                           " 203.0.113.0 192.0.2.1 255.255.255.0"}))
        << mon.seen();

    // Linux pings us: the neighbour entry learns its hardware address.
    ASSERT_EQ(sh(l.in("ping -c 1 -W 5 192.0.2.2 >/dev/null")), 0);
    r = tool("netstat", {"-rn"});
    size_t at = r.out.find("\n192.0.2.1 ");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
    EXPECT_EQ(std::count(line.begin(), line.end(), ':'), 5) << "a hardware address as gateway: " << line;
    EXPECT_NE(line.find(" UHLc "), std::string::npos) << line;

    // A redirect from the gateway itself for a host behind it: a dynamic host route.
    ASSERT_EQ(send_redirect(l, "192.0.2.1", "203.0.113.5", "192.0.2.9"), 0);
    EXPECT_TRUE(mon.until({"RTM_REDIRECT", "errno 0", "sockaddrs: <DST,GATEWAY,AUTHOR>",
                           " 203.0.113.5 192.0.2.9 192.0.2.1"}))
        << mon.seen();
    r = tool("route", {"-n", "get", "203.0.113.5"});
    EXPECT_NE(r.out.find("destination: 203.0.113.5\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    gateway: 192.0.2.9\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("DYNAMIC"), std::string::npos) << r.out;

    // One from a host that is not the gateway: refused, announced with EINVAL, counted.
    ASSERT_EQ(send_redirect(l, "192.0.2.77", "203.0.113.6", "192.0.2.9"), 0);
    EXPECT_TRUE(mon.until({"RTM_REDIRECT", "errno 22", " 203.0.113.6 192.0.2.9 192.0.2.77"})) << mon.seen();
    r = tool("route", {"-n", "get", "203.0.113.6"});
    EXPECT_NE(r.out.find("destination: 203.0.113.0\n"), std::string::npos) << "still the network route:\n" << r.out;
    r = tool("sysctl", {"net.route.stats"});
    EXPECT_NE(r.out.find("net.route.stats = { badredirect = 1, dynamic = 1, newgateway = 0, "), std::string::npos)
        << r.out;
}

TEST(RoutingTap, MonitorHearsNeighboursAndRedirects)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a namespace and a TAP device";
    for (const char *t : {"ping", "/usr/bin/python3"})
        ASSERT_EQ(sh(std::string("command -v ") + t + " >/dev/null"), 0) << t << " is missing (scripts/setup)";
    ASSERT_EQ(sh("/usr/bin/python3 -c 'import scapy.all' 2>/dev/null"), 0) << "python3-scapy is missing (scripts/setup)";
    Link l;
    if (l.owner) {
        ASSERT_EQ(sh("ip netns add " + l.ns), 0);
        ASSERT_EQ(sh("ip tuntap add dev " + l.dev + " mode tap"), 0);
    }
    std::string drv = korvan_test::build_path("modules/nmod-ltap.so");
    int status = stack_test::run_stack({"-d", drv, "ifname=" + l.dev + ",mac=02:00:00:00:00:01"},
                                       [&l] { scenario(l); }, 280);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the scenario's child ended with wait status 0x" << std::hex << status;
}

}  // namespace
