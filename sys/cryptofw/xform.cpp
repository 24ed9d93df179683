// The algorithm descriptors, and the software driver's rows over them: libcrypto's one-block
// cipher operations and hash contexts, SKIPJACK, AES-XCBC-MAC and deflate of our own.
//
// DES, Blowfish, CAST-128 and the hashes use libcrypto's plain key schedules and contexts
// (records that a session copies per request). AES goes through an EVP context, whose block
// operation uses the processor's AES instructions; its plain key schedule does not.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "sys/cryptofw/xform.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <openssl/blowfish.h>
#include <openssl/cast.h>
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/ripemd.h>
#include <openssl/sha.h>

#include "sys/cryptofw/crypto.h"
#include "sys/cryptofw/cryptosoft.h"
#include "sys/cryptofw/deflate.h"
#include "sys/cryptofw/skipjack.h"
#include "sys/cryptofw/xcbc_mac.h"
#include "sys/mem/malloc.h"

extern "C" {

// Describes the supported algorithms and ties them to the functions that carry them out. The plain
// descriptors come first; the driver's rows near the end point at them and add block functions,
// hash steps or compression calls, and the lookup functions turn an algorithm number into a
// descriptor or a row. A cipher's setkey makes the schedule, its block functions work in place
// with it, and its zerokey releases it and nulls the pointer. Hash functions work instead in a
// context the caller supplies. All tables are constant, so changing state lives only in schedules
// and contexts.
const struct enc_xform enc_xform_des = {CRYPTO_DES_CBC, "DES", 8, 8, 8};
const struct enc_xform enc_xform_3des = {CRYPTO_3DES_CBC, "3DES", 8, 24, 24};
// The last two numbers are the key bounds in bytes that blf_setkey checks itself. DES, 3DES and
// CAST-128 repeat their bounds in the same way, so a change has to be made in both places.
const struct enc_xform enc_xform_blf = {CRYPTO_BLF_CBC, "Blowfish", 8, 5, 56};
const struct enc_xform enc_xform_cast5 = {CRYPTO_CAST_CBC, "CAST-128", 8, 5, 16};
const struct enc_xform enc_xform_skipjack = {CRYPTO_SKIPJACK_CBC, "Skipjack", 8, 10, 10};
const struct enc_xform enc_xform_rijndael128 = {CRYPTO_RIJNDAEL128_CBC, "Rijndael-128/AES", 16, 8, 32};
// A descriptor without a driver row: enc_xform_lookup returns it directly, while swcr_enc_lookup
// answers null for this algorithm.
const struct enc_xform enc_xform_arc4 = {CRYPTO_ARC4, "ARC4", 1, 1, 32};
const struct enc_xform enc_xform_null = {CRYPTO_NULL_CBC, "NULL", 4, 0, 256};

// MD5 produces 16 bytes; the 12 is the 96-bit tag that the name refers to.
const struct auth_hash auth_hash_hmac_md5_96 = {CRYPTO_MD5_HMAC, "HMAC-MD5", 16, 16, 12, sizeof(MD5_CTX)};
const struct auth_hash auth_hash_hmac_sha1_96 = {CRYPTO_SHA1_HMAC, "HMAC-SHA1", 20, 20, 12, sizeof(SHA_CTX)};
const struct auth_hash auth_hash_hmac_ripemd_160_96 = {CRYPTO_RIPEMD160_HMAC, "HMAC-RIPEMD-160", 20, 20, 12,
                                                       sizeof(RIPEMD160_CTX)};
const struct auth_hash auth_hash_key_md5 = {CRYPTO_MD5_KPDK, "Keyed MD5", 0, 16, 16, sizeof(MD5_CTX)};
const struct auth_hash auth_hash_key_sha1 = {CRYPTO_SHA1_KPDK, "Keyed SHA1", 0, 20, 20, sizeof(SHA_CTX)};
const struct auth_hash auth_hash_md5 = {CRYPTO_MD5, "MD5", 0, 16, 16, sizeof(MD5_CTX)};
const struct auth_hash auth_hash_sha1 = {CRYPTO_SHA1, "SHA1", 0, 20, 20, sizeof(SHA_CTX)};
const struct auth_hash auth_hash_hmac_sha2_256 = {CRYPTO_SHA2_HMAC, "HMAC-SHA2", 32, 32, 12, sizeof(SHA256_CTX)};
// The three SHA-2 descriptors share one algorithm number and are told apart by key length in
// auth_hash_lookup. libcrypto runs SHA-384 in a SHA512_CTX, hence the context size.
const struct auth_hash auth_hash_hmac_sha2_384 = {CRYPTO_SHA2_HMAC, "HMAC-SHA2-384", 48, 48, 12, sizeof(SHA512_CTX)};
const struct auth_hash auth_hash_hmac_sha2_512 = {CRYPTO_SHA2_HMAC, "HMAC-SHA2-512", 64, 64, 12, sizeof(SHA512_CTX)};
const struct auth_hash auth_hash_null = {CRYPTO_NULL_HMAC, "NULL-HMAC", 0, 0, 12, sizeof(uint32_t)};
const struct auth_hash auth_hash_aes_xcbc_mac = {CRYPTO_AES_XCBC_MAC_96,    "AES-XCBC-MAC", 16, 16, 12,
                                                 sizeof(struct aesxcbc_ctx)};

const struct comp_algo comp_algo_deflate = {CRYPTO_DEFLATE_COMP, "Deflate", 90};

}  // extern "C"

