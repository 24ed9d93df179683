// Real programs nobody here wrote, run through korvan-run against a manager of this build,
// talking to each other over the manager's local sockets: socat moving 16 MiB from a listener to
// a client (sha256 compared), nc at both ends, and a python3 program with socket pairs,
// descriptor passing and an asyncio server and client. While they are connected, the manager's
// listing of local stream sockets shows their names and the kernel's /proc/net/unix does not.
// A python3 program's waits (select, poll, epoll) sleep when idle and end on a signal, and a
// worker that empties its environment and changes its user keeps the manager.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <openssl/sha.h>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "manager.h"
#include "plat/clib.h"
#include "build_dir.h"

extern char **environ;

namespace {

constexpr int kNet = 4, kLocal = 1, kStream = 1;
constexpr size_t kRecord = 640;

// A program started through korvan-run; its standard output (and input, when asked) are pipes.
class Program {
public:
    // args: korvan-run's options (words that start with "-") may come first.
    Program(const std::string &root, const std::vector<std::string> &args, bool with_input = false)
    {
        std::vector<std::string> words{korvan_test::build_path("tools/korvan-run/korvan-run"), "-r", root};
        size_t opts = 0;
        while (opts < args.size() && args[opts].size() > 1 && args[opts][0] == '-')
            opts += 2;
        words.insert(words.end(), args.begin(), args.begin() + long(opts));
        words.push_back("--");
        words.insert(words.end(), args.begin() + long(opts), args.end());
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        int out[2], in[2] = {-1, -1};
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        if (with_input) {
            EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        if (with_input)
            posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        out_ = out[0];
        if (with_input) {
            close(in[0]);
            in_ = in[1];
        }
    }
    ~Program()
    {
        if (in_ >= 0)
            close(in_);
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }

    // Output until `line` came (60 s at most).
    bool wait_line(const std::string &line)
    {
        while (text_.find(line + "\n") == std::string::npos)
            if (!read_some())
                return false;
        return true;
    }
    void say(const std::string &line)
    {
        std::string l = line + "\n";
        EXPECT_EQ(write(in_, l.data(), l.size()), ssize_t(l.size()));
    }
    // The exit status once it ends (killed after 120 s), its whole output in text().
    int finish()
    {
        while (read_some()) {
        }
        int status = -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            struct pollfd p{out_, POLLIN, 0};
            poll(&p, 1, 10);
        }
        done_ = true;
        return status;
    }
    const std::string &text() const { return text_; }

private:
    bool read_some()
    {
        struct pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0)
            return false;
        text_.append(buf, size_t(n));
        return true;
    }
    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
    bool done_ = false;
    std::string text_;
};

