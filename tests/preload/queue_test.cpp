// The preloaded library's mechanics, with an unmodified program (the probe) whose local
// sockets are served by the tests' resource manager as a queue: the calls that take a
// descriptor reach the server for sockets of ours and the host for the rest, readiness mixes
// both kinds, and fork, exec, dup and close keep descriptors as a Linux program expects. The
// server's counts show that every socket the program opened was closed again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testrm.h"
#include "build_dir.h"

extern char **environ;

namespace {

struct Outcome {
    int status = -1;
    std::map<std::string, std::vector<std::string>> values;  // every line of a name, in order
    std::string text;

    std::string operator[](const std::string &name) const
    {
        auto it = values.find(name);
        return it == values.end() ? "<missing>" : it->second.front();
    }
    long num(const std::string &name) const
    {
        std::string v = (*this)[name];
        char *end = nullptr;
        long n = strtol(v.c_str(), &end, 10);
        return end && *end == '\0' && !v.empty() ? n : -99999;
    }
};

class PreloadQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        char root[] = "/tmp/korvan-preload-q-XXXXXX";
        ASSERT_NE(mkdtemp(root), nullptr);
        root_ = root;
        setenv("KORVAN_ROOT", root, 1);
        srv_ = std::make_unique<testrm::Server>(0644, "/dev/socket/1");
        ASSERT_TRUE(srv_->ok());
    }
    void TearDown() override
    {
        srv_.reset();
        unsetenv("KORVAN_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // The probe with the library preloaded; env adds NAME=value words. Started, then (while the
    // server answers it on its own threads) waited for.
    pid_t start(const std::vector<std::string> &args, const std::vector<std::string> &env, int *out_fd)
    {
        std::vector<std::string> words{korvan_test::build_path("tests/preload/preload-probe")};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<std::string> env_words;
        for (char **e = environ; *e; ++e)
            if (strncmp(*e, "LD_PRELOAD=", 11) != 0)
                env_words.emplace_back(*e);
        env_words.push_back(std::string("LD_PRELOAD=") + korvan_test::build_path("platform/src/preload/libkorvan-preload.so"));
        env_words.insert(env_words.end(), env.begin(), env.end());
        std::vector<char *> argv, envp;
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        for (auto &w : env_words)
            envp.push_back(w.data());
        envp.push_back(nullptr);
        int p[2];
        EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(p[1]);
        *out_fd = p[0];
        return pid;
    }

    // What the probe wrote until it ended; a probe that does not end within a minute is killed
    // (a wait that never ends is a failure of its own, not a hung suite).
    Outcome finish(pid_t pid, int out_fd, std::string early = "")
    {
        Outcome r;
        r.text = std::move(early);
        char buf[4096];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            struct pollfd p{out_fd, POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) == 0) {
                ADD_FAILURE() << "the probe did not end";
                kill(pid, SIGKILL);
                break;
            }
            ssize_t n = read(out_fd, buf, sizeof buf);
            if (n <= 0)
                break;
            r.text.append(buf, size_t(n));
        }
        close(out_fd);
        waitpid(pid, &r.status, 0);
        std::istringstream in(r.text);
        std::string name, value;
        while (in >> name >> value)
            r.values[name].push_back(value);
        return r;
    }

    // Reads the probe's output until a line `line` came (20 s at most); what was read goes to text.
    bool read_until(int out_fd, const std::string &line, std::string *text)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        char buf[512];
        while (text->find(line + "\n") == std::string::npos) {
            struct pollfd p{out_fd, POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) == 0)
                return false;
            ssize_t n = read(out_fd, buf, sizeof buf);
            if (n <= 0)
                return false;
            text->append(buf, size_t(n));
        }
        return true;
    }

    Outcome probe(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        int fd;
        pid_t pid = start(args, env, &fd);
        return finish(pid, fd);
    }

    // Every socket the program opened is closed at the server.
    void expect_all_closed()
    {
        EXPECT_TRUE(srv_->wait([](const testrm::Server::Seen &s) { return s.opens == 0; }))
            << srv_->seen().opens << " sockets still open at the server";
    }

    std::string root_;
    std::unique_ptr<testrm::Server> srv_;
};

#define EXPECT_CLEAN_END(r)                                                        \
    do {                                                                           \
        EXPECT_TRUE(WIFEXITED((r).status) && WEXITSTATUS((r).status) == 0) << (r).text; \
        EXPECT_EQ((r)["end"], "1") << (r).text;                                    \
    } while (0)