// The context embeds libcrypto's AES_KEY, so its size is not fixed here; the build stops if it
// outgrows the field.
static_assert(sizeof(struct aesxcbc_ctx) <= UINT16_MAX, "context sizes are 16-bit");

namespace {

// ---- ciphers --------------------------------------------------------------------------------

// A zeroed schedule of n bytes, or ENOMEM.
int new_schedule(void **sched, size_t n)
{
    *sched = malloc_bsd(n, M_CRYPTO_DATA, M_ZERO);
    // On failure *sched is left null, which the zerokey functions accept as nothing to release.
    return *sched != nullptr ? 0 : ENOMEM;
}

// N has to equal the size that the matching setkey allocated. The rows below supply it, so a
// change to a schedule's size must be made in the row as well, or the wipe covers the wrong number
// of bytes.
template <size_t N>
void zero_schedule(void **sched)
{
    if (*sched == nullptr)
        return;
    OPENSSL_cleanse(*sched, N);
    free_bsd(*sched, M_CRYPTO_DATA);
    *sched = nullptr;
}

// libcrypto's key type drops the const its functions keep.
const_DES_cblock *des_block(const uint8_t *key)
{
    return reinterpret_cast<const_DES_cblock *>(const_cast<uint8_t *>(key));
}

int des_setkey(void **sched, const uint8_t *key, int len)
{
    if (len != 8)
        return EINVAL;
    if (int err = new_schedule(sched, sizeof(DES_key_schedule)))
        return err;
    // The unchecked call takes any eight bytes, without testing parity or looking for weak keys,
    // so there is no failure to pass on.
    DES_set_key_unchecked(des_block(key), static_cast<DES_key_schedule *>(*sched));
    return 0;
}

void des_encrypt(void *sched, uint8_t *blk)
{
    // One block, read and written in place. No chaining happens here: the same block under the
    // same schedule gives the same result every time.
    DES_ecb_encrypt(reinterpret_cast<const_DES_cblock *>(blk), reinterpret_cast<DES_cblock *>(blk),
                    static_cast<DES_key_schedule *>(sched), DES_ENCRYPT);
}

void des_decrypt(void *sched, uint8_t *blk)
{
    DES_ecb_encrypt(reinterpret_cast<const_DES_cblock *>(blk), reinterpret_cast<DES_cblock *>(blk),
                    static_cast<DES_key_schedule *>(sched), DES_DECRYPT);
}

// Triple DES: three schedules from key bytes 0-7, 8-15 and 16-23, encrypt-decrypt-encrypt.
int des3_setkey(void **sched, const uint8_t *key, int len)
{
    if (len != 24)
        return EINVAL;
    if (int err = new_schedule(sched, 3 * sizeof(DES_key_schedule)))
        return err;
    // Three schedules side by side in one allocation; the 3DES row wipes 3 *
    // sizeof(DES_key_schedule) to match.
    auto *ks = static_cast<DES_key_schedule *>(*sched);
    for (int i = 0; i < 3; i++)
        DES_set_key_unchecked(des_block(key + 8 * i), &ks[i]);
    return 0;
}

void des3_encrypt(void *sched, uint8_t *blk)
{
    auto *ks = static_cast<DES_key_schedule *>(sched);
    DES_ecb3_encrypt(reinterpret_cast<const_DES_cblock *>(blk), reinterpret_cast<DES_cblock *>(blk), &ks[0], &ks[1],
                     &ks[2], DES_ENCRYPT);
}

void des3_decrypt(void *sched, uint8_t *blk)
{
    auto *ks = static_cast<DES_key_schedule *>(sched);
    // The schedules are passed in the same order as for encryption. With DES_DECRYPT the library
    // itself applies them in reverse, so swapping them here would break decryption.
    DES_ecb3_encrypt(reinterpret_cast<const_DES_cblock *>(blk), reinterpret_cast<DES_cblock *>(blk), &ks[0], &ks[1],
                     &ks[2], DES_DECRYPT);
}

int blf_setkey(void **sched, const uint8_t *key, int len)
{
    // Checked before the allocation, so a refused key leaves *sched as it was.
    if (len < 5 || len > 56)
        return EINVAL;
    if (int err = new_schedule(sched, sizeof(BF_KEY)))
        return err;
    // The real length matters, because Blowfish repeats the key's bytes cyclically over its
    // subkeys; padding a short key with zeros would give a different schedule.
    BF_set_key(static_cast<BF_KEY *>(*sched), len, key);
    return 0;
}

void blf_encrypt(void *sched, uint8_t *blk)
{
    BF_ecb_encrypt(blk, blk, static_cast<BF_KEY *>(sched), BF_ENCRYPT);
}

void blf_decrypt(void *sched, uint8_t *blk)
{
    BF_ecb_encrypt(blk, blk, static_cast<BF_KEY *>(sched), BF_DECRYPT);
}

int cast5_setkey(void **sched, const uint8_t *key, int len)
{
    if (len < 5 || len > 16)
        return EINVAL;
    if (int err = new_schedule(sched, sizeof(CAST_KEY)))
        return err;
    // The length also selects the round count: CAST-128 uses 12 rounds for keys of up to 10 bytes
    // and 16 for longer ones. A key padded to 16 bytes would therefore not be equivalent.
    CAST_set_key(static_cast<CAST_KEY *>(*sched), len, key);
    return 0;
}

void cast5_encrypt(void *sched, uint8_t *blk)
{
    CAST_ecb_encrypt(blk, blk, static_cast<CAST_KEY *>(sched), CAST_ENCRYPT);
}

void cast5_decrypt(void *sched, uint8_t *blk)
{
    CAST_ecb_encrypt(blk, blk, static_cast<CAST_KEY *>(sched), CAST_DECRYPT);
}

// AES: one EVP context per direction in ECB mode without padding, so that each call is one
// block operation (a block that straddles buffer pieces), and one per direction in CBC mode for
// the runs of whole blocks inside one piece, which libcrypto chains far faster than block calls.
struct aes_schedule {
    // The record holds only pointers. The key material lives inside the libcrypto contexts, so
    // releasing it means freeing each of them, which is why AES has its own zerokey instead of
    // zero_schedule.
    EVP_CIPHER_CTX *enc;
    EVP_CIPHER_CTX *dec;
    EVP_CIPHER_CTX *cbc_enc;
    EVP_CIPHER_CTX *cbc_dec;
};

// The key length in bytes picks the AES variant. Null for any other length is what aes_setkey
// turns into EINVAL.
const EVP_CIPHER *aes_ecb_for(int len)
{
    switch (len) {
    case 16:
        return EVP_aes_128_ecb();
    case 24:
        return EVP_aes_192_ecb();
    case 32:
        return EVP_aes_256_ecb();
    default:
        return nullptr;
    }
}

// Has to accept exactly the lengths aes_ecb_for does: aes_setkey tests only the ECB result for
// null, so a length added to one switch belongs in the other too.
const EVP_CIPHER *aes_cbc_for(int len)
{
    switch (len) {
    case 16:
        return EVP_aes_128_cbc();
    case 24:
        return EVP_aes_192_cbc();
    case 32:
        return EVP_aes_256_cbc();
    default:
        return nullptr;
    }
}

// A context of the cipher in the direction asked, key set and padding off; null on failure.
EVP_CIPHER_CTX *aes_context(const EVP_CIPHER *cipher, const uint8_t *key, int enc)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr)
        return nullptr;
    // No IV is given at this point: ECB has none, and aes_cbc sets one at the start of each run.
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, enc) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    return ctx;
}

