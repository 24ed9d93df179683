/*
 * The crypto framework's algorithm descriptors in their least form, until the software crypto
 * driver defines them: what the key engine and the IPsec transforms read of a cipher, an
 * authenticator and a compressor. Every descriptor is a weak definition: the crypto
 * framework's own replaces it.
 */
#ifndef SYS_STANDIN_CRYPTOFW_XFORM_H
#define SYS_STANDIN_CRYPTOFW_XFORM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct enc_xform {
    uint32_t type;                 /* crypto algorithm number */
    const char *name;
    uint16_t blocksize;
    uint16_t minkey;               /* key bytes */
    uint16_t maxkey;
};

struct auth_hash {
    uint32_t type;
    const char *name;
    uint16_t keysize;              /* bytes; 0: any */
    uint16_t hashsize;
    uint16_t authsize;             /* bytes of the result that are kept */
    uint16_t ctxsize;
};

struct comp_algo {
    uint32_t type;
    const char *name;
    uint32_t minlen;               /* shorter payloads are not worth compressing */
};

extern const struct enc_xform enc_xform_des, enc_xform_3des, enc_xform_blf, enc_xform_cast5, enc_xform_skipjack,
    enc_xform_rijndael128, enc_xform_arc4, enc_xform_null;
extern const struct auth_hash auth_hash_hmac_md5_96, auth_hash_hmac_sha1_96, auth_hash_hmac_ripemd_160_96,
    auth_hash_key_md5, auth_hash_key_sha1, auth_hash_md5, auth_hash_sha1, auth_hash_hmac_sha2_256,
    auth_hash_hmac_sha2_384, auth_hash_hmac_sha2_512, auth_hash_null, auth_hash_aes_xcbc_mac;
extern const struct comp_algo comp_algo_deflate;

#ifdef __cplusplus
}
#endif

#endif