TEST_F(PreloadQueue, CallsOnOurSocketReachTheServerAndReadinessMixesBothKinds)
{
    Outcome r = probe({"basic"});
    EXPECT_CLEAN_END(r);
    const std::map<std::string, std::string> want = {
        {"socket", "1"},          {"host_socket", "1"},       {"so_type", std::to_string(SOCK_STREAM)},
        {"so_domain", std::to_string(AF_UNIX)},
        {"write", "4"},           {"poll", "1"},              {"poll_pipe", "0"},
        {"poll_sock", std::to_string(POLLIN)},                {"read", "ping"},
        {"setfl", "0"},           {"getfl_nonblock", "1"},    {"read_empty", std::to_string(-EAGAIN)},
        {"setfl_back", "0"},      {"getfl_blocking", "1"},
        {"write2", "3"},          {"select", "2"},            {"select_pipe", "1"},
        {"select_sock", "1"},     {"read_sel", "sel"},        {"select_none", "0"},
        {"epoll_add_pipe", "0"},  {"epoll_add_sock", "0"},    {"epoll_add_again", std::to_string(-EEXIST)},
        {"epoll_pipe_only", "1"}, {"write3", "2"},            {"epoll_sock_only", "1"},
        {"read_ep", "ep"},        {"epoll_quiet", "0"},       {"epoll_del", "0"},
        {"dup_host_socket", "1"}, {"write_dup", "3"},         {"read_orig", "dup"},
        {"dup2", "40"},           {"close_orig", "0"},        {"write_40", "5"},
        {"read_d", "forty"},      {"close_closed", std::to_string(-EBADF)},
        {"close_d", "0"},         {"close_40", "0"},          {"read_40_closed", std::to_string(-EBADF)},
    };
    for (const auto &[name, value] : want)
        EXPECT_EQ(r[name], value) << name << "\n" << r.text;
    expect_all_closed();
}

TEST_F(PreloadQueue, ChildOfForkKeepsWorkingSockets)
{
    Outcome r = probe({"fork"});
    EXPECT_CLEAN_END(r);
    EXPECT_EQ(r["write_parent"], "11");
    EXPECT_EQ(r["child_read"], "from-parent");
    EXPECT_EQ(r["child_write"], "10");
    EXPECT_EQ(r["child_status"], "0");
    EXPECT_EQ(r["parent_read"], "from-child");
    EXPECT_EQ(r["parent_write"], "5");
    EXPECT_EQ(r["parent_read2"], "again");
    EXPECT_EQ(r["close"], "0");
    expect_all_closed();
}

TEST_F(PreloadQueue, ExecKeepsSocketsExceptCloseOnExec)
{
    Outcome r = probe({"exec"});
    EXPECT_CLEAN_END(r);
    EXPECT_EQ(r["setfd"], "0");
    EXPECT_EQ(r["getfd"], std::to_string(FD_CLOEXEC));
    EXPECT_EQ(r["write"], "11");
    EXPECT_EQ(r["image_keep_socket"], "1");
    EXPECT_EQ(r["image_gone"], std::to_string(-EBADF));
    EXPECT_EQ(r["image_later"], std::to_string(-EBADF));
    EXPECT_EQ(r["image_read"], "across-exec");
    EXPECT_EQ(r["image_write"], "4");
    EXPECT_EQ(r["image_read2"], "back");
    EXPECT_EQ(r["image_close"], "0");
    expect_all_closed();
}

TEST_F(PreloadQueue, FamiliesTheSettingKeepsStayTheHosts)
{
    Outcome r = probe({"host-family"}, {"KORVAN_PRELOAD_FAMILIES=inet"});
    EXPECT_CLEAN_END(r);
    EXPECT_EQ(r["socketpair"], "0");
    EXPECT_EQ(r["read"], "linux");
    EXPECT_EQ(r["acceptconn"], "0");
    EXPECT_EQ(srv_->seen().close_ocbs, 0) << "the server saw a socket of a family kept with the host";
}

// True once the main thread of pid sleeps in a futex wait (20 s at most), as it does while a
// call waits for its reply.
bool sleeping_in_futex(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        long nr = -1;
        // A wait of the library sleeps on its reply and on its thread's handler runs together.
        if (in >> nr && (nr == SYS_futex || nr == SYS_futex_waitv))
            return true;
        struct pollfd none{-1, 0, 0};
        poll(&none, 0, 1);
    }
    return false;
}

// The probe waits in a read at the server; a signal comes and its handler runs. Without
// SA_RESTART the read ends with EINTR (the server is asked to end it); with SA_RESTART it goes on
// waiting, as the host's own read would, and gets the record fed afterwards.
TEST_F(PreloadQueue, SignalEndsWaitingReadUnlessItsHandlerRestarts)
{
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "SA_RESTART" : "no SA_RESTART");
        int before = srv_->seen().unblocks;
        int out;
        // The probe never polls for the reply (it always sleeps in the kernel while it waits), so
        // that the signal surely finds it waiting there.
        pid_t pid = start({restart ? "restarted" : "interrupted"}, {"KORVAN_IPC_CLIENT_SPIN_NS=0"}, &out);
        ASSERT_TRUE(srv_->wait([](const testrm::Server::Seen &s) { return s.parked == 1; }));
        // A signal that comes before the probe's thread sleeps finds nothing to end: wait until
        // it sleeps in the kernel.
        ASSERT_TRUE(sleeping_in_futex(pid));
        kill(pid, SIGUSR1);
        std::string early;
        EXPECT_TRUE(read_until(out, "handled 1", &early)) << early;
        if (restart) {
            EXPECT_EQ(srv_->seen().parked, 1) << "the read stopped waiting";
            srv_->feed(0, "late");
        }
        Outcome r = finish(pid, out, early);
        EXPECT_CLEAN_END(r);
        EXPECT_EQ(r["sigaction"], "0");
        EXPECT_EQ(r["sigaction_back"], "1");
        EXPECT_EQ(r["read"], restart ? "late" : "error:" + std::to_string(EINTR));
        EXPECT_EQ(r["signalled"], "1");
        EXPECT_EQ(r["close"], "0");
        if (restart)
            EXPECT_EQ(srv_->seen().unblocks, before);
        else
            EXPECT_GT(srv_->seen().unblocks, before);
        expect_all_closed();
    }
}

}  // namespace
