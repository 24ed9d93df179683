// Logging: levels to severities, console copies, the holder's line assembly, the first
// thread's standard output, panic, and the random source with its fall-back.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "kern_support.h"
#include "log_capture.h"
#include "sys/kern/log.h"
#include "sys/kern/rnd.h"

using korvan_test::LogCapture;
using kern_test::run_on_thread;

namespace {

struct LevelCase {
    int level;
    int severity;
};

// Eight levels map onto seven severities: LOG_ALERT and LOG_CRIT share severity 1, and the levels
// after them move up by one.
TEST(Log, LevelsArriveAtTheirSeverities)
{
    const LevelCase cases[] = {
        {LOG_EMERG, 0}, {LOG_ALERT, 1}, {LOG_CRIT, 1}, {LOG_ERR, 2},
        {LOG_WARNING, 3}, {LOG_NOTICE, 4}, {LOG_INFO, 5}, {LOG_DEBUG, 6},
    };
    LogCapture sink;
    for (const auto &c : cases)
        EXPECT_EQ(log(c.level, "level %d", c.level), 0);
    auto recs = sink.records();
    // Stops here on a wrong count, since the loop below indexes both lists together.
    ASSERT_EQ(recs.size(), std::size(cases));
    for (size_t i = 0; i < recs.size(); i++) {
        EXPECT_EQ(recs[i].severity, cases[i].severity) << "level " << cases[i].level;
        EXPECT_EQ(recs[i].code, (unsigned)LOG_SLOG_CODE);
        EXPECT_EQ(recs[i].text, "level " + std::to_string(cases[i].level));
    }
}

// log_cons and log_init write a log record and also a copy with a newline to standard error; plain
// log writes the record alone. Hence three records but two lines on standard error.
TEST(Log, ConsoleFormsAlsoWriteStandardError)
{
    LogCapture sink;
    testing::internal::CaptureStderr();
    log_cons(LOG_ERR, "module %s failed", "x");
    log_init(LOG_ERR, "%s: start failed", "prog");
    log(LOG_ERR, "log only");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("module x failed\n"), std::string::npos);
    EXPECT_NE(err.find("prog: start failed\n"), std::string::npos);
    EXPECT_EQ(err.find("log only"), std::string::npos);
    auto recs = sink.records();
    ASSERT_EQ(recs.size(), 3u);
    for (auto &r : recs)
        EXPECT_EQ(r.severity, 2);
}

// addlog takes no level of its own and uses that of the latest log call. The second pair shows
// that the level follows each call: 3 after the warning, 6 after the debug message.
TEST(Log, AddlogContinuesAtTheLastLevel)
{
    LogCapture sink;
    log(LOG_WARNING, "first");
    addlog("more");
    log(LOG_DEBUG, "second");
    addlog("again");
    auto recs = sink.records();
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[1].severity, 3);
    EXPECT_EQ(recs[1].text, "more");
    EXPECT_EQ(recs[3].severity, 6);
}

// The suite name ends in DeathTest, so googletest runs it before the ordinary suites.
TEST(LogDeathTest, PanicLogsCriticalAndAborts)
{
    // The fast style forks at this point without starting the program anew, so the child logs into
    // the sink created here and the parent can read the record after the child's abort.
    GTEST_FLAG_SET(death_test_style, "fast");
    LogCapture sink;
    EXPECT_EXIT(panic("broken %s", "invariant"), testing::KilledBySignal(SIGABRT), "broken invariant");
    auto recs = sink.matching("broken invariant");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].severity, 1);
}

// The test body runs on the first thread, where printf goes to standard output and leaves no log
// record.
TEST(Printf, FirstThreadWritesStandardOutput)
{
    LogCapture sink;
    testing::internal::CaptureStdout();
    printf("to stdout %d\n", 42);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "to stdout 42\n");
    EXPECT_TRUE(sink.records().empty());
}

// The holder's output is collected until a newline completes the line, so "abc" and "def\n" give
// one record without the newline. Each call still returns the length of its own text, 3 and 4.
TEST(Printf, HolderAssemblesWholeLines)
{
    LogCapture sink;
    testing::internal::CaptureStderr();
    run_on_thread(true, [] {
        EXPECT_EQ(printf("abc"), 3);
        EXPECT_EQ(printf("def\n"), 4);
        // An empty piece must neither start a record nor end the line being assembled.
        printf("%s", "");
        printf("x=%d", 7);
        printf("\n");
    });
    std::string err = testing::internal::GetCapturedStderr();
    auto recs = sink.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].text, "abcdef");
    EXPECT_EQ(recs[0].severity, 5);
    EXPECT_EQ(recs[1].text, "x=7");
    // The holder's lines carry the standard-error copy.
    EXPECT_NE(err.find("abcdef\n"), std::string::npos);
}

