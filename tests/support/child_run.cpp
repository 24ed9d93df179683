/*
 * Runs a child with its output on a pipe, collects that output under a deadline, then reaps the
 * child. run_child prepares the argument and environment arrays, spawns, and passes the pipe to
 * read_until_end, whose answer decides how long wait_bounded may wait. Reading comes before
 * reaping, because a child blocked on a full pipe could not end. The ChildRun methods only
 * interpret the fields recorded by then.
 */
#include "child_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace korvan_test {

namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline)
{
    // The cast drops fractions, so 0.9 ms left already counts as the deadline reached.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// The result points into the strings of `words`, which must outlive it unchanged; the closing
// nullptr ends the array as the spawn call requires.
std::vector<char *> pointers(std::vector<std::string> &words)
{
    std::vector<char *> out;
    for (std::string &w : words)
        out.push_back(w.data());
    out.push_back(nullptr);
    return out;
}

// Reads the pipe until its end or the deadline; false at the deadline. A child that has ended
// while something it left behind still holds the pipe open ends the reading too.
bool read_until_end(int fd, pid_t pid, Clock::time_point deadline, std::string *out)
{
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        // Waiting in slices of at most 100 ms lets the check below notice a child that ended while
        // another process keeps the pipe open.
        int r = poll(&p, 1, std::min(ms_left(deadline), 100));
        if (r < 0 && errno != EINTR)
            return false;
        if (r > 0) {
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                out->append(buf, size_t(n));
                continue;
            }
            if (n == 0 || errno != EINTR)
                return true;
        }
        siginfo_t si{};
        // WNOWAIT leaves the child to be reaped by wait_bounded. si starts zeroed, so si_pid stays
        // 0 while the child runs, and the last poll makes sure that output already in the pipe is
        // read before stopping.
        if (waitid(P_PID, id_t(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid && poll(&p, 1, 0) == 0)
            return true;
        if (ms_left(deadline) == 0)
            return false;
    }
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::string> &env)
{
    std::vector<std::string> words;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string word(*e);
        std::string name = word.substr(0, word.find('='));
        bool replaced = false;
        // Names are compared up to the '=', so PATH=/x replaces PATH but not PATH_EXTRA.
        for (const std::string &w : env)
            replaced = replaced || w.substr(0, w.find('=')) == name;
        if (!replaced)
            words.push_back(word);
    }
    words.insert(words.end(), env.begin(), env.end());
    return words;
}

void fresh_signals(posix_spawnattr_t *attr)
{
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(attr, &none);
    posix_spawnattr_setsigdefault(attr, &all);
    // Without these flags the spawn would ignore both signal sets.
    posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

std::string status_text(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return "wait status " + std::to_string(status);
}

bool wait_bounded(pid_t pid, int timeout_ms, int *status)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pid_t w = waitpid(pid, status, WNOHANG);
        if (w == pid)
            return true;
        if (w < 0 && errno != EINTR)
            return false;
        if (ms_left(deadline) == 0) {
            // SIGKILL cannot be caught, so the blocking wait that follows ends and leaves no
            // zombie.
            kill(pid, SIGKILL);
            while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        usleep(2000);
    }
}

int ChildRun::exit_code() const
{
    if (!ended)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // As shells count it: an end by signal 9 gives 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string ChildRun::how_it_ended() const
{
    if (!started)
        return std::string("the child could not be started: ") + std::strerror(spawn_error);
    if (!ended)
        return "the child did not end within its time and was killed";
    return "the child ended with " + status_text(status);
}

std::string ChildRun::describe() const { return how_it_ended() + "; its output:\n" + out; }

ChildRun run_child(const std::vector<std::string> &argv, const ChildOptions &options)
{
    ChildRun run;
    auto deadline = Clock::now() + std::chrono::milliseconds(options.timeout_ms);
    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the copies made by dup2
    // lack the flag and stay open there.
    if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) {
        run.spawn_error = argv.empty() ? EINVAL : errno;
        return run;
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    fresh_signals(&attr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (options.merge_stderr)
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<std::string> args(argv), env = environment_with(options.env);
    std::vector<char *> arg_ptrs = pointers(args), env_ptrs = pointers(env);
    pid_t pid = -1;
    run.spawn_error = posix_spawnp(&pid, arg_ptrs[0], &actions, &attr, arg_ptrs.data(), env_ptrs.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While this process held the write end, the read would never see the end of the output.
    close(fds[1]);
    run.started = run.spawn_error == 0;
    if (run.started) {
        // With 200 ms left the child still gets 5000 ms to exit after its output closed. After a
        // missed deadline the bound is 0, so a child still running is killed at the first look,
        // and the run does not count as ended either way.
        bool in_time = read_until_end(fds[0], pid, deadline, &run.out);
        // Its output has ended: it is on its way out, give it a moment even at the bound.
        run.ended = wait_bounded(pid, in_time ? std::max(ms_left(deadline), 5000) : 0, &run.status) && in_time;
    }
    close(fds[0]);
    return run;
}

}  // namespace korvan_test
