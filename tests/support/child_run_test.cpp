// Bounded waits for child processes: a run ends with the child's status and output, a child
// that cannot start or hangs is reported (and killed) instead of waited for; a receive for a
// peer's message ends when every peer has ended, or at its bound.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "child_run.h"
#include "peer_receive.h"
#include "plat/client.h"
#include "plat/kernel.h"

namespace {

using korvan_test::ChildOptions;
using korvan_test::ChildRun;
using korvan_test::run_child;

TEST(ChildRuns, EndStatusAndOutputAreReported)
{
    setenv("KORVAN_SUPPORT_WORD", "old", 1);
    struct Case {
        const char *what;
        std::vector<std::string> argv;
        ChildOptions opt;
        bool started, ended;
        int exit_code;
        const char *out;   // its whole output
        const char *how;   // in how_it_ended()
    } cases[] = {
        {"exit code and output", {"sh", "-c", "echo hi; echo err >&2; exit 3"}, {}, true, true, 3, "hi\n", "exit 3"},
        {"standard error merged", {"sh", "-c", "echo err >&2"}, {{}, true, 60000}, true, true, 0, "err\n", "exit 0"},
        {"a word of the environment replaced", {"sh", "-c", "echo $KORVAN_SUPPORT_WORD"},
         {{"KORVAN_SUPPORT_WORD=new"}, false, 60000}, true, true, 0, "new\n", "exit 0"},
        {"ended by a signal", {"sh", "-c", "kill -9 $$"}, {}, true, true, 128 + SIGKILL, "", "signal 9"},
        {"no such program", {"/nonexistent/korvan-prog"}, {}, false, false, -1, "", "could not be started"},
        {"hangs", {"sleep", "1000"}, {{}, false, 200}, true, false, -1, "", "killed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ChildRun r = run_child(c.argv, c.opt);
        EXPECT_EQ(r.started, c.started);
        EXPECT_EQ(r.ended, c.ended);
        EXPECT_EQ(r.exit_code(), c.exit_code) << r.describe();
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.how_it_ended().find(c.how), std::string::npos) << r.how_it_ended();
    }
}

TEST(ChildRuns, TheChildStartsWithTheSignalsOfAFreshProgram)
{
    // This thread blocks SIGTERM and ignores SIGINT; the child must do neither.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
    struct sigaction ign{}, old_int{};
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGINT, &ign, &old_int), 0);
    ChildRun blocked = run_child({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
    auto mask = [&](const std::string &key) {
        size_t at = blocked.out.find(key + ":\t");
        return at == std::string::npos ? ~0ull : std::stoull(blocked.out.substr(at + key.size() + 2), nullptr, 16);
    };
    EXPECT_EQ(mask("SigBlk") & (1ull << (SIGTERM - 1)), 0u) << blocked.describe();
    EXPECT_EQ(mask("SigIgn") & (1ull << (SIGINT - 1)), 0u) << blocked.describe();
}

TEST(ChildRuns, AProcessLeftBehindWithTheOutputDoesNotHoldTheRun)
{
    // The child ends at once; what it started keeps the output open for much longer than the
    // bound, and the run is still over when the child is.
    ChildRun r = run_child({"sh", "-c", "sleep 1000 & echo $!"}, {{}, false, 60000});
    EXPECT_TRUE(r.ended) << r.describe();
    EXPECT_EQ(r.exit_code(), 0);
    pid_t left = pid_t(std::atoi(r.out.c_str()));
    ASSERT_GT(left, 0) << r.out;
    kill(left, SIGKILL);
}

TEST(ChildRuns, AChildThatOutlivesTheBoundIsKilled)
{
    pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    int st = -1;
    EXPECT_FALSE(korvan_test::wait_bounded(pid, 100, &st));
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << korvan_test::status_text(st);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "reaped";
}

// A channel of this process listening in a path space of its own, and peers forked from it.
class PeerReceive : public ::testing::Test {
protected:
    static constexpr const char *kPath = "/test/support";
    std::string root;
    int chid = -1;
    std::vector<pid_t> peers;

    void SetUp() override
    {
        char tmpl[] = "/tmp/korvan-support-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        setenv("KORVAN_ROOT", tmpl, 1);
        chid = ChannelCreate(0);
        ASSERT_GT(chid, 0);
        ASSERT_GT(plat_channel_listen(chid, kPath, 0600, nullptr), 0);
    }
    void TearDown() override
    {
        ChannelDestroy(chid);
        for (pid_t p : peers) {
            int st;
            korvan_test::wait_bounded(p, 100, &st);
        }
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        unsetenv("KORVAN_ROOT");
    }
    // A peer that sends one request (and waits for the reply), ends at once, or waits forever.
    enum Does { kSends, kEnds, kWaits };
    void peer(Does what)
    {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (what == kEnds)
                _exit(7);
            if (what == kWaits)
                for (;;)
                    pause();
            int coid = plat_connect(kPath, 0);
            _exit(coid >= 0 && MsgSend(coid, "req", 4, nullptr, 0) == 0 ? 0 : 3);
        }
        peers.push_back(pid);
    }
};

TEST_F(PeerReceive, EndsWithTheMessageTheEndOfThePeersOrTheBound)
{
    struct Case {
        const char *what;
        std::vector<Does> peers;
        int timeout_ms;
        int want;  // 1 for a request received
    } cases[] = {
        {"a peer that sends", {kSends}, 60000, 1},
        {"a peer that ends without sending", {kEnds}, 60000, -ESRCH},
        {"a peer that waits", {kWaits}, 200, -ETIMEDOUT},
        {"one peer ended, the other sends", {kEnds, kSends}, 60000, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        peers.clear();
        SetUp();
        for (Does d : c.peers)
            peer(d);
        _msg_info info;
        char buf[8];
        int r = korvan_test::receive_while_alive(peers, chid, buf, sizeof buf, &info, c.timeout_ms);
        if (c.want == 1) {
            ASSERT_GT(r, 0) << r;
            MsgReply(r, 0, nullptr, 0);
        } else {
            EXPECT_EQ(r, c.want);
        }
    }
}

TEST_F(PeerReceive, TheStateOfAPeerIsToldWithoutReapingIt)
{
    peer(kWaits);
    peer(kEnds);
    EXPECT_EQ(korvan_test::child_state(peers[0]), "running");
    // The second ends at once; it is looked at until it has (bounded).
    for (int i = 0; i < 10000 && !korvan_test::child_has_ended(peers[1]); ++i)
        usleep(1000);
    EXPECT_EQ(korvan_test::child_state(peers[1]), "ended with exit 7");
    EXPECT_EQ(korvan_test::child_state(peers[1]), "ended with exit 7") << "still there to be reaped";
    kill(peers[0], SIGKILL);
    for (int i = 0; i < 10000 && !korvan_test::child_has_ended(peers[0]); ++i)
        usleep(1000);
    EXPECT_EQ(korvan_test::child_state(peers[0]), "ended by signal 9");
}

}  // namespace
