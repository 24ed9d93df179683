#include "peer_vm.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "child_run.h"

namespace korvan_test {

namespace {

using clock_type = std::chrono::steady_clock;

int ms_since(clock_type::time_point start)
{
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count());
}

bool on_path(const char *tool)
{
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::string source_dir()
{
    return KORVAN_PEERVM_SOURCE_DIR;
}

// The console sends CR LF and, from the line editor, terminal escapes; tests want plain lines.
std::string plain(const std::string &s)
{
    std::string t;
    t.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '\r')
            continue;
        if (c == '\033') {  // ESC [ ... final byte
            size_t j = i + 1;
            if (j < s.size() && s[j] == '[') {
                j++;
                while (j < s.size() && !(s[j] >= '@' && s[j] <= '~'))
                    j++;
            }
            i = j;
            continue;
        }
        t += c;
    }
    return t;
}

}  // namespace

std::string PeerVm::unavailable()
{
    if (geteuid() != 0)
        return "the peer machine needs root (network namespaces and TAP devices)";
    if (!on_path("qemu-system-x86_64"))
        return "qemu-system-x86_64 is not installed (scripts/setup installs qemu-system-x86)";
    for (const char *tool : {"cpio", "depmod", "busybox"})
        if (!on_path(tool) && access((std::string("/bin/") + tool).c_str(), X_OK) != 0)
            return std::string(tool) + " is not installed (scripts/setup installs it)";
    return "";
}

std::string PeerVm::image_dir()
{
    const char *b = getenv("KORVAN_BUILD_DIR");
    return std::string(b && *b ? b : ".") + "/peervm";
}

bool PeerVm::make_overlay(const std::vector<std::pair<std::string, std::string>> &files, const std::string &out,
                          std::string *why)
{
    std::string tree = out + ".d";
    std::string cmd = "rm -rf '" + tree + "' && mkdir -p '" + tree + "'";
    for (const auto &[host, guest] : files)
        cmd += " && mkdir -p \"$(dirname '" + tree + guest + "')\" && cp -p '" + host + "' '" + tree + guest + "'";
    cmd += " && (cd '" + tree + "' && find . | cpio -o -H newc --quiet --owner=0:0) | gzip -1 > '" + out +
           "' && rm -rf '" + tree + "'";
    ChildOptions co;
    co.merge_stderr = true;
    co.timeout_ms = 120000;
    ChildRun made = run_child({"sh", "-c", cmd}, co);
    if (made.exit_code() != 0) {
        *why = "making the overlay failed: " + made.describe();
        return false;
    }
    return true;
}

std::string PeerVm::pty_of(const std::string &label) const
{
    std::smatch m;
    std::regex rx("char device redirected to (/dev/pts/[0-9]+) \\(label " + label + "\\)");
    return std::regex_search(console_, m, rx) ? m[1].str() : "";
}

bool PeerVm::start(const PeerVmOptions &o, std::string *why)
{
    std::string dir = image_dir();
    std::string mk = "mkdir -p '" + dir + "' && flock '" + dir + "/.lock' '" + source_dir() +
                     "/build-image.sh' '" + dir + "'";
    ChildOptions co;
    co.merge_stderr = true;
    co.timeout_ms = 600000;
    ChildRun built = run_child({"sh", "-c", mk}, co);
    if (built.exit_code() != 0) {
        *why = "building the peer image failed: " + built.describe();
        return false;
    }
    std::string initrd = dir + "/initrd.cpio.gz";
    if (!o.overlays.empty()) {
        // Concatenated archives unpack one after the other over the same root.
        initrd_ = "/tmp/korvan-peervm-" + std::to_string(getpid()) + "-" + std::to_string(++serial_) + ".cpio.gz";
        std::string cat = "cat '" + initrd + "'";
        for (const std::string &ov : o.overlays)
            cat += " '" + ov + "'";
        cat += " > '" + initrd_ + "'";
        ChildRun joined = run_child({"sh", "-c", cat}, co);
        if (joined.exit_code() != 0) {
            *why = "joining the overlays failed: " + joined.describe();
            return false;
        }
        initrd = initrd_;
    }
    int to_vm[2], from_vm[2];
    if (pipe2(to_vm, O_CLOEXEC) != 0 || pipe2(from_vm, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + strerror(errno);
        return false;
    }
    std::vector<std::string> args = {
        "ip", "netns", "exec", o.netns, "qemu-system-x86_64", "-accel", "tcg", "-cpu", "max",
        "-m", std::to_string(o.memory_mb), "-kernel", dir + "/vmlinuz", "-initrd", initrd,
        "-append", "console=ttyS0 panic=-1 quiet", "-nographic", "-no-reboot", "-monitor", "none",
        "-netdev", "tap,id=n0,ifname=" + o.tap + ",script=no,downscript=no",
        "-device", "virtio-net-pci,netdev=n0"};
    args.insert(args.end(), o.extra_args.begin(), o.extra_args.end());
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    auto t0 = clock_type::now();
    pid_ = fork();
    if (pid_ < 0) {
        *why = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        dup2(to_vm[0], 0);
        dup2(from_vm[1], 1);
        dup2(from_vm[1], 2);
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(to_vm[0]);
    close(from_vm[1]);
    in_ = to_vm[1];
    out_ = from_vm[0];
    size_t at = 0;
    if (!read_until("PEERVM-READY", o.boot_timeout_ms, consumed_, &at)) {
        *why = "the peer machine did not boot within " + std::to_string(o.boot_timeout_ms) +
               " ms; console:\n" + plain(console_);
        stop();
        return false;
    }
    consumed_ = at;
    // The shell's line editor echoes what it is sent, and wraps and redraws long lines: with the
    // terminal's echo off and no prompt, the console shows only what commands print.
    PeerResult r = run("stty -echo cols 1000; PS1=''", 60000);
    if (!r.done) {
        *why = "the peer machine's shell did not answer; console:\n" + plain(console_);
        stop();
        return false;
    }
    boot_seconds_ = ms_since(t0) / 1000.0;
    return true;
}

namespace {

// A command line that ends once a row of the socket tables holds the local port in the state
// (hex, as the kernel writes it) with no foreign port (status 0), or after a minute (status 1).
std::string socket_row_command(const std::string &tables, int port, const char *state)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(port));
    const std::string there =
        "cat " + tables + " 2>/dev/null | grep -qE ':" + std::string(hex) + " [0-9A-F]+:0000 " + state + "'";
    // A subshell, so that its exit leaves the console's shell standing.
    return "(for n in $(seq 600); do " + there + " && exit 0; sleep 0.1; done; exit 1)";
}

}  // namespace

