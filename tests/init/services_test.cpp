// The least forms of the IPv6 and PPP services the stack calls at start, and the
// generator of random words: its cipher against the published test vector, its rekeying by
// draws and by time, and that two processes never draw the same words.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/kern/clock.h"
#include "sys/standin/inet6.h"
#include "sys/kern/arc4random.h"
#include "sys/ppp/ppp_dev.h"
#include "sys/ppp/pppoe_queues.h"

namespace {

// RFC 8439, 2.3.2: key 00..1f, nonce 00:00:00:09:00:00:00:4a:00:00:00:00, block counter 1.
TEST(Chacha20, BlockOfTheTestVector)
{
    uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504, 0x0b0a0908,
                       0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c, 0x00000001, 0x09000000,
                       0x4a000000, 0x00000000};
    const uint32_t want[16] = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                               0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                               0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
    uint32_t out[16];
    chacha20_block(in, out);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(out[i], want[i]) << "word " << i;
}

// A fixed clock for the generator's age; the real one again afterwards.
class Arc4 : public ::testing::Test {
protected:
    void SetUp() override { clock_source_manual(1ull << 40); }
    void TearDown() override { clock_source_platform(); }
};

TEST_F(Arc4, RekeysAfterItsDrawCount)
{
    arc4random();   // keyed now, one draw made
    uint64_t k = arc4random_keyings();
    for (int i = 1; i < ARC4_RESEED_DRAWS; i++)
        arc4random();
    EXPECT_EQ(arc4random_keyings(), k) << "rekeyed before its draw count";
    arc4random();
    EXPECT_EQ(arc4random_keyings(), k + 1);
}

TEST_F(Arc4, RekeysAfterItsTime)
{
    arc4random();
    uint64_t k = arc4random_keyings();
    clock_source_step((ARC4_RESEED_SECONDS - 1) * 1000000000ull);
    arc4random();
    EXPECT_EQ(arc4random_keyings(), k);
    clock_source_step(1000000000ull);
    arc4random();
    EXPECT_EQ(arc4random_keyings(), k + 1);
}

// Bytes come from the same stream and count toward the keying: a quarter of a word each.
TEST_F(Arc4, BytesCountTowardTheKeying)
{
    arc4random();
    uint64_t k = arc4random_keyings();
    std::vector<uint8_t> buf(4 * (ARC4_RESEED_DRAWS - 2) + 3, 0);
    arc4randbytes(buf.data(), buf.size());
    EXPECT_EQ(arc4random_keyings(), k) << "three bytes are no draw";
    size_t zero = 0;
    for (uint8_t b : buf)
        zero += b == 0;
    EXPECT_LT(zero, buf.size() / 128) << "key stream, not a cleared buffer";
    arc4randbytes(nullptr, 0);
    EXPECT_EQ(arc4random_keyings(), k);
    uint8_t four[4];
    arc4randbytes(four, sizeof four);
    EXPECT_EQ(arc4random_keyings(), k + 1) << "rekeyed after the draw that reached the count";
    clock_source_step(ARC4_RESEED_SECONDS * 1000000000ull);
    arc4randbytes(nullptr, 0);
    EXPECT_EQ(arc4random_keyings(), k + 2) << "no bytes, and still rekeyed when due";
}

// The seedable form: one seed, one sequence (rekeyings included); another seed or the random
// source, another one.
TEST_F(Arc4, ASeedGivesOneSequence)
{
    auto draw = [](const char *seed) {
        arc4random_seed(seed, std::strlen(seed));
        std::vector<uint32_t> v;
        for (int i = 0; i < ARC4_RESEED_DRAWS + 100; i++)
            v.push_back(arc4random());
        uint8_t b[16];
        arc4randbytes(b, sizeof b);
        v.insert(v.end(), b, b + sizeof b);
        return v;
    };
    std::vector<uint32_t> a = draw("korvan"), b = draw("korvan"), c = draw("korvam");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    arc4random_seed(nullptr, 0);
    std::vector<uint32_t> random_again;
    for (int i = 0; i < 8; i++)
        random_again.push_back(arc4random());
    EXPECT_NE(random_again, std::vector<uint32_t>(a.begin(), a.begin() + 8));
}

// Words of one process do not repeat within a few thousand, and two processes started the
// same way draw different words: the generator is keyed from the random source, not a seed.
TEST(Arc4Processes, DrawDifferentWords)
{
    auto first_words = [] {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            uint32_t w[4];
            for (auto &x : w)
                x = arc4random();
            ssize_t n = write(fds[1], w, sizeof w);
            _exit(n == static_cast<ssize_t>(sizeof w) ? 0 : 1);
        }
        close(fds[1]);
        uint32_t w[4] = {};
        EXPECT_EQ(read(fds[0], w, sizeof w), static_cast<ssize_t>(sizeof w));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return std::vector<uint32_t>(w, w + 4);
    };
    EXPECT_NE(first_words(), first_words());
    std::set<uint32_t> seen;
    for (int i = 0; i < 4096; i++)
        seen.insert(arc4random());
    EXPECT_GT(seen.size(), 4090u);
}

TEST(PppServices, QueuesOfPppoeHaveTheirLimit)
{
    pppoeattach(1);
    EXPECT_EQ(ppoediscinq.maxlen, PPPOE_INTRQ_MAXLEN);
    EXPECT_EQ(ppoeinq.maxlen, PPPOE_INTRQ_MAXLEN);
    EXPECT_NE(ppoediscinq.handler, nullptr);
    EXPECT_NE(ppoeinq.handler, nullptr);
    // Without a buffer there is nothing to attach, and the device stays absent.
    pppmgr_resinit(nullptr, nullptr, 0);
    EXPECT_EQ(pppmgr_info.link_id, -1);
}

int calls;
void count_call(struct in6_addr *) { calls++; }
void other_call(struct in6_addr *) { calls += 10; }

TEST(Inet6Services, MtuCallbacksRegisterOnce)
{
    calls = 0;
    EXPECT_EQ(icmp6_mtudisc_callback_register(count_call), 0);
    EXPECT_EQ(icmp6_mtudisc_callback_register(count_call), 0);
    EXPECT_EQ(icmp6_mtudisc_callback_register(other_call), 0);
    icmp6_mtudisc_callbacks_run(nullptr);
    EXPECT_EQ(calls, 11);
}

TEST(Inet6Services, FlowLabels)
{
    EXPECT_EQ(in6_if_up(nullptr), 0);
    std::set<uint32_t> labels;
    for (int i = 0; i < 64; i++) {
        uint32_t l = ip6_randomflowlabel();
        EXPECT_LE(l, 0xfffffu);
        labels.insert(l);
    }
    EXPECT_GT(labels.size(), 60u);
}

} // namespace
