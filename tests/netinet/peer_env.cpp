/*
 * Sets up a Linux peer for network tests and runs the programs that talk to it. Constructing a
 * Peer makes a TAP device, starts a manager on it, waits until the manager answers, then moves the
 * device into a fresh namespace and gives both ends their addresses. Commands reach the namespace
 * through `in_ns`, and `via_manager` builds word lists for a Program. A Program collects its
 * child's output in one growing buffer, which fills only while one of its waiting or draining
 * methods runs.
 */
#include "peer_env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "inet_client.h"
#include "ltap_wait.h"
#include "shell.h"

extern char **environ;

namespace peertest {

// Output is appended to `*out`, not put in its place, so one string can gather several commands.
int shell(const std::string &cmd, std::string *out)
{
    int status;
    std::string text = korvan_test::out_of(cmd, &status);
    if (out != nullptr)
        out->append(text);
    return status;
}

std::vector<std::string> merged(const std::vector<std::string> &words)
{
    // `exec` replaces the shell, so the pid and exit status a Program sees are those of the
    // command itself. For example, {"nc", "-v"} becomes exec 'nc' '-v' 2>&1; the quotes keep
    // spaces and `$` from the shell.
    std::string cmd = "exec";
    for (const std::string &w : words)
        cmd += " '" + w + "'";
    return {"/bin/sh", "-c", cmd + " 2>&1"};
}

std::string cannot_run()
{
    if (geteuid() != 0)
        return "needs root: network namespaces and TAP devices";
    if (shell("ip netns list >/dev/null 2>&1") != 0)
        return "no network namespaces (iproute2)";
    if (access("/dev/net/tun", R_OK | W_OK) != 0)
        return "no /dev/net/tun";
    return "";
}

// Each failed step reports and returns with `ok_` still false. The constructor has then still
// completed, so the destructor runs and removes whatever was made.
Peer::Peer(const std::string &ltap_options, const std::vector<std::string> &manager_args, bool ipv6)
{
    std::string id = std::to_string(getpid());
    // The pid separates test processes and the serial separates fixtures within one. Pid 1234
    // gives namespace kp1234x0 and TAP kp1234x0t first, then kp1234x1 and kp1234x1t. Linux allows
    // an interface name 15 characters at most, so little room is left for a longer prefix.
    static int serial;
    id += "x" + std::to_string(serial++);
    ns_ = "kp" + id;
    tap_ = "kp" + id + "t";
    if (shell("ip tuntap add dev " + tap_ + " mode tap") != 0) {
        ADD_FAILURE() << "cannot make the TAP " << tap_;
        return;
    }
    unsetenv("KORVAN_ROOT");  // the manager's root is its own, not an earlier fixture's
    std::vector<std::string> args = {"-d", std::string(KORVAN_MODULES_DIR) + "/nmod-ltap.so",
                                     "ifname=" + tap_ + ",mac=02:00:00:00:00:02" +
                                         (ltap_options.empty() ? "" : "," + ltap_options)};
    args.insert(args.end(), manager_args.begin(), manager_args.end());
    manager_ = std::make_unique<init_test::manager>(root_, args);
    if (!manager_->wait_path("/dev/socket/2")) {
        ADD_FAILURE() << "the manager serves no IPv4 sockets\n" << manager_->log_text();
        return;
    }
    // The driver holds the TAP once ltap0 answers: only then may the device change namespace.
    setenv("KORVAN_ROOT", root_.path().c_str(), 1);
    if (!ltap_wait::wait_for_interface("ltap0")) {
        ADD_FAILURE() << "the manager has no ltap0\n" << manager_->log_text();
        return;
    }
    // The order matters: Linux takes a device down and drops its addresses when it changes
    // namespace, so these are set after the move.
    std::vector<std::string> steps = {
        "ip netns add " + ns_,
        "ip link set " + tap_ + " netns " + ns_,
        "ip -n " + ns_ + " addr add 192.0.2.1/24 dev " + tap_,
        "ip -n " + ns_ + " link set " + tap_ + " up",
        "ip -n " + ns_ + " link set lo up",
        // Crafted segments (hostile rows, floods) come from the namespace's own address with
        // source ports below 50000: Linux's own connections take theirs above, so that one of
        // them never meets a syn cache entry or connection a crafted segment left behind.
        "ip netns exec " + ns_ + " sysctl -qw net.ipv4.ip_local_port_range='50000 60999'",
    };
    // (Linux's detection stays on without it: the IPv6 link tests watch it.)
    if (ipv6) {
        // Position 2 falls just after the move, when the device's sysctl entry exists in the
        // namespace, and before the link goes up and gets its link-local address.
        steps.insert(steps.begin() + 2, "ip netns exec " + ns_ + " sysctl -qw net.ipv6.conf." + tap_ + ".accept_dad=0");
        steps.push_back("ip -n " + ns_ + " addr add " + std::string(kLinuxAddr6) + "/64 dev " + tap_ + " nodad");
    }
    for (const std::string &s : steps)
        if (shell(s + " 2>&1") != 0) {
            ADD_FAILURE() << "failed: " << s;
            return;
        }
    setenv("KORVAN_ROOT", root_.path().c_str(), 1);
    if (int error = inet_client::add_address("ltap0", 0xc0000202, 24)) {
        ADD_FAILURE() << "ltap0 takes no address: " << strerror(error);
        return;
    }
    const uint8_t ours6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    if (ipv6)
        if (int error = inet_client::add_address6("ltap0", ours6, 64)) {
            ADD_FAILURE() << "ltap0 takes no IPv6 address: " << strerror(error);
            return;
        }
    ok_ = true;
}

Peer::~Peer()
{
    if (manager_)
        manager_->terminate();
    shell("ip netns del " + ns_ + " 2>/dev/null");
    // Matters when construction stopped before the device moved. Otherwise this finds nothing on
    // the host, and its error is dropped.
    shell("ip link del " + tap_ + " 2>/dev/null");
}

int Peer::in_ns(const std::string &cmd) const { return shell("ip netns exec " + ns_ + " " + cmd); }

std::vector<std::string> Peer::via_manager(const std::vector<std::string> &words) const
{
    std::vector<std::string> out = {KORVAN_RUN, "-r", root_.path(), "--"};
    out.insert(out.end(), words.begin(), words.end());
    return out;
}

Program::Program(const std::vector<std::string> &words, bool with_input)
{
    // The pointers refer to the strings in `words`, which outlive the spawn. `posix_spawn` does
    // not search PATH, so the first word must be a path.
    std::vector<char *> argv;
    for (const std::string &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    int out[2], in[2] = {-1, -1};
    // Close-on-exec leaves the child only the copies made by `dup2`. If it inherited the write end
    // of its own input, it would never see end of file there.
    if (pipe2(out, O_CLOEXEC) != 0 || (with_input && pipe2(in, O_CLOEXEC) != 0)) {
        ADD_FAILURE() << "pipe";
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (with_input)
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // A group of its own, so that the end kills what it started too (tshark's dumpcap would
    // otherwise outlive a killed tshark, capturing on for ever).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ) != 0)
        ADD_FAILURE() << "cannot start " << words[0];
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent held this write end, reading would never report the end of the output.
    close(out[1]);
    out_ = out[0];
    if (with_input) {
        close(in[0]);
        in_ = in[1];
    }
}

Program::~Program()
{
    if (in_ >= 0)
        close(in_);
    if (pid_ > 0 && !done_) {
        // The negative number addresses the whole group, whose id equals the child's pid.
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
        close(out_);
}

void Program::read_some(int timeout_ms)
{
    // What is there within the time-out, then everything that follows without a pause.
    for (int wait = timeout_ms; out_ >= 0; wait = 0) {
        struct pollfd p = {out_, POLLIN, 0};
        if (poll(&p, 1, wait) <= 0)
            return;
        char buf[65536];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n > 0) {
            text_.append(buf, size_t(n));
        } else if (n == 0) {
            // `out_` at -1 marks the end of output for the other methods and ends this loop.
            close(out_);
            out_ = -1;
        }
    }
}

bool Program::wait_for(const std::string &text, int timeout_s)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    // The search covers all output so far, so text that arrived before the call matches at once.
    // It comes before the check for the end, so a program's last words still count.
    while (text_.find(text) == std::string::npos) {
        if (out_ < 0 || std::chrono::steady_clock::now() > end)
            return false;
        read_some(200);
    }
    return true;
}

void Program::write_input(const std::string &data)
{
    if (in_ < 0)
        return;
    if (write(in_, data.data(), data.size()) < 0)
        ADD_FAILURE() << "write to the program";
    // Closing gives the program end of file; a later call does nothing.
    close(in_);
    in_ = -1;
}

int Program::wait_exit(int timeout_s)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
        // Output is drained first, so that the program cannot block on a full pipe and never exit.
        while (out_ >= 0 && std::chrono::steady_clock::now() < end)
            read_some(100);
        int st;
        // Tried before the deadline check: if a background child holds the output open until the
        // time-out, a program that has already ended still yields its own status.
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            done_ = true;
            // Death by a signal gives -1, as the time-out does.
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        if (std::chrono::steady_clock::now() > end) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            done_ = true;
            return -1;
        }
        usleep(20000);
    }
}

}  // namespace peertest