bool exited_ok(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

uint32_t get32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

class Programs : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir((root_.path() + "/tmp").c_str(), 01777);
        // Bound names are paths of the host's file system: a directory of the test's own.
        char tmpl[] = "/tmp/korvan-programs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        names_ = tmpl;
        mgr_ = std::make_unique<init_test::manager>(root_, std::vector<std::string>{});
        ASSERT_TRUE(mgr_->wait_path("/dev/socket/1")) << mgr_->log_text();
        setenv("KORVAN_ROOT", root_.path().c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("KORVAN_ROOT");
        mgr_.reset();
        std::error_code ec;
        std::filesystem::remove_all(names_, ec);
    }

    // The bound names of the manager's local stream sockets (its listing, record by record).
    std::vector<std::string> manager_names()
    {
        int q[] = {kNet, kLocal, kStream, -2};
        uint8_t rec[96] = {};
        uint32_t vers = 0x01000000u;
        memcpy(rec, &vers, 4);
        std::vector<uint8_t> kids(96 * 16);
        size_t len = kids.size();
        int node = -1;
        if (clib_sysctl(q, 4, kids.data(), &len, rec, sizeof rec) == 0)
            for (size_t off = 0; off + 96 <= len; off += 96)
                if (strcmp(reinterpret_cast<const char *>(&kids[off + 8]), "pcblist") == 0)
                    node = int(get32(&kids[off + 4]));
        EXPECT_GE(node, 0) << "the manager lists no local stream sockets";
        int name[] = {kNet, kLocal, kStream, node, 0, 0, int(kRecord), INT_MAX};
        len = 0;
        std::vector<std::string> out;
        if (node < 0 || clib_sysctl(name, 8, nullptr, &len, nullptr, 0) != 0)
            return out;
        std::vector<uint8_t> buf(len);
        if (clib_sysctl(name, 8, buf.data(), &len, nullptr, 0) != 0)
            return out;
        for (size_t off = 0; off + kRecord <= len; off += kRecord)
            out.emplace_back(reinterpret_cast<const char *>(&buf[off + 74]), strnlen(reinterpret_cast<const char *>(&buf[off + 74]), 262));
        return out;
    }

    // The manager has a socket bound to name and the kernel has none of that name.
    void expect_manager_carries(const std::string &leaf)
    {
        bool listed = false;
        for (const std::string &n : manager_names())
            listed |= n.find(leaf) != std::string::npos;
        EXPECT_TRUE(listed) << leaf << " is not among the manager's local sockets";
        std::ifstream in("/proc/net/unix");
        std::string line;
        while (std::getline(in, line))
            EXPECT_EQ(line.find(leaf), std::string::npos) << "the kernel has a local socket " << line;
    }

    // A name in the test's directory.
    std::string name(const std::string &leaf) const { return names_ + "/" + leaf; }

    // Waits until the host path is a socket node (a program bound it), 60 s at most.
    bool wait_bound(const std::string &path)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        struct stat st;
        while (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            struct pollfd none{-1, 0, 0};
            poll(&none, 0, 5);
        }
        return true;
    }

    init_test::root_dir root_;
    std::unique_ptr<init_test::manager> mgr_;
    std::string names_;
};

std::string sha256_of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), d);
    std::ostringstream o;
    for (unsigned char c : d)
        o << std::hex << (c >> 4) << (c & 15);
    return o.str() + "/" + std::to_string(data.size());
}

TEST_F(Programs, SocatMovesSixteenMebibytesIntact)
{
    std::string src = root_.path() + "/tmp/src.bin", dst = root_.path() + "/tmp/dst.bin";
    {
        std::mt19937_64 rnd(11);
        std::ofstream out(src, std::ios::binary);
        for (size_t i = 0; i < (16u << 20) / 8; ++i) {
            uint64_t v = rnd();
            out.write(reinterpret_cast<const char *>(&v), 8);
        }
    }
    Program listener(root_.path(), {SOCAT, "-u", "UNIX-LISTEN:" + name("socat.sock"), "CREATE:" + dst});
    ASSERT_TRUE(wait_bound(name("socat.sock")));
    expect_manager_carries("socat.sock");
    Program client(root_.path(), {SOCAT, "-u", "OPEN:" + src, "UNIX-CONNECT:" + name("socat.sock")});
    EXPECT_TRUE(exited_ok(client.finish())) << client.text();
    EXPECT_TRUE(exited_ok(listener.finish())) << listener.text();
    EXPECT_EQ(sha256_of(dst), sha256_of(src));
}

// socat as a forking echo server: each connection is served by a child of fork that puts the
// accepted socket on the standard input and output of cat (dup2, then exec), which then reads
// and writes the manager's socket as its own descriptors 0 and 1. Many clients one after
// another: each fork comes while the server waits with its notification channel, and the
// child's waits must not lose their wake-ups to the parent's (nor the parent's to the child's).
TEST_F(Programs, ForkingServerHandsItsSocketsToPrograms)
{
    Program server(root_.path(), {SOCAT, "UNIX-LISTEN:" + name("echo.sock") + ",fork", "EXEC:/bin/cat"});
    ASSERT_TRUE(wait_bound(name("echo.sock")));
    std::vector<std::string> texts{"first client", "second client"};
    for (int i = 3; i <= 16; ++i)
        texts.push_back("client " + std::to_string(i));
    for (const std::string &text : texts) {
        // -t 60: after the input's end the client waits for the echo (until cat closes).
        Program client(root_.path(), {"/bin/sh", "-c", std::string("echo ") + text + " | " + SOCAT +
                                                           " -t 60 - UNIX-CONNECT:" + name("echo.sock")});
        // A session that fails costs a minute: the first one ends the test.
        ASSERT_TRUE(exited_ok(client.finish())) << text << ": " << client.text();
        ASSERT_EQ(client.text(), text + "\n");
    }
}

