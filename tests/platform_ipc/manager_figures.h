// What a running manager holds, read from /proc: open descriptors, threads, CPU time spent and
// resident memory; and a check that a client of root's is served, made in a process of its own
// with a bound, so that a manager that stopped answering fails the test instead of hanging it.
#pragma once

#include <string>
#include <sys/types.h>

namespace attacktest {

struct Figures {
    int fds = -1;
    int threads = -1;
    long cpu_ticks = -1;  // user + system, in clock ticks
    long rss_kb = -1;
};

Figures figures_of(pid_t pid);
std::string describe(const Figures &f);
// CPU time the process spends over `ms` milliseconds, in the same ticks.
long cpu_over(pid_t pid, int ms);

// A client process (of the caller's user) opens a local datagram socket pair through the client
// library, sends a datagram across and reads it back, then closes both. "" when that worked
// within the bound, else what went wrong.
std::string root_is_served(int timeout_ms = 10000);

}  // namespace attacktest
