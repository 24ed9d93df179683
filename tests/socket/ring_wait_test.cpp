// Blocking reads that wait: a python3 program (ring_wait.py) whose reads sleep until data, a
// signal, the receive timeout, the peer's end or reset, a shutdown or a close from another
// thread wake them, run directly on Linux and through korvan-run against a running manager, its
// readers waiting on their receive rings and (zyx.recvring.wait=0) by message. What the program
// sees must be what it sees on Linux; with the ring wait the manager counts the wakes.
#include <map>

#include "ring_env.h"

namespace {

using RingWait = ring_test::RecvRingEnv;

using ring_test::ok_lines_by_name;

TEST_F(RingWait, BlockedReadsWakeAsOnLinux)
{
    const std::vector<std::string> common = {"data", "signal",   "signal_timeout", "raise",   "timeout",
                                             "end",  "shutdown", "lowat",          "nonblock"};
    auto run = [&](const std::string &prefix, std::vector<std::string> cases) {
        std::string cmd = prefix + PYTHON3 + " " + RING_WAIT_SCRIPT;
        for (const std::string &c : cases)
            cmd += " " + c;
        int st = 0;
        std::string out = korvan_test::out_of(cmd + " 2>&1", &st);
        EXPECT_EQ(st, 0) << out << mgr_->log_text();
        std::map<std::string, std::string> lines = ok_lines_by_name(out);
        EXPECT_EQ(lines.size(), cases.size()) << out;
        return lines;
    };
    const std::string ours = korvan_run();

    std::map<std::string, std::string> on_linux = run("", common);

    struct Mode {
        const char *what;
        int wait;  // zyx.recvring.wait
        std::vector<std::string> more;
    } modes[] = {
        {"readers wait on the ring", 1, {"close"}},
        {"readers wait by message", 0, {"close"}},
    };
    std::string closed;
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.what);
        sysctl("zyx.recvring.wait=" + std::to_string(m.wait));
        uint64_t wakes = counter("wakes");
        std::vector<std::string> cases = common;
        cases.insert(cases.end(), m.more.begin(), m.more.end());
        std::map<std::string, std::string> lines = run(ours, cases);
        for (const std::string &c : cases) {
            if (c == "close")
                continue;
            EXPECT_EQ(lines[c], on_linux[c]) << "case " << c;
        }
        // Another thread's close ends a waiting read (Linux would let it sleep on): by message
        // the manager's close of the socket ends it at the end of the stream, on the ring the
        // library's end of the connection ends it with EBADF.
        EXPECT_EQ(lines["close"], m.wait ? "ok close 'EBADF'" : "ok close b''");
        if (m.wait)
            EXPECT_GT(counter("wakes"), wakes + 8);
        else
            EXPECT_EQ(counter("wakes"), wakes);
    }
    sysctl("zyx.recvring.wait=1");
    EXPECT_EQ(counter("violations"), 0u);
}

}  // namespace
