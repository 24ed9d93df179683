// Programs nobody here wrote, run through korvan-run as root and as other users, with local
// names in temporary directories of the host's file system: a python3 program with a tempfile
// directory (names_programs.py), and socat and nc at either end of a name in a sticky directory,
// each end another user. Afterwards the manager holds no more descriptors than before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_run.h"
#include "manager.h"
#include "test_area.h"

extern char **environ;

namespace {

using korvan_test::run_child;

constexpr uid_t kA = 1000, kB = 1001;

int open_fds(pid_t pid)
{
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        n++;
    return n;
}

// The descriptors of a process once their number stays the same for a while.
int settled_fds(pid_t pid)
{
    int last = open_fds(pid);
    for (int i = 0; i < 100; i++) {
        usleep(50000);
        int now = open_fds(pid);
        if (now == last)
            break;
        last = now;
    }
    return last;
}

// A program running in the background as a user (setpriv), its output in a pipe.
class Background {
public:
    explicit Background(const std::vector<std::string> &argv)
    {
        std::vector<std::string> words(argv);
        std::vector<char *> av;
        for (auto &w : words)
            av.push_back(w.data());
        av.push_back(nullptr);
        int p[2];
        EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        EXPECT_EQ(posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(p[1]);
        out_ = p[0];
    }
    ~Background()
    {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }
    // Its output until it ends (killed after 60 s); true when it exited 0.
    bool finish()
    {
        char buf[4096];
        for (;;) {
            struct pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0)
                break;
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0)
                break;
            text_.append(buf, size_t(n));
        }
        int status = 0;
        bool ended = korvan_test::wait_bounded(pid_, 5000, &status);
        done_ = true;
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    const std::string &text() const { return text_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool done_ = false;
    std::string text_;
};

class LocalPrograms : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to run programs as other users";
        chmod(root_.path().c_str(), 0755);
        mgr_ = std::make_unique<init_test::manager>(root_, std::vector<std::string>{});
        ASSERT_TRUE(mgr_->wait_path("/dev/socket/1")) << mgr_->log_text();
        std::string why;
        run_ = korvan_test::program_for_other_users(KORVAN_RUN, &why);
        preload_ = korvan_test::program_for_other_users(PRELOAD_LIBRARY, &why);
        script_ = korvan_test::program_for_other_users(NAMES_SCRIPT, &why);
        ASSERT_FALSE(run_.empty() || preload_.empty() || script_.empty()) << why;
        std::string tmpl = korvan_test::shared_dir() + "/korvan-progs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
        fds_at_start_ = settled_fds(mgr_->pid());
    }
    void TearDown() override
    {
        if (mgr_) {
            // Every socket of the programs and every node they bound is let go of.
            EXPECT_EQ(settled_fds(mgr_->pid()), fds_at_start_);
            int status = mgr_->terminate();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mgr_->log_text();
        }
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }

    // korvan-run of this build as uid (0: root as it is), umask 0 for the program.
    std::vector<std::string> as(uid_t uid, const std::vector<std::string> &program) const
    {
        std::vector<std::string> w;
        if (uid != 0)
            w = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
                 "--"};
        w.insert(w.end(), {run_, "-r", root_.path(), "-l", preload_, "--"});
        w.insert(w.end(), program.begin(), program.end());
        return w;
    }

    bool wait_bound(const std::string &path)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        struct stat st;
        while (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            usleep(5000);
        }
        return true;
    }

    init_test::root_dir root_;
    std::unique_ptr<init_test::manager> mgr_;
    std::string run_, preload_, script_, dir_;
    int fds_at_start_ = 0;
};

TEST_F(LocalPrograms, PythonWithATempfileDirectory)
{
    for (uid_t uid : {uid_t(0), kA}) {
        SCOPED_TRACE("uid " + std::to_string(uid));
        korvan_test::ChildOptions o;
        o.merge_stderr = true;
        o.env = {"TMPDIR=" + dir_};
        korvan_test::ChildRun r = run_child(as(uid, {PYTHON3, script_}), o);
        EXPECT_EQ(r.exit_code(), 0) << r.describe();
        EXPECT_EQ(r.out.find(" 0\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("end 1\n"), std::string::npos) << r.out;
    }
}

TEST_F(LocalPrograms, SocatAndNetcatAsTwoUsers)
{
    struct Pair {
        std::vector<std::string> listen, connect;
        uid_t listener, client;
    };
    const std::string a = dir_ + "/socat.sock", b = dir_ + "/nc.sock";
    const Pair pairs[] = {
        {{"/bin/sh", "-c", "umask 0; exec " SOCAT " -u UNIX-LISTEN:" + a + " -"}, {"/bin/sh", "-c", "echo across | " NETCAT " -N -U " + a},
         kA, kB},
        {{"/bin/sh", "-c", "umask 0; exec " NETCAT " -lU " + b}, {"/bin/sh", "-c", "echo across | " SOCAT " -u - UNIX-CONNECT:" + b},
         kB, kA},
    };
    for (const Pair &p : pairs) {
        const std::string &path = &p == &pairs[0] ? a : b;
        SCOPED_TRACE(path);
        Background listener(as(p.listener, p.listen));
        ASSERT_TRUE(wait_bound(path));
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, p.listener);
        // The client may not remove the listener's name in the sticky directory.
        korvan_test::ChildRun rm = run_child({"/usr/bin/setpriv", "--reuid=" + std::to_string(p.client),
                                              "--regid=" + std::to_string(p.client), "--clear-groups", "--", "/bin/rm",
                                              path});
        EXPECT_NE(rm.exit_code(), 0) << rm.describe();
        EXPECT_EQ(lstat(path.c_str(), &st), 0);
        korvan_test::ChildOptions o;
        o.merge_stderr = true;
        korvan_test::ChildRun c = run_child(as(p.client, p.connect), o);
        EXPECT_EQ(c.exit_code(), 0) << c.describe();
        EXPECT_TRUE(listener.finish());
        EXPECT_EQ(listener.text(), "across\n");
    }
}

}  // namespace
