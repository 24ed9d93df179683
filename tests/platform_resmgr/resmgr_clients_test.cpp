// The test resource manager with client processes: opens decided by the client's ids (a client
// under uid 1000 through setpriv), dup across two clients (only with a key granted for the
// receiver), closes when a client dies, poll across ours and a Linux pipe, a signal that
// unblocks a waiting read, SIGPIPE before EPIPE, and an owner signal long after its request.
#include "child_run.h"
#include "rm_fixture.h"
#include "test_area.h"
#include "testrm.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "plat/clib.h"
#include "build_dir.h"

using namespace rmtest;

namespace {

constexpr int kLineMs = 20000;

std::string testrm_client()
{
    return korvan_test::build_path("tests/platform_resmgr/testrm-client");
}

// The client program as uid 1000 runs it: a copy outside the checkout, which that user may not
// be able to enter. "" when it cannot be made (the reason in *why).
const std::string &user_client(std::string *why)
{
    static const std::string copy = korvan_test::program_for_other_users(testrm_client(), why);
    return copy;
}

// A client process running testrm-client with the commands given (as uid 1000 when asked),
// with pipes to its standard input and output.
class Child {
public:
    Child(const std::vector<std::string> &cmds, bool as_user, std::vector<int> keep = {})
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            abort();
        std::vector<std::string> argv;
        if (as_user)
            argv = {"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "--"};
        argv.push_back(as_user ? user_client(nullptr) : testrm_client());
        argv.insert(argv.end(), cmds.begin(), cmds.end());
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            for (int fd : keep)
                fcntl(fd, F_SETFD, 0);
            std::vector<char *> a;
            for (auto &s : argv)
                a.push_back(s.data());
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Child()
    {
        close(to_);
        close(from_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The next line it printed; when none comes, what became of the client instead (it ended,
    // with its status, or printed nothing more within the time), which no expected line matches.
    std::string line(int timeout_ms = kLineMs)
    {
        std::string l;
        for (;;) {
            struct pollfd p = {from_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0)
                return l + "<no line from the client within " + std::to_string(timeout_ms) + " ms>";
            char c;
            ssize_t n = read(from_, &c, 1);
            if (n != 1)
                return l + "<the client's output ended; it " + how_it_ended() + ">";
            if (c == '\n')
                return l;
            l += c;
        }
    }
    bool done_within(int timeout_ms)
    {
        struct pollfd p = {from_, POLLIN, 0};
        return poll(&p, 1, timeout_ms) > 0;
    }
    void say(const std::string &l)
    {
        std::string s = l + "\n";
        if (write(to_, s.data(), s.size()) != ssize_t(s.size()))
            ADD_FAILURE() << "could not write to the client";
    }
    // Its exit status (128 + the signal number when a signal ended it), or -1 when it had not
    // ended within the time (it is killed then).
    int exit_status()
    {
        if (pid_ > 0) {
            ended_ = korvan_test::wait_bounded(pid_, kLineMs, &status_);
            pid_ = -1;
        }
        if (!ended_)
            return -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

private:
    std::string how_it_ended()
    {
        int code = exit_status();
        if (!ended_)
            return "did not end within " + std::to_string(kLineMs) + " ms and was killed";
        return "ended with " + korvan_test::status_text(status_) + " (" + std::to_string(code) + ")";
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int status_ = -1;
    bool ended_ = false;
};

class Clients : public ::testing::Test {
protected:
    RootDir root;
    testrm::Server srv{0644};
    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "clients run as root and as uid 1000";
        std::string why;
        ASSERT_FALSE(user_client(&why).empty()) << why;
        ASSERT_TRUE(srv.ok());
    }
    void file_with(const std::string &text)
    {
        int fd = clib_open(testrm::kFilePath, PLAT_O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(clib_write(fd, text.data(), text.size()), ssize_t(text.size()));
        clib_close(fd);
    }
};

TEST_F(Clients, OpensAreDecidedByTheClientsIds)
{
    struct Case {
        bool as_user;
        const char *mode;
        const char *want;
    } cases[] = {
        {true, "r", "open ok"},
        {true, "w", "open err=EACCES"},
        {true, "rw", "open err=EACCES"},
        {false, "w", "open ok"},
        {false, "rw", "open ok"},
    };
    for (auto &k : cases) {
        Child c({std::string("open:") + testrm::kFilePath + ":" + k.mode}, k.as_user);
        EXPECT_EQ(c.line(), k.want) << (k.as_user ? "uid 1000, " : "root, ") << k.mode;
        EXPECT_EQ(c.exit_status(), 0);
    }
}

TEST_F(Clients, DupAcrossTwoClientsNeedsAKeyForTheReceiver)
{
    file_with("0123456789");
    Child b({"pid", "dupname:" + std::string(testrm::kFilePath), "dupkey:" + std::string(testrm::kFilePath),
             "rawread:0:3", "dupkey:" + std::string(testrm::kFilePath)},
            true);
    std::string pid = b.line();
    ASSERT_EQ(pid.rfind("pid=", 0), 0u);
    Child a({std::string("open:") + testrm::kFilePath + ":r", "read:0:3", "grant:0:" + pid.substr(4), "wait"}, true);
    EXPECT_EQ(a.line(), "open ok");
    EXPECT_EQ(a.line(), "read n=3 data=012");
    std::string rec = a.line();
    ASSERT_EQ(rec.rfind("record=", 0), 0u) << rec;
    rec = rec.substr(7);

    // Another process with the record: the key is not for it.
    Child c({"dupkey:" + std::string(testrm::kFilePath)}, true);
    c.say(rec);
    EXPECT_EQ(c.line(), "dup err=EBADF");
    // The receiver, naming the connection without the key: refused.
    b.say(rec);
    EXPECT_EQ(b.line(), "dup err=EBADF");
    // With the key: the same open, at the same offset.
    b.say(rec);
    EXPECT_EQ(b.line(), "dup ok");
    EXPECT_EQ(b.line(), "read n=3 data=345");
    // A key works once.
    b.say(rec);
    EXPECT_EQ(b.line(), "dup err=EBADF");
    EXPECT_EQ(a.line(), "ready");
    a.say("");
    EXPECT_EQ(a.line(), "woken");
}

TEST_F(Clients, AClientThatDiesHasItsOpensClosed)
{
    Child c({std::string("open:") + testrm::kQueuePath + ":r", std::string("open:") + testrm::kFilePath + ":r", "wait"},
            true);
    EXPECT_EQ(c.line(), "open ok");
    EXPECT_EQ(c.line(), "open ok");
    EXPECT_EQ(c.line(), "ready");
    EXPECT_EQ(srv.seen().opens, 2);
    kill(c.pid(), SIGKILL);
    EXPECT_TRUE(srv.wait([](const testrm::Server::Seen &s) { return s.opens == 0 && s.close_ocbs == 2 && s.closes == 2; }));
}

TEST_F(Clients, PollWakesOnTheRightDescriptor)
{
    struct Case {
        const char *what;
        int feed;   // queue to feed, or -1 for the pipe
        const char *want;
    } cases[] = {
        {"second queue", 1, "poll n=1 r=-,in,-"},
        {"pipe", -1, "poll n=1 r=-,-,in"},
        {"first queue", 0, "poll n=1 r=in,-,-"},
    };
    for (auto &k : cases) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        Child c({std::string("open:") + testrm::kQueuePath + ":r", std::string("open:") + testrm::kQueue2Path + ":r",
                 "poll:0:1:" + std::to_string(p[0])},
                true, {p[0]});
        EXPECT_EQ(c.line(), "open ok");
        EXPECT_EQ(c.line(), "open ok");
        // Both of ours are armed: the client is in its poll, or on its way into the host's.
        ASSERT_TRUE(srv.wait([](const testrm::Server::Seen &s) { return s.armed_input[0] == 1 && s.armed_input[1] == 1; }))
            << k.what;
        if (k.feed >= 0)
            srv.feed(k.feed, "x");
        else
            ASSERT_EQ(write(p[1], "x", 1), 1);
        EXPECT_EQ(c.line(), k.want) << k.what;
        EXPECT_EQ(c.exit_status(), 0);
        close(p[0]);
        close(p[1]);
        // A record left behind for the next case would make its poll ready at once.
        if (k.feed >= 0) {
            int fd = clib_open(k.feed ? testrm::kQueue2Path : testrm::kQueuePath, PLAT_O_RDONLY | PLAT_O_NONBLOCK);
            char b[4];
            EXPECT_EQ(clib_read(fd, b, sizeof b), 1);
            clib_close(fd);
        }
        ASSERT_TRUE(srv.wait([](const testrm::Server::Seen &s) { return s.armed_input[0] == 0 && s.armed_input[1] == 0; }));
    }
}

TEST_F(Clients, ASignalUnblocksAWaitingRead)
{
    Child c({"sigusr1", std::string("open:") + testrm::kQueuePath + ":r", "read:0:10"}, true);
    EXPECT_EQ(c.line(), "sigusr1 ok");
    EXPECT_EQ(c.line(), "open ok");
    ASSERT_TRUE(srv.wait([](const testrm::Server::Seen &s) { return s.parked == 1; }));
    // A signal that lands before the client sleeps interrupts nothing: send until it answers.
    for (int i = 0; i < 400 && !c.done_within(50); ++i)
        kill(c.pid(), SIGUSR1);
    EXPECT_EQ(c.line(), "read err=EINTR");
    EXPECT_EQ(srv.seen().unblocks, 1);
    EXPECT_EQ(srv.seen().parked, 0);
}

TEST_F(Clients, SigpipeIsRaisedBeforeTheErrorReturns)
{
    srv.set_broken(0, true);
    for (bool as_user : {false, true}) {
        Child c({"sigpipe", std::string("open:") + testrm::kQueuePath + ":w", "write:0:x", "sigpipes"}, as_user);
        EXPECT_EQ(c.line(), "sigpipe ok");
        EXPECT_EQ(c.line(), "open ok");
        EXPECT_EQ(c.line(), "write err=EPIPE");
        EXPECT_EQ(c.line(), "sigpipes=1");
    }
}

TEST_F(Clients, TheOwnerIsSignalledLongAfterItsRequest)
{
    Child c({std::string("open:") + testrm::kQueuePath + ":r", "setown:0", "wait", "waitio"}, true);
    EXPECT_EQ(c.line(), "open ok");
    EXPECT_EQ(c.line(), "setown ok");
    EXPECT_EQ(c.line(), "ready");
    int fd = clib_open(testrm::kQueuePath, PLAT_O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(clib_devctl(fd, int(testrm::kDcmdSignalOwner), nullptr, 0, nullptr), 0);
    clib_close(fd);
    c.say("");
    EXPECT_EQ(c.line(), "woken");
    EXPECT_EQ(c.line(), "signal=SIGIO");
}

}  // namespace
