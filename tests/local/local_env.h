// Local-domain tests: a manager of the same build in a path space of its own, and client
// processes (children of the test) that use the client library against it. A child reports a
// failed check on its standard error and exits non-zero; the test waits for every child.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

#include "manager.h"

namespace unixtest {

// A failed check in a client process: the place, what failed and errno; the process ends.
[[noreturn]] void child_fail(const char *file, int line, const char *what);
#define CK(cond)                                                  \
    do {                                                          \
        if (!(cond))                                              \
            ::unixtest::child_fail(__FILE__, __LINE__, #cond);    \
    } while (0)
#define CK_ERR(call, err)                                                           \
    do {                                                                            \
        errno = 0;                                                                  \
        if ((call) != -1 || errno != (err))                                         \
            ::unixtest::child_fail(__FILE__, __LINE__, #call " fails with " #err); \
    } while (0)

// A one-way signal between processes (a pipe made before the fork): post once, wait once.
class Gate {
public:
    Gate();
    ~Gate();
    void post(char c = '!');
    // The posted byte; '\0' when the other side went without posting or 60 s passed.
    char wait();

private:
    int fd_[2];
};

// The platform's local address of path (length byte, family 1, the path: a path of the host's
// file system, as long as the host allows, with its terminator).
struct LocalAddr {
    uint8_t len;
    uint8_t family;
    char path[109];
};
LocalAddr local_addr(const char *path);
constexpr uint32_t addr_len(const LocalAddr &a) { return a.len; }

// Open descriptors of a process (/proc/<pid>/fd); -1 when it cannot be read.
int open_fds(pid_t pid);
// Descriptors of a process that are pipes or regular files named "file" (what the tests pass):
// the manager's own descriptors of other kinds come and go with its threads.
int passed_kind_fds(pid_t pid);
// What they are (for failure messages): one "fd -> target" line each.
std::string fd_list(pid_t pid);
// Waits (bounded, 30 s) until pred holds.
bool eventually(const std::function<bool()> &pred);

// Takes on uid and gid (no supplementary groups) in a client process.
void become(uid_t uid, gid_t gid);

class LocalTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs body in a client process; its pid.
    pid_t client(const std::function<void()> &body);
    // Waits for a client; true when it exited 0.
    bool join(pid_t pid);
    // Runs the bodies as clients at once and waits for all of them.
    void clients(std::initializer_list<std::function<void()>> bodies);

    // A host path of the path space for a platform path.
    std::string host(const std::string &platform_path) const { return root_->path() + platform_path; }
    // A name for a bound socket: leaf in this test's own directory of the host's file system,
    // outside the path space (every user may make names there; sticky, as /tmp is).
    std::string name(const std::string &leaf) const { return names_ + "/" + leaf; }
    const std::string &names_dir() const { return names_; }

    pid_t manager_pid() const { return mgr_->pid(); }

    std::unique_ptr<init_test::root_dir> root_;
    std::unique_ptr<init_test::manager> mgr_;
    std::string names_;
};

// Whether this process may run clients as other users (else tests that need them skip).
bool can_be_others();

}  // namespace unixtest
