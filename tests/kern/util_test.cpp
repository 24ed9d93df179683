// Kernel utilities: hash tables, the keyed hash, shutdown and power hooks, socket-buffer
// accounting and uiomove over stack memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kern_support.h"
#include "log_capture.h"
#include "sys/kern/hash.h"
#include "sys/kern/hooks.h"
#include "sys/kern/siphash.h"
#include "sys/mem/malloc.h"
#include "sys/socket/sbsize.h"
#include "sys/kern/uio.h"

namespace {

// One request to hashinit: count is the number of buckets asked for, size the length the table
// must then have.
struct HashCase {
    unsigned count;
    unsigned long size;
};

TEST(Hashinit, SizesToThePowerOfTwoNotBelowCount)
{
    // A power of two stays as it is (128 gives 128), while one more doubles the table (129 gives
    // 256).
    const HashCase cases[] = {{1, 1}, {2, 2}, {3, 4}, {100, 128}, {128, 128}, {129, 256}, {1000, 1024}};
    for (const auto &c : cases) {
        unsigned long mask = 0;
        auto **heads = static_cast<void **>(hashinit(c.count, HASH_LIST, M_TEMP, M_NOWAIT, &mask));
        ASSERT_NE(heads, nullptr) << c.count;
        // The mask is the table length less one, so a hash ANDed with it is a valid index: 100
        // buckets give 128 heads and mask 127.
        EXPECT_EQ(mask, c.size - 1) << c.count;
        // An empty list head is a single null pointer, which is why the table can be read as an
        // array of void pointers.
        for (unsigned long i = 0; i < c.size; i++)
            EXPECT_EQ(heads[i], nullptr);
        hashdone(heads, M_TEMP);
    }
}

// SipHash-2-4 against the vectors of its authors' reference implementation: the key 00..0f
// and the messages 00.. of each length (the empty one, one short block, one whole block, a
// whole block and a tail).
TEST(Siphash, ReferenceVectors)
{
    uint8_t k[16], m[64];
    for (int i = 0; i < 16; i++)
        k[i] = uint8_t(i);
    for (int i = 0; i < 64; i++)
        m[i] = uint8_t(i);
    // siphash24 takes its key as two 64-bit words; memcpy fills them from the bytes without an
    // aligned or aliased read.
    uint64_t key[2];
    std::memcpy(key, k, sizeof key);
    const struct {
        size_t len;
        uint64_t want;
    } rows[] = {
        {0, 0x726fdb47dd0e0e31ull},
        {1, 0x74f839c593dc67fdull},
        {7, 0xab0200f58b01d137ull},
        {8, 0x93f5f5799a932462ull},
        {15, 0xa129ca6149be45e5ull},
        {63, 0x958a324ceb064572ull},
    };
    for (const auto &r : rows)
        EXPECT_EQ(siphash24(key, m, r.len), r.want) << r.len << " bytes";
}

TEST(Hashinit, TwoWordHeadsPointAtThemselves)
{
    // Five buckets round up to eight, hence mask 7. Zeroed memory would not do for this kind: the
    // last pointer of an empty tail queue must hold the address of its own first field, so that an
    // append can store through it.
    unsigned long mask = 0;
    auto *heads = static_cast<hash_tailq_head *>(hashinit(5, HASH_TAILQ, M_TEMP, M_NOWAIT, &mask));
    ASSERT_NE(heads, nullptr);
    EXPECT_EQ(mask, 7u);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(heads[i].tqh_first, nullptr);
        EXPECT_EQ(heads[i].tqh_last, &heads[i].tqh_first);
    }
    hashdone(heads, M_TEMP);
}

TEST(Hashinit, UnknownKindGivesNoTable)
{
    // An arbitrary starting value, so that a refused call that still wrote the mask would show.
    unsigned long mask = 12345;
    EXPECT_EQ(hashinit(16, 2, M_TEMP, M_NOWAIT, &mask), nullptr);
    EXPECT_EQ(mask, 12345u);
}

