// Test support for the stack core: the process-level set-up the start makes before any stack
// thread, a tracked receive thread that holds the stack context and runs a test body, and module
// threads that park on request.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct work_thread;

namespace core_test {

// Self record, thread support, work-record key, interrupt tables, locks and quiesce state, for
// a receive-thread target of `ncore`. Once per process; later calls do nothing.
void env_init(int ncore);

// Runs fn on a new tracked receive thread that holds the stack context, and returns once that
// thread has ended and been cleaned up. Called from the test's own (untracked) thread.
void run_as_holder(const std::function<void()> &fn);

// A tracked thread (created by the holder) that parks or ends when it is quiesced.
class module_thread {
public:
    // Creates it; flags are the nw_pthread_create flags. Returns the error.
    int start(unsigned flags = 0);
    int tid() const { return tid_; }
    int parks() const;       // quiesce requests it parked for and came back from
    bool parked() const;     // inside quiesce_block now
    bool ended() const;
    bool wait_parked(int n); // waits until it has gone back to work n times (bounded)
    struct work_thread *wtp = nullptr;

private:
    static void quiesce_fn(void *arg, int die);
    static int init_fn(void *arg);
    static void *start_fn(void *arg);
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool asked_ = false;
    bool in_block_ = false;
    int die_ = 0;
    int parks_ = 0;
    bool ended_ = false;
    int tid_ = 0;
};

} // namespace core_test
