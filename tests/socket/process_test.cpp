// Sockets as client processes see them: programs that work through the client library
// (sock_client beside this test) against a stack running in a child process with its front end
// and the fixture family. Bulk data in one call each way checked by sha256, SIGPIPE and its
// suppression, blocked calls and signals with and without restarts, non-blocking calls and
// poll, datagram records with their truncations, and time-outs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "stack_child.h"
#include "fixture_proto.h"
#include "child_process.h"
#include "fx_env.h"
#include "plat/resmgr.h"
#include "sys/kern/file.h"
#include "sys/kern/lwp.h"

extern char **environ;

namespace {

// A running sock_client: its output read line by line, its input written the same way.
class client {
public:
    explicit client(const std::vector<std::string> &args)
        : proc_("tests/socket/sock_client", args, {"SOCK_CLIENT_FAMILY=" + std::to_string(family)})
    {
    }

    pid_t pid() const { return proc_.pid(); }
    // The family the clients use (set by each test before it starts them).
    static inline int family = fe_test::kFxFamily;

    // The next line's words (none when the process ended).
    std::vector<std::string> line() { return proc_.words(); }
    void say(const std::string &s) { proc_.say(s); }
    // Ends its input and waits for it: the wait status.
    int wait() { return proc_.wait(); }
    bool succeeded() { return wait() == 0; }

private:
    fe_test::child_process proc_;
};

std::string joined(const std::vector<std::string> &w)
{
    std::string s;
    for (const auto &x : w)
        s += (s.empty() ? "" : " ") + x;
    return s;
}

void with_stack(const std::function<void()> &scenario, unsigned long space = 8192)
{
    fe_test::with_fixture_stack(scenario, space, 300);
}

using fe_test::blocked_on;
using fe_test::file_at;

// The families the tests run with: the fixture's, and the local domain.
constexpr int kLocal = 1;
std::string family_name(int family) { return family == kLocal ? "Local" : "Fixture"; }

// ---- bulk ------------------------------------------------------------------------------------

struct bulk_case {
    int family;
    unsigned long space;   // the fixture's buffer space
};

std::string bulk_name(const ::testing::TestParamInfo<bulk_case> &i)
{
    return family_name(i.param.family) + (i.param.family == kLocal ? "" : std::to_string(i.param.space));
}

void PrintTo(const bulk_case &c, std::ostream *os) { *os << family_name(c.family) << " " << c.space; }

class Bulk : public ::testing::TestWithParam<bulk_case> {};

// 1 MiB goes in one write and comes in one wait-all read; 1 MiB more goes in one sendmsg of
// 1024 scattered pieces and comes in one recvmsg into 1024 other pieces (no byte lands
// outside them). Both arrive whole: the sha256 of what the reader got is the writer's.
TEST_P(Bulk, OneMebibyteInOneCallEachWay)
{
    unsigned long space = GetParam().space;
    client::family = GetParam().family;
    with_stack([] {
        client sink({"sink", "bulk"});
        ASSERT_EQ(joined(sink.line()), "ready");
        client source({"source", "bulk"});
        std::vector<std::string> wrote = source.line(), sent = source.line();
        std::vector<std::string> got = sink.line(), gotv = sink.line();
        ASSERT_EQ(wrote.size(), 3u) << joined(wrote);
        ASSERT_EQ(got.size(), 3u) << joined(got);
        EXPECT_EQ(wrote[1], "1048576") << "one write took it all";
        EXPECT_EQ(got[1], "1048576") << "one read took it all";
        EXPECT_EQ(got[2], wrote[2]) << "sha256";
        ASSERT_EQ(sent.size(), 3u) << joined(sent);
        ASSERT_EQ(gotv.size(), 3u) << joined(gotv);
        EXPECT_EQ(sent[1], "1048576");
        EXPECT_EQ(gotv[1], "1048576");
        EXPECT_EQ(gotv[2], sent[2]) << "sha256 of the scattered message";
        EXPECT_NE(sent[2], wrote[2]);
        EXPECT_TRUE(source.succeeded());
        EXPECT_TRUE(sink.succeeded());
    }, space);
}

// A small buffer makes both calls wait many times between passes; a large one moves much
// in each pass.
INSTANTIATE_TEST_SUITE_P(Families, Bulk,
                         ::testing::Values(bulk_case{fe_test::kFxFamily, 8192}, bulk_case{fe_test::kFxFamily, 65536},
                                           bulk_case{fe_test::kFxFamily, 200000}, bulk_case{kLocal, 0}),
                         bulk_name);

// Tests that run once per family.
class Family : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { client::family = GetParam(); }
};
std::string family_param_name(const ::testing::TestParamInfo<int> &i) { return family_name(i.param); }

// ---- SIGPIPE ---------------------------------------------------------------------------------

// MSG_NOSIGNAL on send, sendto and sendmsg: EPIPE and no signal, on a stream whose peer went
// and on one whose own sending half was shut; without it, EPIPE and one SIGPIPE per send.
TEST_P(Family, SigpipeUnlessSuppressed)
{
    with_stack([] {
        client c({"nosignal"});
        EXPECT_EQ(joined(c.line()), "pipes 3");
        EXPECT_TRUE(c.succeeded());
    });
}

