/*
 * The algorithm descriptors of the crypto framework: what a cipher, an authenticator or a
 * compressor is (block size, key sizes, result sizes). The software driver implements them; the
 * IPsec transforms and /dev/crypto read them to check keys and lay packets out.
 */
#ifndef SYS_CRYPTOFW_XFORM_H
#define SYS_CRYPTOFW_XFORM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct enc_xform {
    uint32_t type; /* CRYPTO_* */
    const char *name;
    uint16_t blocksize;
    uint16_t minkey; /* bytes */
    uint16_t maxkey;
};

struct auth_hash {
    uint32_t type;
    const char *name;
    uint16_t keysize;  /* bytes; 0 for plain hashes */
    uint16_t hashsize; /* bytes of the full result */
    uint16_t authsize; /* bytes of the result that are kept */
    uint16_t ctxsize;  /* bytes of the hash's context record */
};

struct comp_algo {
    uint32_t type;
    const char *name;
    uint32_t minlen; /* shorter payloads are not worth compressing */
};

/* Every HMAC and the XCBC-MAC keep 96 bits of their result. */
#define AH_HMAC_HASHLEN 12
/* The longest result of any authenticator, and the longest hash block. */
#define AALG_MAX_RESULT_LEN 64
#define HMAC_MAX_BLOCK_LEN  128
#define HMAC_IPAD_VAL       0x36
#define HMAC_OPAD_VAL       0x5c

extern const struct enc_xform enc_xform_des;
extern const struct enc_xform enc_xform_3des;
extern const struct enc_xform enc_xform_blf;
extern const struct enc_xform enc_xform_cast5;
extern const struct enc_xform enc_xform_skipjack;
extern const struct enc_xform enc_xform_rijndael128;
extern const struct enc_xform enc_xform_arc4;
extern const struct enc_xform enc_xform_null;

extern const struct auth_hash auth_hash_hmac_md5_96;
extern const struct auth_hash auth_hash_hmac_sha1_96;
extern const struct auth_hash auth_hash_hmac_ripemd_160_96;
extern const struct auth_hash auth_hash_key_md5;
extern const struct auth_hash auth_hash_key_sha1;
extern const struct auth_hash auth_hash_md5;
extern const struct auth_hash auth_hash_sha1;
extern const struct auth_hash auth_hash_hmac_sha2_256;
extern const struct auth_hash auth_hash_hmac_sha2_384;
extern const struct auth_hash auth_hash_hmac_sha2_512;
extern const struct auth_hash auth_hash_null;
extern const struct auth_hash auth_hash_aes_xcbc_mac;

extern const struct comp_algo comp_algo_deflate;

/* The descriptor of a cipher number, or null. */
const struct enc_xform *enc_xform_lookup(uint32_t alg);
/* The descriptor of an authenticator number; for HMAC-SHA2 the key length (bytes) picks the
   variant (32, 48, 64). Null when there is none. */
const struct auth_hash *auth_hash_lookup(uint32_t alg, uint32_t keylen);

#ifdef __cplusplus
}
#endif

#endif
