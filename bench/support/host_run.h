// What the benchmarks that drive Linux namespaces and host programs share: shell commands,
// fatal errors named after the benchmark, and our manager started in the foreground.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace bench_host {

[[noreturn]] inline void die(const char *what)
{
    fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, strerror(errno));
    exit(1);
}

// A shell command's exit status (-1 when it did not exit).
inline int sh(const std::string &cmd)
{
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline void must(const std::string &cmd)
{
    if (sh(cmd) != 0) {
        fprintf(stderr, "%s: failed: %s\n", program_invocation_short_name, cmd.c_str());
        exit(1);
    }
}

// A daemon of ours: in the foreground (so that its pid is the one to stop and to watch), its
// output gone.
inline pid_t spawn_quiet(const std::vector<std::string> &words)
{
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    setenv("KORVAN_FOREGROUND", "1", 1);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        die("spawn");
    unsetenv("KORVAN_FOREGROUND");
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

}  // namespace bench_host
