// The first pass over the command line, instance numbers and powers of two.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core_env.h"
#include "sys/init/startup.h"

namespace {

// Rounding goes down to the highest set bit, so 3000 gives 2048 and INT_MAX gives 1 << 30. Zero
// has no bit to keep and stays zero; a negative number keeps only its sign bit, so -1 comes out as
// INT_MIN.
TEST(RoundPow2, Table)
{
    struct {
        int n, want;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {2048, 2048}, {3000, 2048}, {65535, 32768},
                 {131072, 131072}, {INT_MAX, 1 << 30}, {-1, INT_MIN}, {INT_MIN, INT_MIN}};
    for (auto c : cases)
        EXPECT_EQ(round_pow2(c.n), c.want) << c.n;
}

// The number is read as decimal with leading zeros dropped: "017" gives korvan17, not an octal 15.
// Zero succeeds without adding a suffix, and a refused text must leave the name as it was.
TEST(InitInstance, Table)
{
    struct {
        const char *num;
        int want;
        const char *result;
    } cases[] = {
        {"0", 0, "korvan"}, {"2", 0, "korvan2"}, {"017", 0, "korvan17"}, {"x2", EINVAL, "korvan"},
        {"2x", EINVAL, "korvan"}, {"", EINVAL, "korvan"}, {"-1", EINVAL, "korvan"},
        {"18446744073709551615", EINVAL, "korvan"},
        {"123456789012345678901234", EINVAL, "korvan"},   // more than the buffer's room
    };
    for (auto c : cases) {
        char buf[KORVAN_INSTANCE_LEN] = "korvan";
        // The call gets only the tail of the buffer, from the terminator after "korvan" on, and
        // the room left there.
        size_t used = std::strlen(buf);
        EXPECT_EQ(init_instance(c.num, "test", buf + used, sizeof buf - used), c.want) << c.num;
        EXPECT_STREQ(buf, c.result) << c.num;
    }
}

// Holds words as a mutable argv ending in a null pointer that argc() does not count. ptrs_ points
// into the strings of words_, so words_ must not change after construction, and a copy would still
// point into the original's strings.
struct argv_owner {
    explicit argv_owner(std::vector<std::string> words) : words_(std::move(words))
    {
        for (auto &w : words_)
            ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char **argv() { return ptrs_.data(); }
    std::vector<std::string> words_;
    std::vector<char *> ptrs_;
};

// Values out of range fare differently by option: -t is clamped (0 gives 1, 500 gives 100), while
// -P with 0 or 200 leaves the priority at 21. The word after "-p tcpip" is not taken as its
// options when it is another switch such as -v, and the later of two -p tcpip wins.
TEST(StartOptions, Table)
{
    core_test::env_init(2);
    struct Case {
        std::vector<std::string> args;
        int threads;      // 0: the CPU count
        bool given;
        int prio;
        const char *proto;
        bool no_segv;
    } cases[] = {
        {{"-t", "0"}, 1, true, 21, nullptr, false},
        {{"-t", "1"}, 1, true, 21, nullptr, false},
        {{"-t", "2"}, 2, true, 21, nullptr, false},
        {{"-t", "500"}, 100, true, 21, nullptr, false},
        {{"-t", "0x10"}, 16, true, 21, nullptr, false},
        {{"-P", "0"}, 0, false, 21, nullptr, false},
        {{"-P", "200"}, 0, false, 21, nullptr, false},
        {{"-P", "30"}, 0, false, 30, nullptr, false},
        {{"-p", "tcpip", "-v"}, 0, false, 21, nullptr, false},
        {{"-p", "tcpip", "prefix=/alt,forward", "-S"}, 0, false, 21, "prefix=/alt,forward", true},
        {{"-d", "tap", "ifname=tap0", "-p", "tcpip", "a", "-p", "tcpip", "b"}, 0, false, 21, "b", false},
        {{"-d", "tap", "-t", "3", "-Q"}, 3, true, 21, nullptr, false},
    };
    for (const Case &c : cases) {
        std::vector<std::string> words{"korvan-v6-hc"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        argv_owner a(words);
        // This copies the pointers, not the text, so the comparison at the end catches a parser
        // that reorders argv as getopt may.
        std::vector<char *> before(a.ptrs_);
        struct start_opts o{};
        ASSERT_EQ(parse_start_opts(a.argc(), a.argv(), &o, "test"), 0) << c.args[0];
        std::string label = testing::PrintToString(c.args);
        // A case with 0 here leaves the count unchecked and relies on threads_given alone.
        if (c.threads != 0) {
            EXPECT_EQ(o.threads, static_cast<unsigned>(c.threads)) << label;
        }
        EXPECT_EQ(o.threads_given != 0, c.given) << label;
        EXPECT_EQ(o.prio, c.prio) << label;
        EXPECT_EQ(o.no_segv != 0, c.no_segv) << label;
        if (c.proto == nullptr) {
            EXPECT_EQ(o.proto_opts, nullptr) << label;
        } else {
            EXPECT_STREQ(o.proto_opts, c.proto) << label;
        }
        EXPECT_EQ(a.ptrs_, before) << label << ": the words stay in place";
    }
}

// The error from the instance number must come out of the whole parse.
TEST(StartOptions, BadInstanceNumber)
{
    argv_owner a({"korvan-v6-hc", "-i", "x2"});
    struct start_opts o{};
    EXPECT_EQ(parse_start_opts(a.argc(), a.argv(), &o, "test"), EINVAL);
}

} // namespace
