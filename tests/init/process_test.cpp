// korvan-v6-hc as a process: its command line, its threads, its signals and exit statuses.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <ostream>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "build_dir.h"

namespace {

// The manager of the same build.
std::string binary()
{
    return korvan_test::build_path("sys/korvan-v6-hc");
}

// One manager process with a path space and a log of its own.
class manager {
public:
    // Starts the process and returns at once, without waiting for it to be ready; tests call
    // wait_receive_threads or wait_end next.
    explicit manager(const std::vector<std::string> &args)
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/korvan-proc-XXXXXX";
        root_ = mkdtemp(tmpl);
        log_ = root_ + "/slog";
        std::vector<std::string> words{binary()};
        words.insert(words.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            // The Segv cases end the process by SIGSEGV on purpose. The limit is kept across
            // execv, so those runs leave no core file.
            struct rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            // Set after the fork, so that only the child's environment changes and managers
            // started later from this test process inherit none of it.
            setenv("KORVAN_ROOT", root_.c_str(), 1);
            setenv("KORVAN_FOREGROUND", "1", 1);
            setenv("KORVAN_SLOG", log_.c_str(), 1);
            std::vector<char *> argv;
            // The pointers refer into words, which stays alive and unchanged until execv has
            // copied the strings.
            for (auto &w : words)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stream buffers
            // copied from the test process, and wait_end then reports exit status 127.
            _exit(127);
        }
        // A pidfd becomes readable when the process ends, which lets wait_for and wait_end poll
        // for the end with a time limit; waitpid has none.
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    }
    ~manager()
    {
        // Once wait_end has reaped the child its pid may belong to another process, so it is
        // signalled here only while still unreaped.
        if (!reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (pidfd_ >= 0)
            close(pidfd_);
        std::string cmd = "rm -rf " + root_;
        (void)std::system(cmd.c_str());
    }

    pid_t pid() const { return pid_; }

    // Lists thread id and name of each thread from /proc/<pid>/task; the result is a snapshot, and
    // threads may start or end while it is taken.
    std::vector<std::pair<pid_t, std::string>> threads() const
    {
        std::vector<std::pair<pid_t, std::string>> out;
        std::string dir = "/proc/" + std::to_string(pid_) + "/task";
        if (DIR *d = opendir(dir.c_str())) {
            while (struct dirent *e = readdir(d)) {
                if (e->d_name[0] == '.')
                    continue;
                std::ifstream in(dir + "/" + e->d_name + "/comm");
                std::string s;
                // A thread that ends between readdir and the open has no comm to read any more and
                // is left out.
                if (std::getline(in, s))
                    out.emplace_back(std::atoi(e->d_name), s);
            }
            closedir(d);
        }
        return out;
    }
    // Counts threads whose name begins with prefix; a name shorter than the prefix does not match.
    int count(const std::string &prefix) const
    {
        int n = 0;
        for (auto &t : threads())
            n += t.second.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    // Returns 0 when no thread matches, which is no valid thread id, so callers test for a value
    // above 0.
    pid_t first_thread_named(const std::string &prefix) const
    {
        for (auto &t : threads())
            if (t.second.compare(0, prefix.size(), prefix) == 0)
                return t.first;
        return 0;
    }

    // Waits (bounded) for a condition on the running process; false when it ended or timed out.
    bool wait_for(const std::function<bool()> &pred, int timeout_s = 30)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        while (!pred()) {
            struct pollfd p{pidfd_, POLLIN, 0};
            // The poll is both the 10 ms pause between two checks and the test for the process's
            // end. It does not reap the child, so wait_end can still fetch the status after a
            // false result.
            if (poll(&p, 1, 10) == 1 || std::chrono::steady_clock::now() > deadline)
                return false;
        }
        return true;
    }
    bool wait_receive_threads(int n)
    {
        // The count has to be exact: with fewer or more such threads the wait goes on. The main
        // thread, "korvan main", does not have this prefix.
        return wait_for([this, n] { return count("korvan#0x") == n; });
    }

    // Waits for the end (bounded) and returns the wait status.
    int wait_end(int timeout_s = 60)
    {
        struct pollfd p{pidfd_, POLLIN, 0};
        // On a time-out poll returns 0 and the process is killed, so the waitpid below cannot
        // block for good. The status then shows SIGKILL, which fails the callers' checks for a
        // normal exit.
        if (poll(&p, 1, timeout_s * 1000) != 1)
            kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        // From here on pid_ must not be signalled; the destructor relies on this flag.
        reaped_ = true;
        return status;
    }
    // For a process not yet reaped. The tests first wait for the receive threads, so that the
    // signal meets a running stack and not one still starting.
    int terminate()
    {
        kill(pid_, SIGTERM);
        return wait_end();
    }

    // Reads the file anew at each call, so a later call sees lines added since; a log that does
    // not exist yet gives an empty string.
    std::string log_text() const
    {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string root_, log_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
};

int cpus()
{
    // The affinity mask, not the machine's processor count: the child inherits this mask through
    // fork and execv.
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    int n = CPU_COUNT(&set);
    // The same upper bound as in the table below, where "-t 500" gives 100 threads.
    return n > 100 ? 100 : n;
}

struct start_case {
    std::vector<std::string> args;
    int receive_threads;       // -1: the CPU count
    const char *log_has;       // a text the log must hold, or null
    const char *log_lacks;     // a text it must not hold, or null
};

// GoogleTest finds this by argument-dependent lookup and shows the command line for a failing case
// instead of the raw bytes.
void PrintTo(const start_case &c, std::ostream *os)
{
    *os << "korvan-v6-hc";
    for (const auto &a : c.args)
        *os << ' ' << a;
}

class CommandLine : public ::testing::TestWithParam<start_case> {};

TEST_P(CommandLine, StartsRunsAndEndsOnSigterm)
{
    const start_case &c = GetParam();
    manager m(c.args);
    int want = c.receive_threads < 0 ? cpus() : c.receive_threads;
    // The log is read only after this wait, when the options have been handled; an early read
    // could miss the message or pass the log_lacks check for no reason.
    ASSERT_TRUE(m.wait_receive_threads(want)) << "receive threads: " << m.count("korvan#0x");
    EXPECT_EQ(m.count("korvan main"), 1);
    std::string log = m.log_text();
    if (c.log_has != nullptr) {
        EXPECT_NE(log.find(c.log_has), std::string::npos) << log;
    }
    if (c.log_lacks != nullptr) {
        EXPECT_EQ(log.find(c.log_lacks), std::string::npos) << log;
    }
    int status = m.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status 0x" << std::hex << status;
    EXPECT_NE(m.log_text().find("tcpip starting"), std::string::npos);
}

// The thread counts show the clamp: 0 becomes 1, 500 becomes 100, and no -t at all gives 1. A
// rejected -P is only logged, and the start goes on with the requested threads.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    ::testing::Values(start_case{{"-t", "0"}, 1, nullptr, nullptr}, start_case{{"-t", "1"}, 1, nullptr, nullptr},
                      start_case{{"-t", "2"}, 2, nullptr, nullptr}, start_case{{"-t", "500"}, 100, nullptr, nullptr},
                      start_case{{}, 1, nullptr, nullptr},
                      start_case{{"-t", "2", "-P", "0"}, 2, "ignoring invalid value 0 for option -P", nullptr},
                      start_case{{"-t", "2", "-P", "200"}, 2, "ignoring invalid value 200 for option -P", nullptr},
                      start_case{{"-t", "2", "-P", "21"}, 2, nullptr, "ignoring invalid value"},
                      start_case{{"-t", "2", "-i", "0"}, 2, nullptr, "Invalid instance number"},
                      start_case{{"-t", "2", "-i", "2"}, 2, nullptr, "Invalid instance number"},
                      start_case{{"-p", "tcpip", "-v", "-t", "2"}, 2, nullptr, nullptr}));