// 200 characters and the newline make 201, more than the 128-byte line buffer holds, so the text
// bypasses the buffer. It still arrives as one record.
TEST(Printf, HolderWritesLongLinesDirectly)
{
    LogCapture sink;
    std::string line(200, 'L');
    testing::internal::CaptureStderr();
    run_on_thread(true, [&] {
        EXPECT_EQ(printf("%s\n", line.c_str()), 201);
    });
    std::string err = testing::internal::GetCapturedStderr();
    auto recs = sink.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, line);
    EXPECT_EQ(err.find(line), std::string::npos) << "a direct write has no console copy";
}

// The second line needs 6 + 201 = 207 bytes, so the buffered "start " is written as a record of
// its own before the long text goes out directly. Without that step the two would appear in the
// wrong order.
TEST(Printf, PartialLineGoesOutBeforeOneThatDoesNotFit)
{
    LogCapture sink;
    std::string longer(100, 'm');
    run_on_thread(true, [&] {
        printf("head ");
        printf("%s\n", longer.c_str());   // 5 + 101 fits in 128? no: 106 < 128, so it joins
        printf("start ");
        printf("%s%s\n", longer.c_str(), longer.c_str());  // does not fit: "start " goes first
    });
    auto recs = sink.records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].text, "head " + longer);
    EXPECT_EQ(recs[1].text, "start ");
    EXPECT_EQ(recs[2].text, longer + longer);
}

// Without a work record there is no line buffer: "abc" becomes a record although it has no
// newline, the newline of "def" is dropped, and standard error gets no copy.
TEST(Printf, OtherThreadsWriteEachCallDirectly)
{
    LogCapture sink;
    testing::internal::CaptureStderr();
    run_on_thread(false, [] {
        printf("abc");
        printf("def\n");
    });
    std::string err = testing::internal::GetCapturedStderr();
    auto recs = sink.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].text, "abc");
    EXPECT_EQ(recs[1].text, "def");
    EXPECT_EQ(recs[0].severity, 5);
    EXPECT_TRUE(err.empty());
}

// The naive text appears when AB_NAIVE is set alone; one more bit beside it hides the text again.
// The thread is not a holder, so each call that prints gives one record.
TEST(Aprint, NaiveOnlyUnderItsBootFlag)
{
    LogCapture sink;
    run_on_thread(false, [] {
        boothowto = 0;
        aprint_naive("hidden\n");
        boothowto = AB_NAIVE;
        aprint_naive("shown\n");
        boothowto = AB_NAIVE | 0x20000;
        aprint_naive("hidden too\n");
        // Back to 0 for the aprint_normal case, and so that the flag does not reach later tests.
        boothowto = 0;
        aprint_normal("normal\n");
    });
    auto recs = sink.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].text, "shown");
    EXPECT_EQ(recs[1].text, "normal");
}

// A directory can be opened but not read, which makes the first read fail. That call still fills
// the buffer from the generator and sets rnd_fd to -1; the second call starts with the generator,
// so the warning is logged once.
TEST(Rnd, ReadFailureFallsBackOnceAndStillFills)
{
    LogCapture sink;
    rnd_fd = open("/tmp", O_RDONLY | O_DIRECTORY);   // reads fail with EISDIR
    ASSERT_GE(rnd_fd, 0);
    unsigned char buf[10] = {};
    EXPECT_EQ(rnd_extract_data(buf, sizeof buf), sizeof buf);
    EXPECT_EQ(rnd_fd, -1);
    EXPECT_EQ(rnd_extract_data(buf, sizeof buf), sizeof buf);
    auto recs = sink.matching("Falling back on pseudo random generator: errno: ");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "Falling back on pseudo random generator: errno: " + std::to_string(EISDIR));
    EXPECT_EQ(recs[0].severity, 3);
}

TEST(Rnd, GeneratedBytesAreNotTheSameEveryTime)
{
    // No descriptor, so the bytes come from the generator.
    rnd_fd = -1;
    unsigned char a[32] = {}, b[32] = {};
    rnd_extract_data(a, sizeof a);
    rnd_extract_data(b, sizeof b);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    // Unaligned starts and odd lengths are filled to the last byte.
    unsigned char c[16];
    // The pattern marks the bytes around the target. Filling 13 bytes from c + 1 covers c[1] to
    // c[13], so c[0] and c[14] must keep 0xa5.
    std::memset(c, 0xa5, sizeof c);
    unsigned char d[16];
    std::memset(d, 0xa5, sizeof d);
    rnd_extract_data(c + 1, 13);
    EXPECT_EQ(c[0], 0xa5);
    EXPECT_EQ(c[14], 0xa5);
    // A length of zero is valid and returns 0.
    EXPECT_EQ(rnd_extract_data(d, 0), 0u);
}

// No record in the sink means that the read from the device worked, since the fall-back would have
// logged a warning.
TEST(Rnd, SeedingFromTheDevice)
{
    LogCapture sink;
    ASSERT_GE(rnd_seed_fd(), 0);
    unsigned char buf[24] = {};
    EXPECT_EQ(rnd_extract_data(buf, sizeof buf), sizeof buf);
    EXPECT_TRUE(sink.records().empty());
    // Closed and set to -1 together, so a later test cannot read from a descriptor number that has
    // been given to another file.
    close(rnd_fd);
    rnd_fd = -1;
}

} // namespace
