// Helpers of the message-passing tests: a path space of its own per test, and peer processes
// (ipc_peer, beside the test) started with arguments and waited for with a bound.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "build_dir.h"
#include "child_run.h"
#include "test_area.h"

namespace ipctest {

// A fresh root for the path space, reachable by other users (their clients must connect): in
// the build's shared test directory, which every user may pass through (made by ctest; by hand
// /tmp, whose mode is left as it is).
inline std::string make_root()
{
    std::string b = korvan_test::shared_dir();
    if (b != "/tmp")
        mkdir(b.c_str(), 0755);
    std::string tmpl = b + "/ipc-XXXXXX";
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back('\0');
    if (!mkdtemp(t.data()))
        return "";
    chmod(t.data(), 0755);
    setenv("KORVAN_ROOT", t.data(), 1);
    return t.data();
}

// The peer program of the same build.
inline std::string peer_path()
{
    return korvan_test::build_path("tests/platform_ipc/ipc_peer");
}

// A copy of the peer that other users may run, or "" (with the reason in *why).
inline std::string peer_path_for_other_users(std::string *why)
{
    return korvan_test::program_for_other_users(peer_path(), why);
}

// Lines of a peer's output as "key value" pairs.
inline std::string field(const std::string &out, const std::string &key)
{
    size_t at = 0;
    while ((at = out.find(key + " ", at)) != std::string::npos) {
        if (at == 0 || out[at - 1] == '\n') {
            size_t end = out.find('\n', at);
            return out.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
        }
        ++at;
    }
    return "";
}

// A started process with its standard output on a pipe.
struct Proc {
    pid_t pid = -1;
    int out = -1;
    int pidfd = -1;
    std::string output;
    int status = -1;

    // Waits for its end (bounded); reads all it printed. True when it ended in time.
    bool wait(int timeout_ms = 60000)
    {
        if (pid < 0)
            return status != -1;  // ended before
        int left = timeout_ms;
        for (;;) {
            // Its output to the end first, then its exit: a child of it may hold the pipe after
            // it ended (it is reaped only once the pipe is done, so that its status stays ours).
            pollfd p[2] = {{out, POLLIN, 0}, {pidfd, POLLIN, 0}};
            pollfd *pp = out >= 0 ? p : p + 1;
            int r = poll(pp, 1, 200);
            if (r < 0 && errno != EINTR)
                return false;
            if (out >= 0 && (p[0].revents & (POLLIN | POLLHUP))) {
                char buf[4096];
                ssize_t k = read(out, buf, sizeof buf);
                if (k > 0) {
                    output.append(buf, size_t(k));
                    continue;
                }
                close(out);
                out = -1;
            }
            int st;
            if (out < 0 && waitpid(pid, &st, WNOHANG) == pid) {
                status = st;
                pid = -1;
                close(pidfd);
                pidfd = -1;
                return true;
            }
            if (r == 0 && (left -= 200) <= 0)
                return false;
        }
    }
    // Reads its output until a line "key ..." is there (bounded); false when it is not.
    bool wait_for(const std::string &key, int timeout_ms = 60000)
    {
        for (int left = timeout_ms; left > 0; left -= 50) {
            if (!field(output, key).empty())
                return true;
            if (wait(50))
                return !field(output, key).empty();
        }
        return false;
    }
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    // For failure messages: how it ended (waited for a while first) and all it printed.
    std::string describe()
    {
        std::string how = wait(5000) ? "ended with " + korvan_test::status_text(status) : "is still running";
        return "the peer " + how + "; its output:\n" + output;
    }
    void kill_now(int sig = SIGKILL)
    {
        if (pid > 0)
            ::kill(pid, sig);
    }
    ~Proc()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
        if (pidfd >= 0)
            close(pidfd);
    }
};

// Starts argv (argv[0] is the program); prefix words (setpriv ...) go in front.
inline void start(Proc &p, const std::vector<std::string> &args)
{
    // Made before the fork: the child of a process with other threads may not allocate.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    p.pid = pid;
    p.out = fds[0];
    p.pidfd = int(syscall(SYS_pidfd_open, pid, 0));
}

inline void start_peer(Proc &p, std::vector<std::string> args)
{
    args.insert(args.begin(), peer_path());
    start(p, args);
}

}  // namespace ipctest
