/*
 * Builds a small routed network and records what crosses it. A lab puts two Linux hosts in
 * namespaces, gives each a TAP device whose other end the manager's ltap driver holds, and sets
 * addresses and routes so that traffic between the hosts passes through the manager. Tests then
 * run commands in either namespace, run the project's tools against the manager, or read and set
 * its sysctl values. A capture runs tcpdump on one TAP into a file, and tshark queries that file
 * afterwards. Failures while a lab is being set up end as text in `error`, not as exceptions.
 */
#include "fwd_lab.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "build_dir.h"
#include "inet_client.h"
#include "ltap_wait.h"
#include "plat/clib.h"

namespace fwd_lab {

// Gives the first reason the lab cannot run here, or an empty string when nothing is lacking;
// tests skip with the text. `command -v` accepts a path as well as a name, so the interpreter can
// stand in the list by its full path.
std::string missing()
{
    if (geteuid() != 0)
        return "needs root: network namespaces and TAP devices";
    if (access("/dev/net/tun", R_OK | W_OK) != 0)
        return "no /dev/net/tun";
    for (const char *p : {"ip", "tcpdump", "tshark", "ping", "traceroute", "tracepath", "socat", "/usr/bin/python3"})
        if (sh(std::string("command -v ") + p + " >/dev/null 2>&1") != 0)
            return std::string(p) + " is missing (scripts/setup installs it)";
    if (sh("/usr/bin/python3 -c 'import scapy.all' 2>/dev/null") != 0)
        return "python3-scapy is missing (scripts/setup installs it)";
    return "";
}

namespace {

// Process id and a counter, such as 4321y0 and then 4321y1, keep device names apart between
// processes and between labs of one process. Linux allows 15 characters in an interface name: the
// three-letter prefix, a seven-digit pid and the "y" leave four for the counter.
std::string serial()
{
    static int n;
    return std::to_string(getpid()) + "y" + std::to_string(n++);
}

}  // namespace

// Each early return leaves a constructed object, so the destructor still runs and has to cope with
// a lab that is only partly built.
lab::lab(const options &o) : a("kfa"), b("kfb")
{
    if (!a.ok() || !b.ok()) {
        error = "cannot make the namespaces";
        return;
    }
    std::string id = serial();
    tap_a = "kfa" + id;
    tap_b = "kfb" + id;
    // A leftover device of the same name is deleted first. The status tested is that of the
    // `tuntap add` alone, so having nothing to delete is no error.
    for (const std::string &t : {tap_a, tap_b})
        if (sh("ip link del " + t + " 2>/dev/null; ip tuntap add dev " + t + " mode tap") != 0) {
            error = "cannot make the TAP " + t;
            return;
        }
    std::string ltap = korvan_test::build_path("modules/nmod-ltap.so");
    std::string opts = o.fast ? "forward" : "forward,fastforward=0";
    if (o.ipv6)
        opts += ",forward6";
    // Frames as the stack makes them, so that captures on the TAPs judge their checksums,
    // unless the lab is about the driver's offload.
    std::string ltap_opts = o.offload ? "" : ",nooffload";
    unsetenv("KORVAN_ROOT");
    // The order of the two devices matters: the code below takes the first for ltap0, facing A,
    // and the second for ltap1, facing B.
    std::vector<std::string> args = {"-t",
                                     std::to_string(o.threads),
                                     "-d",
                                     ltap,
                                     "ifname=" + tap_a + ",mac=" + kMacA + ltap_opts,
                                     "-d",
                                     ltap,
                                     "ifname=" + tap_b + ",mac=" + kMacB + ltap_opts,
                                     "-p",
                                     "tcpip",
                                     opts};
    args.insert(args.end(), o.manager_args.begin(), o.manager_args.end());
    mgr_ = std::make_unique<init_test::manager>(root_, args);
    if (!mgr_->wait_path("/dev/socket/2")) {
        error = "the manager serves no IPv4 sockets:\n" + mgr_->log_text();
        return;
    }
    // The environment belongs to the whole process, so a second lab alive at the same time would
    // replace this root, and the destructor of either would clear it.
    setenv("KORVAN_ROOT", root_.path().c_str(), 1);
    // The driver holds each TAP once its interface answers: only then may the device move.
    if (!ltap_wait::wait_for_interface("ltap0") || !ltap_wait::wait_for_interface("ltap1")) {
        error = "the manager has no ltap0 and ltap1:\n" + mgr_->log_text();
        return;
    }
    // This is the value for disable_ipv6, hence inverted: "1" keeps the hosts' own IPv6 chatter
    // off the links in an IPv4 lab.
    const std::string v6 = o.ipv6 ? "0" : "1";
    // The order counts. Moving a device to another namespace takes it down and drops its
    // addresses, so the move comes first; a route through a gateway is accepted only once the
    // address is set and the link is up.
    std::vector<std::string> steps = {
        "ip link set " + tap_a + " netns " + a.name(),
        "ip link set " + tap_b + " netns " + b.name(),
        in_a("sysctl -qw net.ipv6.conf.all.disable_ipv6=" + v6),
        in_b("sysctl -qw net.ipv6.conf.all.disable_ipv6=" + v6),
        "ip -n " + a.name() + " addr add 192.0.2.1/24 dev " + tap_a,
        "ip -n " + b.name() + " addr add 198.51.100.1/24 dev " + tap_b,
        "ip -n " + a.name() + " link set " + tap_a + " up",
        "ip -n " + b.name() + " link set " + tap_b + " up",
        "ip -n " + a.name() + " route add 198.51.100.0/24 via 192.0.2.2",
        "ip -n " + b.name() + " route add 192.0.2.0/24 via 198.51.100.2",
    };
    if (o.ipv6) {
        const std::vector<std::string> more = {
            "ip -n " + a.name() + " addr add " + kHostA6 + "/64 dev " + tap_a + " nodad",
            "ip -n " + b.name() + " addr add " + kHostB6 + "/64 dev " + tap_b + " nodad",
            "ip -n " + a.name() + " -6 route add 2001:db8:2::/64 via " + kRouterA6,
            "ip -n " + b.name() + " -6 route add 2001:db8:1::/64 via " + kRouterB6,
        };
        steps.insert(steps.end(), more.begin(), more.end());
    }
    for (const std::string &s : steps)
        if (sh(s + " 2>&1") != 0) {
            error = "failed: " + s;
            return;
        }
    if (inet_client::add_address("ltap0", 0xc0000202, 24) != 0 ||
        inet_client::add_address("ltap1", 0xc6336402, 24) != 0) {
        error = "the manager's interfaces take no address";
        return;
    }
    if (o.ipv6) {
        for (auto [ifname, addr] : {std::pair{"ltap0", kRouterA6}, {"ltap1", kRouterB6}}) {
            auto r = tool("ifconfig", {ifname, "inet6", std::string(addr) + "/64"});
            if (r.exit_code() != 0) {
                error = std::string("ifconfig ") + ifname + " inet6: " + r.describe();
                return;
            }
        }
        // Our addresses are usable once duplicate address detection is through (a second).
        bool up = false;
        // B is tried only in a round where A got its answer, and both must answer in the same
        // round.
        for (int k = 0; k < 100 && !up; k++) {
            up = sh(in_a(std::string("ping -6 -q -c 1 -W 1 ") + kRouterA6 + " >/dev/null 2>&1")) == 0 &&
                 sh(in_b(std::string("ping -6 -q -c 1 -W 1 ") + kRouterB6 + " >/dev/null 2>&1")) == 0;
            if (!up)
                usleep(100000);
        }
        if (!up) {
            error = "the manager's IPv6 addresses do not answer:\n" + mgr_->log_text();
            return;
        }
    }
    // Only the manager's side changes; B's TAP keeps its own MTU. With 1000, a larger packet from
    // A meets the limit at the manager's outgoing interface.
    if (o.mtu_b != 1500) {
        auto r = tool("ifconfig", {"ltap1", "mtu", std::to_string(o.mtu_b)});
        if (r.exit_code() != 0)
            error = "ifconfig ltap1 mtu: " + r.describe();
    }
}

// The manager ends first because its driver holds the TAPs. `mgr_` is null when the constructor
// gave up before starting it.
lab::~lab()
{
    if (mgr_)
        mgr_->terminate();
    unsetenv("KORVAN_ROOT");
    // The namespaces take their TAP devices with them; ones never moved go here.
    sh("ip link del " + tap_a + " 2>/dev/null; ip link del " + tap_b + " 2>/dev/null");
}

// A name such as route becomes tools/route/route in the build tree. Standard error is merged into
// the output, so a failure's message is in the result.
korvan_test::ChildRun lab::tool(const std::string &name, const std::vector<std::string> &args, int timeout_ms)
{
    std::vector<std::string> argv = {korvan_test::build_path("tools/" + name + "/" + name)};
    argv.insert(argv.end(), args.begin(), args.end());
    korvan_test::ChildOptions o;
    o.env = {"KORVAN_ROOT=" + root_.path()};
    o.merge_stderr = true;
    o.timeout_ms = timeout_ms;
    return korvan_test::run_child(argv, o);
}

// The size must match exactly, 30 counters of 8 bytes or 240 bytes; a failure or any other length
// gives an empty vector, which callers must check before indexing.
std::vector<uint64_t> lab::ipstat() const
{
    const int name[] = {4, 2, 0, 24};
    std::vector<uint64_t> v(30);
    size_t len = v.size() * sizeof v[0];
    if (clib_sysctl(name, 4, v.data(), &len, nullptr, 0) != 0 || len != v.size() * sizeof v[0])
        return {};
    return v;
}

// Returns 0 or the errno of the failed write, so callers compare with 0.
int lab::set_ip_int(int node, int value) const
{
    const int name[] = {4, 2, 0, node};
    return clib_sysctl(name, 4, nullptr, nullptr, &value, sizeof value) == 0 ? 0 : errno;
}

// Follows the same rule as ipstat() with 400 counters, 3200 bytes.
std::vector<uint64_t> lab::ip6stat() const
{
    const int name[] = {4, 24, 41, 6};
    std::vector<uint64_t> v(400);
    size_t len = v.size() * sizeof v[0];
    if (clib_sysctl(name, 4, v.data(), &len, nullptr, 0) != 0 || len != v.size() * sizeof v[0])
        return {};
    return v;
}

int lab::set_ip6_int(int node, int value) const
{
    const int name[] = {4, 24, 41, node};
    return clib_sysctl(name, 4, nullptr, nullptr, &value, sizeof value) == 0 ? 0 : errno;
}

capture::capture(const std::string &ns, const std::string &dev, const std::string &file, const std::string &filter)
    : file_(file), log_(file + ".log")
{
    std::remove(file_.c_str());
    pid_t pid = fork();
    // `ip netns exec` replaces itself with tcpdump, so the pid kept here is tcpdump's own and
    // stop() can signal it directly. Its messages go to the log, which the wait below and counts()
    // read. The -U option writes each packet out as it comes, which stop() and wait_frames() rely
    // on to see the file grow.
    if (pid == 0) {
        int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        // A buffer of 32 MiB holds a bulk transfer's frames while tcpdump waits for a CPU on
        // a loaded machine; the default 2 MiB holds about a thousand full frames, and the
        // kernel drops what comes beyond them before tcpdump reads them.
        std::vector<std::string> w = {"ip", "netns", "exec", ns,   "tcpdump", "-i", dev, "-U",
                                      "-n", "-s",    "0",    "-B", "32768",   "-w", file};
        if (!filter.empty())
            w.push_back(filter);
        // The pointers lead into the strings of `w`, which must not change from here on.
        std::vector<char *> argv;
        for (auto &s : w)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        execvp("ip", argv.data());
        // Reached only if the exec failed; _exit keeps the child from running the test process's
        // exit handlers and flushing its copied buffers.
        _exit(127);
    }
    pid_ = pid;
    // Waits up to ten seconds (200 times 50 ms) for tcpdump to say it is listening, since frames
    // sent earlier would be missed; otherwise `ready_` stays false.
    for (int k = 0; k < 200 && !ready_; k++) {
        std::ifstream in(log_);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ready_ = text.find("listening on") != std::string::npos;
        if (!ready_)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

capture::~capture()
{
    stop();
    std::remove(file_.c_str());
    std::remove(log_.c_str());
}

// May be called again: `pid_` is -1 after the first call, and the destructor relies on that.
void capture::stop()
{
    if (pid_ <= 0)
        return;
    // What was sent last may still be on its way (an answer the manager makes under load), and
    // an interrupt ends tcpdump without reading what the kernel still holds for it: wait until
    // the file has not grown for a second (at most ten).
    for (int i = 0; i < 50; i++) {
        struct stat st;
        if (::stat(file_.c_str(), &st) == 0) {
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            // The nanosecond part may be negative: 100.2 s now against a write at 98.9 s gives 2 -
            // 0.7 = 1.3 s idle.
            double idle = static_cast<double>(now.tv_sec - st.st_mtim.tv_sec) +
                          static_cast<double>(now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
            if (idle >= 1.0)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // On an interrupt tcpdump closes its file and prints its packet totals, so counts() has them
    // only after stop().
    kill(pid_, SIGINT);
    int st = 0;
    if (!korvan_test::wait_bounded(pid_, 10000, &st))
        ADD_FAILURE() << "tcpdump did not end";
    pid_ = -1;
}

std::string capture::counts() const
{
    std::ifstream in(log_);
    std::string line, out;
    while (std::getline(in, line))
        if (line.find("packets") != std::string::npos)
            out += line + "\n";
    return out;
}

// One line per matching frame, its fields separated by tabs. Checksum validation is switched on
// because tshark leaves it off by default, and filters on checksum status need it. The filter
// stands in single quotes in a shell command, so it must contain none. Errors are discarded: a
// rejected filter also gives an empty result.
std::vector<std::string> capture::frames(const std::string &filter, const std::vector<std::string> &fields) const
{
    std::string cmd = "tshark -n -r " + file_ +
                      " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o tcp.check_checksum:TRUE -Y '" + filter +
                      "' -T fields";
    for (const std::string &f : fields)
        cmd += " -e " + f;
    std::istringstream in(out_of(cmd + " 2>/dev/null"));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// Returns the last count seen, which may be below or above `count`. Only the sleeps are counted as
// waiting, not tshark's own time: a timeout of 500 gives looks at 0, 200, 400 and 600.
size_t capture::wait_frames(const std::string &filter, size_t count, int timeout_ms) const
{
    size_t seen = 0;
    for (int waited = 0;; waited += 200) {
        seen = frames(filter, {"frame.number"}).size();
        if (seen >= count || waited >= timeout_ms)
            return seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace fwd_lab
