// The software primitives of the ciphers: RC4 and the table-driven CRC-32 of WEP and TKIP,
// TKIP's two-phase key mixing and Michael, CCM (counter mode with CBC-MAC) on libcrypto's
// AES-128 block operation, and the chain helpers the cipher templates share.
#include <array>
#include <cstring>

#include <openssl/evp.h>

#include "sys/mem/malloc.h"
#include "sys/wireless/ieee80211_crypto_sw.h"
#include "sys/wireless/ieee80211_wire.h"

namespace {

// CRC-32 (the IEEE 802.3 polynomial, reflected), one table lookup per byte.
constexpr std::array<uint32_t, 256> make_crc_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        // Eight steps, one per bit of the index. Entry 128: seven shifts bring 0x80 down to 1, and
        // the eighth step gives 0xedb88320.
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

// The TKIP S-box: from the AES S-box S, the 16-bit entry (2·S, 3·S) in GF(2^8).
constexpr uint8_t gf_mul(uint8_t a, uint8_t b)
{
    uint8_t p = 0;
    for (int i = 0; i < 8; i++) {
        if (b & 1)
            p ^= a;
        // The top bit is read before the shift loses it, then folded back with 0x1b: 0x80 times 2
        // shifts to 0x00 and becomes 0x1b.
        bool hi = (a & 0x80) != 0;
        a = static_cast<uint8_t>(a << 1);
        if (hi)
            a ^= 0x1b;
        b >>= 1;
    }
    return p;
}
constexpr uint8_t rotl8(uint8_t x, int n)
{
    return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}
constexpr std::array<uint16_t, 256> make_tkip_sbox()
{
    // Inverses through the powers of the generator 3: x = 3^k, so 1/x = 3^(255 - k).
    std::array<uint8_t, 256> exp{}, log{};
    // Fills both tables in one pass: exp[k] = 3^k and log[3^k] = k. The 255 powers reach each
    // nonzero byte once; log[0] stays unused.
    uint8_t x = 1;
    for (int k = 0; k < 255; k++) {
        exp[static_cast<size_t>(k)] = x;
        log[x] = static_cast<uint8_t>(k);
        x = gf_mul(x, 3);
    }
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 256; i++) {
        // Zero has no inverse and maps to 0. The modulus matters for i = 1, whose log is 0:
        // exponent 255 becomes 0, because exp[255] is not filled.
        uint8_t inv = i == 0 ? 0 : exp[static_cast<size_t>((255 - log[static_cast<size_t>(i)]) % 255)];
        // The AES affine step. For i = 0, s = 0x63 and s2 = 0xc6, so the entry is 0xc6a5; for i =
        // 1, s = 0x1f ^ 0x63 = 0x7c and the entry is 0xf884.
        auto s = static_cast<uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
        uint8_t s2 = gf_mul(s, 2);
        t[static_cast<size_t>(i)] = static_cast<uint16_t>(s2 << 8 | static_cast<uint8_t>(s2 ^ s));
    }
    return t;
}
constexpr std::array<uint16_t, 256> kTkipSbox = make_tkip_sbox();
static_assert(kTkipSbox[0] == 0xc6a5 && kTkipSbox[1] == 0xf884 && kTkipSbox[255] == 0x2c3a, "the TKIP S-box");

constexpr uint16_t swap16(uint16_t v)
{
    return static_cast<uint16_t>(v << 8 | v >> 8);
}
// One table serves both bytes, since the entry for the high byte is the same pair swapped. For v =
// 0x0001: 0xf884 ^ 0xa5c6 = 0x5d42.
constexpr uint16_t tkip_s(uint16_t v)
{
    return kTkipSbox[v & 0xff] ^ swap16(kTkipSbox[v >> 8]);
}
constexpr uint16_t mk16(uint8_t hi, uint8_t lo)
{
    return static_cast<uint16_t>(hi << 8 | lo);
}
constexpr uint16_t rotr1(uint16_t v)
{
    return static_cast<uint16_t>(v >> 1 | v << 15);
}

// n must lie between 1 and 31, because a shift by 32 is undefined; the same holds for rotr32.
uint32_t rotl32(uint32_t v, int n)
{
    return v << n | v >> (32 - n);
}
uint32_t rotr32(uint32_t v, int n)
{
    return v >> n | v << (32 - n);
}

