// Two threads of one program waiting on sockets at once: a python3 program (poll_threads.py)
// whose threads poll, select or epoll_wait on the same UDP or TCP socket, or each on its own,
// run directly on Linux and through korvan-run against a running manager, with the sockets'
// rings and without. Every waiter must be woken when its data arrives, as on Linux.
#include <map>

#include "ring_env.h"

namespace {

using PollThreads = ring_test::RecvRingEnv;

using ring_test::ok_lines_by_name;

TEST_F(PollThreads, EveryWaitingThreadIsWokenAsOnLinux)
{
    auto run = [&](const std::string &prefix) {
        int st = 0;
        std::string out = korvan_test::out_of(prefix + PYTHON3 + " " + POLL_THREADS_SCRIPT + " 2>&1", &st);
        EXPECT_EQ(st, 0) << out << mgr_->log_text();
        return ok_lines_by_name(out);
    };
    std::map<std::string, std::string> on_linux = run("");
    ASSERT_EQ(on_linux.size(), 12u);
    const std::string ours = korvan_run();
    for (const char *rings : {"KORVAN_SOCK_RING=0 ", ""}) {
        SCOPED_TRACE(*rings ? "rings off" : "rings on");
        std::map<std::string, std::string> lines = run(std::string(rings) + ours);
        for (const auto &[name, line] : on_linux)
            EXPECT_EQ(lines[name], line) << "case " << name;
    }
}

}  // namespace
