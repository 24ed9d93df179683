// The stack's generator of random words: the ChaCha20 stream cipher (RFC 8439) keyed from the
// stack's random source and rekeyed after ARC4_RESEED_DRAWS draws or ARC4_RESEED_SECONDS of
// uptime. (A stream cipher in place of RC4, whose output is biased: sequence numbers,
// identifiers and keys are drawn from it.) Weak: the crypto subsystem's definition replaces it.
#include "sys/kern/arc4random.h"

#include <cstring>
#include <pthread.h>

#include "sys/kern/kern_time.h"
#include "sys/kern/rnd.h"

namespace {

constexpr uint32_t kSigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
constexpr uint64_t kNsPerSec = 1000000000ull;

inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void quarter(uint32_t *x, int a, int b, int c, int d)
{
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
}

struct generator {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    uint32_t state[16];
    uint32_t block[16];
    int used = 16;               // words of block handed out
    uint32_t draws;              // since the last keying
    uint64_t keyed_at_ns;
    uint64_t keyings;
    bool keyed;
    bool seeded;                 // keyed from a test's seed: rekeys from its own stream
};
generator gen;

uint32_t next_word(generator &g)
{
    if (g.used == 16) {
        chacha20_block(g.state, g.block);
        g.state[12]++;
        g.used = 0;
    }
    uint32_t v = g.block[g.used];
    g.block[g.used++] = 0;
    return v;
}

// Keys the cipher: 8 key words and 3 nonce words, then forgotten.
void key_with(generator &g, uint32_t (&seed)[11])
{
    std::memcpy(g.state, kSigma, sizeof kSigma);
    std::memcpy(g.state + 4, seed, 8 * sizeof(uint32_t));
    g.state[12] = 0;
    std::memcpy(g.state + 13, seed + 8, 3 * sizeof(uint32_t));
    std::memset(seed, 0, sizeof seed);
    g.used = 16;
    g.draws = 0;
    g.keyed_at_ns = currtime_vyo(0);
    g.keyings++;
    g.keyed = true;
}

void key_from_source(generator &g)
{
    uint32_t seed[11];           // 8 key words and 3 nonce words
    if (g.seeded) {
        for (uint32_t &w : seed)
            w = next_word(g);
    } else {
        rnd_extract_data(seed, sizeof seed);
    }
    key_with(g, seed);
}

bool due(const generator &g)
{
    return !g.keyed || g.draws >= ARC4_RESEED_DRAWS ||
           currtime_vyo(0) - g.keyed_at_ns >= ARC4_RESEED_SECONDS * kNsPerSec;
}

} // namespace

extern "C" {

void chacha20_block(const uint32_t in[16], uint32_t out[16])
{
    uint32_t x[16];
    std::memcpy(x, in, sizeof x);
    for (int i = 0; i < 10; i++) {
        quarter(x, 0, 4, 8, 12);
        quarter(x, 1, 5, 9, 13);
        quarter(x, 2, 6, 10, 14);
        quarter(x, 3, 7, 11, 15);
        quarter(x, 0, 5, 10, 15);
        quarter(x, 1, 6, 11, 12);
        quarter(x, 2, 7, 8, 13);
        quarter(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; i++)
        out[i] = x[i] + in[i];
}

__attribute__((weak)) uint32_t arc4random(void) ARC4RANDOM_NOEXCEPT
{
    pthread_mutex_lock(&gen.lock);
    if (due(gen))
        key_from_source(gen);
    uint32_t v = next_word(gen);
    gen.draws++;
    pthread_mutex_unlock(&gen.lock);
    return v;
}

__attribute__((weak)) void arc4randbytes(void *buf, size_t len)
{
    pthread_mutex_lock(&gen.lock);
    if (!gen.keyed)
        key_from_source(gen);
    auto *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        uint32_t w = next_word(gen);
        size_t n = len < sizeof w ? len : sizeof w;
        std::memcpy(p, &w, n);
        p += n;
        len -= n;
        if (n == sizeof w)
            gen.draws++;
    }
    if (due(gen))
        key_from_source(gen);
    pthread_mutex_unlock(&gen.lock);
}

__attribute__((weak)) void arc4random_seed(const void *seed, size_t len)
{
    pthread_mutex_lock(&gen.lock);
    if (seed == nullptr || len == 0) {
        gen.seeded = false;
        key_from_source(gen);
    } else {
        uint32_t words[11];
        auto *bytes = reinterpret_cast<unsigned char *>(words);
        for (size_t i = 0; i < sizeof words; i++)
            bytes[i] = static_cast<const unsigned char *>(seed)[i % len];
        gen.seeded = true;
        key_with(gen, words);
    }
    pthread_mutex_unlock(&gen.lock);
}

__attribute__((weak)) uint64_t arc4random_keyings(void)
{
    pthread_mutex_lock(&gen.lock);
    uint64_t n = gen.keyings;
    pthread_mutex_unlock(&gen.lock);
    return n;
}

} // extern "C"