std::string tcp_listening_command(int port)
{
    return socket_row_command("/proc/net/tcp /proc/net/tcp6", port, "0A");
}

// Unconnected UDP sockets stand in the table as closed (07).
std::string udp_bound_command(int port)
{
    return socket_row_command("/proc/net/udp /proc/net/udp6", port, "07");
}

PeerResult PeerVm::run(const std::string &command, int timeout_ms)
{
    PeerResult r;
    if (pid_ < 0)
        return r;
    unsigned n = ++serial_;
    // The marker's echo holds $((N+0)), so only the command's end prints @@E<N>@@. The status is
    // taken first: the shell's arithmetic expansion sets $? itself.
    std::string line = command + "; s=$?; echo @@E$((" + std::to_string(n) + "+0))@@ $s\n";
    if (!write_all(line))
        return r;
    std::string marker = "@@E" + std::to_string(n) + "@@ ";
    size_t at = 0;
    size_t eol = 0;
    if (!read_until(marker, timeout_ms, consumed_, &at) || !read_until("\n", 5000, at, &eol)) {
        r.out = plain(console_.substr(consumed_));
        return r;
    }
    std::string status = console_.substr(at + marker.size(), eol - at - marker.size());
    r.status = atoi(status.c_str());
    r.done = true;
    // What the command printed: the console echoes nothing once the start has turned echo off,
    // but the shell's line editor still ends the line it took with a newline of its own.
    r.out = plain(console_.substr(consumed_, at - consumed_));
    if (!r.out.empty() && r.out[0] == '\n')
        r.out.erase(0, 1);
    consumed_ = eol + 1;
    return r;
}

void PeerVm::stop()
{
    if (!initrd_.empty())
        unlink(initrd_.c_str());
    initrd_.clear();
    if (pid_ < 0)
        return;
    write_all("poweroff -f\n");
    int status = 0;
    if (!wait_bounded(pid_, 10000, &status))
        kill(-pid_, SIGKILL);
    pid_ = -1;
    if (in_ >= 0)
        close(in_);
    if (out_ >= 0)
        close(out_);
    in_ = out_ = -1;
}

bool PeerVm::read_until(const std::string &needle, int timeout_ms, size_t from, size_t *at)
{
    auto t0 = clock_type::now();
    for (;;) {
        size_t pos = console_.find(needle, from);
        if (pos != std::string::npos) {
            *at = pos;
            return true;
        }
        int left = timeout_ms - ms_since(t0);
        if (left <= 0)
            return false;
        struct pollfd p = {out_, POLLIN, 0};
        int n = poll(&p, 1, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        char buf[4096];
        ssize_t got = read(out_, buf, sizeof buf);
        if (got <= 0)
            return false;  // qemu ended
        console_.append(buf, size_t(got));
    }
}

bool PeerVm::write_all(const std::string &text)
{
    // A machine that ended (qemu gone) must fail the command, not end the test with SIGPIPE.
    static const bool ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignored;
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(in_, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += size_t(n);
    }
    return true;
}

}  // namespace korvan_test