// -P sets the priority of every thread of the stack; an invalid value falls back to 21. With
// the right to use real-time scheduling the threads run round robin at that priority.
TEST(Process, PriorityOfTheThreads)
{
    struct {
        const char *arg;
        int want;
    } cases[] = {{"30", 30}, {"0", 21}, {"200", 21}};
    for (auto c : cases) {
        manager m({"-t", "3", "-P", c.arg});
        ASSERT_TRUE(m.wait_receive_threads(3));
        // Real-time scheduling needs a privilege that root normally has; for other users the case
        // checks only the start and the clean end.
        if (geteuid() == 0) {
            for (auto &t : m.threads()) {
                // The prefix covers the main thread as well as the receive threads, so both have
                // to run at the wanted priority.
                if (t.second.rfind("korvan", 0) != 0)
                    continue;
                struct sched_param p{};
                ASSERT_EQ(sched_getparam(t.first, &p), 0);
                EXPECT_EQ(sched_getscheduler(t.first), SCHED_RR) << t.second;
                EXPECT_EQ(p.sched_priority, c.want) << "-P " << c.arg << ": " << t.second;
            }
        }
        int status = m.terminate();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST(Process, BadInstanceNumberEndsWithStatus1)
{
    manager m({"-i", "x2"});
    // No signal is sent: the process has to end by itself, or the time-out's SIGKILL makes the
    // exit check fail.
    int status = m.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status 0x" << std::hex << status;
    EXPECT_NE(m.log_text().find("Invalid instance number"), std::string::npos);
}

TEST(Process, Sigusr2FromOutsideChangesNothing)
{
    manager m({"-t", "2"});
    ASSERT_TRUE(m.wait_receive_threads(2));
    for (int i = 0; i < 3; i++) {
        union sigval v;
        // The value is no valid address, so a manager that followed it as a pointer would fault
        // and the checks below would fail.
        v.sival_ptr = reinterpret_cast<void *>(0x1234);
        ASSERT_EQ(sigqueue(m.pid(), SIGUSR2, v), 0);
    }
    // Sent once more with plain kill, which carries no value, unlike the queued signals above.
    kill(m.pid(), SIGUSR2);
    // Still the same process with the same threads: a later SIGTERM ends it cleanly.
    EXPECT_TRUE(m.wait_receive_threads(2));
    int status = m.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status 0x" << std::hex << status;
}

TEST(Process, SigintEndsItCleanly)
{
    manager m({"-t", "2"});
    ASSERT_TRUE(m.wait_receive_threads(2));
    kill(m.pid(), SIGINT);
    int status = m.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status 0x" << std::hex << status;
}

// A fault in a stack thread ends the process with the fault, with or without the handler.
class Segv : public ::testing::TestWithParam<bool> {};

TEST_P(Segv, FaultInAStackThreadEndsTheProcessWithIt)
{
    std::vector<std::string> args{"-t", "2"};
    if (GetParam())
        args.push_back("-S");
    manager m(args);
    ASSERT_TRUE(m.wait_receive_threads(2));
    pid_t t = m.first_thread_named("korvan#0x");
    ASSERT_GT(t, 0);
    // tgkill directs the signal at this one receive thread; with kill, the kernel could deliver it
    // to another thread of the process.
    ASSERT_EQ(syscall(SYS_tgkill, m.pid(), t, SIGSEGV), 0);
    int status = m.wait_end();
    // The wait status itself must name SIGSEGV, so a process that caught the fault and then called
    // exit, whatever the code, would not pass.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status 0x" << std::hex << status;
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutHandler, Segv, ::testing::Values(false, true));

} // namespace