TEST(HashinitDeathTest, ZeroCountIsFatal)
{
    // In the fast style the child is a plain fork that runs the statement at once. The sink is
    // made before that fork, and its content is checked in the parent after the child has aborted.
    GTEST_FLAG_SET(death_test_style, "fast");
    korvan_test::LogCapture sink;
    unsigned long mask;
    EXPECT_EXIT(hashinit(0, HASH_LIST, M_TEMP, M_NOWAIT, &mask), testing::KilledBySignal(SIGABRT), "");
    EXPECT_EQ(sink.matching("hashinit: bad cnt").size(), 1u);
}

// Shared by the shutdown hook tests, because a hook gets one void pointer and returns nothing.
// Each test clears it before it registers hooks.
std::vector<std::string> hook_trace;

// The argument must be a terminated string. The casts at the callers only satisfy the void pointer
// parameter, as the text is not written to.
void record_hook(void *arg)
{
    hook_trace.push_back(static_cast<const char *>(arg));
}

TEST(ShutdownHooks, RunNewestFirstEachOnce)
{
    hook_trace.clear();
    void *a = shutdownhook_establish(record_hook, const_cast<char *>("a"));
    void *b = shutdownhook_establish(record_hook, const_cast<char *>("b"));
    void *c = shutdownhook_establish(record_hook, const_cast<char *>("c"));
    void *d = shutdownhook_establish(record_hook, const_cast<char *>("d"));
    ASSERT_TRUE(a && b && c && d);
    // Taking out a hook from the middle must leave its neighbours linked: d, b and a still run, in
    // that order.
    shutdownhook_disestablish(c);
    doshutdownhooks();
    EXPECT_EQ(hook_trace, (std::vector<std::string>{"d", "b", "a"}));
    // The second run adds nothing to the three entries, so a hook is used up once it has run.
    doshutdownhooks();
    EXPECT_EQ(hook_trace.size(), 3u);
}

// Registers another hook while doshutdownhooks is still going through them.
void establish_from_hook(void *)
{
    hook_trace.push_back("outer");
    shutdownhook_establish(record_hook, const_cast<char *>("inner"));
}

TEST(ShutdownHooks, HookAddedWhileRunningAlsoRuns)
{
    hook_trace.clear();
    shutdownhook_establish(establish_from_hook, nullptr);
    doshutdownhooks();
    EXPECT_EQ(hook_trace, (std::vector<std::string>{"outer", "inner"}));
}

TEST(PowerHooks, AcceptedAndIgnored)
{
    // Null function and argument are accepted, and the caller still gets a handle it can give
    // back.
    void *h = powerhook_establish("x", nullptr, nullptr);
    EXPECT_NE(h, nullptr);
    powerhook_disestablish(h);
}

// total is the sum charged to the user and hiwat one buffer's current share of it; to is the share
// wanted. The last two fields are the values expected after the call.
struct SbCase {
    unsigned long total, hiwat, to, limit;
    int accepted;
    unsigned long total_after, hiwat_after;
};

TEST(Chgsbsize, GrowthPastTheLimitIsRefusedShrinkingNever)
{
    // An accepted change moves the total by to - hiwat: 1000 + (200 - 100) = 1100, and 5000 + (100
    // - 400) = 4700. A refused one leaves both numbers alone.
    const SbCase cases[] = {
        {1000, 100, 200, 2000, 1, 1100, 200},    // growth within the limit
        {1000, 100, 200, 1099, 0, 1000, 100},    // growth past it: nothing changes
        {1000, 100, 200, 1100, 1, 1100, 200},    // exactly at the limit
        {5000, 400, 100, 1000, 1, 4700, 100},    // shrinking above the limit is accepted
        {5000, 400, 400, 1000, 1, 5000, 400},    // no change at all
        {0, 0, 0, 0, 1, 0, 0},
    };
    for (const auto &c : cases) {
        struct uidinfo ui = {c.total};
        unsigned long hiwat = c.hiwat;
        EXPECT_EQ(chgsbsize(&ui, &hiwat, c.to, c.limit), c.accepted) << c.total << " " << c.to;
        EXPECT_EQ(ui.ui_sbsize, c.total_after);
        EXPECT_EQ(hiwat, c.hiwat_after);
    }
}