// With SIGPIPE at its default the suppressed sends leave the process alive; an unsuppressed
// one ends it.
TEST_P(Family, DefaultSigpipeEndsTheProcessOnlyWhenNotSuppressed)
{
    with_stack([] {
        client c({"nosignal-dfl"});
        EXPECT_EQ(joined(c.line()), "survived");
        int status = c.wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    });
}

// ---- blocked calls and signals ---------------------------------------------------------------

struct blocked_case {
    const char *op;
    bool restart;
    long want;        // the call's result
    int err;          // its errno
    const char *data; // what a read got ("-" for none)
};

void PrintTo(const blocked_case &c, std::ostream *os)
{
    *os << c.op << (c.restart ? " with SA_RESTART" : " without SA_RESTART");
}

class Blocked : public ::testing::TestWithParam<std::tuple<int, blocked_case>> {};

std::string blocked_name(const ::testing::TestParamInfo<std::tuple<int, blocked_case>> &i)
{
    const blocked_case &c = std::get<1>(i.param);
    std::string op = c.op;
    for (char &ch : op)
        if (ch == '-')
            ch = '_';
    return family_name(std::get<0>(i.param)) + "_" + op + (c.restart ? "_restart" : "_plain");
}

// A signal caught while the call waits in the stack: without SA_RESTART the call ends with
// EINTR; with it the call goes on waiting and completes when its condition comes true, unless
// the socket has a time-out: a timed socket call is never restarted, and ends with EINTR too.
TEST_P(Blocked, SignalWhileWaiting)
{
    client::family = std::get<0>(GetParam());
    blocked_case bc = std::get<1>(GetParam());
    with_stack([bc] {
        client c({"blocked", bc.op, bc.restart ? "restart" : "plain"});
        std::vector<std::string> ids = c.line();
        ASSERT_EQ(ids.size(), 3u) << joined(ids);
        struct file *fp = file_at(std::atoi(ids[1].c_str()), std::atoi(ids[2].c_str()));
        ASSERT_NE(fp, nullptr);
        ASSERT_TRUE(stack_test::eventually([&] { return blocked_on(fp) == 1; })) << "the call waits";
        kill(c.pid(), SIGUSR1);
        std::vector<std::string> r;
        bool timed = std::strcmp(bc.op, "read-timeo") == 0;
        if (bc.restart && !timed) {
            EXPECT_EQ(joined(c.line()), "handled");
            EXPECT_EQ(blocked_on(fp), 1) << "still waiting after the handler";
            c.say("go");
            r = c.line();
        } else {
            // The handler's line and the result come in either order.
            std::vector<std::string> l1 = c.line();
            c.say("wait");
            std::vector<std::string> l2 = c.line();
            r = l1.size() && l1[0] == "result" ? l1 : l2;
            EXPECT_EQ(joined(l1[0] == "result" ? l2 : l1), "handled");
        }
        ASSERT_EQ(r.size(), 5u) << joined(r);
        if (bc.want == 0) {
            EXPECT_GE(std::atol(r[1].c_str()), 0) << joined(r);   // a descriptor
        } else {
            EXPECT_EQ(std::atol(r[1].c_str()), bc.want) << joined(r);
        }
        EXPECT_EQ(std::atoi(r[2].c_str()), bc.err) << joined(r);
        EXPECT_EQ(r[3], bc.data);
        EXPECT_EQ(blocked_on(fp), 0);
        EXPECT_TRUE(c.succeeded());
    });
}

INSTANTIATE_TEST_SUITE_P(Table, Blocked, ::testing::Combine(::testing::Values(fe_test::kFxFamily, kLocal), ::testing::Values(blocked_case{"read", false, -1, EINTR, "-"},
                                           blocked_case{"accept", false, -1, EINTR, "-"},
                                           blocked_case{"recvfrom", false, -1, EINTR, "-"},
                                           blocked_case{"recvmsg", false, -1, EINTR, "-"},
                                           blocked_case{"read", true, 4, 0, "late"},
                                           blocked_case{"write", true, 300000, 0, "-"},
                                           blocked_case{"accept", true, 0, 0, "-"},
                                           blocked_case{"recvfrom", true, 4, 0, "late"},
                                           blocked_case{"recvmsg", true, 4, 0, "late"},
                                           blocked_case{"read-timeo", true, -1, EINTR, "-"})),
                         blocked_name);

// ---- the rest --------------------------------------------------------------------------------

// Non-blocking descriptors (the flag, FIONBIO), MSG_DONTWAIT, and poll readiness.
TEST_P(Family, NonBlockingCallsAndPoll)
{
    with_stack([] {
        client c({"nonblock"});
        EXPECT_EQ(joined(c.line()), "nonblock done");
        EXPECT_TRUE(c.succeeded());
    });
}

// Datagram records, peeking, truncation of data, names and control messages (the fixture
// family carries control messages of any type, and names of a few bytes).
TEST(Fixture, DatagramRecordsAndTruncation)
{
    client::family = fe_test::kFxFamily;
    with_stack([] {
        client c({"records"});
        EXPECT_EQ(joined(c.line()), "records done");
        EXPECT_TRUE(c.succeeded());
    });
}

// Receive and send time-outs.
TEST_P(Family, TimeOuts)
{
    with_stack([] {
        client c({"timeouts"});
        EXPECT_EQ(joined(c.line()), "timeouts done");
        EXPECT_TRUE(c.succeeded());
    });
}

INSTANTIATE_TEST_SUITE_P(Families, Family, ::testing::Values(fe_test::kFxFamily, kLocal), family_param_name);

}  // namespace
