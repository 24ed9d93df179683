/*
 * GRE (RFC 2784, with the key and sequence words of RFC 2890) and minimal encapsulation
 * (RFC 2004) on the wire: named offsets, flag bits, size asserts and big-endian accessors over
 * byte pointers. Nothing here knows an mbuf, so the layouts are checked on byte fixtures; the
 * tunnel logic lives in if_gre.cpp and ip_gre.cpp.
 */
#ifndef SYS_NETIF_GRE_WIRE_H
#define SYS_NETIF_GRE_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include "plat/byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

/* GRE: flags and version, protocol type, then the optional words in this order. */
#define GRE_HDR_LEN     4
#define GREH_FLAGS      0       /* u16: C R K S s Recur(3) | flags(5) version(3) */
#define GREH_PTYPE      2       /* u16: protocol type (an Ethernet type) */
#define GRE_CP          0x8000u /* checksum present (and the reserved word beside it) */
#define GRE_RP          0x4000u /* routing present (not processed here) */
#define GRE_KP          0x2000u /* key present */
#define GRE_SP          0x1000u /* sequence number present */
#define GRE_SSR         0x0800u /* strict source route (RFC 1701) */
#define GRE_RECUR       0x0700u
#define GRE_RESERVED0   0x00f8u
#define GRE_VERSION     0x0007u
#define GRE_PTYPE_IPV4  0x0800u
#define GRE_PTYPE_IPV6  0x86ddu
#define GRE_OPT_WORD    4  /* each optional field is a 32-bit word */
#define GRE_MAX_HDR_LEN 16 /* flags, checksum, key, sequence */

/* The GRE tunnel's outer IPv4 header and GRE header as sent. */
#define GRE_ENCAP_LEN 24

static inline uint16_t greh_flags(const void *h)
{
    return get_be16(h, GREH_FLAGS);
}
static inline uint16_t greh_ptype(const void *h)
{
    return get_be16(h, GREH_PTYPE);
}
static inline unsigned greh_version(const void *h)
{
    return greh_flags(h) & GRE_VERSION;
}
static inline void greh_set(void *h, uint16_t flags, uint16_t ptype)
{
    put_be16(h, GREH_FLAGS, flags);
    put_be16(h, GREH_PTYPE, ptype);
}
/* Bytes of the header with the optional words its flags announce (the routing bit adds the
 * checksum word's place, as the checksum does; its source-route entries are not counted). */
static inline unsigned greh_len(uint16_t flags)
{
    unsigned n = GRE_HDR_LEN;
    if (flags & (GRE_CP | GRE_RP))
        n += GRE_OPT_WORD;
    if (flags & GRE_KP)
        n += GRE_OPT_WORD;
    if (flags & GRE_SP)
        n += GRE_OPT_WORD;
    return n;
}
/* Bits no receiver here understands: RFC 1701's strict route and recursion, reserved flags. */
static inline int greh_unknown_bits(uint16_t flags)
{
    return (flags & (GRE_SSR | GRE_RECUR | GRE_RESERVED0)) != 0;
}

/* Minimal encapsulation: the forwarding header behind the outer IPv4 header. */
#define MOB_HDR_LEN   8  /* without the original source */
#define MOB_HDR_LEN_S 12 /* with it */
#define MOBH_PROTO    0  /* u8: protocol of the tunnelled packet */
#define MOBH_FLAGS    1  /* u8: 0x80 the original source follows */
#define MOBH_SUM      2  /* u16: Internet checksum of the 8 or 12 bytes */
#define MOBH_DST      4  /* original destination */
#define MOBH_SRC      8  /* original source (with the S bit) */
#define MOB_S_BIT     0x80u

static inline unsigned mobh_len(const void *h)
{
    return (((const uint8_t *)h)[MOBH_FLAGS] & MOB_S_BIT) ? MOB_HDR_LEN_S : MOB_HDR_LEN;
}

#ifdef __cplusplus
static_assert(GRE_ENCAP_LEN == 20 + GRE_HDR_LEN, "outer IPv4 header and GRE header");
static_assert(MOB_HDR_LEN_S == MOB_HDR_LEN + 4, "the original source is one word");
#endif

#ifdef __cplusplus
}
#endif

#endif
