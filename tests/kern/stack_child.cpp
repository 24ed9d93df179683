#include "stack_child.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sched.h>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

#include "sys/kern/host.h"
#include "sys/kern/work_thread.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/clock.h"
#include "sys/init/startup.h"
#include "sys/kern/receive_loop.h"
#include "sys/kern/stk_ctl.h"

namespace stack_test {

bool own_uts_namespace = false;

namespace {

struct call {
    struct stk_request req;
    const std::function<void()> *fn;
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    bool done = false;
};

void call_trampoline(void *arg)
{
    auto *c = static_cast<call *>(arg);
    {
        std::lock_guard<std::mutex> g(c->m);
        c->started = true;
        c->cv.notify_all();
    }
    (*c->fn)();
    std::lock_guard<std::mutex> g(c->m);
    c->done = true;
    c->cv.notify_all();
}

// A callback that never started or never ended leaves the stack context stuck, and the late
// callback would still run on this caller's frames: the child reports and ends at once, and
// the parent sees the failed exit status.
[[noreturn]] void stuck(const char *what, int seconds)
{
    ADD_FAILURE() << what << " within " << seconds << " s";
    std::fflush(nullptr);
    _exit(1);
}

std::string temp_root()
{
    char tmpl[] = "/tmp/korvan-core-root-XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d != nullptr ? d : "/tmp";
}

} // namespace

void in_stack(const std::function<void()> &fn, int limit_s)
{
    const int start_s = limit_s < 60 ? limit_s : 60;
    call c;
    c.req.func = call_trampoline;
    c.req.arg = &c;
    c.fn = &fn;
    ASSERT_EQ(stk_context_callback(&c.req), 0);
    std::unique_lock<std::mutex> l(c.m);
    if (!c.cv.wait_for(l, std::chrono::seconds(start_s), [&c] { return c.started; }))
        stuck("the callback did not start in stack context", start_s);
    if (!c.cv.wait_for(l, std::chrono::seconds(limit_s), [&c] { return c.done; }))
        stuck("the callback did not finish", limit_s);
}

namespace {

// In the child: the stack started in this very process, the scenario, the shut-down.
[[noreturn]] void child_body(const std::vector<std::string> &args, const std::function<void()> &scenario)
{
    std::vector<std::string> words{"korvan-v6-hc"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    struct rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (own_uts_namespace && unshare(CLONE_NEWUTS) != 0) {
        std::fprintf(stderr, "unshare(CLONE_NEWUTS): %s\n", std::strerror(errno));
        _exit(99);
    }
    int status = korvan_start(static_cast<int>(words.size()), argv.data());
    if (status != 0)
        _exit(100 + status);
    // As in the manager: the main thread waits for signals and blocking operations; the
    // scenario is another thread, which ends the run with SIGTERM.
    std::thread runner([&scenario] {
        // Up once the first receive thread, which creates the others, serves a callback.
        in_stack([] {});
        scenario();
        kill(getpid(), SIGTERM);
    });
    korvan_wait();
    runner.join();
    if (stk_ctl.ntracked > 0)
        cleanup();
    process_undo(-1);
    std::fflush(nullptr);
    // A start that failed late (a module named at start) ends with its status, as the manager does.
    _exit(::testing::Test::HasFailure() ? 1 : nw_host_exit_status());
}

// The calls of run_stack in the running test, counted from 1: a test may run several stacks
// one after the other (a table of cases, each in a fresh stack).
class call_counter : public ::testing::EmptyTestEventListener {
public:
    static int next()
    {
        static call_counter *counter = [] {
            auto *c = new call_counter;
            ::testing::UnitTest::GetInstance()->listeners().Append(c);
            return c;
        }();
        return ++counter->calls_;
    }

private:
    void OnTestStart(const ::testing::TestInfo &) override { calls_ = 0; }
    int calls_ = 0;
};

// The child that serves call N runs the test body from its start again and passes over the
// calls before N (each ran in a child of its own); a body that ends without reaching call N
// ran differently in the child, and the child says so instead of passing.
int child_call = 0;
void check_child_reached_its_call()
{
    std::fprintf(stderr, "stack child: the test body ended before its run_stack call %d\n", child_call);
    std::fflush(nullptr);
    _exit(3);
}

} // namespace

pid_t test_pid()
{
    if (const char *p = std::getenv("KORVAN_CORE_PARENT"))
        return static_cast<pid_t>(std::atoi(p));
    return getpid();
}

// The child is this test binary again, running only the current test with KORVAN_CORE_CHILD
// naming it and KORVAN_CORE_CALL the call it serves (no fork: the layer's and the sanitizers'
// threads never meet a forked copy).
int run_stack(const std::vector<std::string> &args, const std::function<void()> &scenario, int timeout_s)
{
    const ::testing::TestInfo *ti = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(ti->test_suite_name()) + "." + ti->name();
    const int call = call_counter::next();
    const char *child = std::getenv("KORVAN_CORE_CHILD");
    if (child != nullptr && name == child) {
        if (child_call == 0) {
            const char *n = std::getenv("KORVAN_CORE_CALL");
            child_call = n != nullptr ? std::atoi(n) : 1;
            std::atexit(check_child_reached_its_call);
        }
        if (call == child_call)
            child_body(args, scenario);
        return 0;
    }

    std::string root = temp_root();
    std::string filter = "--gtest_filter=" + name;
    char exe[] = "/proc/self/exe";
    char *argv[] = {exe, filter.data(), nullptr};
    std::vector<std::string> env_words;
    for (char **e = environ; *e != nullptr; e++)
        env_words.emplace_back(*e);
    env_words.push_back("KORVAN_CORE_CHILD=" + name);
    env_words.push_back("KORVAN_CORE_CALL=" + std::to_string(call));
    env_words.push_back("KORVAN_CORE_PARENT=" + std::to_string(getpid()));
    env_words.push_back("KORVAN_ROOT=" + root);
    env_words.push_back("KORVAN_FOREGROUND=1");
    std::vector<char *> envp;
    for (auto &w : env_words)
        envp.push_back(w.data());
    envp.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = 0;
    int err = posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data());
    if (err != 0) {
        ADD_FAILURE() << "posix_spawn: " << err;
        return -1;
    }
    int status = 0;
    // A watchdog: the child's end, or a kill when it has not ended in time.
    int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    struct pollfd p{pfd, POLLIN, 0};
    if (pfd < 0 || poll(&p, 1, timeout_s * 1000) == 0) {
        kill(pid, SIGKILL);
        ADD_FAILURE() << "the stack did not finish in " << timeout_s << " s (deadlock?)";
    }
    waitpid(pid, &status, 0);
    if (pfd >= 0)
        close(pfd);
    std::string cmd = "rm -rf " + root;
    (void)std::system(cmd.c_str());
    return status;
}

std::vector<std::string> thread_names()
{
    std::vector<std::string> out;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return out;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string s;
        if (std::getline(in, s))
            out.push_back(s);
    }
    closedir(d);
    return out;
}

int count_threads(const std::string &prefix)
{
    int n = 0;
    for (const auto &s : thread_names())
        n += s.compare(0, prefix.size(), prefix) == 0;
    return n;
}

bool eventually(const std::function<bool()> &pred, int timeout_s)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

void drain_packets()
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    for (int i = 0; i < 64; i++) {
        int n = process_pkts(&stk_ctl, wtp);
        nw_ex_leave(&stk_ctl.pkt_ex, wtp);
        if (n == 0)
            break;
    }
}

void freeze_clock()
{
    in_stack([] { clock_source_manual(currtime_vyo(0)); });
}

void step_clock_ticks(uint64_t ticks)
{
    constexpr uint64_t kTickNs = 1ull << TICK_SHIFT;
    in_stack([&] {
        for (uint64_t i = 0; i < ticks; i++) {
            clock_source_step(kTickNs);
            while (hardclock(&stk_ctl) == HARDCLOCK_PACKETS_WAIT)
                drain_packets();
            drain_packets();
        }
    });
}

void step_clock_ms(uint64_t ms)
{
    constexpr uint64_t kTickNs = 1ull << TICK_SHIFT;
    step_clock_ticks((ms * 1000000ull + kTickNs - 1) / kTickNs);
}

} // namespace stack_test