// socat runs tr with a socket pair of the manager on its standard input and output; tr reads
// and writes them through the C library's stdio.
TEST_F(Programs, StdioOfAProgramOnSocketsOfTheManager)
{
    for (const char *address : {"EXEC:tr a-z A-Z", "SYSTEM:tr a-z A-Z"}) {
        Program py(root_.path(), {"/bin/sh", "-c", std::string("echo through stdio | ") + SOCAT + " - '" + address + "'"});
        EXPECT_TRUE(exited_ok(py.finish())) << address << "\n" << py.text();
        EXPECT_EQ(py.text(), "THROUGH STDIO\n") << address;
    }
}

TEST_F(Programs, NetcatAtBothEnds)
{
    Program listener(root_.path(), {NETCAT, "-lU", name("nc.sock")});
    ASSERT_TRUE(wait_bound(name("nc.sock")));
    expect_manager_carries("nc.sock");
    Program client(root_.path(), {"/bin/sh", "-c", std::string("echo across the manager | ") + NETCAT + " -N -U " + name("nc.sock")});
    EXPECT_TRUE(exited_ok(client.finish())) << client.text();
    EXPECT_TRUE(exited_ok(listener.finish()));
    EXPECT_EQ(listener.text(), "across the manager\n");
}

TEST_F(Programs, PythonPairsDescriptorsAndAsyncio)
{
    Program py(root_.path(), {PYTHON3, PY_SCRIPT, name("py.sock")}, true);
    ASSERT_TRUE(py.wait_line("listening 1")) << py.text();
    expect_manager_carries("py.sock");
    py.say("go");
    int status = py.finish();
    EXPECT_TRUE(exited_ok(status)) << py.text();
    for (const char *check : {"socketpair 1", "recv_fds_msg 1", "recv_fds_count 1", "passed_pipe_works 1",
                              "passed_file_works 1", "passed_socket_works 1", "syscall_mmsg 1", "sockname 1", "asyncio_reply 1",
                              "end 1"})
        EXPECT_NE(py.text().find(std::string(check) + "\n"), std::string::npos) << check << "\n" << py.text();
}

// The lines "name value" of a program's output, as a map.
std::map<std::string, std::string> values_of(const std::string &text)
{
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string name, value;
    while (in >> name && std::getline(in, value))
        out[name] = value.substr(value.find_first_not_of(' ') == std::string::npos ? 0 : value.find_first_not_of(' '));
    return out;
}

// After one notification, select, poll and epoll (level- and edge-triggered) over a local pair
// and a TCP connection sit idle for 5 s at once: the process uses (almost) no processor, as on
// Linux, whose figure is printed beside ours.
TEST_F(Programs, IdleWaitsUseNoProcessor)
{
    Program ours(root_.path(), {PYTHON3, EVENTS_SCRIPT, "idle"});
    Program linux_side(root_.path(), {"-f", "none", PYTHON3, EVENTS_SCRIPT, "idle"});
    ASSERT_TRUE(exited_ok(ours.finish())) << ours.text();
    ASSERT_TRUE(exited_ok(linux_side.finish())) << linux_side.text();
    auto v = values_of(ours.text()), l = values_of(linux_side.text());
    ASSERT_EQ(v["end"], "1") << ours.text();
    for (const auto &[name, value] : v) {
        if (name.rfind("notified_", 0) == 0 || name.rfind("stayed_quiet_", 0) == 0) {
            EXPECT_EQ(value, "1") << name << "\n" << ours.text();
        }
    }
    double cpu = atof(v["idle_cpu_s"].c_str());
    printf("idle 5 s, processor used: manager %s s, Linux %s s\n", v["idle_cpu_s"].c_str(), l["idle_cpu_s"].c_str());
    EXPECT_LT(cpu, 0.25) << "the waits did not sleep\n" << ours.text();
}

