/*
 * Multicast Listener Discovery version 1 on the wire (RFC 2710): the 24-byte query, report and
 * done message after the ICMPv6 header's first four bytes, with named offsets and accessors
 * over a byte pointer at the message, and the 8-byte hop-by-hop header with the router-alert
 * option every listener message carries (RFC 2711). No stack types: the layouts are checked
 * on byte fixtures on their own.
 */
#ifndef SYS_NETINET6_MLD6_WIRE_H
#define SYS_NETINET6_MLD6_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "plat/byteorder.h"
#include "sys/netinet6/icmp6_wire.h"
#include "sys/netinet6/ip6_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Offsets (types, code and checksum are the ICMPv6 header's). */
#define MLDH_TYPE     ICMP6H_TYPE  /* u8: MLD_LISTENER_QUERY, _REPORT or _DONE */
#define MLDH_CODE     ICMP6H_CODE  /* u8: 0 */
#define MLDH_CKSUM    ICMP6H_CKSUM /* u16 */
#define MLDH_MAXDELAY 4            /* u16: maximum response delay in ms (queries only) */
#define MLDH_RESERVED 6            /* u16 */
#define MLDH_ADDR     8            /* 16 bytes: the group (:: in a general query) */

#define MLD_MINLEN 24

/* The message as code may overlay it on a packet: bytes only, alignment 1. */
struct mld_msg {
    uint8_t mld_type;
    uint8_t mld_code;
    uint8_t mld_cksum[2];
    uint8_t mld_maxdelay[2];
    uint8_t mld_reserved[2];
    uint8_t mld_addr[16];
};

#ifdef __cplusplus
static_assert(sizeof(struct mld_msg) == MLD_MINLEN, "MLD message");
static_assert(offsetof(struct mld_msg, mld_cksum) == MLDH_CKSUM, "checksum");
static_assert(offsetof(struct mld_msg, mld_maxdelay) == MLDH_MAXDELAY, "maximum response delay");
static_assert(offsetof(struct mld_msg, mld_reserved) == MLDH_RESERVED, "reserved");
static_assert(offsetof(struct mld_msg, mld_addr) == MLDH_ADDR, "multicast address");
#endif

static inline uint8_t mldh_type(const void *p)
{
    return ((const uint8_t *)p)[MLDH_TYPE];
}
static inline uint16_t mldh_maxdelay(const void *p)
{
    return get_be16(p, MLDH_MAXDELAY);
}
static inline const uint8_t *mldh_addr(const void *p)
{
    return (const uint8_t *)p + MLDH_ADDR;
}

/* A message of that type about the group (16 bytes, zone cleared): delay 0, checksum 0. */
static inline void mldh_init(void *p, uint8_t type, const uint8_t group[16])
{
    uint8_t *b = (uint8_t *)p;
    memset(b, 0, MLD_MINLEN);
    b[MLDH_TYPE] = type;
    memcpy(b + MLDH_ADDR, group, 16);
}
static inline void mldh_set_maxdelay(void *p, uint16_t ms)
{
    put_be16(p, MLDH_MAXDELAY, ms);
}

/* The hop-by-hop header of listener messages: next header (set on output), length 0, a PadN of
   no data, and the router alert whose value 0 says the packet holds a listener message. */
#define MLD_HBH_LEN        8
#define IP6OPT_RTALERT_MLD 0
static inline void mld_hbh_init(uint8_t h[MLD_HBH_LEN])
{
    h[0] = 0;
    h[1] = 0;
    h[2] = IP6OPT_PADN;
    h[3] = 0;
    h[4] = IP6OPT_RTALERT;
    h[5] = IP6OPT_RTALERT_LEN;
    put_be16(h, 6, IP6OPT_RTALERT_MLD);
}

#ifdef __cplusplus
}
#endif

#endif