void aes_zerokey(void **sched)
{
    // Also cleans up after a setkey that failed halfway. The record started zeroed, so contexts
    // that were never made are null, and EVP_CIPHER_CTX_free ignores null.
    auto *s = static_cast<aes_schedule *>(*sched);
    if (s == nullptr)
        return;
    // Each clears the key schedule it holds.
    for (EVP_CIPHER_CTX *ctx : {s->enc, s->dec, s->cbc_enc, s->cbc_dec})
        EVP_CIPHER_CTX_free(ctx);
    free_bsd(s, M_CRYPTO_DATA);
    *sched = nullptr;
}

int aes_setkey(void **sched, const uint8_t *key, int len)
{
    const EVP_CIPHER *cipher = aes_ecb_for(len);
    if (cipher == nullptr)
        return EINVAL;
    if (int err = new_schedule(sched, sizeof(aes_schedule)))
        return err;
    auto *s = static_cast<aes_schedule *>(*sched);
    const EVP_CIPHER *cbc = aes_cbc_for(len);
    // All four contexts are attempted before any is checked, so that one test and one cleanup path
    // cover every combination of failures.
    s->enc = aes_context(cipher, key, 1);
    s->dec = aes_context(cipher, key, 0);
    s->cbc_enc = aes_context(cbc, key, 1);
    s->cbc_dec = aes_context(cbc, key, 0);
    if (s->enc == nullptr || s->dec == nullptr || s->cbc_enc == nullptr || s->cbc_dec == nullptr) {
        // Frees whichever contexts were made and nulls *sched, so the caller has nothing to
        // release after ENOMEM.
        aes_zerokey(sched);
        return ENOMEM;
    }
    return 0;
}

