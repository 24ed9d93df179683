// The pfkey tool against a running manager with the ipsec option: commands from standard input
// and from a file, the SA and policy dumps and flushes, errors reported by line, the watch
// mode hearing what the engine sends; and what another user may not do (open a PF_KEY socket,
// read net.key.dumpsa).
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "build_dir.h"
#include "child_run.h"
#include "manager.h"
#include "plat/clib.h"

namespace {

// Used as both user and group id. Being nonzero, it makes run() go through setpriv.
constexpr uid_t kNobody = 65534;

// One SA and one policy, shared by the tests below. The keys are 16 bytes for AES-CBC and 20 for
// HMAC-SHA1, and the dump checks look for their digits.
const char kAddExample[] =
    "add 192.0.2.2 192.0.2.1 esp 0x1001 -E aes-cbc 0x00112233445566778899aabbccddeeff "
    "-A hmac-sha1 0x0011223344556677889900112233445566778899;\n"
    "spdadd 192.0.2.0/24 198.51.100.0/24 any -P out ipsec esp/tunnel/192.0.2.2-192.0.2.1/require;\n";

// One manager serves the whole suite, so its SAs and policies outlive a single test. TearDown
// flushes both databases to give the next test empty ones.
class PfkeyTool : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The root directory must exist before the manager that is started on it.
        root_ = new init_test::root_dir;
        manager_ = new init_test::manager(*root_, {"-p", "tcpip", "ipsec"});
        ASSERT_TRUE(manager_->wait_path("/dev/socket/29"));
        // Children inherit this, which is how the tool finds the manager; clib calls made in this
        // process come after it as well.
        setenv("KORVAN_ROOT", root_->path().c_str(), 1);
        // Other users reach the manager and are refused by it, not by the directory.
        chmod(root_->path().c_str(), 0755);
    }
    static void TearDownTestSuite()
    {
        // The manager goes first because it runs on the directory that root_ owns.
        delete manager_;
        delete root_;
    }
    void TearDown() override
    {
        // SAs and policies are flushed by separate commands. The results are ignored, so a failed
        // clean-up does not fail the test.
        run({"-F"});
        run({"-F", "-P"});
    }

    // The tool (as uid), its input on standard input.
    static korvan_test::ChildRun run(std::vector<std::string> args, const std::string &input = "", uid_t uid = 0)
    {
        std::vector<std::string> argv;
        // A uid of 0 means the caller's own identity, with no wrapper. Switching to another user
        // needs the test itself to run as root.
        if (uid != 0)
            argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups"};
        argv.push_back(korvan_test::build_path("tools/pfkey/pfkey"));
        argv.insert(argv.end(), args.begin(), args.end());
        // Input goes through a file and a shell redirection. Arguments are wrapped in single
        // quotes, so none of them may contain one.
        if (!input.empty()) {
            std::string cmd;
            for (const std::string &a : argv)
                cmd += "'" + a + "' ";
            std::string file = std::string(std::getenv("KORVAN_TEST_ROOT") ? std::getenv("KORVAN_TEST_ROOT") : "/tmp") +
                               "/pfkey-in-" + std::to_string(getpid());
            // The temporary stream is closed at the end of this statement, so the file is complete
            // before the child opens it.
            std::ofstream(file) << input;
            argv = {"sh", "-c", cmd + "< '" + file + "'"};
        }
        korvan_test::ChildOptions o;
        // The tool's error messages land in out too, where the tests search for them.
        o.merge_stderr = true;
        o.timeout_ms = 30000;
        return korvan_test::run_child(argv, o);
    }

    static init_test::root_dir *root_;
    static init_test::manager *manager_;
};

init_test::root_dir *PfkeyTool::root_;
init_test::manager *PfkeyTool::manager_;

