// What the benchmarks that drive Linux namespaces and host programs share: shell commands,
// fatal errors named after the benchmark, our manager started in the foreground, and programs
// (in a namespace) whose output the benchmark reads.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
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

// Our manager (the program `manager`) over a new Linux TAP device `tap` through the driver
// module `ltap_module` (its options: ifname=tap, then `options`), its instance directory `root`;
// returns its pid once its socket node is there (or after 10 s).
inline pid_t manager_on_new_tap(const std::string &manager, const std::string &ltap_module, const std::string &root,
                                const std::string &tap, const std::string &options = "")
{
    must("ip tuntap add dev " + tap + " mode tap");
    setenv("KORVAN_ROOT", root.c_str(), 1);
    pid_t pid = spawn_quiet({manager, "-d", ltap_module, "ifname=" + tap + options});
    for (int i = 0; i < 200 && !std::filesystem::exists(root + "/dev/socket/2"); ++i)
        usleep(50000);
    return pid;
}

// A program with its standard output on a pipe (`out`). With keep_input its standard input is
// a pipe too, whose write end is `in` (programs that read commands until their input ends);
// else it reads /dev/null.
struct Piped {
    pid_t pid = -1;
    int out = -1;
    int in = -1;
};

inline Piped spawn_piped(const std::vector<std::string> &words, bool keep_input = false)
{
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    int p[2];
    if (pipe(p) < 0)
        die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    int q[2] = {-1, -1};
    if (keep_input) {
        if (pipe(q) < 0)
            die("pipe");
        posix_spawn_file_actions_adddup2(&fa, q[0], 0);
        posix_spawn_file_actions_addclose(&fa, q[1]);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    Piped c;
    if (posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        die("spawn");
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    c.out = p[0];
    if (keep_input) {
        close(q[0]);
        c.in = q[1];
    }
    return c;
}

// A program whose output is read as lines, then waited for.
struct Proc {
    pid_t pid = -1;
    FILE *out = nullptr;
};

inline Proc spawn(const std::vector<std::string> &words)
{
    Piped c = spawn_piped(words);
    return {c.pid, fdopen(c.out, "r")};
}

// The next line of its output without the newline ("" at its end).
inline std::string line_of(Proc &p)
{
    char buf[512];
    if (!fgets(buf, sizeof buf, p.out))
        return "";
    buf[strcspn(buf, "\n")] = 0;
    return buf;
}

inline std::string all_of(Proc &p)
{
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p.out)) > 0)
        s.append(buf, n);
    return s;
}

inline void finish(Proc &p)
{
    fclose(p.out);
    waitpid(p.pid, nullptr, 0);
}

inline std::vector<std::string> in_ns(const std::string &ns, std::vector<std::string> words)
{
    words.insert(words.begin(), {"/usr/sbin/ip", "netns", "exec", ns});
    return words;
}

#ifdef KORVAN_RUN
// A program run as a client of our manager (instance directory `root`) through korvan-run.
inline std::vector<std::string> via_manager(const std::string &root, std::vector<std::string> words)
{
    words.insert(words.begin(), {KORVAN_RUN, "-r", root, "--"});
    return words;
}
#endif

}  // namespace bench_host