// Runs CBC in place over len bytes, which must be a non-zero multiple of 16 because the last block
// is found at p + len - 16. On return iv holds the last ciphertext block, so a following run or
// single block can continue the chain. The IV is loaded into the schedule's own context, so two
// calls in the same direction on one schedule must not overlap.
void aes_cbc(void *sched, uint8_t *p, size_t len, uint8_t *iv, int enc)
{
    auto *s = static_cast<aes_schedule *>(sched);
    // Each direction has its own context because the key was expanded for that direction in
    // aes_setkey; later only the IV is replaced.
    EVP_CIPHER_CTX *ctx = enc ? s->cbc_enc : s->cbc_dec;
    uint8_t next[16];
    if (!enc)
        std::memcpy(next, p + len - 16, 16);  // decryption overwrites the last ciphertext block
    (void)EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, enc);
    (void)EVP_Cipher(ctx, p, p, static_cast<unsigned>(len));
    // The next IV is always ciphertext. After encryption it is already in the buffer: for 48
    // bytes, bytes 32 to 47. After decryption those bytes are plaintext, hence the copy saved
    // earlier.
    std::memcpy(iv, enc ? p + len - 16 : next, 16);
}

void aes_encrypt(void *sched, uint8_t *blk)
{
    (void)EVP_Cipher(static_cast<aes_schedule *>(sched)->enc, blk, blk, 16);
}

void aes_decrypt(void *sched, uint8_t *blk)
{
    (void)EVP_Cipher(static_cast<aes_schedule *>(sched)->dec, blk, blk, 16);
}

// Needs no schedule, so any key of any length succeeds and nothing is allocated. The null pointer
// is harmless because null_block never looks at it.
int null_setkey(void **sched, const uint8_t *, int)
{
    *sched = nullptr;
    return 0;
}

void null_block(void *, uint8_t *) {}
void null_zerokey(void **sched)
{
    *sched = nullptr;
}

// ---- hashes ---------------------------------------------------------------------------------

template <typename Ctx, int (*Init)(Ctx *)>
void hash_init(void *ctx)
{
    (void)Init(static_cast<Ctx *>(ctx));
}

// Adapts a libcrypto update function to the row's signature. The library's own result is dropped
// and 0 returned, so callers see success for these hashes in every case.
template <typename Ctx, int (*Update)(Ctx *, const void *, size_t)>
int hash_update(void *ctx, const uint8_t *buf, uint16_t len)
{
    (void)Update(static_cast<Ctx *>(ctx), buf, len);
    return 0;
}

// Writes the library's full digest, for example 20 bytes for SHA-1 even where the descriptor's tag
// is 12, so result needs room for all of it.
template <typename Ctx, int (*Final)(unsigned char *, Ctx *)>
void hash_final(uint8_t *result, void *ctx)
{
    (void)Final(result, static_cast<Ctx *>(ctx));
}

