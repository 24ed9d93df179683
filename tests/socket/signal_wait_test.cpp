// Signals that come while a program's main thread blocks in a socket call: the program
// signal_wait, run directly on Linux and through korvan-run against a running manager (its TCP
// readers waiting on their receive rings and by message), must print the same: how each call
// ended (interrupted, restarted, interrupted although restarting since the socket has a
// timeout) and that the handler ran in the blocked thread, with a helper thread of the program
// waiting beside it and without.
#include <map>
#include <sstream>

#include "ring_env.h"

namespace {

using SignalWait = ring_test::RecvRingEnv;

// Each line of out by its case (the first word).
std::map<std::string, std::string> case_lines(const std::string &out)
{
    std::map<std::string, std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (l.find(':') != std::string::npos && l.find(' ') != std::string::npos)
            lines[l.substr(0, l.find(' '))] = l;
    return lines;
}

TEST_F(SignalWait, BlockedCallsEndAsOnLinux)
{
    std::vector<std::string> cases;
    for (const char *op : {"recv", "dgram", "send", "accept", "connect", "poll"})
        for (const char *h : {"intr", "restart", "timeo"})
            for (const char *threads : {"one", "two"})
                cases.push_back(std::string(op) + ":" + h + ":" + threads);
    auto run = [&](const std::string &prefix) {
        std::string cmd = prefix + SIGNAL_WAIT;
        for (const std::string &c : cases)
            cmd += " " + c;
        int st = 0;
        std::string out = korvan_test::out_of(cmd + " 2>&1", &st);
        EXPECT_EQ(st, 0) << out << mgr_->log_text();
        std::map<std::string, std::string> lines = case_lines(out);
        EXPECT_EQ(lines.size(), cases.size()) << out;
        return lines;
    };
    std::map<std::string, std::string> on_linux = run("");
    const std::string ours = korvan_run();
    for (int wait : {1, 0}) {
        SCOPED_TRACE(wait ? "readers wait on the ring" : "readers wait by message");
        sysctl("zyx.recvring.wait=" + std::to_string(wait));
        std::map<std::string, std::string> lines = run(ours);
        for (const std::string &c : cases)
            EXPECT_EQ(lines[c], on_linux[c]) << "case " << c;
    }
    sysctl("zyx.recvring.wait=1");
    EXPECT_EQ(counter("violations"), 0u);
}

}  // namespace
