// Time readers, conversions between times and ticks, rate limits, and the exported coarse
// pairs (never torn, also under concurrent readers and writers).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <thread>
#include <vector>

#include "sys/kern/clock.h"
#include "sys/kern/kern_time.h"

namespace {

struct TvCase {
    long sec, usec;
    int ticks;
};

TEST(Tvtohz, RelativeTimesToTicks)
{
    // Up to 2147 s the values are the time divided by a tick of 8403 µs, rounded up, plus one: 1.5
    // s gives 178.5, then 179, then 180. From 2148 s they are seconds times 119 plus one, with
    // part of a second rounded up: 2148 × 119 + 1 = 255613. The last product that fits is 18046081
    // × 119 + 1 = 2147483640; one second more is capped at INT_MAX.
    const TvCase cases[] = {
        {0, 1, 2},
        {1, 0, 121},
        {3000, 0, 357001},
        {0, 0, 0},
        {-1, 0, 0},
        {0, -1, 0},               // borrows into a negative time
        {2, -500000, 180},        // borrow: 1.5 s
        {0, 8403, 2},
        {0, 8404, 3},
        {2147, 0, 255505},
        {2148, 0, 255613},
        {2148, 1, 255614},
        {18046081, 0, 2147483640},
        {18046082, 0, INT_MAX},
        {LONG_MAX, 0, INT_MAX},
    };
    for (const auto &c : cases) {
        struct timeval tv = {c.sec, c.usec};
        EXPECT_EQ(tvtohz(&tv), c.ticks) << c.sec << "." << c.usec;
    }
}

TEST(TimeUnits, SecondsAndCoarseUnits)
{
    // A coarse unit is 2^30 ns, about 1.074 s. The values match a factor of 954/1024 rounded to
    // nearest: 1000 gives 931.6, so 932. From 0x800000 up the input comes back unchanged.
    const std::pair<uint32_t, uint32_t> to_coarse[] = {
        {0, 0}, {1, 1}, {1000, 932}, {0x7fffff, 7815167}, {0x800000, 0x800000}, {0xffffffff, 0xffffffff}};
    for (auto [in, out] : to_coarse)
        EXPECT_EQ(tireal_ti_small(in), out) << in;
    const std::pair<uint32_t, uint32_t> to_real[] = {
        {0, 0}, {1, 1}, {932, 1000}, {0x7fffff, 9004123}, {0x800000, 0x800000}};
    for (auto [in, out] : to_real)
        EXPECT_EQ(ti_tireal_small(in), out) << in;
}

struct FixCase {
    long sec, usec;
    int error;
    long usec_after;
};

TEST(Itimerfix, ValidatesAndRaisesToOneTick)
{
    // Only a nonzero time shorter than a tick is raised, so 8402 µs becomes 8403 while zero stays
    // zero and 1 s + 1 µs is left alone. A refused time keeps its microseconds as they were.
    const FixCase cases[] = {
        {0, 1, 0, 8403},   {0, 8402, 0, 8403}, {0, 8403, 0, 8403}, {0, 0, 0, 0},
        {1, 1, 0, 1},      {-1, 0, EINVAL, 0}, {0, -1, EINVAL, -1}, {0, 1000000, EINVAL, 1000000},
        {5, 999999, 0, 999999},
    };
    for (const auto &c : cases) {
        struct timeval tv = {c.sec, c.usec};
        EXPECT_EQ(itimerfix(&tv), c.error) << c.sec << "." << c.usec;
        EXPECT_EQ(tv.tv_usec, c.usec_after);
    }
}

// Time stands still unless a test steps it, so limits can be checked exactly. The platform source
// is restored afterwards because the clock source is shared by the whole process.
class ManualClock : public testing::Test {
protected:
    void SetUp() override { clock_source_manual(start_); }
    void TearDown() override { clock_source_platform(); }
    void advance(uint64_t ns) { clock_source_step(ns); }
    const uint64_t start_ = 7ull << 40;
};

TEST_F(ManualClock, CoarsePairsFollowTheUptime)
{
    uint64_t ns = 0x123456789abcull;
    clock_source_manual(ns);
    // This call publishes the pair that is read next. Seconds are the bits from 30 up, here 18641,
    // and the microsecond field holds the 20 bits below them, in units of 1024 ns.
    EXPECT_EQ(currtime_vyo(0), ns);
    struct timeval mono, tod;
    time_pairs_read(&mono, &tod);
    EXPECT_EQ(mono.tv_sec, (time_t)(ns >> 30));
    EXPECT_EQ(mono.tv_usec, (suseconds_t)((ns >> 10) & 0xfffff));
    EXPECT_EQ(mono_time.tv_sec, mono.tv_sec);
    uint64_t wall = currtime_vyo(1);
    EXPECT_GT(wall, ns) << "the time of day adds the host's adjustment";
    time_pairs_read(nullptr, &tod);
    EXPECT_EQ(tod.tv_sec, (time_t)(wall >> 30));
}

TEST_F(ManualClock, MicrouptimeHasTheResolutionOfATick)
{
    // Rounded down to a tick boundary. The clock then stands 100 ns after it, next 100 ns before
    // the following boundary, and finally 100 ns past that one, so only the last step may change
    // the result.
    uint64_t base = (5ull * 1000000000 + 123456789) & ~((1ull << TICK_SHIFT) - 1);
    clock_source_manual(base + 100);
    struct timeval a, b, c;
    getmicrouptime(&a);
    EXPECT_EQ(a.tv_sec, (time_t)(base / 1000000000));
    EXPECT_EQ(a.tv_usec, (suseconds_t)((base % 1000000000) / 1000));
    advance((1ull << TICK_SHIFT) - 200);
    getmicrouptime(&b);
    EXPECT_EQ(b.tv_usec, a.tv_usec) << "within the same tick";
    advance(200);
    getmicrouptime(&c);
    EXPECT_EQ(c.tv_usec, (suseconds_t)(((base + (1ull << TICK_SHIFT)) % 1000000000) / 1000));
    struct timespec ts;
    nanotime(&ts);
    struct timeval tv;
    microtime(&tv);
    EXPECT_EQ(ts.tv_nsec, tv.tv_usec * 1000);
    struct bintime bt;
    getbinuptime(&bt);
    // The factor is 2^64 / 1000000 rounded down, turning microseconds into a 64-bit binary
    // fraction of a second.
    EXPECT_EQ(bt.frac, (uint64_t)tv.tv_usec * 18446744073709ull);
}

TEST_F(ManualClock, RatecheckAllowsOncePerInterval)
{
    struct timeval last = {0, 0};
    const struct timeval interval = {1, 500000};
    EXPECT_EQ(ratecheck(&last, &interval), 1) << "never reported: allowed";
    EXPECT_TRUE(timerisset(&last));
    EXPECT_EQ(ratecheck(&last, &interval), 0);
    // Stops 10 µs short of the 1.5 s interval, and the next step ends 10 µs beyond it. Being
    // allowed then also shows that refused calls do not restart the interval.
    advance(1499990000);
    EXPECT_EQ(ratecheck(&last, &interval), 0);
    advance(20000);
    EXPECT_EQ(ratecheck(&last, &interval), 1);
    EXPECT_EQ(ratecheck(&last, &interval), 0);
    advance(1600000000);
    EXPECT_EQ(ratecheck(&last, &interval), 1);
}

TEST_F(ManualClock, PpsratecheckLimitsEventsPerSecond)
{
    struct timeval last = {0, 0};
    int count = 0;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(ppsratecheck(&last, &count, 3), 1) << i;
    EXPECT_EQ(ppsratecheck(&last, &count, 3), 0);
    // 0.999 s after the first event the limit still holds; the 2 ms that follow pass the full
    // second and start a new count.
    advance(999000000);
    EXPECT_EQ(ppsratecheck(&last, &count, 3), 0) << "still the same second";
    advance(2000000);
    EXPECT_EQ(ppsratecheck(&last, &count, 3), 1) << "a new second";
    struct timeval l2 = {0, 0};
    int c2 = 0;
    // A negative limit means no limit, while a limit of 0 below refuses even the first event.
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(ppsratecheck(&l2, &c2, -1), 1);
    struct timeval l3 = {0, 0};
    int c3 = 0;
    EXPECT_EQ(ppsratecheck(&l3, &c3, 0), 0);
    int big = INT_MAX;
    // Copies the time of the current second, so the call goes on counting from `big` instead of
    // starting afresh.
    struct timeval l4 = last;
    EXPECT_EQ(ppsratecheck(&l4, &big, 5), 0);
    EXPECT_EQ(big, INT_MAX) << "the count does not overflow";
}

TEST_F(ManualClock, HztoCountsTicksUntilATimeOfDay)
{
    // Publishes the time of day first, so that `now` is the pair for the present clock.
    currtime_vyo(1);
    struct timeval now;
    time_pairs_read(nullptr, &now);
    struct timeval past = now;
    past.tv_sec -= 1;
    EXPECT_EQ(hzto(&past), 0);
    struct timeval ahead = now;
    ahead.tv_sec += 10;   // ten coarse seconds: 10.737 s
    int ticks = hzto(&ahead);
    // 10.737 s / 8403 µs is about 1277.8 ticks; the range allows for rounding either way.
    EXPECT_GE(ticks, 1277);
    EXPECT_LE(ticks, 1279);
}

// Readers never see one word of one publication and the other word of another.
TEST(TimePairs, NeverTornUnderConcurrentPublishers)
{
    // The two times are 1 ns apart but differ in both published words: (255, 1048575) and (256,
    // 0). A mixture such as (255, 0) matches neither and is caught.
    const uint64_t a = 0x0000003fffffffffull;   // seconds 63, fraction all ones
    const uint64_t b = 0x0000004000000000ull;   // seconds 64, fraction 0
    std::atomic<bool> stop{false};
    clock_source_manual(a);
    // Publishes one of the two known pairs before the readers start, so a pair from an earlier
    // test cannot be read.
    currtime_vyo(0);
    std::thread toggler([&] {
        for (int i = 0; !stop.load(); i++) {
            // Only moves the clock. The pairs change when one of the three publishers samples it,
            // so several writers compete while the main thread reads.
            clock_source_manual(i % 2 ? a : b);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> publishers;
    for (int t = 0; t < 3; t++)
        publishers.emplace_back([&] {
            while (!stop.load()) {
                currtime_vyo(0);
                std::this_thread::yield();
            }
        });
    for (int i = 0; i < 20000; i++) {
        struct timeval m;
        time_pairs_read(&m, nullptr);
        bool is_a = m.tv_sec == (time_t)(a >> 30) && m.tv_usec == (suseconds_t)((a >> 10) & 0xfffff);
        bool is_b = m.tv_sec == (time_t)(b >> 30) && m.tv_usec == (suseconds_t)((b >> 10) & 0xfffff);
        ASSERT_TRUE(is_a || is_b) << m.tv_sec << " " << m.tv_usec;
    }
    stop = true;
    toggler.join();
    for (auto &p : publishers)
        p.join();
    // Done after the joins, since a toggler still running would set the manual clock again.
    clock_source_platform();
}

} // namespace
