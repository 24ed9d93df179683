/*
 * The Authentication Header on the wire (RFC 4302, and the older form without a sequence
 * number, RFC 1826): the header, its length field, and which IPv4 options keep their bytes in
 * the authenticated copy of a header. Nothing here knows a packet buffer or a security
 * association, so the format can be checked on byte fixtures and fuzzed alone; plain C.
 *
 *   next header (1) | payload length (1) | reserved (2) | SPI (4) | sequence number (4, new
 *   form only) | authentication data
 */
#ifndef SYS_NETIPSEC_AH_WIRE_H
#define SYS_NETIPSEC_AH_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "plat/byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AHH_NXT        0  /* u8 next header */
#define AHH_LEN        1  /* u8 payload length: 32-bit words of the whole header less 2 */
#define AHH_RSVD       2  /* u16, 0 */
#define AHH_SPI        4  /* u32, as the SA stores it (network order) */
#define AHH_SEQ        8  /* u32 sequence number (new AH) */
#define AH_NEW_HDR_LEN 12 /* without the authentication data */
#define AH_OLD_HDR_LEN 8
#define AH_ICV_LEN     12 /* new AH: every authenticator keeps 96 bits */
#define AH_OLD_ICV_LEN 16 /* old AH */
/* The most an AH header takes, authentication data included. */
#define AH_MAX_HDR_LEN 28

static inline uint8_t ahh_nxt(const void *h)
{
    return ((const uint8_t *)h)[AHH_NXT];
}
static inline uint8_t ahh_len(const void *h)
{
    return ((const uint8_t *)h)[AHH_LEN];
}
static inline uint32_t ahh_spi_raw(const void *h)
{
    uint32_t v;
    memcpy(&v, (const uint8_t *)h + AHH_SPI, sizeof v);
    return v;
}
static inline uint32_t ahh_seq(const void *h)
{
    return get_be32(h, AHH_SEQ);
}

/* The bytes of a whole header its length field names. */
static inline unsigned ahh_total_len(uint8_t lenfield)
{
    return ((unsigned)lenfield + 2u) * 4u;
}
/* The length field of a header of `total` bytes (a multiple of 4, at least 8). */
static inline uint8_t ah_lenfield(unsigned total)
{
    return (uint8_t)((total - 8u) / 4u);
}

/* Writes the fixed part of a header; the sequence number only when seq_present. */
static inline void ah_put_header(void *h, uint8_t nxt, unsigned total, uint32_t spi_net, int seq_present, uint32_t seq)
{
    uint8_t *p = (uint8_t *)h;
    p[AHH_NXT] = nxt;
    p[AHH_LEN] = ah_lenfield(total);
    p[AHH_RSVD] = 0;
    p[AHH_RSVD + 1] = 0;
    memcpy(p + AHH_SPI, &spi_net, 4);
    if (seq_present)
        put_be32(p, AHH_SEQ, seq);
}

/*
 * IPv4 options whose bytes take part in the authentication as they are (RFC 4302 A.1):
 * security (0x82), extended security (0x85), commercial security (0x86), router alert (0x94)
 * and selective directed broadcast (0x95). Every other option is zeroed in the authenticated
 * copy; the source routes give the final destination first.
 */
static inline int ah_ipv4_option_immutable(uint8_t type)
{
    return type == 0x82 || type == 0x85 || type == 0x86 || type == 0x94 || type == 0x95;
}
#define AH_IPOPT_LSRR 0x83
#define AH_IPOPT_SSRR 0x89

#ifdef __cplusplus
}
static_assert(AH_NEW_HDR_LEN == AHH_SEQ + 4, "the sequence number ends the new header");
static_assert(AH_NEW_HDR_LEN + AH_ICV_LEN == AH_OLD_HDR_LEN + AH_OLD_ICV_LEN, "both forms take 24 bytes");
#endif

#endif
