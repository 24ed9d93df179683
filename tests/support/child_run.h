// Child processes waited for with a bound: a test that runs a program (as this user or another)
// fails with the child's status and output when the child dies, cannot start or hangs, instead
// of waiting until ctest's time-out.
#pragma once

#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace korvan_test {

// This process's environment with the NAME=value words of `env` in place of those of the same
// names (or added).
std::vector<std::string> environment_with(const std::vector<std::string> &env);

// Spawn attributes that start the child with signals as a freshly started program has them
// (nothing blocked, default dispositions), whatever the spawning thread blocks or ignores.
void fresh_signals(posix_spawnattr_t *attr);

// How a wait status ended a process: "exit 3", "signal 9 (Killed)".
std::string status_text(int status);

// Waits at most timeout_ms for the child's end: true with its wait status in *status. A child
// still there then is killed and reaped (false, with the status of that end in *status).
bool wait_bounded(pid_t pid, int timeout_ms, int *status);

struct ChildOptions {
    std::vector<std::string> env;  // NAME=value words that replace or add to this process's environment
    bool merge_stderr = false;     // standard error into the output too (else it is this process's)
    int timeout_ms = 60000;        // after this the child is killed
};

struct ChildRun {
    bool started = false;
    bool ended = false;  // by itself, within the bound
    int status = -1;     // its wait status once reaped
    int spawn_error = 0;
    std::string out;     // its standard output (and error when merged)

    // The exit code, 128 + the signal number, or -1 when it did not start or end by itself.
    int exit_code() const;
    // How it ended (or why it did not start), for failure messages.
    std::string how_it_ended() const;
    // That, and what it printed.
    std::string describe() const;
};

// Runs argv (argv[0] looked up in PATH when it has no '/') to its end or the bound.
ChildRun run_child(const std::vector<std::string> &argv, const ChildOptions &options = {});

}  // namespace korvan_test
