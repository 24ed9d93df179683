// The manager as a router between two Linux hosts: a manager process with two TAP interfaces
// (ltap0 192.0.2.2/24, ltap1 198.51.100.2/24), each TAP device in a network namespace of its
// own where Linux is a host (A 192.0.2.1, B 198.51.100.1) whose route to the other side goes
// through the manager. With IPv6 on, the same in 2001:db8:1::/64 (A ::1, ltap0 ::2) and
// 2001:db8:2::/64 (B ::1, ltap1 ::2). Forwarding is on, the fast path on or off as asked. Captures with
// tcpdump on the Linux side, read back with tshark. Names carry the test's pid; everything goes
// with the lab, also when a test fails. Used by the forwarding tests and `bench fwd`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "child_run.h"
#include "manager.h"
#include "netns.h"
#include "shell.h"

namespace fwd_lab {

using korvan_test::out_of;
using korvan_test::sh;
// Root, namespaces and the Linux tools the lab needs: "" when it can run, else why not.
std::string missing();

inline constexpr const char *kMacA = "02:00:00:00:0a:01";  // ltap0
inline constexpr const char *kMacB = "02:00:00:00:0b:01";  // ltap1
inline constexpr const char *kHostA = "192.0.2.1";
inline constexpr const char *kHostB = "198.51.100.1";
inline constexpr const char *kHostA6 = "2001:db8:1::1";
inline constexpr const char *kHostB6 = "2001:db8:2::1";
inline constexpr const char *kRouterA6 = "2001:db8:1::2";
inline constexpr const char *kRouterB6 = "2001:db8:2::2";
inline constexpr const char *kRouterLLA6 = "fe80::ff:fe00:a01";  // ltap0's link-local address

struct options {
    bool fast = true;                       // the fastforward start option
    int threads = 2;                        // receive threads (-t)
    int mtu_b = 1500;                       // ltap1's MTU (Linux's side of that link keeps 1500)
    std::vector<std::string> manager_args;  // more of the manager's arguments (modules)
    bool offload = false;                   // the TAPs' offload (off: frames as the stack makes them)
    bool ipv6 = false;                      // IPv6 on both links as well (off: Linux's IPv6 disabled)
};

class lab {
public:
    explicit lab(const options &o);
    ~lab();
    lab(const lab &) = delete;
    lab &operator=(const lab &) = delete;

    bool ok() const { return error.empty(); }
    std::string error;
    korvan_test::Netns a, b;
    std::string tap_a, tap_b;  // the TAP devices' Linux names (in a and b)

    std::string in_a(const std::string &cmd) const { return a.in(cmd); }
    std::string in_b(const std::string &cmd) const { return b.in(cmd); }
    // A tool of this build (route, ifconfig, sysctl) as a client of the manager.
    korvan_test::ChildRun tool(const std::string &name, const std::vector<std::string> &args, int timeout_ms = 20000);
    // net.inet.ip.stats (empty when it cannot be read), and net.inet.ip integer nodes.
    std::vector<uint64_t> ipstat() const;
    int set_ip_int(int node, int value) const;
    // net.inet6.ip6.stats (empty when it cannot be read), and net.inet6.ip6 integer nodes.
    std::vector<uint64_t> ip6stat() const;
    int set_ip6_int(int node, int value) const;
    std::string log() const { return mgr_ ? mgr_->log_text() : std::string(); }
    int manager_pid() const { return mgr_ ? mgr_->pid() : -1; }

private:
    init_test::root_dir root_;
    std::unique_ptr<init_test::manager> mgr_;
};

// tcpdump on an interface in a namespace, writing a file; stop() ends it (SIGINT) and waits.
class capture {
public:
    capture(const std::string &ns, const std::string &dev, const std::string &file, const std::string &filter = "");
    ~capture();
    capture(const capture &) = delete;
    capture &operator=(const capture &) = delete;
    bool ready() const { return ready_; }
    void stop();
    // One line per frame matching the display filter, the fields tab-separated (tshark
    // verifies the IPv4, UDP and ICMP checksums as it reads).
    std::vector<std::string> frames(const std::string &filter, const std::vector<std::string> &fields) const;
    // Waits, at most timeout_ms, until at least `count` captured frames match the display
    // filter (a loaded host forwards late); how many did at the end.
    size_t wait_frames(const std::string &filter, size_t count, int timeout_ms = 30000) const;
    const std::string &file() const { return file_; }
    // tcpdump's own count of what it captured, and of what the kernel dropped, once stopped.
    std::string counts() const;

private:
    std::string file_, log_;
    int pid_ = -1;
    bool ready_ = false;
};

}  // namespace fwd_lab
