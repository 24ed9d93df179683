// The directory the tests share and the copies of programs run as other users: a program in a
// directory only its owner may enter runs as another user from its copy, which each call
// renews; the directory ctest hands the tests is reachable by other users; its open and close
// steps take only a directory of the user's own, and the last of overlapping runs removes it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "child_run.h"
#include "test_area.h"

namespace {

namespace fs = std::filesystem;
using korvan_test::program_for_other_users;

constexpr uid_t kOther = 65534;
constexpr int kExecRefused = 126;

// Runs path as the other user as any process of that user would (ids changed, then exec, no
// capability left): its exit code, kExecRefused when the exec was refused for permission.
int run_as_other(const std::string &path)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kOther, kOther, kOther) != 0 ||
            setresuid(kOther, kOther, kOther) != 0)
            _exit(125);
        execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
        _exit(errno == EACCES ? kExecRefused : 127);
    }
    int st = -1;
    if (pid < 0 || !korvan_test::wait_bounded(pid, 20000, &st))
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A directory of mode 0700 in /tmp, removed afterwards.
class PrivateDir {
public:
    PrivateDir()
    {
        char tmpl[] = "/tmp/korvan-private-XXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            path_ = tmpl;
    }
    ~PrivateDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    PrivateDir(const PrivateDir &) = delete;
    PrivateDir &operator=(const PrivateDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Puts a copy of the system program `from` at `to` as a new file (as a linker writes its
// output), with that mode.
void place(const std::string &from, const std::string &to, mode_t mode)
{
    fs::remove(to);
    fs::copy_file(from, to);
    ASSERT_EQ(chmod(to.c_str(), mode), 0);
}

TEST(ProgramsForOtherUsers, AProgramNobodyElseMayReachRunsFromItsCopy)
{
    ASSERT_EQ(geteuid(), 0u) << "the test runs programs as uid " << kOther;
    // Readable by all (a hard link will do) and the owner's only (it must be copied).
    for (mode_t mode : {mode_t(0755), mode_t(0700)}) {
        SCOPED_TRACE("mode 0" + std::to_string(mode >> 6) + std::to_string((mode >> 3) & 7) + std::to_string(mode & 7));
        PrivateDir dir;
        ASSERT_FALSE(dir.path().empty());
        std::string prog = dir.path() + "/prog";
        place("/bin/true", prog, mode);
        EXPECT_EQ(run_as_other(prog), kExecRefused) << "the other user cannot reach it in place";
        std::string why;
        std::string copy = program_for_other_users(prog, &why);
        ASSERT_FALSE(copy.empty()) << why;
        EXPECT_EQ(copy.rfind(dir.path(), 0), std::string::npos) << copy;
        EXPECT_EQ(run_as_other(copy), 0) << copy;
        // The program made again: the next copy is of the new one.
        place("/bin/false", prog, mode);
        ASSERT_EQ(program_for_other_users(prog, &why), copy) << why;
        EXPECT_EQ(run_as_other(copy), 1) << copy;
    }
}

TEST(ProgramsForOtherUsers, AMissingProgramIsRefusedWithTheReason)
{
    std::string why;
    EXPECT_EQ(program_for_other_users("/nonexistent/prog", &why), "");
    EXPECT_NE(why.find("/nonexistent/prog"), std::string::npos) << why;
    EXPECT_EQ(program_for_other_users("/tmp", &why), "") << "a directory is no program";
}

TEST(SharedDirectory, OtherUsersReachIt)
{
    const char *shared = getenv("KORVAN_TEST_ROOT");
    if (shared == nullptr)
        GTEST_SKIP() << "not run by ctest";
    ASSERT_EQ(geteuid(), 0u) << "the test enters the directory as uid " << kOther;
    EXPECT_EQ(korvan_test::shared_dir(), shared);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kOther, kOther, kOther) != 0 ||
            setresuid(kOther, kOther, kOther) != 0)
            _exit(2);
        _exit(chdir(shared) == 0 ? 0 : 1);
    }
    int st = -1;
    ASSERT_TRUE(korvan_test::wait_bounded(pid, 20000, &st));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << shared << " cannot be entered by uid " << kOther;
}

// A stand-in for one ctest run: a process of its own that runs the area's steps as its children
// (so that they name the run by its process id), until it is told to end.
class CtestRun {
public:
    CtestRun()
    {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0)
            abort();
        pid_ = fork();
        if (pid_ == 0) {
            // Nothing else of the test's: another run's pipes held here would keep it from
            // seeing its end.
            if (dup2(to[0], 0) != 0 || dup2(from[1], 1) != 1 || close_range(3, ~0u, 0) != 0)
                _exit(1);
            serve(0, 1);
        }
        close(to[0]);
        close(from[1]);
        to_ = to[1];
        from_ = from[0];
    }
    ~CtestRun() { end(); }
    CtestRun(const CtestRun &) = delete;
    CtestRun &operator=(const CtestRun &) = delete;

    // The exit code of `sh test-area.sh step dir` run by this run, or -1.
    int step(const std::string &what, const std::string &dir)
    {
        std::string line = what + " " + dir + "\n";
        int code = -1;
        if (write(to_, line.data(), line.size()) != ssize_t(line.size()) || read(from_, &code, sizeof code) != sizeof code)
            return -1;
        return code;
    }
    // The run ends without its close step (an interrupted ctest).
    void end()
    {
        if (pid_ <= 0)
            return;
        close(to_);
        close(from_);
        int st;
        korvan_test::wait_bounded(pid_, 20000, &st);
        pid_ = -1;
    }

