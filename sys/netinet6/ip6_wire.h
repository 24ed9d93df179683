/*
 * The fixed IPv6 header on the wire (RFC 8200): named offsets, its size and big-endian
 * accessors over a byte pointer. Nothing here knows an mbuf or any other record of the stack,
 * so the layout can be checked on byte fixtures alone.
 */
#ifndef SYS_NETINET6_IP6_WIRE_H
#define SYS_NETINET6_IP6_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include "plat/byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IP6_HDR_LEN 40

/* Offsets. */
#define IP6H_FLOW 0  /* u32: version (top nibble), traffic class, flow label */
#define IP6H_PLEN 4  /* u16: payload length (what follows this header) */
#define IP6H_NXT  6  /* u8: next header */
#define IP6H_HLIM 7  /* u8: hop limit */
#define IP6H_SRC  8  /* 16 bytes */
#define IP6H_DST  24 /* 16 bytes */

#define IP6_VERSION 6

/* Next-header values of the extension headers that may stand between this header and an upper
   layer: each begins with its own next-header byte, and all but the fragment header (8 bytes)
   give their length in their second byte. */
#define IP6_NXT_HOPOPTS  0  /* (length + 1) * 8 bytes */
#define IP6_NXT_ROUTING  43 /* (length + 1) * 8 bytes */
#define IP6_NXT_FRAGMENT 44 /* 8 bytes */
#define IP6_NXT_DSTOPTS  60 /* (length + 1) * 8 bytes */
#define IP6_NXT_AH       51 /* (length + 2) * 4 bytes */

static inline unsigned ip6h_version(const void *h)
{
    return get_be32(h, IP6H_FLOW) >> 28;
}
static inline uint16_t ip6h_plen(const void *h)
{
    return get_be16(h, IP6H_PLEN);
}
static inline uint8_t ip6h_nxt(const void *h)
{
    return ((const uint8_t *)h)[IP6H_NXT];
}
static inline uint8_t ip6h_hlim(const void *h)
{
    return ((const uint8_t *)h)[IP6H_HLIM];
}
static inline const uint8_t *ip6h_src(const void *h)
{
    return (const uint8_t *)h + IP6H_SRC;
}
static inline const uint8_t *ip6h_dst(const void *h)
{
    return (const uint8_t *)h + IP6H_DST;
}

static inline void ip6h_set_plen(void *h, uint16_t v)
{
    put_be16(h, IP6H_PLEN, v);
}
static inline void ip6h_set_nxt(void *h, uint8_t v)
{
    ((uint8_t *)h)[IP6H_NXT] = v;
}

/* IPv6 multicast addresses begin with 0xff. */
static inline int ip6_addr_is_multicast(const uint8_t a[16])
{
    return a[0] == 0xff;
}
/* ::ffff:a.b.c.d, an IPv4 address in IPv6 form. */
static inline int ip6_addr_is_v4mapped(const uint8_t a[16])
{
    for (int i = 0; i < 10; ++i)
        if (a[i] != 0)
            return 0;
    return a[10] == 0xff && a[11] == 0xff;
}
static inline int ip6_addr_is_unspecified(const uint8_t a[16])
{
    for (int i = 0; i < 16; ++i)
        if (a[i] != 0)
            return 0;
    return 1;
}

#ifdef __cplusplus
}
#endif

#endif
