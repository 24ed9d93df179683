/*
 * The IPv4 header on the wire (RFC 791): named offsets, the field masks, the option numbers and
 * big-endian accessors over a byte pointer. Nothing here knows an mbuf or any other record of
 * the stack, so the layout can be checked on byte fixtures and fuzzed on its own; the logic of
 * input, output and options lives apart.
 *
 * Addresses come in two forms: iph_src/iph_dst give the four bytes as they stand in memory
 * (the network-order word that `in_addr` keeps), the _h forms a host-order value.
 */
#ifndef SYS_NETINET_IP_WIRE_H
#define SYS_NETINET_IP_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "plat/byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IPVERSION        4
#define IP_HDR_LEN       20       /* the header without options */
#define IP_HDR_MAXLEN    60       /* header length field 15 */
#define IP_MAXOPTLEN     40
#define IP_MAXPACKET     65535
#define IP_MAXTTL        255
#define IP_DEFTTL        64
#define IP_MSS           576      /* every host takes datagrams this long */

/* Offsets. */
#define IPH_VHL   0     /* u8: version (high nibble), header length in words (low) */
#define IPH_TOS   1     /* u8 */
#define IPH_LEN   2     /* u16: total length */
#define IPH_ID    4     /* u16: identification */
#define IPH_OFF   6     /* u16: flags and fragment offset in 8-byte units */
#define IPH_TTL   8     /* u8 */
#define IPH_P     9     /* u8: protocol */
#define IPH_SUM   10    /* u16: header checksum */
#define IPH_SRC   12    /* 4 bytes */
#define IPH_DST   16    /* 4 bytes */

/* The flags and offset word. */
#define IP_RF      0x8000u  /* reserved */
#define IP_DF      0x4000u  /* don't fragment */
#define IP_MF      0x2000u  /* more fragments */
#define IP_OFFMASK 0x1fffu

/* Options. Every option but end and no-op has a type, a length and data. */
#define IPOPT_EOL       0
#define IPOPT_NOP       1
#define IPOPT_RR        7       /* record route */
#define IPOPT_TS        68      /* timestamp */
#define IPOPT_SECURITY  130
#define IPOPT_LSRR      131     /* loose source route */
#define IPOPT_SATID     136
#define IPOPT_SSRR      137     /* strict source route */
#define IPOPT_RA        148     /* router alert */

#define IPOPT_COPIED(o) ((o) & 0x80)    /* copied into every fragment */

/* Offsets inside an option. */
#define IPOPT_OPTVAL    0
#define IPOPT_OLEN      1
#define IPOPT_OFFSET    2       /* the pointer of route and timestamp options (1-based) */
#define IPOPT_MINOFF    4       /* the smallest pointer of a route option */

/* The fourth byte of a timestamp option: overflow (high nibble) and flag (low nibble). */
#define IPOPT_TS_OVFL_FLG 3
#define IPOPT_TS_TSONLY     0
#define IPOPT_TS_TSANDADDR  1
#define IPOPT_TS_PRESPEC    3
#define IPOPT_TS_MINOFF     5
#define IPOPT_TS_MAXLEN     40

/* TOS bits. */
#define IPTOS_LOWDELAY    0x10
#define IPTOS_THROUGHPUT  0x08
#define IPTOS_RELIABILITY 0x04
#define IPTOS_ECN_MASK    0x03

static inline unsigned iph_version(const void *h) { return ((const uint8_t *)h)[IPH_VHL] >> 4; }
/* Header length in bytes. */
static inline unsigned iph_hlen(const void *h) { return (unsigned)(((const uint8_t *)h)[IPH_VHL] & 0x0f) << 2; }
static inline uint8_t  iph_tos(const void *h) { return ((const uint8_t *)h)[IPH_TOS]; }
static inline uint16_t iph_len(const void *h) { return get_be16(h, IPH_LEN); }
static inline uint16_t iph_id(const void *h) { return get_be16(h, IPH_ID); }
static inline uint16_t iph_off(const void *h) { return get_be16(h, IPH_OFF); }
static inline uint8_t  iph_ttl(const void *h) { return ((const uint8_t *)h)[IPH_TTL]; }
static inline uint8_t  iph_p(const void *h) { return ((const uint8_t *)h)[IPH_P]; }
static inline uint16_t iph_sum(const void *h) { return get_be16(h, IPH_SUM); }