// Mixes one message word, which the caller has already XORed into l. Each step uses the result of
// the one before, so the order is fixed.
void michael_block(uint32_t &l, uint32_t &r)
{
    r ^= rotl32(l, 17);
    l += r;
    // Swaps the bytes within each 16-bit half: 0x11223344 becomes 0x22114433.
    r ^= ((l & 0xff00ff00u) >> 8) | ((l & 0x00ff00ffu) << 8);
    l += r;
    r ^= rotl32(l, 3);
    l += r;
    r ^= rotr32(l, 2);
    l += r;
}

}  // namespace

// The key's two uses: single blocks and counter blocks (ECB), and the CBC-MAC (CBC from a zero
// chaining value, of which only the last block is kept).
struct ccm_aes {
    EVP_CIPHER_CTX *ctx;
    EVP_CIPHER_CTX *mac;
};

extern "C" {

// The key is repeated over the 256 steps, so keylen is a divisor and must not be zero. j wraps at
// 256 through its type.
void ieee80211_rc4_init(struct ieee80211_rc4 *rc4, const uint8_t *key, size_t keylen)
{
    for (int i = 0; i < 256; i++)
        rc4->s[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (int i = 0; i < 256; i++) {
        j = static_cast<uint8_t>(j + rc4->s[i] + key[static_cast<size_t>(i) % keylen]);
        uint8_t t = rc4->s[i];
        rc4->s[i] = rc4->s[j];
        rc4->s[j] = t;
    }
    rc4->i = rc4->j = 0;
}

// The position is kept in rc4 between calls, so a frame can be processed piece by piece with the
// same result as in one call. Encryption and decryption are the same XOR.
void ieee80211_rc4_crypt(struct ieee80211_rc4 *rc4, uint8_t *buf, size_t len)
{
    uint8_t i = rc4->i, j = rc4->j;
    for (size_t n = 0; n < len; n++) {
        i = static_cast<uint8_t>(i + 1);
        uint8_t si = rc4->s[i];
        j = static_cast<uint8_t>(j + si);
        uint8_t sj = rc4->s[j];
        rc4->s[i] = sj;
        rc4->s[j] = si;
        // The sum is the same before and after the swap, so the saved values serve; the cast wraps
        // it to a table index.
        buf[n] ^= rc4->s[static_cast<uint8_t>(si + sj)];
    }
    rc4->i = i;
    rc4->j = j;
}

// Takes and returns the raw register, so pieces can be chained by passing the result back in. The
// final inversion of a standard CRC-32 is left to the caller.
uint32_t ieee80211_crc32_update(uint32_t crc, const uint8_t *buf, size_t len)
{
    for (size_t n = 0; n < len; n++)
        crc = kCrcTable[(crc ^ buf[n]) & 0xff] ^ (crc >> 8);
    return crc;
}

// Mixes the temporal key, the transmitter address and the upper 32 bits of the counter. The result
// stays the same while iv32 does, so it can serve up to 65536 values of iv16 in phase 2.
void tkip_mixing_phase1(uint16_t ttak[5], const uint8_t tk[16], const uint8_t ta[6], uint32_t iv32)
{
    ttak[0] = static_cast<uint16_t>(iv32);
    ttak[1] = static_cast<uint16_t>(iv32 >> 16);
    ttak[2] = mk16(ta[1], ta[0]);
    ttak[3] = mk16(ta[3], ta[2]);
    ttak[4] = mk16(ta[5], ta[4]);
    for (int i = 0; i < 8; i++) {
        // j alternates between 0 and 2: even rounds take key bytes 0, 1, 4, 5, 8, 9, 12 and 13,
        // odd rounds the bytes two further on.
        int j = 2 * (i & 1);
        ttak[0] = static_cast<uint16_t>(ttak[0] + tkip_s(ttak[4] ^ mk16(tk[1 + j], tk[0 + j])));
        ttak[1] = static_cast<uint16_t>(ttak[1] + tkip_s(ttak[0] ^ mk16(tk[5 + j], tk[4 + j])));
        ttak[2] = static_cast<uint16_t>(ttak[2] + tkip_s(ttak[1] ^ mk16(tk[9 + j], tk[8 + j])));
        ttak[3] = static_cast<uint16_t>(ttak[3] + tkip_s(ttak[2] ^ mk16(tk[13 + j], tk[12 + j])));
        // The round number is added outside the S-box, so that rounds sharing the same key bytes
        // still differ.
        ttak[4] = static_cast<uint16_t>(ttak[4] + tkip_s(ttak[3] ^ mk16(tk[1 + j], tk[0 + j])) + i);
    }
}

// Makes the RC4 key of one frame from the phase 1 result and the low 16 bits of the counter. ttak
// is copied, not changed, so the caller can keep it for the next frame.
void tkip_mixing_phase2(uint8_t rc4key[16], const uint8_t tk[16], const uint16_t ttak[5], uint16_t iv16)
{
    uint16_t ppk[6];
    for (int i = 0; i < 5; i++)
        ppk[i] = ttak[i];
    ppk[5] = static_cast<uint16_t>(ttak[4] + iv16);
    ppk[0] = static_cast<uint16_t>(ppk[0] + tkip_s(ppk[5] ^ mk16(tk[1], tk[0])));
    ppk[1] = static_cast<uint16_t>(ppk[1] + tkip_s(ppk[0] ^ mk16(tk[3], tk[2])));
    ppk[2] = static_cast<uint16_t>(ppk[2] + tkip_s(ppk[1] ^ mk16(tk[5], tk[4])));
    ppk[3] = static_cast<uint16_t>(ppk[3] + tkip_s(ppk[2] ^ mk16(tk[7], tk[6])));
    ppk[4] = static_cast<uint16_t>(ppk[4] + tkip_s(ppk[3] ^ mk16(tk[9], tk[8])));
    ppk[5] = static_cast<uint16_t>(ppk[5] + tkip_s(ppk[4] ^ mk16(tk[11], tk[10])));
    // From here the mixing is linear, with rotations in place of the S-box; the last two key words
    // enter in the first two steps.
    ppk[0] = static_cast<uint16_t>(ppk[0] + rotr1(ppk[5] ^ mk16(tk[13], tk[12])));
    ppk[1] = static_cast<uint16_t>(ppk[1] + rotr1(ppk[0] ^ mk16(tk[15], tk[14])));
    ppk[2] = static_cast<uint16_t>(ppk[2] + rotr1(ppk[1]));
    ppk[3] = static_cast<uint16_t>(ppk[3] + rotr1(ppk[2]));
    ppk[4] = static_cast<uint16_t>(ppk[4] + rotr1(ppk[3]));
    ppk[5] = static_cast<uint16_t>(ppk[5] + rotr1(ppk[4]));
    rc4key[0] = static_cast<uint8_t>(iv16 >> 8);
    // The high counter byte appears twice, here with bit 5 set and bit 7 cleared: iv16 0x9abc
    // gives the bytes 9a 3a bc.
    rc4key[1] = static_cast<uint8_t>(((iv16 >> 8) | 0x20) & 0x7f);
    rc4key[2] = static_cast<uint8_t>(iv16);
    rc4key[3] = static_cast<uint8_t>((ppk[5] ^ mk16(tk[1], tk[0])) >> 1);
    // The six words follow low byte first, filling bytes 4 to 15.
    for (int i = 0; i < 6; i++) {
        rc4key[4 + 2 * i] = static_cast<uint8_t>(ppk[i]);
        rc4key[5 + 2 * i] = static_cast<uint8_t>(ppk[i] >> 8);
    }
}

void michael_init(struct michael_ctx *c, const uint8_t key[8])
{
    c->l = get_le32(key, 0);
    c->r = get_le32(key, 4);
    c->word = 0;
    c->nbytes = 0;
}

// Data may come in pieces of any length. Between calls word holds nbytes pending bytes (0 to 3),
// the first in the low byte, so the result does not depend on how the data was split.
void michael_update(struct michael_ctx *c, const uint8_t *data, size_t len)
{
    size_t n = 0;
    // Whole words straight from the data once the pending word is full.
    while (n < len && c->nbytes != 0) {
        c->word |= static_cast<uint32_t>(data[n++]) << (8 * c->nbytes);
        if (++c->nbytes == 4) {
            c->l ^= c->word;
            michael_block(c->l, c->r);
            c->word = 0;
            c->nbytes = 0;
        }
    }
    // A word is still pending here only if the data ran out above, and then neither loop below
    // runs.
    for (; n + 4 <= len; n += 4) {
        c->l ^= get_le32(data, n);
        michael_block(c->l, c->r);
    }
    for (; n < len; n++)
        c->word |= static_cast<uint32_t>(data[n]) << (8 * c->nbytes++);
}

void michael_final(struct michael_ctx *c, uint8_t mic[8])
{
    // Padding: 0x5a, then zeros to a whole word and one more zero word.
    static const uint8_t pad[8] = {0x5a, 0, 0, 0, 0, 0, 0, 0};
    // Brings pending bytes and padding to 8 in each case: with 0 pending 5 + 3 = 8, with 1 it is
    // 7, with 2 it is 6, with 3 it is 5. Two whole words are mixed and nothing stays pending.
    size_t padlen = 5 + (3 - static_cast<size_t>(c->nbytes)) % 4;
    michael_update(c, pad, padlen);
    put_le32(mic, 0, c->l);
    put_le32(mic, 4, c->r);
}

void michael_mic(const uint8_t key[8], const uint8_t *data, size_t len, uint8_t mic[8])
{
    struct michael_ctx c;
    michael_init(&c, key);
    michael_update(&c, data, len);
    michael_final(&c, mic);
}

// With a null key the state is left unkeyed, and ccm_aes_setkey must run before use. Both contexts
// are created before either is tested, so on failure ccm_aes_free finds each pointer valid or
// null.
struct ccm_aes *ccm_aes_new(const uint8_t key[16])
{
    auto *a = static_cast<struct ccm_aes *>(malloc_bsd(sizeof(struct ccm_aes), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (a == nullptr)
        return nullptr;
    a->ctx = EVP_CIPHER_CTX_new();
    a->mac = EVP_CIPHER_CTX_new();
    if (a->ctx == nullptr || a->mac == nullptr || (key != nullptr && !ccm_aes_setkey(a, key))) {
        ccm_aes_free(a);
        return nullptr;
    }
    return a;
}

void ccm_aes_free(struct ccm_aes *a)
{
    if (a == nullptr)
        return;
    if (a->ctx != nullptr)
        EVP_CIPHER_CTX_free(a->ctx);
    if (a->mac != nullptr)
        EVP_CIPHER_CTX_free(a->mac);
    free_bsd(a, M_DEVBUF);
}

// Returns 1, or 0 when libcrypto refuses. Padding is switched off because callers supply whole
// blocks in total and do the zero-padding themselves.
int ccm_aes_setkey(struct ccm_aes *a, const uint8_t key[16])
{
    static const uint8_t zero[16] = {};
    if (EVP_EncryptInit_ex(a->ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) != 1 ||
        EVP_EncryptInit_ex(a->mac, EVP_aes_128_cbc(), nullptr, key, zero) != 1)
        return 0;
    EVP_CIPHER_CTX_set_padding(a->ctx, 0);
    EVP_CIPHER_CTX_set_padding(a->mac, 0);
    return 1;
}

// in and out may be the same buffer; ccm_run encrypts its counter blocks that way.
void ccm_aes_encrypt(struct ccm_aes *a, const uint8_t *in, uint8_t *out, size_t nblocks)
{
    int outl = 0;
    EVP_EncryptUpdate(a->ctx, out, &outl, in, static_cast<int>(nblocks * 16));
}

}  // extern "C"

namespace {

// Counter blocks encrypted per libcrypto call: 64 blocks make 1024 bytes of keystream on the
// stack.
constexpr size_t kKeystreamBlocks = 64;
constexpr size_t kMacChunk = 1024;

// Full blocks go as two 64-bit words, copied with memcpy because frame data may be unaligned; a
// short last block goes byte by byte.
void xor16(uint8_t *dst, const uint8_t *src, size_t n)
{
    if (n == 16) {
        uint64_t d[2], k[2];
        std::memcpy(d, dst, 16);
        std::memcpy(k, src, 16);
        d[0] ^= k[0];
        d[1] ^= k[1];
        std::memcpy(dst, d, 16);
        return;
    }
    for (size_t i = 0; i < n; i++)
        dst[i] ^= src[i];
}

// Reads and writes the data of the segments block by block.
struct seg_walker {
    struct ccm_segment *segs;
    int nsegs;
    int seg = 0;
    size_t off = 0;
    // The next n bytes, as one pointer when they lie in one segment, else gathered in blk.
    uint8_t *peek(size_t n, uint8_t *blk)
    {
        // A loop, not a single test, since empty segments may follow one another.
        while (seg < nsegs && off == segs[seg].len) {
            seg++;
            off = 0;
        }
        if (seg < nsegs && segs[seg].len - off >= n)
            return segs[seg].data + off;
        // Gathering works on copies of the position, so commit still starts at the first byte of
        // the block. The caller must not ask for more bytes than the segments still hold.
        int s = seg;
        size_t o = off;
        for (size_t k = 0; k < n; k++) {
            while (o == segs[s].len) {
                s++;
                o = 0;
            }
            blk[k] = segs[s].data[o++];
        }
        return blk;
    }
    // Writes the n bytes back (when gathered) and moves past them.
    void commit(const uint8_t *p, size_t n)
    {
        // The pointer alone tells the two cases apart: a block used in place needs no copying, a
        // gathered one is spread back over its segments.
        if (seg < nsegs && p == segs[seg].data + off) {   // the segment itself: the n bytes lie in it
            off += n;
            return;
        }
        for (size_t k = 0; k < n; k++) {
            while (off == segs[seg].len) {
                seg++;
                off = 0;
            }
            segs[seg].data[off++] = p[k];
        }
    }
};

// The CBC-MAC of B0, the formatted additional data and the data of the segments (zero-padded
// to whole blocks): the last block of their CBC encryption, which libcrypto runs a segment at a
// time (it carries partial blocks and the chaining value between calls).
void cbc_mac(struct ccm_aes *a, const uint8_t b0[16], const uint8_t *aadblocks, size_t naadblocks,
             const struct ccm_segment *segs, int nsegs, size_t total, uint8_t x[16])
{
    static const uint8_t zero[16] = {};
    // Has 16 bytes to spare, because a partial block held from an earlier call can be completed
    // along with a full chunk.
    uint8_t out[kMacChunk + 16];
    int outl = 0;
    // Sets the chaining value back to zero and keeps the loaded key; without it the previous
    // message would run into this MAC.
    EVP_EncryptInit_ex(a->mac, nullptr, nullptr, nullptr, zero);
    auto feed = [&](const uint8_t *p, size_t n) {
        while (n > 0) {
            size_t k = n < kMacChunk ? n : kMacChunk;
            EVP_EncryptUpdate(a->mac, out, &outl, p, static_cast<int>(k));
            // A short piece may complete no block, and x then keeps the earlier one. After B0 and
            // the additional data, 10 bytes give no output; 6 more complete the block.
            if (outl >= 16)
                std::memcpy(x, out + outl - 16, 16);
            p += k;
            n -= k;
        }
    };
    feed(b0, 16);
    feed(aadblocks, 16 * naadblocks);
    size_t left = total;
    for (int i = 0; i < nsegs && left > 0; i++) {
        size_t n = segs[i].len < left ? segs[i].len : left;
        feed(segs[i].data, n);
        left -= n;
    }
    // A total of 20 leaves 4 bytes in the last block, so 12 zeros are fed. Without them libcrypto
    // would hold the partial block back and it would be missing from x.
    if (total % 16 != 0)
        feed(zero, 16 - total % 16);
}

}  // namespace

extern "C" {

void ccm_run(struct ccm_aes *a, const uint8_t b0[16], const uint8_t *aadblocks, size_t naadblocks,
             struct ccm_segment *segs, int nsegs, size_t total, bool encrypt, uint8_t mic[8])
{
    uint8_t x[16];
    // The MAC is over the plaintext: before the encryption, after the decryption.
    if (encrypt)
        cbc_mac(a, b0, aadblocks, naadblocks, segs, nsegs, total, x);
    uint8_t ctr[16];
    std::memcpy(ctr, b0, 16);
    ctr[0] = 0x01;  // L - 1: a 2-byte counter
    ctr[14] = ctr[15] = 0;
    // Counter block 0 is kept for masking the MIC; the data uses the counters from 1 on.
    uint8_t s0[16];
    ccm_aes_encrypt(a, ctr, s0, 1);
    seg_walker w{segs, nsegs};
    uint8_t ks[kKeystreamBlocks * 16];
    size_t nblocks = (total + 15) / 16;
    size_t done = 0;
    for (size_t base = 0; base < nblocks; base += kKeystreamBlocks) {
        size_t n = nblocks - base < kKeystreamBlocks ? nblocks - base : kKeystreamBlocks;
        for (size_t i = 0; i < n; i++) {
            // The 2-byte length allows at most 65535 bytes, or 4096 blocks, so the counter does
            // not wrap within a message.
            uint16_t counter = static_cast<uint16_t>(base + i + 1);
            std::memcpy(ks + 16 * i, ctr, 14);
            ks[16 * i + 14] = static_cast<uint8_t>(counter >> 8);
            ks[16 * i + 15] = static_cast<uint8_t>(counter);
        }
        ccm_aes_encrypt(a, ks, ks, n);
        for (size_t i = 0; i < n; i++) {
            // Short only for the last block: with a total of 20 the lengths are 16 and 4, and the
            // rest of the keystream is dropped.
            size_t len = total - done < 16 ? total - done : 16;
            uint8_t blk[16];
            // peek and commit must be given the same length; between them p points into the frame
            // or at blk.
            uint8_t *p = w.peek(len, blk);
            xor16(p, ks + 16 * i, len);
            w.commit(p, len);
            done += len;
        }
    }
    if (!encrypt)
        cbc_mac(a, b0, aadblocks, naadblocks, segs, nsegs, total, x);
    // The MIC is the first 8 bytes of the CBC-MAC, masked with S0. When decrypting, this is the
    // value computed from the data, and comparing it is the caller's part.
    for (int i = 0; i < 8; i++)
        mic[i] = x[i] ^ s0[i];
}

}  // extern "C"

namespace {

// B0 and the formatted additional data of a flat-buffer CCM (8-byte MIC, 2-byte length).
size_t ccm_format(const uint8_t nonce[13], const uint8_t *aad, size_t aadlen, size_t len, uint8_t b0[16],
                  uint8_t *aadbuf, size_t aadcap)
{
    // Gives 0x59 with additional data and 0x19 without.
    b0[0] = static_cast<uint8_t>((aadlen != 0 ? 0x40 : 0) | ((8 - 2) / 2) << 3 | (2 - 1));
    std::memcpy(b0 + 1, nonce, 13);
    b0[14] = static_cast<uint8_t>(len >> 8);
    b0[15] = static_cast<uint8_t>(len);
    if (aadlen == 0)
        return 0;
    // The 2-byte length counts towards the padding: 22 bytes of data need 24, rounded to 32; 256
    // need 258, rounded to 272.
    size_t need = (2 + aadlen + 15) / 16 * 16;
    // SIZE_MAX marks the failure because 0 is a valid result, meaning no additional data.
    if (need > aadcap)
        return SIZE_MAX;
    std::memset(aadbuf, 0, need);
    aadbuf[0] = static_cast<uint8_t>(aadlen >> 8);
    aadbuf[1] = static_cast<uint8_t>(aadlen);
    std::memcpy(aadbuf + 2, aad, aadlen);
    return need / 16;
}

int ccm_flat(const uint8_t key[16], const uint8_t nonce[13], const uint8_t *aad, size_t aadlen, uint8_t *data,
             size_t len, uint8_t mic[8], bool encrypt)
{
    // The length has to fit B0's two bytes, and 256 bytes of additional data are what aadbuf's 17
    // blocks can hold.
    if (len > 0xffff || aadlen > 256)
        return -1;
    uint8_t b0[16], aadbuf[16 * 17];
    size_t naad = ccm_format(nonce, aad, aadlen, len, b0, aadbuf, sizeof aadbuf);
    if (naad == SIZE_MAX)
        return -1;
    struct ccm_aes *a = ccm_aes_new(key);
    if (a == nullptr)
        return -1;
    struct ccm_segment seg = {data, len};
    ccm_run(a, b0, aadbuf, naad, &seg, 1, len, encrypt, mic);
    ccm_aes_free(a);
    return 0;
}

}  // namespace

extern "C" {

int ccm_encrypt(const uint8_t key[16], const uint8_t nonce[13], const uint8_t *aad, size_t aadlen, uint8_t *data,
                size_t len, uint8_t mic[8])
{
    return ccm_flat(key, nonce, aad, aadlen, data, len, mic, true);
}

// Returns 0 on a match and -1 otherwise. The data is decrypted in place before the MIC can be
// checked, so after a mismatch the buffer no longer holds the ciphertext.
int ccm_decrypt(const uint8_t key[16], const uint8_t nonce[13], const uint8_t *aad, size_t aadlen, uint8_t *data,
                size_t len, const uint8_t mic[8])
{
    uint8_t got[8];
    if (ccm_flat(key, nonce, aad, aadlen, data, len, got, false) != 0)
        return -1;
    // Differences are collected over all 8 bytes, so the loop takes the same course wherever the
    // first one lies.
    int diff = 0;
    for (int i = 0; i < 8; i++)
        diff |= got[i] ^ mic[i];
    return diff == 0 ? 0 : -1;
}

}  // extern "C"

// The checksum covers the plaintext, so it is taken before encrypting and after decrypting. rc4
// and *crc carry on from one mbuf to the next, and the caller sets both up.
extern "C" bool ieee80211_rc4_crc_chain(struct ieee80211_rc4 *rc4, struct mbuf *m, int off, int len, uint32_t *crc,
                                        bool encrypt)
{
    return ieee80211_chain_each(m, off, len, [&](uint8_t *p, size_t n) {
        if (encrypt) {
            *crc = ieee80211_crc32_update(*crc, p, n);
            ieee80211_rc4_crypt(rc4, p, n);
        } else {
            ieee80211_rc4_crypt(rc4, p, n);
            *crc = ieee80211_crc32_update(*crc, p, n);
        }
    });
}

// Makes n bytes of room after the 802.11 header by moving the header forward into the first mbuf's
// leading space; the body stays put. On false nothing was changed. The new bytes hold leftovers
// until the cipher writes its header.
extern "C" bool ieee80211_crypto_open(struct mbuf *m, int hdrlen, int n)
{
    if (m_leadingspace(m) < n || m->m_len < hdrlen)
        return false;
    m->m_data -= n;
    m->m_len += n;
    m->m_pkthdr.len += n;
    std::memmove(mtod(m, uint8_t *), mtod(m, uint8_t *) + n, static_cast<size_t>(hdrlen));
    return true;
}

// The reverse of the open: the header slides back over the n cipher bytes, then the front and, if
// asked, the trailer are cut. The move must come before the cut, or the header's first bytes would
// be lost.
extern "C" void ieee80211_crypto_close(struct mbuf *m, int hdrlen, int n, int trailer)
{
    std::memmove(mtod(m, uint8_t *) + n, mtod(m, uint8_t *), static_cast<size_t>(hdrlen));
    m_adj(m, n);
    if (trailer != 0)
        m_adj(m, -trailer);
}

// The direction bits decide which address fields hold the final destination and the original
// source. The results point into wh and are valid only as long as it is.
extern "C" void ieee80211_frame_da_sa(const uint8_t *wh, const uint8_t **da, const uint8_t **sa)
{
    const uint8_t *a1 = wh + IEEE80211_ADDR1_OFF, *a2 = wh + IEEE80211_ADDR2_OFF, *a3 = wh + IEEE80211_ADDR3_OFF;
    switch (ieee80211_fc_dir(wh)) {
    case IEEE80211_FC1_DIR_TODS:
        *da = a3;
        *sa = a2;
        break;
    case IEEE80211_FC1_DIR_FROMDS:
        *da = a1;
        *sa = a3;
        break;
    case IEEE80211_FC1_DIR_DSTODS:
        *da = a3;
        *sa = wh + IEEE80211_ADDR4_OFF;
        break;
    default:
        *da = a1;
        *sa = a2;
        break;
    }
}

// Frames without a QoS field count as TID 0, so they share that replay counter with QoS frames of
// TID 0.
extern "C" int ieee80211_frame_tid(const uint8_t *wh)
{
    return ieee80211_is_qosdata(wh) ? ieee80211_qos_tid(wh) : 0;
}

// Michael over a frame: a 16-byte pseudo header of destination, source, TID and three zero bytes
// comes first, then the body from the chain. On false mic is left unwritten.
extern "C" bool michael_mic_chain(const uint8_t key[8], const uint8_t *wh, struct mbuf *m, int off, int len,
                                  uint8_t mic[8])
{
    const uint8_t *da, *sa;
    ieee80211_frame_da_sa(wh, &da, &sa);
    uint8_t hdr[16] = {};
    std::memcpy(hdr, da, 6);
    std::memcpy(hdr + 6, sa, 6);
    hdr[12] = static_cast<uint8_t>(ieee80211_frame_tid(wh));
    struct michael_ctx c;
    michael_init(&c, key);
    michael_update(&c, hdr, sizeof hdr);
    if (!ieee80211_chain_each(m, off, len, [&](uint8_t *p, size_t n) { michael_update(&c, p, n); }))
        return false;
    michael_final(&c, mic);
    return true;
}
