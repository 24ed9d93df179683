/*
 * The Encapsulating Security Payload on the wire (RFC 4303, and the older form without a
 * sequence number, RFC 1827): the header, the trailer behind the padding and the padding's
 * arithmetic. Nothing here knows a packet buffer or a security association, so the format can
 * be checked on byte fixtures and fuzzed alone; plain C.
 *
 *   SPI (4) | sequence number (4, new form only) | IV (cipher block) | payload | padding |
 *   pad length (1) | next header (1) | ICV (12, when authenticated)
 */
#ifndef SYS_NETIPSEC_ESP_WIRE_H
#define SYS_NETIPSEC_ESP_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "plat/byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The header. */
#define ESPH_SPI        0 /* u32, as the SA stores it (network order) */
#define ESPH_SEQ        4 /* u32 sequence number (new ESP) */
#define ESP_NEW_HDR_LEN 8 /* SPI and sequence number */
#define ESP_OLD_HDR_LEN 4 /* SPI only */

/* The trailer that ends the encrypted part: pad length, then next header. */
#define ESP_TRAILER_LEN 2
#define ESPT_PADLEN     0
#define ESPT_NXT        1

/* Every authenticator the transforms offer keeps 96 bits. */
#define ESP_ICV_LEN 12

/* The largest cipher block (and IV) of the ciphers ESP takes: AES. */
#define ESP_MAX_IVLEN 16

static inline uint32_t esph_spi_raw(const void *h)
{
    uint32_t v;
    memcpy(&v, (const uint8_t *)h + ESPH_SPI, sizeof v);
    return v;
}
static inline uint32_t esph_spi(const void *h)
{
    return get_be32(h, ESPH_SPI);
}
static inline uint32_t esph_seq(const void *h)
{
    return get_be32(h, ESPH_SEQ);
}
static inline void esph_set_spi_raw(void *h, uint32_t spi_net)
{
    memcpy((uint8_t *)h + ESPH_SPI, &spi_net, 4);
}
static inline void esph_set_seq(void *h, uint32_t seq)
{
    put_be32(h, ESPH_SEQ, seq);
}

/*
 * Padding for a payload of rlen bytes under a cipher block of blk bytes: the padding bytes
 * plus the 2-byte trailer, so that payload, padding and trailer fill whole blocks.
 */
static inline unsigned esp_pad_and_trailer(unsigned rlen, unsigned blk)
{
    return ((blk - ((rlen + ESP_TRAILER_LEN) % blk)) % blk) + ESP_TRAILER_LEN;
}

/* Self-describing padding (RFC 4303 2.4): 1, 2, 3, ... */
static inline void esp_pad_sequential(uint8_t *pad, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        pad[i] = (uint8_t)(i + 1);
}

/*
 * A received trailer whose padding was sequential: the pad length is 0, or the last padding
 * byte (the one in front of the pad length) equals it.
 */
static inline int esp_pad_consistent(uint8_t last_pad_byte, uint8_t padlen)
{
    return padlen == 0 || last_pad_byte == padlen;
}

#ifdef __cplusplus
}
static_assert(ESP_NEW_HDR_LEN == ESPH_SEQ + 4, "the sequence number ends the new header");
#endif

#endif
