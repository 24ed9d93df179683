// Receive rings of TCP sockets against a running manager: a python3 program through korvan-run
// runs every read case (recv_ring.py) with rings, with receive rings turned off in the manager and
// with all rings off in the client, and must print the same each time; with rings the manager's
// counters show the bytes went through them.
#include "ring_env.h"

namespace {

using RecvRing = ring_test::RecvRingEnv;

using ring_test::ok_lines;

TEST_F(RecvRing, ProgramsReadTheSameWithAndWithoutRings)
{
    const char *cases[] = {"forms",    "peek", "oob",     "lowat",  "end",   "reset",   "ready",
                           "shutdown", "fork", "threads", "killed", "close", "parallel"};
    struct Mode {
        const char *what;
        const char *env;
        int enable;  // zyx.recvring.enable
        bool rings;
    } modes[] = {
        {"rings on", "KORVAN_SOCK_RING=1", 1, true},
        {"receive rings off in the manager", "KORVAN_SOCK_RING=1", 0, false},
        {"rings off in the client", "KORVAN_SOCK_RING=0", 1, false},
    };
    std::vector<std::string> first;
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.what);
        sysctl("zyx.recvring.enable=" + std::to_string(m.enable));
        uint64_t taken = counter("taken"), attached = counter("attached");
        std::string cmd = std::string(m.env) + " " + korvan_run() + PYTHON3 + " " + RECV_RING_SCRIPT;
        for (const char *c : cases)
            cmd += std::string(" ") + c;
        int st = 0;
        std::string out = korvan_test::out_of(cmd + " 2>&1", &st);
        EXPECT_EQ(st, 0) << out << mgr_->log_text();
        std::vector<std::string> lines = ok_lines(out);
        ASSERT_EQ(lines.size(), sizeof cases / sizeof cases[0]) << out;
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].rfind(std::string("ok ") + cases[i], 0), 0u) << lines[i];
        if (first.empty())
            first = lines;
        else
            EXPECT_EQ(lines, first) << "what the program saw depends on rings";
        if (m.rings) {
            EXPECT_GT(counter("attached"), attached + 8);
            EXPECT_GT(counter("taken"), taken + (4u << 20));
        } else {
            EXPECT_EQ(counter("attached"), attached);
            EXPECT_EQ(counter("taken"), taken);
        }
    }
    sysctl("zyx.recvring.enable=1");
    EXPECT_EQ(counter("violations"), 0u);
}

}  // namespace