// Expands to the three functions a hash row takes, in the order init, update, final. Pfx is pasted
// onto the libcrypto names, so MD5 yields MD5_Init, MD5_Update and MD5_Final.
#define HASH_OPS(Ctx, Pfx) hash_init<Ctx, Pfx##_Init>, hash_update<Ctx, Pfx##_Update>, hash_final<Ctx, Pfx##_Final>
#define MD5_OPS            HASH_OPS(MD5_CTX, MD5)
#define SHA1_OPS           HASH_OPS(SHA_CTX, SHA1)
#define RMD160_OPS         HASH_OPS(RIPEMD160_CTX, RIPEMD160)
#define SHA256_OPS         HASH_OPS(SHA256_CTX, SHA256)
// The context type differs from the prefix because SHA-384 shares SHA-512's context; only the
// starting values and the digest length differ.
#define SHA384_OPS         HASH_OPS(SHA512_CTX, SHA384)
#define SHA512_OPS         HASH_OPS(SHA512_CTX, SHA512)

void null_init(void *) {}
int null_update(void *, const uint8_t *, uint16_t)
{
    return 0;
}
void null_final(uint8_t *result, void *)
{
    // The result does not depend on the data, but the buffer must still have room for
    // AH_HMAC_HASHLEN bytes.
    std::memset(result, 0, AH_HMAC_HASHLEN);
}

// Left empty because the derived keys sit in the same context as the running value.
// AESXCBCMAC_setkey has already cleared and keyed it, and resetting it here would lose the keys.
void xcbc_init(void *) {}

uint32_t deflate_row_compress(const uint8_t *data, uint32_t len, uint8_t **out)
{
    return deflate_compress(data, len, out);
}

uint32_t deflate_row_decompress(const uint8_t *data, uint32_t len, uint8_t **out)
{
    return deflate_decompress(data, len, out);
}

}  // namespace

