/*
 * Gives each test its own file tree, runs daemons as child processes and talks to the simulated
 * bus. A Root makes the directory and exports its path in the environment, so it has to exist
 * before a Process or Bus starts. A Process sends its child's output through a pipe to a detached
 * reader thread, which publishes whole lines under a mutex; the waiting calls sleep on the paired
 * condition variable. Bus builds on both: it launches the simulator, waits for its ready line and
 * then uses one socket connection per command.
 */
#include "tests/usb/testkit.h"

#include "build_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace usbtest {

std::string build_dir() {
    return korvan_test::build_dir();
}

// A file that cannot be opened reads as an empty string, so callers can poll for a file that does
// not exist yet.
std::string read_file(const std::string &host_path) {
    std::ifstream f(host_path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string &host_path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(host_path).parent_path());
    std::ofstream f(host_path, std::ios::binary | std::ios::trunc);
    f << text;
}

// The condition is tested before the clock, so it runs at least once even with a zero deadline,
// and a change during the last sleep still counts.
bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

Root::Root() {
    const char *base = std::getenv("KORVAN_TEST_ROOT");
    std::string b = base ? base : "/tmp";
    std::filesystem::create_directories(b);
    std::string tmpl = b + "/usb-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    setenv("KORVAN_ROOT", dir_.c_str(), 1);
}

Root::~Root() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void Root::write(const std::string &platform_path, const std::string &text) const { write_file(host(platform_path), text); }

Process::Process(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                 bool merge_stderr, const std::string &cwd) {
    int fds[2];
    // Copies made by dup2 lack the close-on-exec flag, so the program keeps the pipe only as its
    // standard streams; a stray write end in another child would delay the end of output.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], 1);
        if (merge_stderr) dup2(fds[1], 2);
        for (auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        // exec preserves the signal mask, so signals the test blocks would stay blocked in the
        // child.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char *> av;
        for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execvp(av[0], av.data());
        std::fprintf(stderr, "exec %s: %s\n", av[0], std::strerror(errno));
        _exit(127);
    }
    // With its own write end left open the parent would never read end of file.
    close(fds[1]);
    std::thread(read_loop, out_, fds[0]).detach();
}

// A line is published once its newline arrives: the chunks "ab\nc" and "d\n" give "ab" and "cd".
void Process::read_loop(std::shared_ptr<Output> out, int fd) {
    std::string partial;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lk(out->mu);
        partial.append(buf, size_t(n));
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            out->lines.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
        out->cv.notify_all();
    }
    close(fd);
    std::lock_guard lk(out->mu);
    out->eof = true;
    out->cv.notify_all();
}

Process::~Process() {
    // Once the child is reaped its pid may belong to another process, so it must not be signalled.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        wait_exit(kDeadline);
    }
}

std::vector<std::string> Process::lines() {
    std::lock_guard lk(out_->mu);
    return out_->lines;
}

// The predicate runs with the output mutex held, so it must not call this object's line methods.
// Each wake scans from the first line, so earlier output matches too. The result is also empty
// when the output ends without a match.
std::string Process::wait_line(const std::function<bool(const std::string &)> &pred, std::chrono::milliseconds d) {
    std::unique_lock lk(out_->mu);
    std::string found;
    out_->cv.wait_for(lk, d, [&] {
        for (auto &l : out_->lines)
            if (pred(l)) return found = l, true;
        return out_->eof;
    });
    return found;
}

bool Process::wait_lines(size_t count, std::chrono::milliseconds d) {
    std::unique_lock lk(out_->mu);
    return out_->cv.wait_for(lk, d, [&] { return out_->lines.size() >= count || out_->eof; }) &&
           out_->lines.size() >= count;
}

std::vector<std::string> Process::all_lines(std::chrono::milliseconds d) {
    std::unique_lock lk(out_->mu);
    out_->cv.wait_for(lk, d, [&] { return out_->eof; });
    return out_->lines;
}

void Process::signal(int sig) {
    if (!reaped_) ::kill(pid_, sig);
}

// waitpid hands out the status once, so it is kept here for later calls to wait_exit.
bool Process::running() {
    if (reaped_) return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) reaped_ = true, status_ = st;
    return !reaped_;
}

int Process::wait_exit(std::chrono::milliseconds d) {
    if (!wait_until([&] { return !running(); }, d)) return -1;
    return status_;
}

Bus::Bus(const Root &root, const std::string &fixture) : root_(root) {
    std::string path = root.dir() + "/bus.fixture";
    write_file(path, fixture);
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{build_dir() + "/platform/periph/usbsim", "--fixture", path}, std::map<std::string, std::string>{},
        true);
    if (proc_->wait_line([](auto &l) { return l == "ready"; }).empty()) throw std::runtime_error("usbsim did not start");
}

// A simulator still alive after the wait is killed when proc_ is destroyed.
Bus::~Bus() {
    proc_->signal(SIGTERM);
    proc_->wait_exit();
}

// Sequenced packets keep message boundaries, so one recv takes one reply. A failed send or an
// absent reply gives an empty string.
std::string Bus::ctl(const std::string &cmd) {
    std::string path = root_.host("/dev/periph/control");
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return "error connect";
    }
    std::string reply;
    if (send(fd, cmd.data(), cmd.size(), 0) == ssize_t(cmd.size())) {
        std::vector<char> buf(65536);
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) reply.assign(buf.data(), size_t(n));
    }
    close(fd);
    return reply;
}

std::string Bus::ok(const std::string &cmd) {
    std::string r = ctl(cmd);
    if (r.rfind("ok", 0) != 0) throw std::runtime_error("usbsim: " + cmd + " -> " + r);
    return r;
}

}  // namespace usbtest

namespace usbtest {

// Partition entries are 16 bytes long from offset 446 with the type at byte 4, so types[1] lands
// at 466. Types past the fourth are ignored, and without types the boot signature is left out.
void make_disk_image(const std::string &path, const std::vector<int> &types) {
    std::string mbr(512, '\0');
    for (size_t k = 0; k < types.size() && k < 4; ++k) {
        mbr[446 + 16 * k + 4] = char(types[k]);
        std::filesystem::create_directories(path + ".d/p" + std::to_string(k + 1));
    }
    if (!types.empty()) mbr[510] = char(0x55), mbr[511] = char(0xaa);
    std::filesystem::create_directories(path + ".d/whole");
    write_file(path, mbr);
}

std::vector<std::string> log_lines(const std::string &log, const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(read_file(log));
    for (std::string l; std::getline(in, l);)
        if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
}

bool wait_log(const std::string &log, const std::string &text, std::chrono::milliseconds d) {
    return wait_until([&] { return !log_lines(log, text).empty(); }, d);
}

}  // namespace usbtest

