// AES-XCBC-MAC-96 (RFC 3566) over libcrypto's AES-128 block encryption. The context holds a plain
// key schedule, so that the software driver can copy a keyed context per request.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "sys/cryptofw/xcbc_mac.h"

#include <cstring>
#include <openssl/crypto.h>

namespace {

// Computes a CBC-MAC with AES-128 over data that arrives in chunks of any length. Init derives
// three keys from the caller's key, the loop function absorbs blocks into the running value, and
// the result function finishes with the second or third key. The last block seen always waits in
// the context's buffer, because only the result function knows that no more data follows. The
// driver entries at the end just cast the context and forward.
constexpr size_t B = AES_XCBC_MAC_BLOCK_LEN;

inline void xor_into(uint8_t *dst, const uint8_t *src)
{
    for (size_t i = 0; i < B; i++)
        dst[i] ^= src[i];
}

// E = E_K1(E XOR block)
inline void absorb(struct aesxcbc_ctx *ctx, const uint8_t *block)
{
    xor_into(ctx->e, block);
    AES_encrypt(ctx->e, ctx->e, &ctx->r_k1s);
}

}  // namespace

extern "C" {

int ah_aes_xcbc_mac_init(struct aesxcbc_ctx *ctx, const uint8_t *key)
{
    static const uint8_t k1seed[B] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    static const uint8_t k2seed[B] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
    static const uint8_t k3seed[B] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
    std::memset(ctx, 0, sizeof *ctx);
    AES_KEY r_ks;
    if (AES_set_encrypt_key(key, 128, &r_ks) != 0)
        return -1;
    uint8_t k1[B];
    // The caller's key only encrypts the three seeds. K1 then enciphers the data, while K2 and K3
    // are kept for the last block.
    AES_encrypt(k1seed, k1, &r_ks);
    AES_encrypt(k2seed, ctx->k2, &r_ks);
    AES_encrypt(k3seed, ctx->k3, &r_ks);
    OPENSSL_cleanse(&r_ks, sizeof r_ks);
    int err = AES_set_encrypt_key(k1, 128, &ctx->r_k1s);
    OPENSSL_cleanse(k1, sizeof k1);
    return err == 0 ? 0 : -1;
}

void ah_aes_xcbc_mac_loop(struct aesxcbc_ctx *ctx, const uint8_t *data, uint16_t len)
{
    if (len == 0)
        return;
    // More data has arrived, so the full block held back is not the last and can go in.
    if (ctx->buflen == B) {
        absorb(ctx, ctx->buf);
        ctx->buflen = 0;
    }
    size_t n = len;
    if (ctx->buflen + n <= B) {
        std::memcpy(ctx->buf + ctx->buflen, data, n);
        ctx->buflen += n;
        return;
    }
    if (ctx->buflen != 0) {
        size_t fill = B - ctx->buflen;
        std::memcpy(ctx->buf + ctx->buflen, data, fill);
        absorb(ctx, ctx->buf);
        ctx->buflen = 0;
        data += fill;
        n -= fill;
    }
    // Every full block but the data's last (full or not) goes in now.
    while (n > B) {
        absorb(ctx, data);
        data += B;
        n -= B;
    }
    // Between 1 and 16 bytes remain. With 10 bytes pending and 40 new ones, 6 fill the buffer, two
    // blocks go straight in and 2 stay pending.
    std::memcpy(ctx->buf, data, n);
    ctx->buflen = n;
}

int ah_aes_xcbc_mac_result(uint8_t *result, struct aesxcbc_ctx *ctx)
{
    if (ctx->buflen == B) {
        xor_into(ctx->buf, ctx->k2);
    } else {
        // At most 15 bytes are pending, so the marker always fits; an empty message becomes 0x80
        // and fifteen zeros.
        ctx->buf[ctx->buflen] = 0x80;
        std::memset(ctx->buf + ctx->buflen + 1, 0, B - ctx->buflen - 1);
        xor_into(ctx->buf, ctx->k3);
    }
    absorb(ctx, ctx->buf);
    std::memcpy(result, ctx->e, B);
    // This clears the keys too, so the context must be keyed or copied afresh before another MAC.
    OPENSSL_cleanse(ctx, sizeof *ctx);
    return 0;
}

int AESXCBCMAC_setkey(void *ctx, const uint8_t *key, uint16_t)
{
    return ah_aes_xcbc_mac_init(static_cast<struct aesxcbc_ctx *>(ctx), key);
}

int AESXCBCMAC_Update(void *ctx, const uint8_t *data, uint16_t len)
{
    ah_aes_xcbc_mac_loop(static_cast<struct aesxcbc_ctx *>(ctx), data, len);
    return 0;
}

void AESXCBCMAC_Final(uint8_t *result, void *ctx)
{
    ah_aes_xcbc_mac_result(result, static_cast<struct aesxcbc_ctx *>(ctx));
}

}  // extern "C"
