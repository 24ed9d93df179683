// Rings of local stream sockets against a running manager: a python3 program through korvan-run
// runs every case (local_ring.py) with the manager offering rings to local sockets, with it not
// offering them (the default) and with all rings off in the client, and must print the same each
// time, and what it prints on Linux itself; with rings the manager's counters show the bytes went
// through them.
#include <sys/stat.h>

#include "ring_env.h"

namespace {

using LocalRing = ring_test::RecvRingEnv;

using ring_test::ok_lines;

TEST_F(LocalRing, ProgramsSeeTheSameWithAndWithoutRingsAndOnLinux)
{
    const char *cases[] = {"forms", "rights",   "credentials", "shutdown",  "peer_close", "fork",
                           "pass",  "nonblock", "ready",       "seqpacket", "tcp_after"};
    std::string args;
    for (const char *c : cases)
        args += std::string(" ") + c;
    auto send_counter = [&](const char *name) { return counter_of("sendring", name); };
    auto run = [&](const std::string &cmd) {
        int st = 0;
        std::string out = korvan_test::out_of(cmd + args + " 2>&1", &st);
        EXPECT_EQ(st, 0) << out << mgr_->log_text();
        std::vector<std::string> lines = ok_lines(out);
        EXPECT_EQ(lines.size(), sizeof cases / sizeof cases[0]) << out;
        for (size_t i = 0; i < lines.size() && i < sizeof cases / sizeof cases[0]; ++i)
            EXPECT_EQ(lines[i].rfind(std::string("ok ") + cases[i] + " ", 0), 0u) << lines[i];
        return lines;
    };
    // The writer of another user must be able to search the path space to reach the manager.
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    std::vector<std::string> linux_lines = run(std::string(PYTHON3) + " " + LOCAL_RING_SCRIPT);
    struct Mode {
        const char *what;
        const char *env;
        int enable;  // zyx.localring.enable
        bool rings;  // local sockets take rings
        bool tcp;    // TCP sockets take rings
    } modes[] = {
        {"rings of local sockets on", "KORVAN_SOCK_RING=1", 1, true, true},
        {"rings of local sockets off in the manager", "KORVAN_SOCK_RING=1", 0, false, true},
        {"rings off in the client", "KORVAN_SOCK_RING=0", 1, false, false},
    };
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.what);
        sysctl("zyx.localring.enable=" + std::to_string(m.enable));
        uint64_t taken = counter("taken"), attached = counter("attached");
        uint64_t sent = send_counter("bytes"), sattached = send_counter("attached");
        std::vector<std::string> lines =
            run(std::string(m.env) + " " + korvan_run() + PYTHON3 + " " + LOCAL_RING_SCRIPT);
        EXPECT_EQ(lines, linux_lines) << "what the program saw differs from Linux";
        if (m.rings) {
            EXPECT_GT(counter("attached"), attached + 8);
            EXPECT_GT(send_counter("attached"), sattached + 8);
            EXPECT_GT(counter("taken"), taken + (4u << 20));
            EXPECT_GT(send_counter("bytes"), sent + (16u << 20));
        } else if (m.tcp) {
            // Only the two TCP sockets of the last case.
            EXPECT_EQ(counter("attached"), attached + 1);
            EXPECT_EQ(send_counter("attached"), sattached + 1);
        } else {
            EXPECT_EQ(counter("attached"), attached);
            EXPECT_EQ(send_counter("attached"), sattached);
        }
    }
    sysctl("zyx.localring.enable=0");
    EXPECT_EQ(counter("violations"), 0u);
    EXPECT_EQ(send_counter("violations"), 0u);
}

}  // namespace
