/*
 * Gives each test a manager in a fresh path space and runs client code in forked children. SetUp
 * starts the manager and waits for its socket before any client runs; TearDown stops it and
 * expects a clean exit. A client reports through its exit status: a failed check ends it with 1,
 * and join turns the status into a bool. Gates order the steps of clients that run together, and
 * the /proc readers look at a process's descriptors from outside.
 */
#include "local_env.h"
#include "test_area.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace unixtest {

void child_fail(const char *file, int line, const char *what)
{
    // Saved first, because the calls that print may change errno.
    int e = errno;
    std::fprintf(stderr, "[client %d] %s:%d: check failed: %s (errno %d %s)\n", int(getpid()), file, line, what, e,
                 std::strerror(e));
    std::fflush(stderr);
    // _exit skips the exit handlers and static destructors the child inherited from the test
    // process.
    _exit(1);
}

Gate::Gate()
{
    // With both ends at -1, post has no effect and wait gives '\0' after its timeout, since poll
    // ignores negative descriptors.
    if (pipe(fd_) != 0)
        fd_[0] = fd_[1] = -1;
}

Gate::~Gate()
{
    for (int fd : fd_)
        if (fd >= 0)
            close(fd);
}

void Gate::post(char c) { (void)!write(fd_[1], &c, 1); }

char Gate::wait()
{
    // The writing end of this process must not keep the pipe open for ever.
    struct pollfd p{fd_[0], POLLIN, 0};
    if (poll(&p, 1, 60000) != 1)
        return '\0';
    char c = '\0';
    return read(fd_[0], &c, 1) == 1 ? c : '\0';
}

LocalAddr local_addr(const char *path)
{
    LocalAddr a{};
    a.family = 1;
    // At most 108 bytes are copied into a zeroed array, so the path is always terminated; a longer
    // one is cut.
    std::strncpy(a.path, path, sizeof a.path - 1);
    // Two header bytes, the path and its terminator: "/tmp/s" gives 2 + 6 + 1 = 9.
    a.len = uint8_t(2 + std::strlen(a.path) + 1);
    return a;
}

int open_fds(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n - 1;  // the directory's own descriptor when it is this process
}

int passed_kind_fds(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string link = dir + "/" + e->d_name;
        char target[256] = {};
        struct stat st;
        // A descriptor may close between the listing and these calls; it is then left out.
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0 || stat(link.c_str(), &st) != 0)
            continue;
        // The manager's own files (its log, the path space's) are not passed ones; the tests
        // pass pipes and files named "file".
        size_t tl = std::strlen(target);
        // The slash is part of the match: "/x/file" counts, "/x/myfile" does not.
        if (S_ISFIFO(st.st_mode) || (S_ISREG(st.st_mode) && tl >= 5 && std::strcmp(target + tl - 5, "/file") == 0))
            n++;
    }
    closedir(d);
    return n;
}

std::string fd_list(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd", out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[256] = {};
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        out += std::string(e->d_name) + " -> " + (n > 0 ? target : "?") + "\n";
    }
    closedir(d);
    return out;
}

bool eventually(const std::function<bool()> &pred)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void become(uid_t uid, gid_t gid)
{
    // The user id goes last: once root is given up, the groups can no longer be changed.
    CK(setgroups(0, nullptr) == 0);
    CK(setresgid(gid, gid, gid) == 0);
    CK(setresuid(uid, uid, uid) == 0);
}

void LocalTest::SetUp()
{
    root_ = std::make_unique<init_test::root_dir>();
    // Set before any client is forked, so they all inherit it.
    setenv("KORVAN_ROOT", root_->path().c_str(), 1);
    mgr_ = std::make_unique<init_test::manager>(*root_, std::vector<std::string>{"-t", "2"});
    ASSERT_TRUE(mgr_->wait_path("/dev/socket/1")) << mgr_->log_text();
    // Others must be able to search the path space to reach the manager's socket paths.
    chmod(root_->path().c_str(), 0755);
    std::string tmpl = korvan_test::shared_dir() + "/korvan-names-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << tmpl;
    names_ = tmpl;
    ASSERT_EQ(chmod(names_.c_str(), 01777), 0);
}

void LocalTest::TearDown()
{
    // TearDown also runs after a SetUp that failed half-way, so the manager and the names
    // directory may not exist.
    if (mgr_) {
        int status = mgr_->terminate();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "manager status " << status << "\n"
                                                                    << mgr_->log_text();
    }
    mgr_.reset();
    root_.reset();
    unsetenv("KORVAN_ROOT");
    if (!names_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(names_, ec);
    }
}

bool can_be_others() { return geteuid() == 0; }

pid_t LocalTest::client(const std::function<void()> &body)
{
    // Buffered output would otherwise be copied into the child and printed twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // A write to a closed peer then returns EPIPE instead of killing the client.
        signal(SIGPIPE, SIG_IGN);
        body();
        std::fflush(nullptr);
        _exit(0);
    }
    return pid;
}

bool LocalTest::join(pid_t pid)
{
    // A failed fork gives -1, which waitpid would take as any child.
    if (pid <= 0)
        return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void LocalTest::clients(std::initializer_list<std::function<void()>> bodies)
{
    // All are started before the first is joined, because the bodies may wait for one another.
    std::vector<pid_t> pids;
    for (const auto &b : bodies)
        pids.push_back(client(b));
    for (size_t i = 0; i < pids.size(); i++)
        EXPECT_TRUE(join(pids[i])) << "client " << i << " failed";
}

}  // namespace unixtest