TEST_F(PfkeyTool, CommandsDumpsAndFlushes)
{
    korvan_test::ChildRun r = run({"-c"}, kAddExample);
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    r = run({"-D"});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    // SPI 0x1001 is 4097 in decimal (4096 + 1), and the dump prints keys in groups of four bytes.
    for (const char *want : {"192.0.2.2 192.0.2.1", "esp mode=any spi=4097(0x00001001)",
                             "E: aes-cbc  00112233 44556677 8899aabb ccddeeff",
                             "A: hmac-sha1  00112233 44556677 88990011 22334455 66778899", "state=mature"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    r = run({"-D", "-P"});
    for (const char *want : {"192.0.2.0/24[any] 198.51.100.0/24[any] any", "out ipsec",
                             "esp/tunnel/192.0.2.2-192.0.2.1/require", "spid="})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;

    // A command file: a reserved SPI completed, read, deleted; what fails is named by line.
    std::string file = root_->path() + "/commands";
    std::ofstream(file) << "getspi 192.0.2.9 192.0.2.1 ah -range 5000 5000;\n"
                           "update 192.0.2.9 192.0.2.1 ah 5000 -A hmac-md5 0x000102030405060708090a0b0c0d0e0f;\n"
                           "get 192.0.2.9 192.0.2.1 ah 5000;   # a comment\n"
                           "delete 192.0.2.9 192.0.2.1 ah 5000;\n"
                           "get 192.0.2.9 192.0.2.1 ah 5000;\n"
                           "add 192.0.2.9 192.0.2.1 esp 0x2001 -E aes-cbc 0x0011;\n"
                           "add 192.0.2.9 192.0.2.1 nonsense 1;\n";
    r = run({"-f", file});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_NE(r.out.find("spi=5000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("A: hmac-md5  00010203 04050607 08090a0b 0c0d0e0f"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pfkey: line 5: get: No such file or directory"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pfkey: line 6: add: Invalid argument"), std::string::npos) << "a 2-byte AES key\n" << r.out;
    EXPECT_NE(r.out.find("pfkey: line 7: add: unknown protocol 'nonsense'"), std::string::npos) << r.out;

    ASSERT_EQ(run({"-F"}).exit_code(), 0);
    EXPECT_NE(run({"-D"}).out.find("No SAD entries."), std::string::npos);
    ASSERT_EQ(run({"-F", "-P"}).exit_code(), 0);
    EXPECT_NE(run({"-D", "-P"}).out.find("No SPD entries."), std::string::npos);
}

TEST_F(PfkeyTool, WatchHearsWhatTheEngineSends)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // The watcher keeps running until it is killed, so it is forked here rather than started with
    // run(), which returns a finished child.
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        std::string path = korvan_test::build_path("tools/pfkey/pfkey");
        execl(path.c_str(), path.c_str(), "-x", static_cast<char *>(nullptr));
        // Reached only if exec fails; _exit keeps the child from running the test program's exit
        // handlers.
        _exit(127);
    }
    // With this copy of the write end closed, read returns 0 once the watcher exits, which ends
    // wait_for early.
    close(out[1]);
    std::string seen;
    // Output accumulates in seen, so text split over two reads, or received during an earlier
    // wait, is still found. A silent watcher is given up after 200 polls of 100 ms, about 20
    // seconds.
    auto wait_for = [&](const std::string &needle) {
        for (int i = 0; i < 200 && seen.find(needle) == std::string::npos; i++) {
            struct pollfd p = {out[0], POLLIN, 0};
            if (poll(&p, 1, 100) == 1) {
                char buf[4096];
                ssize_t n = read(out[0], buf, sizeof buf);
                if (n <= 0)
                    break;
                seen.append(buf, size_t(n));
            }
        }
        return seen.find(needle) != std::string::npos;
    };
    // The commands must wait for this line; messages sent before the watcher is listening could be
    // missed.
    EXPECT_TRUE(wait_for("registered")) << seen;
    EXPECT_EQ(run({"-c"}, kAddExample).exit_code(), 0);
    EXPECT_TRUE(wait_for("add esp")) << seen;
    EXPECT_TRUE(wait_for("spdadd")) << seen;
    kill(pid, SIGTERM);
    int st;
    korvan_test::wait_bounded(pid, 10000, &st);
    close(out[0]);
}

TEST_F(PfkeyTool, OtherUsersGetNoSocketAndNoKeys)
{
    // The SA must exist first, or the checks that no key leaks would pass on an empty database.
    ASSERT_EQ(run({"-c"}, kAddExample).exit_code(), 0);
    korvan_test::ChildRun r = run({"-D"}, "", kNobody);
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_NE(r.out.find("pfkey: socket: Operation not permitted"), std::string::npos) << r.describe();
    EXPECT_EQ(r.out.find("00112233"), std::string::npos);

    // net.key.dumpsa.3 (ESP): the superuser reads the SAs with their keys, another user nothing.
    const int name[] = {4, 29, 13, 3};
    size_t need = 0;
    // The first call has no buffer and only learns the size needed; the second fills a buffer of
    // that size.
    ASSERT_EQ(clib_sysctl(name, 4, nullptr, &need, nullptr, 0), 0);
    std::vector<uint8_t> buf(need);
    ASSERT_EQ(clib_sysctl(name, 4, buf.data(), &need, nullptr, 0), 0);
    // Both keys in kAddExample begin with these eight bytes, so finding either one satisfies the
    // search.
    const uint8_t key[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    EXPECT_NE(std::search(buf.begin(), buf.end(), key, key + 8), buf.end()) << "the superuser sees the keys";
    // Dropping privileges cannot be undone, so it happens in a child and the test process stays
    // superuser.
    pid_t pid = fork();
    if (pid == 0) {
        // The group changes first, because after setuid the process may no longer change it. Exit
        // status 2 means the drop failed, 1 that the read was not refused with EPERM, and 0 that
        // it was.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(2);
        size_t len = 0;
        int rc = clib_sysctl(name, 4, nullptr, &len, nullptr, 0);
        _exit(rc == -1 && errno == EPERM ? 0 : 1);
    }
    int st = 0;
    ASSERT_TRUE(korvan_test::wait_bounded(pid, 20000, &st));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "another user's dumpsa read is refused";
}

}  // namespace
