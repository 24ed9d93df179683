// The namespace lab of the bridge's system tests (netns_lab.h).
#include "netns_lab.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "build_dir.h"

namespace bridge_lab {

// The checks run in order and the first that fails gives the message, so scapy is tried only once
// python3 is known to be there. The binaries are named by full path; the tshark and python3 paths
// are the ones the captures and scapy programs run.
std::string missing()
{
    if (geteuid() != 0)
        return "needs root: namespaces and TAP devices";
    for (const char *p : {"/usr/bin/tshark", "/usr/bin/python3", "/usr/sbin/ip", "/usr/bin/socat"})
        if (access(p, X_OK) != 0)
            return std::string("needs ") + p + " (scripts/setup installs it)";
    // A Python module has no one path to test, so importing it is the check. Its traceback is
    // dropped because the returned text already says what is needed.
    if (sh("/usr/bin/python3 -c 'import scapy.all' 2>/dev/null") != 0)
        return "needs python3-scapy (scripts/setup installs it)";
    return "";
}

// The index fills one hex digit, so i must be 0 to 15: 3 gives 02:00:00:00:13:01, which is 17
// characters and the terminator in b. The leading 02 marks a locally administered unicast address.
std::string lab::our_mac(int i)
{
    char b[18];
    std::snprintf(b, sizeof b, "02:00:00:00:1%x:01", i);
    return b;
}

std::string lab::host_mac(int i)
{
    char b[18];
    std::snprintf(b, sizeof b, "02:00:00:00:2%x:02", i);
    return b;
}

std::string lab::host_ip(int i) { return "192.0.2." + std::to_string(10 + i); }

std::string lab::in(int i, const std::string &cmd) const { return "ip netns exec " + ns[i] + " " + cmd; }

// A failed step sets error and returns instead of throwing, so the object counts as built and its
// destructor still clears up. Callers must look at ok() before they use the lab.
lab::lab(int members, int threads, const std::string &prefix)
{
    tag = std::to_string(getpid());
    std::vector<std::string> args = {"-t", std::to_string(threads)};
    for (int i = 0; i < members; i++) {
        spaces.push_back(std::make_unique<korvan_test::Netns>(prefix + "n"));
        ns.push_back(spaces.back()->name());
        tap.push_back(prefix + "t" + tag + "x" + std::to_string(i));
        // Clears a device left by an earlier process that had the same pid; the usual failure, no
        // such device, is ignored. Linux allows 15 characters in an interface name: "kbt4194304x0"
        // takes 12, which leaves little room for a longer prefix.
        sh("ip link del " + tap[i] + " 2>/dev/null");
        if (!spaces.back()->ok()) {
            error = "ip netns add failed";
            return;
        }
        // One -d group per member, in member order. The set-up loop below relies on that order
        // when it pairs tap[i] with ltap<i>.
        args.push_back("-d");
        args.push_back(korvan_test::build_path("modules/nmod-ltap.so"));
        args.push_back("ifname=" + tap[i] + ",mac=" + our_mac(i));
    }
    mgr = new init_test::manager(root, args);
    if (!mgr->wait_path("/dev/socket/1")) {
        error = "the manager did not start:\n" + mgr->log_text();
        return;
    }
    for (int i = 0; i < members; i++) {
        // The driver made the device in this namespace; the host behind it lives in its own.
        bool there = false;
        // Up to 100 tries with 50 ms between them, so about five seconds for the device to appear.
        for (int k = 0; k < 100 && !there; k++) {
            there = sh("ip link show " + tap[i] + " >/dev/null 2>&1") == 0;
            if (!there)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The chain stops at the first failure, and its order matters. A move between namespaces
        // takes a link down and drops its addresses, so the move comes first. IPv6 goes off before
        // the link comes up, or the kernel would send its own neighbour and router frames into the
        // captures.
        if (!there || sh("ip link set " + tap[i] + " netns " + ns[i]) != 0 ||
            sh(in(i, "sysctl -qw net.ipv6.conf.all.disable_ipv6=1")) != 0 ||
            sh("ip -n " + ns[i] + " link set " + tap[i] + " address " + host_mac(i)) != 0 ||
            sh("ip -n " + ns[i] + " addr add " + host_ip(i) + "/24 dev " + tap[i]) != 0 ||
            sh("ip -n " + ns[i] + " link set " + tap[i] + " up") != 0 ||
            sh("ip -n " + ns[i] + " link set lo up") != 0) {
            error = "could not set up " + tap[i] + " in " + ns[i];
            return;
        }
        auto r = tool("ifconfig", {"ltap" + std::to_string(i), "up"});
        if (r.exit_code() != 0) {
            error = "ifconfig ltap" + std::to_string(i) + " up: " + r.describe();
            return;
        }
    }
}

lab::~lab()
{
    // The manager ends before the devices are deleted. After stop_manager() the pointer is null,
    // so it is not deleted twice.
    if (mgr != nullptr) {
        mgr->terminate();
        delete mgr;
    }
    // The namespaces go with their records; a device left in ours goes here.
    for (size_t i = 0; i < tap.size(); i++)
        sh("ip link del " + tap[i] + " 2>/dev/null");
}

// With no manager it returns false and leaves *why untouched; otherwise *why is filled on success
// too. The log is read before the delete because it comes from the manager object. Afterwards ok()
// is false and log() is empty.
bool lab::stop_manager(std::string *why)
{
    if (mgr == nullptr)
        return false;
    int st = mgr->terminate();
    *why = korvan_test::status_text(st) + "\n" + mgr->log_text();
    delete mgr;
    mgr = nullptr;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// KORVAN_ROOT points the tool at this lab's own root directory, and so at its manager. The name
// serves twice in the path: "ifconfig" is tools/ifconfig/ifconfig in the build.
korvan_test::ChildRun lab::tool(const std::string &name, const std::vector<std::string> &args, int timeout_ms)
{
    std::string path = korvan_test::build_path("tools/" + name + "/" + name);
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    korvan_test::ChildOptions o;
    o.env = {"KORVAN_ROOT=" + root.path()};
    o.merge_stderr = true;
    o.timeout_ms = timeout_ms;
    return korvan_test::run_child(argv, o);
}

capture::capture(const std::string &ns, const std::string &ifname, const std::string &file) : file_(file)
{
    // An old file of this name would make wait_ready() return before the new capture has begun.
    unlink(file.c_str());
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        // The duration makes tshark end by itself after 120 seconds, even if the test dies before
        // stop().
        execl("/usr/sbin/ip", "ip", "netns", "exec", ns.c_str(), "/usr/bin/tshark", "-q", "-i", ifname.c_str(), "-w",
              file.c_str(), "-a", "duration:120", static_cast<char *>(nullptr));
        // Reached only when exec fails. _exit skips the exit handlers and stdio buffers the child
        // copied from the test.
        _exit(127);
    }
    // A failed fork leaves -1 here, so started() is false and stop() does nothing.
    pid_ = pid;
}

capture::~capture() { stop(); }

// Polls for up to 200 times 50 ms, about ten seconds, until the file is no longer empty.
bool capture::wait_ready()
{
    for (int k = 0; k < 200; k++) {
        struct stat st;
        if (stat(file_.c_str(), &st) == 0 && st.st_size > 0) {
            // The header is written as the capture starts; give the ring a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void capture::stop()
{
    // Makes a second call harmless, which the destructor needs after an explicit stop().
    if (pid_ <= 0)
        return;
    // tshark is the namespace runner's child: signal the group of the runner's exec (the
    // runner execs tshark in place, so the pid is tshark's).
    kill(pid_, SIGINT);
    // tshark gets about five seconds to finish its file after SIGINT. Then SIGKILL and a blocking
    // wait make sure that no zombie is left.
    int st = 0;
    for (int k = 0; k < 100; k++) {
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
    pid_ = -1;
}

// The filter goes to the shell in single quotes, so it must not contain one. The field list
// becomes options: "eth.src,eth.dst" turns into -e eth.src -e eth.dst, and tshark parts the values
// in a line with tabs.
std::vector<std::string> capture::frames(const std::string &filter, const std::string &fields)
{
    std::string cmd = "/usr/bin/tshark -r " + file_ + " -Y '" + filter + "' -T fields";
    size_t start = 0;
    while (start < fields.size()) {
        size_t comma = fields.find(',', start);
        if (comma == std::string::npos)
            comma = fields.size();
        cmd += " -e " + fields.substr(start, comma - start);
        start = comma + 1;
    }
    std::string out = out_of(cmd + " 2>/dev/null");
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos)
            nl = out.size();
        // Empty lines are dropped, so a frame that lacks the one field asked for is not counted.
        // The default, frame.number, exists for every frame.
        if (nl > pos)
            lines.push_back(out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

// The first call fixes the result, even an empty one, so call it after stop(); frames written
// later would not show.
const std::vector<capture::frame_fields> &capture::all()
{
    if (read_)
        return all_;
    read_ = true;
    for (const std::string &line :
         frames("frame", "eth.src,eth.dst,eth.type,arp.opcode,icmp.type,ip.dst,tcp.dstport")) {
        frame_fields f;
        // The slots must keep the order of the field list above. An absent field is an empty
        // string between two tabs, so an ARP frame leaves icmp_type, ip_dst and tcp_dport empty.
        std::string *slot[] = {&f.src, &f.dst, &f.type, &f.arp_op, &f.icmp_type, &f.ip_dst, &f.tcp_dport};
        size_t start = 0;
        for (std::string *s : slot) {
            size_t tab = line.find('\t', start);
            *s = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        all_.push_back(f);
    }
    return all_;
}

int scapy(const std::string &ns, const std::string &program)
{
    std::string file = "/tmp/kvscapy" + std::to_string(getpid()) + ".py";
    {
        // The inner block closes the stream, and so flushes the program to disk, before python
        // opens it. The name holds just the pid, so one process can run one program at a time.
        std::ofstream f(file);
        f << "import logging\nlogging.getLogger('scapy.runtime').setLevel(logging.ERROR)\n"
          << "from scapy.all import *\nconf.verb = 0\n"
          << program << "\n";
    }
    int rc = sh("ip netns exec " + ns + " /usr/bin/python3 " + file);
    unlink(file.c_str());
    return rc;
}

}  // namespace bridge_lab
