// SKIPJACK, as NIST published it (1998): four 16-bit words, 32 steps of
// rule A and rule B in groups of eight, a keyed G permutation from the F-table.
#include "sys/cryptofw/skipjack.h"

#include <cerrno>
#include <cstring>
#include <openssl/crypto.h>

#include "sys/mem/malloc.h"

namespace {

// Expands a ten-byte key into ten 256-byte lookup tables and runs the block cipher over them.
// Setkey allocates one block with the table pointers in front of the tables; the encrypt and
// decrypt entries pass that block on as the pointer array. The forward and backward routines load
// eight bytes into four words, apply 32 steps and store the words again. Between setkey and
// zerokey the schedule is only read, so blocks do not affect one another and chaining is left to
// the caller.
constexpr uint8_t ftable[256] = {
    0xa3, 0xd7, 0x09, 0x83, 0xf8, 0x48, 0xf6, 0xf4, 0xb3, 0x21, 0x15, 0x78, 0x99, 0xb1, 0xaf, 0xf9, 0xe7, 0x2d, 0x4d,
    0x8a, 0xce, 0x4c, 0xca, 0x2e, 0x52, 0x95, 0xd9, 0x1e, 0x4e, 0x38, 0x44, 0x28, 0x0a, 0xdf, 0x02, 0xa0, 0x17, 0xf1,
    0x60, 0x68, 0x12, 0xb7, 0x7a, 0xc3, 0xe9, 0xfa, 0x3d, 0x53, 0x96, 0x84, 0x6b, 0xba, 0xf2, 0x63, 0x9a, 0x19, 0x7c,
    0xae, 0xe5, 0xf5, 0xf7, 0x16, 0x6a, 0xa2, 0x39, 0xb6, 0x7b, 0x0f, 0xc1, 0x93, 0x81, 0x1b, 0xee, 0xb4, 0x1a, 0xea,
    0xd0, 0x91, 0x2f, 0xb8, 0x55, 0xb9, 0xda, 0x85, 0x3f, 0x41, 0xbf, 0xe0, 0x5a, 0x58, 0x80, 0x5f, 0x66, 0x0b, 0xd8,
    0x90, 0x35, 0xd5, 0xc0, 0xa7, 0x33, 0x06, 0x65, 0x69, 0x45, 0x00, 0x94, 0x56, 0x6d, 0x98, 0x9b, 0x76, 0x97, 0xfc,
    0xb2, 0xc2, 0xb0, 0xfe, 0xdb, 0x20, 0xe1, 0xeb, 0xd6, 0xe4, 0xdd, 0x47, 0x4a, 0x1d, 0x42, 0xed, 0x9e, 0x6e, 0x49,
    0x3c, 0xcd, 0x43, 0x27, 0xd2, 0x07, 0xd4, 0xde, 0xc7, 0x67, 0x18, 0x89, 0xcb, 0x30, 0x1f, 0x8d, 0xc6, 0x8f, 0xaa,
    0xc8, 0x74, 0xdc, 0xc9, 0x5d, 0x5c, 0x31, 0xa4, 0x70, 0x88, 0x61, 0x2c, 0x9f, 0x0d, 0x2b, 0x87, 0x50, 0x82, 0x54,
    0x64, 0x26, 0x7d, 0x03, 0x40, 0x34, 0x4b, 0x1c, 0x73, 0xd1, 0xc4, 0xfd, 0x3b, 0xcc, 0xfb, 0x7f, 0xab, 0xe6, 0x3e,
    0x5b, 0xa5, 0xad, 0x04, 0x23, 0x9c, 0x14, 0x51, 0x22, 0xf0, 0x29, 0x79, 0x71, 0x7e, 0xff, 0x8c, 0x0e, 0xe2, 0x0c,
    0xef, 0xbc, 0x72, 0x75, 0x6f, 0x37, 0xa1, 0xec, 0xd3, 0x8e, 0x62, 0x8b, 0x86, 0x10, 0xe8, 0x08, 0x77, 0x11, 0xbe,
    0x92, 0x4f, 0x24, 0xc5, 0x32, 0x36, 0x9d, 0xcf, 0xf3, 0xa6, 0xbb, 0xac, 0x5e, 0x6c, 0xa9, 0x13, 0x57, 0x25, 0xb5,
    0xe3, 0xbd, 0xa8, 0x3a, 0x01, 0x05, 0x59, 0x2a, 0x46,
};

constexpr size_t kTables = SKIPJACK_KEY_LEN;
// Ten pointers, then 10 * 256 = 2560 bytes of tables. The allocation and the wipe both use this
// constant, so they cover the same bytes.
constexpr size_t kScheduleSize = kTables * sizeof(uint8_t *) + kTables * 256;

// G of step k (0-based): four Feistel rounds over the word's two bytes with key tables
// 4k .. 4k+3, modulo 10.
inline uint16_t g(uint8_t *const *t, int k, uint16_t w)
{
    uint8_t g1 = static_cast<uint8_t>(w >> 8), g2 = static_cast<uint8_t>(w);
    // The key is already folded into the tables, so no key byte appears here. The ten tables are
    // used in a cycle: step 3 starts at 12 % 10 and takes tables 2, 3, 4 and 5.
    uint8_t g3 = t[(4 * k) % 10][g2] ^ g1;
    uint8_t g4 = t[(4 * k + 1) % 10][g3] ^ g2;
    uint8_t g5 = t[(4 * k + 2) % 10][g4] ^ g3;
    uint8_t g6 = t[(4 * k + 3) % 10][g5] ^ g4;
    return static_cast<uint16_t>(g5 << 8 | g6);
}

// Undoes the rounds of g last first. Each round XORed one byte with a lookup on its neighbour, and
// that neighbour is still known, so the same lookup cancels it. The tables therefore run from 4k +
// 3 down to 4k.
inline uint16_t g_inv(uint8_t *const *t, int k, uint16_t w)
{
    uint8_t g5 = static_cast<uint8_t>(w >> 8), g6 = static_cast<uint8_t>(w);
    uint8_t g4 = t[(4 * k + 3) % 10][g5] ^ g6;
    uint8_t g3 = t[(4 * k + 2) % 10][g4] ^ g5;
    uint8_t g2 = t[(4 * k + 1) % 10][g3] ^ g4;
    uint8_t g1 = t[(4 * k) % 10][g2] ^ g3;
    return static_cast<uint16_t>(g1 << 8 | g2);
}

struct words {
    uint16_t w1, w2, w3, w4;
};

inline words load(const uint8_t *b)
{
    // High byte first on any host: bytes 0x12 0x34 load as 0x1234, and store must keep the same
    // order.
    return {static_cast<uint16_t>(b[0] << 8 | b[1]), static_cast<uint16_t>(b[2] << 8 | b[3]),
            static_cast<uint16_t>(b[4] << 8 | b[5]), static_cast<uint16_t>(b[6] << 8 | b[7])};
}

inline void store(const words &w, uint8_t *b)
{
    const uint16_t v[4] = {w.w1, w.w2, w.w3, w.w4};
    for (int i = 0; i < 4; i++) {
        b[2 * i] = static_cast<uint8_t>(v[i] >> 8);
        b[2 * i + 1] = static_cast<uint8_t>(v[i]);
    }
}

// Step k (0-based) carries counter k + 1.
inline void rule_a(words &w, uint8_t *const *t, int k)
{
    uint16_t gw = g(t, k, w.w1);
    uint16_t w1 = gw ^ w.w4 ^ static_cast<uint16_t>(k + 1);
    w = {w1, gw, w.w2, w.w3};
}

inline void rule_b(words &w, uint8_t *const *t, int k)
{
    uint16_t gw = g(t, k, w.w1);
    // Mixes in w1 as it was before G, so rule_b_inv has to recover w1 before it can recover w2.
    uint16_t w3 = w.w1 ^ w.w2 ^ static_cast<uint16_t>(k + 1);
    w = {w.w4, gw, w3, w.w3};
}

inline void rule_a_inv(words &w, uint8_t *const *t, int k)
{
    uint16_t w1 = g_inv(t, k, w.w2);
    // After rule A, w1 is G's output ^ old w4 ^ counter and w2 is G's output, so XORing both with
    // the counter leaves the old w4.
    uint16_t w4 = w.w1 ^ w.w2 ^ static_cast<uint16_t>(k + 1);
    w = {w1, w.w3, w.w4, w4};
}

inline void rule_b_inv(words &w, uint8_t *const *t, int k)
{
    uint16_t w1 = g_inv(t, k, w.w2);
    uint16_t w2 = w1 ^ w.w3 ^ static_cast<uint16_t>(k + 1);
    w = {w1, w2, w.w4, w.w1};
}

// Eight steps of one rule, unrolled by the compiler from a constant count.
template <void (*Rule)(words &, uint8_t *const *, int)>
inline void eight_up(words &w, uint8_t *const *t, int first)
{
#pragma GCC unroll 8
    for (int k = first; k < first + 8; k++)
        Rule(w, t, k);
}

template <void (*Rule)(words &, uint8_t *const *, int)>
inline void eight_down(words &w, uint8_t *const *t, int last)
{
#pragma GCC unroll 8
    // Keeps the k each step had going up, and with it the same tables and counter: last = 31
    // undoes steps 31 down to 24.
    for (int k = last; k > last - 8; k--)
        Rule(w, t, k);
}

}  // namespace

