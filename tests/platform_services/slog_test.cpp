// The system log's file sink: line format, severities and codes, text clean-up, binary data,
// standard error, and whole lines from many threads and processes at once.
#include "plat/slog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Each test gets a log file of its own in a fresh directory; it writes through the log calls and
// reads the result back with lines(). The setting lives in the process environment, so TearDown
// has to undo it for the next test.
class SlogFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/korvan-slog-XXXXXX";
        // mkdtemp replaces the X's in place, so the template has to be a writable array, not a
        // pointer to a literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/log";
        setenv("KORVAN_SLOG", path_.c_str(), 1);
        // The variable must be set before this call, since it is the open that takes up a new
        // path.
        plat_slog_open();
    }
    void TearDown() override
    {
        unsetenv("KORVAN_SLOG");
        // Opening again with the variable gone takes the log off this file before the file is
        // deleted.
        plat_slog_open();
        unlink(path_.c_str());
        // rmdir removes only an empty directory, so a test that creates other files in dir_ has to
        // unlink them itself.
        rmdir(dir_.c_str());
    }
    std::vector<std::string> lines() const
    {
        // The file is opened anew on each call, so entries written since the last call are seen. A
        // missing file gives an empty vector.
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    std::string dir_, path_;
};

TEST_F(SlogFile, EntriesAreSeverityCodeAndTextOnOneLine)
{
    // A line is the severity digit, the code in hex and the text: code 14 prints as e, major 1
    // with minor 2 as 102. Newlines at the end are dropped and inner ones become spaces; empty
    // text still gives a line, with the space after the code kept.
    struct Case {
        int opcode, severity;
        const char *text;
        const char *line;
    } cases[] = {
        {14, SLOG_ERROR, "tcpip starting", "2 e tcpip starting"},
        {SLOG_SETCODE(1, 2), SLOG_INFO, "code of major 1, minor 2", "5 102 code of major 1, minor 2"},
        {14, SLOG_WARNING | SLOG_STDERR, "severity without the stderr bit", "3 e severity without the stderr bit"},
        {14, SLOG_NOTICE, "lsm variant mismatch.\n", "4 e lsm variant mismatch."},
        {14, SLOG_NOTICE, "two\nlines\n\n", "4 e two lines"},
        {14, SLOG_DEBUG2, "", "7 e "},
    };
    // The result counts the formatted text before clean-up: "two\nlines\n\n" returns 11 although
    // only the 9 characters of "two lines" reach the file.
    for (const Case &c : cases)
        EXPECT_EQ(slogf(c.opcode, c.severity, "%s", c.text), static_cast<int>(strlen(c.text)));
    auto got = lines();
    // This has to stop the test on a mismatch, because the loop below indexes cases by the number
    // of lines read.
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], cases[i].line);
}

TEST_F(SlogFile, LongTextIsKeptWhole)
{
    std::string big(5000, 'x');
    EXPECT_EQ(slogf(14, SLOG_INFO, "%s!", big.c_str()), 5001);
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "5 e " + big + "!");
}

TEST_F(SlogFile, SlogbWritesTextAsTextAndBinaryAsHex)
{
    char text[] = "one record abcdef";
    // sizeof counts the closing NUL, so 18 is returned for 17 visible characters, and the NUL does
    // not appear in the line.
    EXPECT_EQ(slogb(14, SLOG_INFO, text, sizeof text), static_cast<int>(sizeof text));
    // 0x41 is a printable 'A', yet it comes out as 41: a buffer judged binary is written in hex as
    // a whole.
    unsigned char bin[] = {0x00, 0x01, 0xfe, 0x41};
    EXPECT_EQ(slogb(14, SLOG_INFO, bin, sizeof bin), 4);
    char marked[] = {'a', 'b', '\x01'};
    // Length 2 stops short of the \x01. The text bit is passed within the code but does not show
    // in the line, which still says e.
    slogb(static_cast<int>(14 | SLOG_TEXTBIT), SLOG_INFO, marked, 2);
    auto got = lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "5 e one record abcdef");
    EXPECT_EQ(got[1], "5 e 0001fe41");
    EXPECT_EQ(got[2], "5 e ab");
}

TEST_F(SlogFile, BadArgumentsAreRefused)
{
    // Cleared first, so that an EINVAL left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(slogb(14, SLOG_INFO, nullptr, 4), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(lines().empty());
}

TEST_F(SlogFile, StderrBitCopiesTheTextToStandardError)
{
    // In a child, so that the test's own standard error stays as it is.
    std::string errpath = dir_ + "/stderr";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FILE *f = freopen(errpath.c_str(), "w", stderr);
        if (!f)
            _exit(2);
        slogf(14, SLOG_ERROR | SLOG_STDERR, "to both %d", 1);
        slogf(14, SLOG_ERROR, "%s", "to the log only");
        // Returning instead would run TearDown in the child and delete the log that the parent is
        // about to read.
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::ifstream in(errpath);
    std::stringstream ss;
    ss << in.rdbuf();
    // Standard error gets the text and a newline, without severity or code.
    EXPECT_EQ(ss.str(), "to both 1\n");
    auto got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "2 e to both 1");
    unlink(errpath.c_str());
}

TEST_F(SlogFile, ManyThreadsAndProcessesWriteWholeLines)
{
    constexpr int kThreads = 8, kProcs = 4, kEach = 200;
    auto writer = [](int who) {
        for (int i = 0; i < kEach; i++)
            slogf(14, SLOG_INFO, "writer %d entry %d %s", who, i, "padding-padding-padding-padding");
    };
    std::vector<pid_t> kids;
    // The children are forked before any writer thread starts: fork copies only the calling
    // thread, so a lock held by another one would stay locked in the child.
    for (int p = 0; p < kProcs; p++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Children write as 100 to 103 and threads as 0 to 7, which makes every expected line
            // unique.
            writer(100 + p);
            _exit(0);
        }
        kids.push_back(pid);
    }
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back(writer, t);
    for (auto &t : ts)
        t.join();
    for (pid_t k : kids) {
        int st = 0;
        ASSERT_EQ(waitpid(k, &st, 0), k);
    }
    std::set<std::string> seen;
    for (const std::string &l : lines()) {
        int who = -1, i = -1;
        char pad[64];
        // A line cut short or mixed with another fails to give all three fields. The width 63
        // leaves room for the NUL in pad.
        ASSERT_EQ(sscanf(l.c_str(), "5 e writer %d entry %d %63s", &who, &i, pad), 3) << l;
        EXPECT_STREQ(pad, "padding-padding-padding-padding");
        EXPECT_TRUE(seen.insert(l).second) << "twice: " << l;
    }
    // With duplicates ruled out above, (8 + 4) * 200 = 2400 distinct lines mean that no entry was
    // lost.
    EXPECT_EQ(seen.size(), static_cast<size_t>((kThreads + kProcs) * kEach));
}

TEST_F(SlogFile, ReopenFollowsTheSetting)
{
    slogf(14, SLOG_INFO, "first");
    std::string other = dir_ + "/other";
    setenv("KORVAN_SLOG", other.c_str(), 1);
    plat_slog_open();
    slogf(14, SLOG_INFO, "second");
    EXPECT_EQ(lines(), std::vector<std::string>{"5 e first"});
    std::ifstream in(other);
    std::string l;
    std::getline(in, l);
    EXPECT_EQ(l, "5 e second");
    unlink(other.c_str());
}

} // namespace
