/*
 * Runs the manager binary as a child process on a private root directory and follows it to its
 * end. The root's path and a log file's name reach the child through its environment, and a socket
 * node appearing under the root is the sign that the child serves that path. A pidfd shows the
 * child's end without reaping it; wait_end does the reaping and records it, so that the destructor
 * does not signal a pid the system may have given to another process.
 */
#include "manager.h"

#include "build_dir.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace init_test {

std::string manager_binary()
{
    return korvan_test::build_path("sys/korvan-v6-hc");
}

root_dir::root_dir()
{
    char tmpl[] = "/tmp/korvan-init-root-XXXXXX";
    const char *d = mkdtemp(tmpl);
    path_ = d != nullptr ? d : "/tmp/korvan-init-root-failed";
}

root_dir::~root_dir()
{
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> root_dir::socket_nodes() const
{
    std::vector<std::string> out;
    std::error_code ec;
    // A walk that meets an error stops there and returns the nodes found so far. Cutting off the
    // root's length turns <root>/dev/x into /dev/x.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_socket())
            out.push_back(it->path().string().substr(path_.size()));
    }
    return out;
}

bool root_dir::is_socket(const std::string &platform_path) const
{
    // lstat does not follow links, so a symbolic link to a socket does not count.
    struct stat st;
    return lstat((path_ + platform_path).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

manager::manager(const root_dir &root, const std::vector<std::string> &args, const std::vector<std::string> &env)
    : root_(root)
{
    char tmpl[] = "/tmp/korvan-init-slog-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0)
        close(fd);
    log_ = tmpl;
    std::vector<std::string> words{manager_binary()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> env_words;
    for (char **e = environ; *e != nullptr; e++)
        env_words.emplace_back(*e);
    env_words.push_back("KORVAN_ROOT=" + root.path());
    env_words.push_back("KORVAN_FOREGROUND=1");
    env_words.push_back("KORVAN_SLOG=" + log_);
    env_words.insert(env_words.end(), env.begin(), env.end());
    // The pointers are taken only once both word lists are complete, because a growing vector
    // moves its strings.
    std::vector<char *> argv, envp;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto &w : env_words)
        envp.push_back(w.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0) {
        pid_ = pid;
        // The child is not reaped yet, so its pid cannot have been reused even if it has already
        // ended.
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    }
}

manager::~manager()
{
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0)
        close(pidfd_);
    std::remove(log_.c_str());
}

bool manager::wait_path(const std::string &platform_path, int timeout_s)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (!root_.is_socket(platform_path)) {
        struct pollfd p{pidfd_, POLLIN, 0};
        // The 5 ms poll is both the pause between looks and the check for the child's end: a child
        // that dies early gives false at once instead of using up the timeout.
        if (pidfd_ < 0 || poll(&p, 1, 5) == 1 || std::chrono::steady_clock::now() > deadline)
            return false;
    }
    return true;
}

int manager::wait_end(int timeout_s)
{
    if (pid_ <= 0)
        return -1;
    struct pollfd p{pidfd_, POLLIN, 0};
    // Killing a child that outlasts the timeout keeps the waitpid below from blocking for good;
    // the raw wait status returned then shows SIGKILL.
    if (poll(&p, 1, timeout_s * 1000) != 1)
        kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
}

// A child that ignores SIGTERM is killed when wait_end's default timeout runs out, so the status
// tells a clean exit from a forced one.
int manager::terminate()
{
    if (pid_ > 0)
        kill(pid_, SIGTERM);
    return wait_end();
}

std::string manager::log_text() const
{
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace init_test
