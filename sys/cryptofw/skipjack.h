/*
 * SKIPJACK: the 64-bit block cipher with an 80-bit key as NIST published it (1998),
 * keyed as ten 256-byte tables so that each step of its G permutation is one lookup.
 */
#ifndef SYS_CRYPTOFW_SKIPJACK_H
#define SYS_CRYPTOFW_SKIPJACK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SKIPJACK_KEY_LEN   10
#define SKIPJACK_BLOCK_LEN 8

/* Table k holds F[x ^ key byte k]. */
void subkey_table_gen(const uint8_t *key, uint8_t **key_tables);
void skipjack_forwards(const uint8_t *plain, uint8_t *cipher, uint8_t **key_tables);
void skipjack_backwards(const uint8_t *cipher, uint8_t *plain, uint8_t **key_tables);

/* The driver's cipher row: the schedule is ten table pointers and the tables behind them. */
int skipjack_setkey(void **sched, const uint8_t *key, int len);
void skipjack_encrypt(void *sched, uint8_t *blk);
void skipjack_decrypt(void *sched, uint8_t *blk);
void skipjack_zerokey(void **sched);

#ifdef __cplusplus
}
#endif

#endif