// A timer's signal interrupts every kind of wait after a notification, with and without
// SA_RESTART, as on Linux: each 30 s wait ends with the handler's exception within seconds.
TEST_F(Programs, SignalsInterruptEveryWait)
{
    Program py(root_.path(), {PYTHON3, EVENTS_SCRIPT, "interrupt"});
    ASSERT_TRUE(exited_ok(py.finish())) << py.text();
    auto v = values_of(py.text());
    ASSERT_EQ(v["end"], "1") << py.text();
    int rows = 0;
    for (const auto &[name, value] : v) {
        if (name.rfind("interrupted_", 0) != 0)
            continue;
        ++rows;
        std::string which = name.substr(strlen("interrupted_"));
        EXPECT_EQ(value, "1") << which << "\n" << py.text();
        EXPECT_LT(atof(v["took_" + which].c_str()), 10.0) << which << "\n" << py.text();
    }
    EXPECT_EQ(rows, 16) << py.text();
}

// Control messages and descriptor numbers give what Linux gives: the same program's report
// through the manager and on Linux is the same line for line.
TEST_F(Programs, ControlMessagesAndDup2AsOnLinux)
{
    Program ours(root_.path(), {PYTHON3, EVENTS_SCRIPT, "control"});
    Program linux_side(root_.path(), {"-f", "none", PYTHON3, EVENTS_SCRIPT, "control"});
    ASSERT_TRUE(exited_ok(ours.finish())) << ours.text();
    ASSERT_TRUE(exited_ok(linux_side.finish())) << linux_side.text();
    EXPECT_EQ(values_of(linux_side.text())["two_rights_work"], "1") << linux_side.text();
    EXPECT_EQ(ours.text(), linux_side.text());
}

// CPython's own socket, selectors and low-level asyncio tests pass through the manager, as on
// Linux, but for what the manager does not serve (cpython_suites.py names it).
TEST_F(Programs, CpythonSocketSelectorsAndAsyncioSuites)
{
    if (access("/usr/lib/python3.11/test/test_socket.py", R_OK) != 0)
        FAIL() << "CPython's test suite is missing (scripts/setup installs libpython3.11-testsuite)";
    Program py(root_.path(), {PYTHON3, CPYTHON_SUITES});
    int status = py.finish();
    size_t at = py.text().rfind("\nRan ");
    std::string summary = at == std::string::npos ? py.text() : py.text().substr(at + 1);
    printf("through the manager: %s", summary.c_str());
    EXPECT_TRUE(exited_ok(status)) << py.text();
}

// A child of fork that empties its environment and changes its user (what a server does for
// its workers) still uses the manager it was started with: a new socket is the manager's, the
// listener it inherited accepts; a program it executes with an empty environment too.
TEST_F(Programs, WorkersKeepTheManagerWithAnEmptyEnvironment)
{
    // The path space as deployed: other users may reach its nodes.
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    Program py(root_.path(), {PYTHON3, EVENTS_SCRIPT, "settings"});
    ASSERT_TRUE(exited_ok(py.finish())) << py.text();
    auto v = values_of(py.text());
    ASSERT_EQ(v["end"], "1") << py.text();
    constexpr const char *kSeqpacket = "5";  // the kernel sees the manager's transport
    EXPECT_EQ(v["worker_pair_type"], kSeqpacket) << py.text();
    EXPECT_EQ(v["worker_pair_works"], "1") << py.text();
    EXPECT_EQ(v["worker_accepts"], "1") << py.text();
    EXPECT_EQ(v["executed_pair_type"], kSeqpacket) << py.text();
    EXPECT_EQ(v["executed_env_root"], "1") << py.text();
    EXPECT_EQ(v["worker_status"], "0") << py.text();
}

}  // namespace