private:
    [[noreturn]] static void serve(int in, int out)
    {
        FILE *f = fdopen(in, "r");
        char what[16], dir[4096];
        while (f != nullptr && std::fscanf(f, "%15s %4095s", what, dir) == 2) {
            korvan_test::ChildRun r = korvan_test::run_child({"sh", KORVAN_TEST_AREA_SCRIPT, what, dir});
            int code = r.exit_code();
            if (write(out, &code, sizeof code) != sizeof code)
                break;
        }
        _exit(0);
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

class AreaSteps : public ::testing::Test {
protected:
    PrivateDir parent;
    std::string area;
    void SetUp() override
    {
        ASSERT_FALSE(parent.path().empty());
        area = parent.path() + "/area";
    }
    bool there() const { return fs::is_directory(area); }
};

TEST_F(AreaSteps, OpenMakesItOpenToAllAndCloseRemovesItWithItsContents)
{
    CtestRun run;
    ASSERT_EQ(run.step("open", area), 0);
    struct stat st;
    ASSERT_EQ(stat(area.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, geteuid());
    fs::create_directories(area + "/ipc-x/dev");
    ASSERT_EQ(run.step("close", area), 0);
    EXPECT_FALSE(fs::exists(area));
}

TEST_F(AreaSteps, OnlyADirectoryOfTheUsersOwnClosedToOthersIsTaken)
{
    ASSERT_EQ(geteuid(), 0u) << "the test gives a directory to uid " << kOther;
    struct Case {
        const char *what;
        bool (*make)(const std::string &);
        bool taken;
    } cases[] = {
        {"another user's",
         [](const std::string &d) { return mkdir(d.c_str(), 0755) == 0 && chown(d.c_str(), kOther, kOther) == 0; }, false},
        {"writable by all", [](const std::string &d) { return mkdir(d.c_str(), 0755) == 0 && chmod(d.c_str(), 0777) == 0; },
         false},
        {"writable by the group",
         [](const std::string &d) { return mkdir(d.c_str(), 0755) == 0 && chmod(d.c_str(), 0775) == 0; }, false},
        {"a link to a directory of ours",
         [](const std::string &d) { return fs::create_directory(d + ".target") && symlink((d + ".target").c_str(), d.c_str()) == 0; },
         false},
        {"a file",
         [](const std::string &d) {
             FILE *f = std::fopen(d.c_str(), "w");
             return f != nullptr && std::fclose(f) == 0;
         },
         false},
        {"ours, closed to all (leftovers of a killed run)",
         [](const std::string &d) { return mkdir(d.c_str(), 0700) == 0 && fs::create_directories(d + "/ipc-old"); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.make(area));
        CtestRun run;
        EXPECT_EQ(run.step("open", area), c.taken ? 0 : 1);
        if (c.taken) {
            struct stat st;
            ASSERT_EQ(stat(area.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0755u);
            EXPECT_EQ(run.step("close", area), 0);
            EXPECT_FALSE(fs::exists(area));
        }
        std::error_code ec;
        fs::remove_all(area, ec);
        fs::remove_all(area + ".target", ec);
    }
}

TEST_F(AreaSteps, TheLastOfOverlappingRunsRemovesIt)
{
    // Steps of two runs A and B, and whether the directory is there after each.
    struct Step {
        char run;
        const char *what;  // "open", "close", or "end" (the run is gone without closing)
        bool there_after;
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
    } cases[] = {
        {"the first to open closes first",
         {{'A', "open", true}, {'B', "open", true}, {'A', "close", true}, {'B', "close", false}}},
        {"the second to open closes first",
         {{'A', "open", true}, {'B', "open", true}, {'B', "close", true}, {'A', "close", false}}},
        {"a run that was interrupted no longer counts",
         {{'A', "open", true}, {'A', "end", true}, {'B', "open", true}, {'B', "close", false}}},
        {"nor one interrupted while another runs",
         {{'A', "open", true}, {'B', "open", true}, {'B', "end", true}, {'A', "close", false}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CtestRun a, b;
        for (const Step &s : c.steps) {
            CtestRun &r = s.run == 'A' ? a : b;
            std::string step = std::string(1, s.run) + " " + s.what;
            if (std::string(s.what) == "end")
                r.end();
            else
                EXPECT_EQ(r.step(s.what, area), 0) << step;
            EXPECT_EQ(there(), s.there_after) << "after " << step;
        }
        std::error_code ec;
        fs::remove_all(area, ec);
    }
}

TEST_F(AreaSteps, CloseWithoutOpenLeavesWhatIsThere)
{
    ASSERT_EQ(mkdir(area.c_str(), 0755), 0);
    CtestRun run;
    EXPECT_EQ(run.step("close", area), 0);
    EXPECT_TRUE(there()) << "a directory no run opened is not removed";
    EXPECT_EQ(run.step("frobnicate", area), 2);
}

}  // namespace
