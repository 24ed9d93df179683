// Datagram rings of UDP sockets against a running manager: a python3 program through korvan-run
// runs every send and receive case (dgram_ring.py) with rings, with them turned off in the
// manager and with all rings off in the client, and must print the same each time; the cases
// where Linux's answer is the reference print the same on Linux itself. With rings the
// manager's counters show the datagrams went through them. Blocking reads that find nothing
// wait on the ring or (zyx.dgring.wait=0) by message, and see what they see on Linux.
#include <map>

#include "ring_env.h"

namespace {

using DgramRing = ring_test::DgramRingEnv;

using ring_test::ok_lines;

std::string script(const std::vector<std::string> &cases)
{
    std::string cmd = std::string(PYTHON3) + " " + DGRAM_RING_SCRIPT;
    for (const std::string &c : cases)
        cmd += " " + c;
    return cmd;
}

// Cases whose every answer is also Linux's; the others print what this stack's own rules give
// (the largest datagram, FIONREAD's count, a datagram to a socket's peer's address, routes,
// control data of a datagram that came before the socket asked for it).
const std::vector<std::string> kLinuxCases = {"forms", "trunc", "empty", "peek", "ready", "threads", "fork", "stream"};
const std::vector<std::string> kOwnCases = {"fionread", "errors", "refused", "rcvbuf", "control"};

TEST_F(DgramRing, ProgramsSeeTheSameWithAndWithoutRings)
{
    std::vector<std::string> cases = kLinuxCases;
    cases.insert(cases.end(), kOwnCases.begin(), kOwnCases.end());
    struct Mode {
        const char *what;
        const char *env;
        int enable;  // zyx.dgring.enable
        bool rings;
    } modes[] = {
        {"rings on", "KORVAN_SOCK_RING=1", 1, true},
        {"datagram rings off in the manager", "KORVAN_SOCK_RING=1", 0, false},
        {"rings off in the client", "KORVAN_SOCK_RING=0", 1, false},
    };
    std::vector<std::string> first;
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.what);
        sysctl("zyx.dgring.enable=" + std::to_string(m.enable));
        uint64_t sent = counter("sent"), taken = counter("taken"), attached = counter("attached");
        std::string cmd = std::string(m.env) + " " + korvan_run() + script(cases);
        int st = 0;
        std::string out = korvan_test::out_of(cmd + " 2>&1", &st);
        EXPECT_EQ(st, 0) << out << mgr_->log_text();
        std::vector<std::string> lines = ok_lines(out);
        ASSERT_EQ(lines.size(), cases.size()) << out;
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].rfind("ok " + cases[i] + " ", 0), 0u) << lines[i];
        if (first.empty())
            first = lines;
        else
            for (size_t i = 0; i < lines.size(); ++i)
                EXPECT_EQ(lines[i], first[i]) << "what the program saw depends on rings";
        if (m.rings) {
            EXPECT_GT(counter("attached"), attached + 16);
            EXPECT_GT(counter("sent"), sent + 3000);
            EXPECT_GT(counter("taken"), taken + 3000);
        } else {
            EXPECT_EQ(counter("attached"), attached);
            EXPECT_EQ(counter("sent"), sent);
        }
    }
    sysctl("zyx.dgring.enable=1");
    EXPECT_EQ(counter("violations"), 0u);

    // Linux itself, for the cases where its answers are the reference.
    int st = 0;
    std::string linux_out = korvan_test::out_of(script(kLinuxCases) + " 2>&1", &st);
    ASSERT_EQ(st, 0) << linux_out;
    std::vector<std::string> linux_lines = ok_lines(linux_out);
    ASSERT_EQ(linux_lines.size(), kLinuxCases.size()) << linux_out;
    for (size_t i = 0; i < linux_lines.size(); ++i)
        EXPECT_EQ(first[i], linux_lines[i]) << "differs from Linux";
}

// Blocking reads that find their ring empty: the same on Linux, on the ring and by message.
TEST_F(DgramRing, BlockedReadsWakeAsOnLinux)
{
    const std::vector<std::string> common = {"wait_data",     "wait_signal",   "wait_timeout",
                                             "wait_shutdown", "wait_nonblock", "threads"};
    auto run = [&](const std::string &prefix, std::vector<std::string> cases) {
        int st = 0;
        std::string out = korvan_test::out_of(prefix + script(cases) + " 2>&1", &st);
        EXPECT_EQ(st, 0) << out << mgr_->log_text();
        std::map<std::string, std::string> lines = ring_test::ok_lines_by_name(out);
        EXPECT_EQ(lines.size(), cases.size()) << out;
        return lines;
    };
    std::vector<std::string> linux_cases = common;
    linux_cases.push_back("wait_signal_timeout");
    std::map<std::string, std::string> on_linux = run("", linux_cases);

    struct Mode {
        const char *what;
        int wait;  // zyx.dgring.wait
        std::vector<std::string> more;
    } modes[] = {
        {"readers wait on the ring", 1, {"wait_signal_timeout", "wait_close"}},
        // A read waiting by message restarts after a restarting handler even with a receive
        // timeout set, which Linux does not: that case is the ring's alone.
        {"readers wait by message", 0, {"wait_close"}},
    };
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.what);
        sysctl("zyx.dgring.wait=" + std::to_string(m.wait));
        uint64_t wakes = counter("wakes"), taken = counter("taken");
        std::vector<std::string> cases = common;
        cases.insert(cases.end(), m.more.begin(), m.more.end());
        std::map<std::string, std::string> lines = run(korvan_run(), cases);
        for (const std::string &c : cases) {
            if (c != "wait_close") {
                EXPECT_EQ(lines[c], on_linux[c]) << "case " << c;
            }
        }
        // Another thread's close ends a waiting read, which Linux lets sleep on: by message the
        // manager's close of the socket ends it with nothing, on the ring the library's end of
        // the connection ends it with EBADF, as every call waiting on a closed connection.
        EXPECT_EQ(lines["wait_close"], m.wait ? "ok wait_close | 'EBADF'" : "ok wait_close | b''");
        // Woken on the ring, the reads took their datagrams from it; waiting by message, the
        // stack handed them to the waiting requests.
        if (m.wait) {
            EXPECT_GT(counter("wakes"), wakes + 20);
            EXPECT_GT(counter("taken"), taken + 20);
        } else {
            EXPECT_EQ(counter("wakes"), wakes);
        }
    }
    sysctl("zyx.dgring.wait=1");
    EXPECT_EQ(counter("violations"), 0u);
}

}  // namespace