static inline uint32_t iph_raw32(const void *h, size_t off)
{
    uint32_t v;
    memcpy(&v, (const uint8_t *)h + off, sizeof v);
    return v;
}
static inline uint32_t iph_src(const void *h) { return iph_raw32(h, IPH_SRC); }
static inline uint32_t iph_dst(const void *h) { return iph_raw32(h, IPH_DST); }
static inline uint32_t iph_src_h(const void *h) { return get_be32(h, IPH_SRC); }
static inline uint32_t iph_dst_h(const void *h) { return get_be32(h, IPH_DST); }

/* Version 4 and a header length in bytes (a multiple of 4, 20..60). */
static inline void iph_set_vhl(void *h, unsigned hlen)
{
    ((uint8_t *)h)[IPH_VHL] = (uint8_t)(IPVERSION << 4 | ((hlen >> 2) & 0x0f));
}
static inline void iph_set_hlen(void *h, unsigned hlen)
{
    uint8_t *b = (uint8_t *)h;
    b[IPH_VHL] = (uint8_t)((b[IPH_VHL] & 0xf0) | ((hlen >> 2) & 0x0f));
}
static inline void iph_set_tos(void *h, uint8_t v) { ((uint8_t *)h)[IPH_TOS] = v; }
static inline void iph_set_len(void *h, uint16_t v) { put_be16(h, IPH_LEN, v); }
static inline void iph_set_id(void *h, uint16_t v) { put_be16(h, IPH_ID, v); }
static inline void iph_set_off(void *h, uint16_t v) { put_be16(h, IPH_OFF, v); }
static inline void iph_set_ttl(void *h, uint8_t v) { ((uint8_t *)h)[IPH_TTL] = v; }
static inline void iph_set_p(void *h, uint8_t v) { ((uint8_t *)h)[IPH_P] = v; }
/* The checksum as the Internet checksum returns it (already in network order). */
static inline void iph_set_sum_raw(void *h, uint16_t raw) { memcpy((uint8_t *)h + IPH_SUM, &raw, sizeof raw); }
static inline void iph_set_raw32(void *h, size_t off, uint32_t v) { memcpy((uint8_t *)h + off, &v, sizeof v); }
static inline void iph_set_src(void *h, uint32_t v) { iph_set_raw32(h, IPH_SRC, v); }
static inline void iph_set_dst(void *h, uint32_t v) { iph_set_raw32(h, IPH_DST, v); }

/* Fragment offset in bytes, and the flag bits. */
static inline unsigned iph_frag_bytes(const void *h) { return (unsigned)(iph_off(h) & IP_OFFMASK) << 3; }
static inline int iph_is_fragment(const void *h) { return (iph_off(h) & (IP_MF | IP_OFFMASK)) != 0; }

/* The length of the option at `opt`, given `left` bytes from it to the end of the options;
 * 0 when the option is malformed (no length byte, a length below 2 or past the end). End and
 * no-op are one byte. */
static inline unsigned ipopt_len(const uint8_t *opt, unsigned left)
{
    if (left == 0)
        return 0;
    if (opt[IPOPT_OPTVAL] == IPOPT_EOL || opt[IPOPT_OPTVAL] == IPOPT_NOP)
        return 1;
    if (left < 2)
        return 0;
    unsigned len = opt[IPOPT_OLEN];
    return len < 2 || len > left ? 0 : len;
}

#ifdef __cplusplus
}
#endif

#endif
