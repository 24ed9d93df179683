/*
 * AES-XCBC-MAC (RFC 3566): the CBC-MAC over AES-128 with the three derived keys, streaming,
 * the last block always held back for the final step.
 */
#ifndef SYS_CRYPTOFW_XCBC_MAC_H
#define SYS_CRYPTOFW_XCBC_MAC_H

#include <stddef.h>
#include <stdint.h>
#include <openssl/aes.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AES_XCBC_MAC_BLOCK_LEN 16
#define AES_XCBC_MAC_KEY_LEN   16

struct aesxcbc_ctx {
    uint8_t e[AES_XCBC_MAC_BLOCK_LEN];   /* the running value */
    uint8_t buf[AES_XCBC_MAC_BLOCK_LEN]; /* the pending block */
    size_t buflen;
    AES_KEY r_k1s; /* the schedule of K1, with its round count */
    uint8_t k2[AES_XCBC_MAC_BLOCK_LEN];
    uint8_t k3[AES_XCBC_MAC_BLOCK_LEN];
};

/* 0, or -1 when the key schedule cannot be made. */
int ah_aes_xcbc_mac_init(struct aesxcbc_ctx *ctx, const uint8_t *key);
void ah_aes_xcbc_mac_loop(struct aesxcbc_ctx *ctx, const uint8_t *data, uint16_t len);
/* Writes the 16-byte MAC and clears the context. */
int ah_aes_xcbc_mac_result(uint8_t *result, struct aesxcbc_ctx *ctx);

/* The driver's authenticator row. */
int AESXCBCMAC_setkey(void *ctx, const uint8_t *key, uint16_t len);
int AESXCBCMAC_Update(void *ctx, const uint8_t *data, uint16_t len);
void AESXCBCMAC_Final(uint8_t *result, void *ctx);

#ifdef __cplusplus
}
#endif

#endif
