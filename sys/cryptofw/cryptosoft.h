/*
 * The software crypto driver: every symmetric operation of the framework done in the calling
 * thread, synchronously inside crypto_dispatch. Block ciphers and hashes are libcrypto's
 * one-block operations and contexts; CBC over buffer pieces, HMAC, the keyed hashes and the
 * compression step are the driver's own.
 */
#ifndef SYS_CRYPTOFW_CRYPTOSOFT_H
#define SYS_CRYPTOFW_CRYPTOSOFT_H

#include <stddef.h>
#include <stdint.h>

#include "sys/cryptofw/crypto.h"
#include "sys/cryptofw/xform.h"

#ifdef __cplusplus
extern "C" {
#endif

struct uio;

/* A cipher of the driver: one-block operations in place over its key schedule. */
struct swcr_enc_xform {
    const struct enc_xform *xf;
    void (*encrypt)(void *sched, uint8_t *blk);
    void (*decrypt)(void *sched, uint8_t *blk);
    int (*setkey)(void **sched, const uint8_t *key, int len); /* errno */
    void (*zerokey)(void **sched);
    /* Optional: CBC in place over len bytes (whole blocks) chained from iv, which is left holding
       the chaining value of the block after them. Null where the driver goes block by block. */
    void (*cbc)(void *sched, uint8_t *p, size_t len, uint8_t *iv, int enc);
};

/* A hash or MAC of the driver over a context of the descriptor's size. */
struct swcr_auth_hash {
    const struct auth_hash *xf;
    uint16_t blocksize; /* the hash's block, for HMAC padding */
    void (*init)(void *ctx);
    int (*update)(void *ctx, const uint8_t *buf, uint16_t len);
    void (*final)(uint8_t *result, void *ctx);
    int (*setkey)(void *ctx, const uint8_t *key, uint16_t len); /* XCBC-MAC only; 0 or -1 */
};

struct swcr_comp_algo {
    const struct comp_algo *xf;
    uint32_t (*compress)(const uint8_t *data, uint32_t len, uint8_t **out);
    uint32_t (*decompress)(const uint8_t *data, uint32_t len, uint8_t **out);
};

extern const struct swcr_enc_xform swcr_enc_xform_des;
extern const struct swcr_enc_xform swcr_enc_xform_3des;
extern const struct swcr_enc_xform swcr_enc_xform_blf;
extern const struct swcr_enc_xform swcr_enc_xform_cast5;
extern const struct swcr_enc_xform swcr_enc_xform_skipjack;
extern const struct swcr_enc_xform swcr_enc_xform_rijndael128;
extern const struct swcr_enc_xform swcr_enc_xform_null;

extern const struct swcr_auth_hash swcr_auth_hash_hmac_md5_96;
extern const struct swcr_auth_hash swcr_auth_hash_hmac_sha1_96;
extern const struct swcr_auth_hash swcr_auth_hash_hmac_ripemd_160_96;
extern const struct swcr_auth_hash swcr_auth_hash_key_md5;
extern const struct swcr_auth_hash swcr_auth_hash_key_sha1;
extern const struct swcr_auth_hash swcr_auth_hash_md5;
extern const struct swcr_auth_hash swcr_auth_hash_sha1;
extern const struct swcr_auth_hash swcr_auth_hash_hmac_sha2_256;
extern const struct swcr_auth_hash swcr_auth_hash_hmac_sha2_384;
extern const struct swcr_auth_hash swcr_auth_hash_hmac_sha2_512;
extern const struct swcr_auth_hash swcr_auth_hash_null;
extern const struct swcr_auth_hash swcr_auth_hash_aes_xcbc_mac;

extern const struct swcr_comp_algo swcr_comp_algo_deflate;

/* The row of a cipher number (null for ARC4 and anything else). */
const struct swcr_enc_xform *swcr_enc_lookup(uint32_t alg);

/* One element of a session: what one crypto_session_init element became. */
struct swcr_data {
    uint32_t sw_alg;
    union {
        void *sw_kschedule; /* cipher */
        void *sw_ictx;      /* authenticator: the inner context */
        uint32_t sw_size;   /* compressor: the last result's size */
    };
    union {
        const struct swcr_enc_xform *sw_exf; /* cipher */
        void *sw_octx;                       /* HMAC: the outer context */
        uint8_t *sw_key;                     /* keyed hash: a copy of the key */
        const struct swcr_comp_algo *sw_cxf; /* compressor */
    };
    uint32_t sw_klen; /* keyed hash: key bytes */
    const struct swcr_auth_hash *sw_axf;
    struct swcr_data *sw_next;
};

#define SWCR_SESSIONS_INITIAL 32

extern struct swcr_data **swcr_sessions;
extern uint32_t swcr_sesnum;
extern int32_t swcr_id;

void swcryptoattach(int n);
int swcr_newsession(void *arg, uint32_t *sid, struct crypto_session_init *cri);
int swcr_freesession(void *arg, uint64_t tid);
int swcr_process(void *arg, struct cryptop *crp, int hint);

/* Regions of a struct uio of iovecs. Broken regions are programming errors and stop the process:
   the driver checks what it is given first. */
void cuio_copydata(struct uio *uio, int off, int len, void *cp);
void cuio_copyback(struct uio *uio, int off, int len, const void *cp);
int cuio_getptr(struct uio *uio, int loc, int *off);
int cuio_apply(struct uio *uio, int off, int len, int (*f)(void *arg, void *data, unsigned len), void *arg);

#ifdef __cplusplus
}
#endif

#endif
