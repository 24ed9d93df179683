/*
 * Runs a scenario against a stack in a child process and gives it stepped time, fixed key
 * patterns, a ready ESP add and a dump reader. Clock calls go through in_stack(), so the stack's
 * own context moves its time. freeze_clock() has to come before advance().
 */
#include "key_env.h"

#include <gtest/gtest.h>

#include "stack_child.h"
#include "sys/kern/clock.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/stk_ctl.h"

namespace key_test {

const pfk::Bytes kA = pfk::sin4(192, 0, 2, 1);
const pfk::Bytes kB = pfk::sin4(192, 0, 2, 2);

void with_engine(const std::function<void()> &scenario)
{
    int status = stack_test::run_stack({"-t", "1", "-p", "tcpip", "ipsec"}, scenario);
    EXPECT_EQ(status, 0);
}

void freeze_clock()
{
    stack_test::in_stack([] { clock_source_manual(currtime_vyo(0)); });
}

void advance(int seconds)
{
    for (int i = 0; i < seconds; i++)
        stack_test::in_stack([] {
            // Seconds are stepped one at a time, and hardclock() runs until it has caught up; the
            // guard ends the loop after 1000 passes if it never does.
            clock_source_step(1ull << COARSE_SHIFT);
            for (int guard = 0; guard < 1000 && hardclock(&stk_ctl) != HARDCLOCK_CAUGHT_UP; guard++) {
            }
        });
}

pfk::Bytes key16(uint8_t seed)
{
    pfk::Bytes k(16);
    // Seed 1 gives 0x10 to 0x1f.
    for (size_t i = 0; i < k.size(); i++)
        k[i] = static_cast<uint8_t>(seed * 16 + i);
    return k;
}

pfk::Bytes key20(uint8_t seed)
{
    pfk::Bytes k(20);
    for (size_t i = 0; i < k.size(); i++)
        k[i] = static_cast<uint8_t>(seed * 32 + i);
    return k;
}

pfk::Message esp_add(uint32_t spi, uint32_t seq, const pfk::Bytes &src, const pfk::Bytes &dst)
{
    pfk::Message m(ADD, ESP, seq, 4242);
    m.sa(spi, 4, A_SHA1, E_AES).address(X_SRC, src).address(X_DST, dst).key(X_AUTH, key20()).key(X_ENC, key16());
    return m;
}

std::vector<pfk::Reply> dump(pfk::Socket &s, uint8_t type, uint8_t satype)
{
    std::vector<pfk::Reply> out;
    if (s.write(pfk::Message(type, satype, 0, 77).bytes()) != 0)
        return out;
    pfk::Reply r;
    // Records of other types are skipped. An error reply, sequence 0 or a timeout ends the dump,
    // so an empty database yields one record holding the error.
    while (s.read(&r, 5000)) {
        if (r.type != type)
            continue;
        out.push_back(r);
        if (r.error != 0 || r.seq == 0)
            break;
    }
    return out;
}

}  // namespace key_test
