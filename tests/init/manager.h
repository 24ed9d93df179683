// Test support: korvan-v6-hc of the same build as a process of its own, in a path space (a
// root) that the test makes or shares between managers, with a system log of its own.
#pragma once

#include <string>
#include <vector>

namespace init_test {

// A fresh root directory, removed by the object's end.
class root_dir {
public:
    root_dir();
    ~root_dir();
    root_dir(const root_dir &) = delete;
    root_dir &operator=(const root_dir &) = delete;
    const std::string &path() const { return path_; }
    // Every socket node (a path a server listens at) below the root, relative to it.
    std::vector<std::string> socket_nodes() const;
    bool is_socket(const std::string &platform_path) const;

private:
    std::string path_;
};

class manager {
public:
    // Starts the manager with args in root; `env` adds NAME=value words to its environment.
    manager(const root_dir &root, const std::vector<std::string> &args, const std::vector<std::string> &env = {});
    ~manager();
    manager(const manager &) = delete;
    manager &operator=(const manager &) = delete;

    int pid() const { return pid_; }
    // Waits (bounded) until the platform path is served by a socket node; false if the
    // manager ended first or the time ran out.
    bool wait_path(const std::string &platform_path, int timeout_s = 30);
    // SIGTERM, then the wait status.
    int terminate();
    // The wait status once the process ends by itself (SIGKILL after the time-out).
    int wait_end(int timeout_s = 60);
    std::string log_text() const;

private:
    const root_dir &root_;
    std::string log_;
    int pid_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
};

// The manager beside the test binary: <build>/sys/korvan-v6-hc.
std::string manager_binary();

} // namespace init_test
