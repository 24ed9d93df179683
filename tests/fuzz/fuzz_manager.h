// A running manager of the same build for the fuzz targets that are its clients: started once,
// settled, looked after between inputs.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "plat/clib.h"
#include "plat/kernel.h"

extern char **environ;

namespace fuzz_manager {

inline pid_t g_manager = -1;
inline std::string g_root;
inline int g_fds0 = -1;

// Every request of this process ends within this bound.
inline void bounded()
{
    uint64_t ns = 50'000'000;
    timer_timeout(CLOCK_MONOTONIC, TIMEOUT_SEND | TIMEOUT_REPLY, nullptr, &ns, nullptr);
}

// The manager's descriptors of the kinds clients make it hold (sockets, pipes, regions), or
// with `list` what they are.
inline int count_fds(pid_t pid, std::string *list = nullptr)
{
    std::string d = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(d.c_str());
    if (!dir)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        char target[256];
        ssize_t k = readlink((d + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (k <= 0)
            continue;
        target[k] = '\0';
        if (strncmp(target, "socket:", 7) != 0 && strncmp(target, "pipe:", 5) != 0 && !strstr(target, "memfd:"))
            continue;
        ++n;
        if (list)
            *list += std::string(e->d_name) + " -> " + target + "\n";
    }
    closedir(dir);
    return n;
}

inline void manager_must_live()
{
    int status;
    if (waitpid(g_manager, &status, WNOHANG) == g_manager) {
        fprintf(stderr, "the manager ended (status %#x); its log: %s/slog\n", status, g_root.c_str());
        if (FILE *f = fopen((g_root + "/slog").c_str(), "r")) {
            char line[512];
            while (fgets(line, sizeof line, f))
                fputs(line, stderr);
            fclose(f);
        }
        abort();
    }
}

// Starts the manager of this build (KORVAN_FUZZ_MANAGER: another), its instance directory named
// after `name`, and waits until it has settled.
inline void start_manager(const char *name, const char *start_options = nullptr)
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        abort();
    std::string dir(exe, size_t(n));
    dir = dir.substr(0, dir.rfind('/'));  // tests/fuzz
    dir = dir.substr(0, dir.rfind('/'));  // tests
    std::string bin = getenv("KORVAN_FUZZ_MANAGER") ? getenv("KORVAN_FUZZ_MANAGER")
                                                    : dir.substr(0, dir.rfind('/')) + "/sys/korvan-v6-hc";
    std::string tmpl = std::string("/tmp/korvan-fuzz-") + name + "-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        abort();
    g_root = tmpl;
    mkdir((g_root + "/tmp").c_str(), 01777);
    setenv("KORVAN_ROOT", g_root.c_str(), 1);
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back("KORVAN_FOREGROUND=1");
    env.push_back("KORVAN_SLOG=" + g_root + "/slog");
    env.push_back("KORVAN_IPC_ORPHAN_MS=200");
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char *> argv = {bin.data(), const_cast<char *>("-t"), const_cast<char *>("2")};
    if (start_options != nullptr)
        argv.insert(argv.end(),
                    {const_cast<char *>("-p"), const_cast<char *>("tcpip"), const_cast<char *>(start_options)});
    argv.push_back(nullptr);
    std::string out = g_root + "/out";
    g_manager = fork();
    if (g_manager == 0) {
        // It ends with this process, and keeps none of its output open.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(o, 1);
        dup2(o, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (g_manager < 0)
        abort();
    atexit([] {
        kill(g_manager, SIGKILL);
        waitpid(g_manager, nullptr, 0);
        std::string rm = "rm -rf " + g_root;
        (void)!system(rm.c_str());
    });
    struct stat st;
    for (int i = 0; i < 3000 && stat((g_root + "/dev/socket/17").c_str(), &st) != 0; ++i) {
        manager_must_live();
        usleep(10000);
    }
    signal(SIGPIPE, SIG_IGN);
    // The manager goes on attaching paths after its first ones: the start is what it holds
    // once that has settled (the last devices there, the count still for a while).
    for (int i = 0; i < 3000 && stat((g_root + "/dev/tap3").c_str(), &st) != 0; ++i)
        usleep(10000);
    for (int still = 0, i = 0; still < 10 && i < 3000; ++i) {
        int now = count_fds(g_manager);
        still = now == g_fds0 ? still + 1 : 0;
        g_fds0 = now;
        usleep(20000);
    }
}

// The fuzzer's input, read as bytes and little-endian words (zeros past its end).
struct Input {
    const uint8_t *p;
    size_t n, at = 0;
    bool more() const { return at < n; }
    uint8_t byte() { return at < n ? p[at++] : 0; }
    uint32_t word()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t(byte()) << (8 * i);
        return v;
    }
};

// After an input: the manager is still there, and what the input's connections held goes with
// them (it may be slow under load).
inline void manager_released()
{
    manager_must_live();
    for (int i = 0; i < 2000; ++i) {
        if (count_fds(g_manager) <= g_fds0)
            return;
        usleep(10000);
    }
    manager_must_live();
    std::string list;
    int now = count_fds(g_manager, &list);
    fprintf(stderr, "the manager kept %d descriptors after the input (%d at the start):\n%s", now - g_fds0, g_fds0,
            list.c_str());
    if (getenv("KORVAN_FUZZ_HOLD"))
        sleep(120);  // leaves the manager as it is for a look from outside
    abort();
}

}  // namespace fuzz_manager