extern "C" {

// The fields are the descriptor, encrypt, decrypt, setkey and zerokey. Encrypt and decrypt have
// the same type, so swapping them would still compile.
const struct swcr_enc_xform swcr_enc_xform_des = {&enc_xform_des, des_encrypt, des_decrypt, des_setkey,
                                                  zero_schedule<sizeof(DES_key_schedule)>};
const struct swcr_enc_xform swcr_enc_xform_3des = {&enc_xform_3des, des3_encrypt, des3_decrypt, des3_setkey,
                                                   zero_schedule<3 * sizeof(DES_key_schedule)>};
const struct swcr_enc_xform swcr_enc_xform_blf = {&enc_xform_blf, blf_encrypt, blf_decrypt, blf_setkey,
                                                  zero_schedule<sizeof(BF_KEY)>};
const struct swcr_enc_xform swcr_enc_xform_cast5 = {&enc_xform_cast5, cast5_encrypt, cast5_decrypt, cast5_setkey,
                                                    zero_schedule<sizeof(CAST_KEY)>};
const struct swcr_enc_xform swcr_enc_xform_skipjack = {&enc_xform_skipjack, skipjack_encrypt, skipjack_decrypt,
                                                       skipjack_setkey, skipjack_zerokey};
// The only row with a sixth function, the CBC run. In the other cipher rows that field is left out
// and so is null, and anything using it has to test for that first.
const struct swcr_enc_xform swcr_enc_xform_rijndael128 = {
    &enc_xform_rijndael128, aes_encrypt, aes_decrypt, aes_setkey, aes_zerokey, aes_cbc};
const struct swcr_enc_xform swcr_enc_xform_null = {&enc_xform_null, null_block, null_block, null_setkey, null_zerokey};

// The number after the descriptor is the hash's input block size, 64 bytes for MD5. The trailing
// null says there is no setkey function.
const struct swcr_auth_hash swcr_auth_hash_hmac_md5_96 = {&auth_hash_hmac_md5_96, 64, MD5_OPS, nullptr};
const struct swcr_auth_hash swcr_auth_hash_hmac_sha1_96 = {&auth_hash_hmac_sha1_96, 64, SHA1_OPS, nullptr};
const struct swcr_auth_hash swcr_auth_hash_hmac_ripemd_160_96 = {&auth_hash_hmac_ripemd_160_96, 64, RMD160_OPS,
                                                                 nullptr};
const struct swcr_auth_hash swcr_auth_hash_key_md5 = {&auth_hash_key_md5, 64, MD5_OPS, nullptr};
const struct swcr_auth_hash swcr_auth_hash_key_sha1 = {&auth_hash_key_sha1, 64, SHA1_OPS, nullptr};
const struct swcr_auth_hash swcr_auth_hash_md5 = {&auth_hash_md5, 64, MD5_OPS, nullptr};
const struct swcr_auth_hash swcr_auth_hash_sha1 = {&auth_hash_sha1, 64, SHA1_OPS, nullptr};
const struct swcr_auth_hash swcr_auth_hash_hmac_sha2_256 = {&auth_hash_hmac_sha2_256, 64, SHA256_OPS, nullptr};
// SHA-384 and SHA-512 take their input in 128-byte blocks, twice the size used by SHA-256.
const struct swcr_auth_hash swcr_auth_hash_hmac_sha2_384 = {&auth_hash_hmac_sha2_384, 128, SHA384_OPS, nullptr};
const struct swcr_auth_hash swcr_auth_hash_hmac_sha2_512 = {&auth_hash_hmac_sha2_512, 128, SHA512_OPS, nullptr};
const struct swcr_auth_hash swcr_auth_hash_null = {&auth_hash_null, 64, null_init, null_update, null_final, nullptr};
// The one hash row with a setkey function: this MAC is keyed by preparing its context, not by
// hashing key bytes as ordinary data.
const struct swcr_auth_hash swcr_auth_hash_aes_xcbc_mac = {
    &auth_hash_aes_xcbc_mac, 16, xcbc_init, AESXCBCMAC_Update, AESXCBCMAC_Final, AESXCBCMAC_setkey};

const struct swcr_comp_algo swcr_comp_algo_deflate = {&comp_algo_deflate, deflate_row_compress, deflate_row_decompress};

const struct enc_xform *enc_xform_lookup(uint32_t alg)
{
    switch (alg) {
    case CRYPTO_ARC4:
        return &enc_xform_arc4;
    default: {
        // Everything but ARC4 is answered through the driver's row, so a cipher added to
        // swcr_enc_lookup is found here without another case. An unknown number gives null.
        const struct swcr_enc_xform *row = swcr_enc_lookup(alg);
        return row != nullptr ? row->xf : nullptr;
    }
    }
}

// Finds the descriptor for an algorithm number, or null if there is none. The key length is looked
// at only for CRYPTO_SHA2_HMAC and ignored for the rest.
const struct auth_hash *auth_hash_lookup(uint32_t alg, uint32_t keylen)
{
    switch (alg) {
    case CRYPTO_MD5_HMAC:
        return &auth_hash_hmac_md5_96;
    case CRYPTO_SHA1_HMAC:
        return &auth_hash_hmac_sha1_96;
    case CRYPTO_RIPEMD160_HMAC:
        return &auth_hash_hmac_ripemd_160_96;
    case CRYPTO_MD5_KPDK:
        return &auth_hash_key_md5;
    case CRYPTO_SHA1_KPDK:
        return &auth_hash_key_sha1;
    case CRYPTO_MD5:
        return &auth_hash_md5;
    case CRYPTO_SHA1:
        return &auth_hash_sha1;
    case CRYPTO_SHA2_HMAC:
        // The length is in bytes and must match exactly: 48 selects SHA-384, while 40 matches
        // nothing and gives null.
        switch (keylen) {
        case 32:
            return &auth_hash_hmac_sha2_256;
        case 48:
            return &auth_hash_hmac_sha2_384;
        case 64:
            return &auth_hash_hmac_sha2_512;
        default:
            return nullptr;
        }
    case CRYPTO_NULL_HMAC:
        return &auth_hash_null;
    case CRYPTO_AES_XCBC_MAC_96:
        return &auth_hash_aes_xcbc_mac;
    default:
        return nullptr;
    }
}

// Finds the driver's row for a cipher, or null when there is none. The rows are static constants,
// so the pointer stays valid and is not to be freed.
const struct swcr_enc_xform *swcr_enc_lookup(uint32_t alg)
{
    switch (alg) {
    case CRYPTO_DES_CBC:
        return &swcr_enc_xform_des;
    case CRYPTO_3DES_CBC:
        return &swcr_enc_xform_3des;
    case CRYPTO_BLF_CBC:
        return &swcr_enc_xform_blf;
    case CRYPTO_CAST_CBC:
        return &swcr_enc_xform_cast5;
    case CRYPTO_SKIPJACK_CBC:
        return &swcr_enc_xform_skipjack;
    case CRYPTO_RIJNDAEL128_CBC:
        return &swcr_enc_xform_rijndael128;
    case CRYPTO_NULL_CBC:
        return &swcr_enc_xform_null;
    default:
        return nullptr;
    }
}

}  // extern "C"
