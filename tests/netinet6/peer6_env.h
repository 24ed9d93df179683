// The IPv6 peer fixture and its tools, shared by the tests against Linux across a TAP: Linux
// 2001:db8::1/64 in a namespace of the test's own, the manager's ltap0 with 2001:db8::2/64 once
// duplicate address detection passed; captures on Linux's side read by tshark, the manager's
// tools and counters, Linux's own counters.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "peer_env.h"
#include "plat/clib.h"
#include "sys/netinet6/icmp6_var.h"

namespace peer6 {

using namespace peertest;

constexpr const char *kLinux6 = "2001:db8::1";
constexpr const char *kOur6 = "2001:db8::2";
constexpr const char *kOurLL = "fe80::ff:fe00:2";
constexpr const char *kOurMac = "02:00:00:00:00:02";

inline korvan_test::ChildRun tool(const Peer &p, const std::string &path, const std::vector<std::string> &words)
{
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), words.begin(), words.end());
    korvan_test::ChildOptions opt;
    opt.env = {"KORVAN_ROOT=" + p.root()};
    opt.merge_stderr = true;
    return korvan_test::run_child(argv, opt);
}

inline bool eventually(const std::function<bool()> &pred, int timeout_s = 20)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

inline std::string trim(std::string s)
{
    s.erase(s.find_last_not_of("\n ") + 1);
    return s;
}

// The manager's ICMPv6 counters (net.inet6.icmp6.stats).
inline std::vector<uint64_t> icmp6_stats(const Peer &p)
{
    const int mib[] = {4, 24, 58, 1};
    std::vector<uint64_t> v(ICMP6_NSTATS, 0);
    size_t len = v.size() * sizeof(uint64_t);
    setenv("KORVAN_ROOT", p.root().c_str(), 1);
    EXPECT_EQ(clib_sysctl(mib, 4, v.data(), &len, nullptr, 0), 0) << std::strerror(errno);
    return v;
}

inline long long sysctl_value(const Peer &p, const std::string &name)
{
    korvan_test::ChildRun r = tool(p, SYSCTL, {"-n", name});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    return std::atoll(r.out.c_str());
}

// A capture on the Linux side of the TAP, read by tshark once stopped.
class Capture {
public:
    explicit Capture(const Peer &p) : file_(p.root() + "/cap" + std::to_string(serial_++) + ".pcap")
    {
        dump_ = std::make_unique<Program>(std::vector<std::string>{
            "/bin/sh", "-c",
            "exec ip netns exec " + p.ns() + " tcpdump -Z root -U -n -i " + p.tap() + " -w " + file_ + " 2>&1"});
        EXPECT_TRUE(dump_->wait_for("listening on", 60)) << dump_->output();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // (it says so a little early)
    }
    void stop()
    {
        if (!dump_)
            return;
        // (Frames the kernel took but tcpdump has not read yet would be lost to the signal.)
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        shell("kill -INT $(pgrep -f 'tcpdump -Z root -U -n -i .* -w " + file_ + "') 2>/dev/null");
        dump_->wait_exit(10);
        dump_.reset();
    }
    // tshark's fields of the frames the filter keeps, one line each (the capture ends at the
    // first question).
    std::string fields(const std::string &filter, const std::vector<std::string> &names)
    {
        stop();
        std::string cmd = "tshark -r " + file_ + " " + options_ + " -Y '" + filter + "' -T fields -E separator=' '";
        for (const std::string &n : names)
            cmd += " -e " + n;
        std::string out;
        shell(cmd + " 2>/dev/null", &out);
        return out;
    }
    // The frames we sent that tshark finds malformed, with a bad ICMPv6 checksum, or worth a
    // warning.
    std::string faults()
    {
        return fields("eth.src == " + std::string(kOurMac) +
                          " && (_ws.malformed || _ws.expert.severity >= warning || icmpv6.checksum.status == 0)",
                      {"frame.number", "_ws.col.Info"});
    }
    size_t count(const std::string &filter)
    {
        std::string out = fields(filter, {"frame.number"});
        size_t n = 0;
        for (char c : out)
            n += c == '\n';
        return n;
    }

    // More of tshark's options for every reading ("-o tcp.check_checksum:TRUE", decode-as rules).
    void tshark_options(const std::string &options) { options_ = options; }

private:
    static inline int serial_ = 0;
    std::string options_;
    std::string file_;
    std::unique_ptr<Program> dump_;
};

// Linux's IPv6 error counters, by name.
inline long long nstat(const Peer &p, const std::string &name)
{
    std::string out;
    shell("ip netns exec " + p.ns() + " nstat -az " + name + " 2>/dev/null | awk '$1 == \"" + name + "\" {print $2}'",
          &out);
    return std::atoll(out.c_str());
}

// The peer fixture with IPv6 on both sides: Linux 2001:db8::1/64 (no detection, so that it is
// there at once), ours 2001:db8::2/64 once detection passed.
struct Link6 {
    Peer p;
    bool ok = false;
    Link6()
    {
        if (!p.ok())
            return;
        if (p.in_ns("sysctl -qw net.ipv6.conf." + p.tap() + ".router_solicitations=0") != 0 ||
            p.in_ns("ip -6 addr add " + std::string(kLinux6) + "/64 dev " + p.tap() + " nodad") != 0) {
            ADD_FAILURE() << "Linux takes no IPv6 address";
            return;
        }
        korvan_test::ChildRun r = tool(p, IFCONFIG, {"ltap0", "inet6", std::string(kOur6) + "/64"});
        if (r.exit_code() != 0) {
            ADD_FAILURE() << r.describe();
            return;
        }
        ok = ready(kOur6) && ready(kOurLL);
    }
    // Waits until our address passed detection (bounded).
    bool ready(const std::string &addr)
    {
        bool passed = eventually([&] {
            std::string out = tool(p, IFCONFIG, {"ltap0"}).out;
            size_t at = out.find("inet6 " + addr + (addr.rfind("fe80", 0) == 0 ? "%ltap0 " : " "));
            return at != std::string::npos &&
                   out.substr(at, out.find('\n', at) - at).find("tentative") == std::string::npos;
        });
        EXPECT_TRUE(passed) << addr << " still tentative:\n" << tool(p, IFCONFIG, {"ltap0"}).out;
        return passed;
    }
    int linux_ping(const std::string &to, int size = 56, int count = 1, const std::string &from = "")
    {
        return p.in_ns("ping -6 -q -n -c " + std::to_string(count) + " -i 0.2 -W 2 -s " + std::to_string(size) +
                       (from.empty() ? "" : " -I " + from) + " " + to + " >/dev/null 2>&1");
    }
    std::string linux_mac()
    {
        std::string mac;
        shell("ip -n " + p.ns() + " -o link show " + p.tap() + " | sed 's/.*link\\/ether \\([0-9a-f:]*\\).*/\\1/'",
              &mac);
        return trim(mac);
    }
    // Our cache's line for an address (netstat -N), "" without one.
    std::string neighbour(const std::string &addr)
    {
        std::istringstream in(tool(p, NETSTAT, {"-N"}).out);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(addr + " ", 0) == 0)
                return line;
        return "";
    }
};

#define NEED_ROOT()                                                                                                    \
    do {                                                                                                               \
        std::string why = cannot_run();                                                                                \
        if (!why.empty())                                                                                              \
            GTEST_SKIP() << why;                                                                                       \
    } while (0)

}  // namespace peer6