extern "C" {

// Writes 256 entries through each of the ten pointers, so they must be set first, as
// skipjack_setkey does.
void subkey_table_gen(const uint8_t *key, uint8_t **key_tables)
{
    for (size_t k = 0; k < kTables; k++)
        for (int x = 0; x < 256; x++)
            key_tables[k][x] = ftable[x ^ key[k]];
}

void skipjack_forwards(const uint8_t *plain, uint8_t *cipher, uint8_t **key_tables)
{
    // The whole block is in local words before store writes anything, so plain and cipher may be
    // the same buffer, as skipjack_encrypt relies on.
    words w = load(plain);
    eight_up<rule_a>(w, key_tables, 0);
    eight_up<rule_b>(w, key_tables, 8);
    eight_up<rule_a>(w, key_tables, 16);
    eight_up<rule_b>(w, key_tables, 24);
    store(w, cipher);
}

void skipjack_backwards(const uint8_t *cipher, uint8_t *plain, uint8_t **key_tables)
{
    words w = load(cipher);
    eight_down<rule_b_inv>(w, key_tables, 31);
    eight_down<rule_a_inv>(w, key_tables, 23);
    eight_down<rule_b_inv>(w, key_tables, 15);
    eight_down<rule_a_inv>(w, key_tables, 7);
    store(w, plain);
}

int skipjack_setkey(void **sched, const uint8_t *key, int len)
{
    // A short key is refused before *sched is touched. A longer one is accepted, but only its
    // first ten bytes are used.
    if (len < static_cast<int>(SKIPJACK_KEY_LEN))
        return EINVAL;
    auto *block = static_cast<uint8_t *>(malloc_bsd(kScheduleSize, M_CRYPTO_DATA, M_ZERO));
    if (block == nullptr)
        return ENOMEM;
    // With the pointers at the front, the schedule's own address serves as the uint8_t ** that the
    // block functions cast it to.
    auto **tables = reinterpret_cast<uint8_t **>(block);
    uint8_t *area = block + kTables * sizeof(uint8_t *);
    for (size_t k = 0; k < kTables; k++)
        tables[k] = area + 256 * k;
    subkey_table_gen(key, tables);
    *sched = block;
    return 0;
}

void skipjack_encrypt(void *sched, uint8_t *blk)
{
    skipjack_forwards(blk, blk, static_cast<uint8_t **>(sched));
}

void skipjack_decrypt(void *sched, uint8_t *blk)
{
    skipjack_backwards(blk, blk, static_cast<uint8_t **>(sched));
}

void skipjack_zerokey(void **sched)
{
    if (*sched == nullptr)
        return;
    // The tables are derived directly from the key bytes, so they are wiped before the memory is
    // given back.
    OPENSSL_cleanse(*sched, kScheduleSize);
    free_bsd(*sched, M_CRYPTO_DATA);
    *sched = nullptr;
}

}  // extern "C"
