// Small fixtures shared by the kernel-service tests: a thread that holds the stack context, and a stack with procs, a run queue and a clock that the test steps.
#ifndef TESTS_KERN_SUPPORT_H
#define TESTS_KERN_SUPPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sys/kern/lwp.h"
#include "sys/kern/stk_ctl.h"
#include "sys/kern/work_thread.h"

namespace kern_test {

// Runs fn on a new thread; with `holder` the thread holds the stack context (its work record
// says so) for the duration.
void run_on_thread(bool holder, const std::function<void()> &fn);

// A stack for proc tests: run queue, procs, sleep queues and callouts, time stepped by hand.
class Stack {
public:
    explicit Stack(int procs = 16, uint64_t start_ns = 1ull << 40, size_t stacksize = 0);
    ~Stack();
    // The receive loop's part: runs procs until none is runnable (or packets wait).
    int run();
    // Advances the clock by n ticks and runs the clock (and what it makes runnable).
    void ticks(int n);
    // Starts func(arg) in a free proc whose message has priority `prio`; the proc, or null.
    struct lwp *start(int prio, void (*func)(void *), void *arg);
    struct stk_ctl &ctl() { return stk_ctl; }

private:
    struct work_thread wt_ {};
    struct work_thread *saved_wtp_ = nullptr;
    std::vector<struct runq_pri> runq_;
};

} // namespace kern_test

#endif
