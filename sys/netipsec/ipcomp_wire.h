/*
 * The IP payload compression header on the wire (RFC 3173): next header, flags, and the
 * compression parameter index. CPIs below 256 are well known and name the algorithm (2:
 * deflate, RFC 2394); larger ones are negotiated. Nothing here knows a packet buffer; plain C.
 */
#ifndef SYS_NETIPSEC_IPCOMP_WIRE_H
#define SYS_NETIPSEC_IPCOMP_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include "plat/byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IPCOMPH_NXT    0 /* u8 next header */
#define IPCOMPH_FLAGS  1 /* u8, 0 */
#define IPCOMPH_CPI    2 /* u16 */
#define IPCOMP_HDR_LEN 4

#define IPCOMP_CPI_DEFLATE 2
/* CPIs below this are well known (or reserved): they name an algorithm. */
#define IPCOMP_CPI_NEGOTIATED_MIN 256

static inline uint8_t ipcomph_nxt(const void *h)
{
    return ((const uint8_t *)h)[IPCOMPH_NXT];
}
static inline uint8_t ipcomph_flags(const void *h)
{
    return ((const uint8_t *)h)[IPCOMPH_FLAGS];
}
static inline uint16_t ipcomph_cpi(const void *h)
{
    return get_be16(h, IPCOMPH_CPI);
}

/* The SPI, as an SA stores it (network order), that a CPI stands for: 00 00 then the CPI. */
static inline uint32_t ipcomp_cpi_to_spi_raw(uint16_t cpi)
{
    return hton32((uint32_t)cpi);
}

static inline void ipcomp_put_header(void *h, uint8_t nxt, uint16_t cpi)
{
    uint8_t *p = (uint8_t *)h;
    p[IPCOMPH_NXT] = nxt;
    p[IPCOMPH_FLAGS] = 0;
    put_be16(p, IPCOMPH_CPI, cpi);
}

#ifdef __cplusplus
}
#endif

#endif
