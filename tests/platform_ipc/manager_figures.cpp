/*
 * Samples a process's resource use from /proc and runs a bounded check that local datagram sockets
 * work through the client library. One snapshot function feeds the other two helpers, which turn
 * it into text for messages or subtract two of them to get CPU time spent. The socket check works
 * in a forked child and hears back over a pipe: text after a failure, nothing after success.
 */
#include "manager_figures.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "child_run.h"
#include "plat/clib.h"

namespace attacktest {

Figures figures_of(pid_t pid)
{
    Figures f;
    std::string base = "/proc/" + std::to_string(pid);
    if (DIR *d = opendir((base + "/fd").c_str())) {
        // Zeroed only once the directory is open, so -1 still means the descriptors could not be
        // read.
        f.fds = 0;
        while (struct dirent *e = readdir(d))
            f.fds += e->d_name[0] != '.';
        closedir(d);
    }
    std::ifstream st(base + "/status");
    std::string line;
    while (std::getline(st, line)) {
        if (line.rfind("Threads:", 0) == 0)
            f.threads = std::stoi(line.substr(8));
        else if (line.rfind("VmRSS:", 0) == 0)
            f.rss_kb = std::stol(line.substr(6));
    }
    std::ifstream stat(base + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or ")", so fields are counted from
    // the last ")"; two characters on starts field 3.
    size_t close_paren = all.rfind(')');
    if (close_paren != std::string::npos) {
        std::istringstream rest(all.substr(close_paren + 2));
        std::string field;
        long utime = 0, stime = 0;
        // Fields 3.. of stat; utime and stime are fields 14 and 15.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = std::stol(field);
            if (i == 15)
                stime = std::stol(field);
        }
        f.cpu_ticks = utime + stime;
    }
    return f;
}

std::string describe(const Figures &f)
{
    return "descriptors " + std::to_string(f.fds) + ", threads " + std::to_string(f.threads) + ", CPU ticks " +
           std::to_string(f.cpu_ticks) + ", resident " + std::to_string(f.rss_kb) + " KiB";
}

long cpu_over(pid_t pid, int ms)
{
    long a = figures_of(pid).cpu_ticks;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // If the process has gone by now, this reading is -1 and the result comes out negative.
    return figures_of(pid).cpu_ticks - a;
}

std::string root_is_served(int timeout_ms)
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return "no pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        auto fail = [&](const char *what) {
            char buf[128];
            int n = snprintf(buf, sizeof buf, "%s: %s", what, strerror(errno));
            (void)!write(pipefd[1], buf, size_t(n));
            // _exit skips the exit handlers and stdio buffers copied from the parent.
            _exit(1);
        };
        int sv[2];
        if (clib_socketpair(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0, sv) != 0)
            fail("socketpair");
        if (clib_write(sv[0], "ping", 4) != 4)
            fail("write");
        char got[8] = {};
        if (clib_read(sv[1], got, sizeof got) != 4 || memcmp(got, "ping", 4) != 0)
            fail("read");
        if (clib_close(sv[0]) != 0 || clib_close(sv[1]) != 0)
            fail("close");
        _exit(0);
    }
    // With the parent's write end closed, the read below meets end of file once the child is gone.
    close(pipefd[1]);
    int status = 0;
    bool ended = korvan_test::wait_bounded(pid, timeout_ms, &status);
    char buf[256] = {};
    ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
    close(pipefd[0]);
    if (!ended)
        return "no answer within " + std::to_string(timeout_ms) + " ms";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    // A child that wrote nothing, such as one killed by a signal, is described by its wait status.
    return n > 0 ? std::string(buf) : korvan_test::status_text(status);
}

}  // namespace attacktest
