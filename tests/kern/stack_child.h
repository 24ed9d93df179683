// Test support: the whole stack core started in a child process of the test, through the
// same start path as the manager (korvan_start), with a scenario run from the child's main
// thread and the orderly shut-down at the end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct stk_request;

namespace stack_test {

// Set by a test (in both the parent and the child, which run the same body): the child gets
// a host-name namespace of its own before the stack starts.
extern bool own_uts_namespace;

// Starts a child process; the child starts the stack with `args` (after the program name),
// runs the scenario, shuts the stack down and exits 0 when no expectation failed. Returns the
// child's wait status; a child that does not end within `timeout_s` is killed (SIGKILL).
//
// The child is the test program running the same test: its body runs again from the start up
// to this call. A test may call run_stack several times (a table of cases, one fresh stack
// each): the child of the N-th call passes over the earlier calls (0 is returned there, their
// scenarios ran in children of their own) and runs the N-th. So what the body does before a
// call it does in that call's child too; names it makes unique should use test_pid().
int run_stack(const std::vector<std::string> &args, const std::function<void()> &scenario, int timeout_s = 120);

// The process id of the test program that runs the test (the same in its stack children).
pid_t test_pid();

// Runs fn in stack context (pulse 6) and waits for it to finish. A callback that does not
// start within 60 s (or limit_s, if shorter) or finish within limit_s fails the test and ends
// the child at once with exit status 1.
void in_stack(const std::function<void()> &fn, int limit_s = 200);

// A clock the test steps by hand (in the scenario, outside the stack context): freeze_clock
// stops it where it stands; the steps advance it tick by tick, running each tick's callouts and
// the packets they queue; drain_packets takes in what the work list holds (stack context).
void freeze_clock();
void step_clock_ticks(uint64_t ticks);
void step_clock_ms(uint64_t ms);  // rounded up to whole ticks
void drain_packets();

// Names of this process's threads (from /proc/self/task/*/comm).
std::vector<std::string> thread_names();
int count_threads(const std::string &prefix);

// Waits (bounded) until pred() holds; false on timeout.
bool eventually(const std::function<bool()> &pred, int timeout_s = 30);

} // namespace stack_test
