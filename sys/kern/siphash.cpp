// SipHash-2-4 (Aumasson and Bernstein): two compression rounds a block, four at the end.
#include "sys/kern/siphash.h"

namespace {

uint64_t rotl(uint64_t x, int b)
{
    // b must stay between 1 and 63, since a shift by 64 is undefined; the rounds pass 13 to 32.
    return (x << b) | (x >> (64 - b));
}

struct state {
    uint64_t v0, v1, v2, v3;

    void round()
    {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }

    void block(uint64_t m)
    {
        // The word enters v3 before the two rounds and v0 after them; swapping the two changes
        // every hash.
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

// Eight bytes as a little-endian word, whatever the host's order.
uint64_t le64(const uint8_t *p)
{
    uint64_t w = 0;
    // Going from p[7] down leaves p[0] in the lowest byte: 01 02 and six zeros give 0x0201.
    for (int i = 7; i >= 0; i--)
        w = w << 8 | p[i];
    return w;
}

}  // namespace

extern "C" uint64_t siphash24(const uint64_t key[2], const void *data, size_t len)
{
    state s{0x736f6d6570736575ull ^ key[0], 0x646f72616e646f6dull ^ key[1], 0x6c7967656e657261ull ^ key[0],
            0x7465646279746573ull ^ key[1]};
    const auto *p = static_cast<const uint8_t *>(data);
    size_t whole = len & ~size_t(7);
    for (size_t i = 0; i < whole; i += 8)
        s.block(le64(p + i));
    // This block is hashed even when no tail is left. A length of 13 puts 13 in the top byte and
    // bytes 8 to 12 below it; at most seven tail bytes never reach the top.
    uint64_t last = uint64_t(len & 0xff) << 56;
    for (size_t i = 0; i < (len & 7); i++)
        last |= uint64_t(p[whole + i]) << (8 * i);
    s.block(last);
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; i++)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
