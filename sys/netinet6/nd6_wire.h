/*
 * Neighbour discovery on the wire (RFC 4861): the router and neighbour solicitations and
 * advertisements and the redirect that follow the ICMPv6 header, their options, and the walker
 * over an option block. Nothing here knows a record of the stack.
 */
#ifndef SYS_NETINET6_ND6_WIRE_H
#define SYS_NETINET6_ND6_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "plat/byteorder.h"
#include "sys/netinet6/icmp6_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every neighbour-discovery message travels with hop limit 255, so none came from off link. */
#define ND6_HOPLIMIT 255

/* Router solicitation: the ICMPv6 header (4 reserved bytes), then options. */
#define ND_RS_LEN 8
/* Router advertisement. */
#define ND_RA_CURHOPLIMIT 4 /* u8 */
#define ND_RA_FLAGS       5 /* u8 */
#define ND_RA_LIFETIME    6 /* u16, seconds */
#define ND_RA_REACHABLE   8 /* u32, milliseconds */
#define ND_RA_RETRANS     12 /* u32, milliseconds */
#define ND_RA_LEN         16
#define ND_RA_FLAG_MANAGED 0x80
#define ND_RA_FLAG_OTHER   0x40
/* Neighbour solicitation and advertisement: 4 bytes (NA: flags), then the target. */
#define ND_NS_TARGET 8
#define ND_NS_LEN    24
#define ND_NA_FLAGS  4 /* u32: the top three bits */
#define ND_NA_TARGET 8
#define ND_NA_LEN    24
#define ND_NA_FLAG_ROUTER    0x80000000u
#define ND_NA_FLAG_SOLICITED 0x40000000u
#define ND_NA_FLAG_OVERRIDE  0x20000000u
/* Redirect: target, then destination. */
#define ND_RD_TARGET 8
#define ND_RD_DST    24
#define ND_RD_LEN    40

/* Options: type, length in units of 8 bytes (0 is invalid), data. */
#define ND_OPT_SOURCE_LINKADDR 1
#define ND_OPT_TARGET_LINKADDR 2
#define ND_OPT_PREFIX_INFORMATION 3
#define ND_OPT_REDIRECTED_HEADER 4
#define ND_OPT_MTU 5
#define ND_OPT_MAX 5 /* the highest type the parser files */
#define ND_OPT_UNIT 8
/* Link-layer address option: type, length, address (padded to the unit). */
#define ND_OPT_LLADDR 2
/* Prefix information option (32 bytes). */
#define ND_OPT_PI_PREFIXLEN 2
#define ND_OPT_PI_FLAGS     3
#define ND_OPT_PI_VLTIME    4
#define ND_OPT_PI_PLTIME    8
#define ND_OPT_PI_PREFIX    16
#define ND_OPT_PI_LEN       32
#define ND_OPT_PI_FLAG_ONLINK 0x80
#define ND_OPT_PI_FLAG_AUTO   0x40
/* MTU option (8 bytes): 2 reserved bytes, the MTU. */
#define ND_OPT_MTU_MTU 4
#define ND_OPT_MTU_LEN 8

static inline const uint8_t *nd_ns_target(const void *icmp6)
{
    return (const uint8_t *)icmp6 + ND_NS_TARGET;
}
static inline uint32_t nd_na_flags(const void *icmp6)
{
    return get_be32(icmp6, ND_NA_FLAGS) & (ND_NA_FLAG_ROUTER | ND_NA_FLAG_SOLICITED | ND_NA_FLAG_OVERRIDE);
}

/* The bytes a link-layer address option of alen address bytes takes (rounded up to 8). */
static inline size_t nd_opt_lladdr_size(size_t alen)
{
    return (ND_OPT_LLADDR + alen + ND_OPT_UNIT - 1) / ND_OPT_UNIT * ND_OPT_UNIT;
}
/* Writes a link-layer address option at p (its nd_opt_lladdr_size bytes, zero padded). */
static inline size_t nd_opt_lladdr_put(uint8_t *p, uint8_t type, const uint8_t *addr, size_t alen)
{
    size_t n = nd_opt_lladdr_size(alen);
    memset(p, 0, n);
    p[0] = type;
    p[1] = (uint8_t)(n / ND_OPT_UNIT);
    memcpy(p + ND_OPT_LLADDR, addr, alen);
    return n;
}

struct nd_opt {
    uint8_t type;
    uint32_t len;        /* bytes, type and length included */
    uint32_t pos;        /* offset of the option in the block */
    const uint8_t *data; /* the option from its type byte */
};

/*
 * 1 with the next option in *o; 0 at the end of the block; -1 when an option has length 0 or
 * runs past the block (RFC 4861 says to drop such a message).
 */
static inline int nd_opt_next(const uint8_t *opts, size_t optlen, size_t *pos, struct nd_opt *o)
{
    size_t i = *pos;
    if (i >= optlen) {
        *pos = optlen;
        return 0;
    }
    if (optlen - i < 2 || opts[i + 1] == 0 || (size_t)opts[i + 1] * ND_OPT_UNIT > optlen - i) {
        *pos = optlen;
        return -1;
    }
    o->type = opts[i];
    o->len = (uint32_t)opts[i + 1] * ND_OPT_UNIT;
    o->pos = (uint32_t)i;
    o->data = opts + i;
    *pos = i + o->len;
    return 1;
}

#ifdef __cplusplus
}
#endif

#endif