// A local descriptor over pieces of the given lengths, backed by one buffer.
struct LocalUio {
    // The descriptor points into iovs, and iovs into backing, so neither vector may grow after
    // construction and the object must not be copied.
    explicit LocalUio(std::vector<size_t> lens, enum uio_rw rw)
    {
        size_t total = 0;
        for (size_t l : lens)
            total += l;
        // The dots mark bytes that no transfer has reached. The buffer gets its full size here,
        // before addresses into it are taken.
        backing.assign(total, '.');
        size_t at = 0;
        for (size_t l : lens) {
            iovs.push_back({backing.data() + at, l});
            at += l;
        }
        uio.uio_iov = iovs.data();
        uio.uio_iovcnt = (int)iovs.size();
        uio.uio_offset = 0;
        uio.uio_resid = total;
        uio.uio_rw = rw;
        uio.uio_vmspace = &uio_local_space;
    }
    std::string data() const { return std::string(backing.begin(), backing.end()); }
    std::vector<char> backing;
    std::vector<iov_t> iovs;
    struct uio uio {};
};

TEST(Uiomove, ReadMovesTheBufferIntoThePieces)
{
    // The empty second piece has to be stepped over: the first five bytes fill the piece of three
    // and two bytes of the piece of four.
    LocalUio u({3, 0, 4, 5}, UIO_READ);
    char src[] = "abcdefghij";
    ASSERT_EQ(uiomove(src, 5, &u.uio), 0);
    EXPECT_EQ(u.data(), "abcde.......");
    EXPECT_EQ(u.uio.uio_resid, 7u);
    EXPECT_EQ(u.uio.uio_offset, 5);
    // The descriptor keeps its place between calls, so this one fills the last two bytes of the
    // third piece and three of the fourth.
    ASSERT_EQ(uiomove(src + 5, 5, &u.uio), 0);
    EXPECT_EQ(u.data(), "abcdefghij..");
    EXPECT_EQ(u.uio.uio_resid, 2u);
    // More than is left stops at the residual count.
    ASSERT_EQ(uiomove(src, 10, &u.uio), 0);
    EXPECT_EQ(u.data(), "abcdefghijab");
    EXPECT_EQ(u.uio.uio_resid, 0u);
    EXPECT_EQ(uiomove(src, 10, &u.uio), 0);
}

TEST(Uiomove, WriteMovesThePiecesIntoTheBuffer)
{
    LocalUio u({2, 2, 6}, UIO_WRITE);
    std::memcpy(u.backing.data(), "0123456789", 10);
    // One byte more than is moved, zeroed, so the result ends as a string.
    char dst[11] = {};
    // Three bytes end in the middle of the second piece; the next call takes its other byte and
    // then the last six.
    ASSERT_EQ(uiomove(dst, 3, &u.uio), 0);
    ASSERT_EQ(uiomove(dst + 3, 7, &u.uio), 0);
    EXPECT_STREQ(dst, "0123456789");
    EXPECT_EQ(u.uio.uio_resid, 0u);
    EXPECT_EQ(u.uio.uio_offset, 10);
}

TEST(Uiomove, BadSegmentOrDirectionIsRefused)
{
    LocalUio u({4}, UIO_READ);
    char b[4] = {};
    struct uio_space odd = {nullptr, LSEG_LOCAL | 4u};   // a copy flag makes the word neither 1 nor 2
    u.uio.uio_vmspace = &odd;
    EXPECT_EQ(uiomove(b, 4, &u.uio), EINVAL);
    // The good space is put back so that the direction is the only thing wrong in the next call.
    u.uio.uio_vmspace = &uio_local_space;
    u.uio.uio_rw = static_cast<enum uio_rw>(7);
    EXPECT_EQ(uiomove(b, 4, &u.uio), EINVAL);
    EXPECT_EQ(u.uio.uio_resid, 4u);
    // A count of zero succeeds even though the direction is still the bad one.
    EXPECT_EQ(uiomove(b, 0, &u.uio), 0);
}

} // namespace
