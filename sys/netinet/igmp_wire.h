/*
 * The IGMP message on the wire (versions 1 and 2: RFC 1112, RFC 2236): an 8-byte message after
 * the IPv4 header, with its types, named offsets and accessors over a byte pointer that starts
 * at the message. No stack types: the layout is checked on byte fixtures on its own.
 */
#ifndef SYS_NETINET_IGMP_WIRE_H
#define SYS_NETINET_IGMP_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "plat/byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Offsets. */
#define IGMPH_TYPE  0     /* u8 */
#define IGMPH_CODE  1     /* u8: maximum response time in tenths of a second (0 in a version-1 query) */
#define IGMPH_CKSUM 2     /* u16: Internet checksum of the message */
#define IGMPH_GROUP 4     /* 4 bytes: the group */

#define IGMP_MINLEN 8     /* the message */

/* Types. */
#define IGMP_HOST_MEMBERSHIP_QUERY    0x11
#define IGMP_v1_HOST_MEMBERSHIP_REPORT 0x12
#define IGMP_DVMRP                    0x13   /* carried to the routing daemon, never processed */
#define IGMP_v2_HOST_MEMBERSHIP_REPORT 0x16
#define IGMP_HOST_LEAVE_MESSAGE       0x17

/* The message as code may overlay it on a packet: bytes only, alignment 1. */
struct igmp_msg {
    uint8_t igmp_type;
    uint8_t igmp_code;
    uint8_t igmp_cksum[2];
    uint8_t igmp_group[4];
};

#ifdef __cplusplus
static_assert(sizeof(struct igmp_msg) == IGMP_MINLEN, "IGMP message");
static_assert(offsetof(struct igmp_msg, igmp_code) == IGMPH_CODE, "code");
static_assert(offsetof(struct igmp_msg, igmp_cksum) == IGMPH_CKSUM, "checksum");
static_assert(offsetof(struct igmp_msg, igmp_group) == IGMPH_GROUP, "group");
#endif

static inline uint8_t  igmph_type(const void *p) { return ((const uint8_t *)p)[IGMPH_TYPE]; }
static inline uint8_t  igmph_code(const void *p) { return ((const uint8_t *)p)[IGMPH_CODE]; }
static inline uint16_t igmph_cksum(const void *p) { return get_be16(p, IGMPH_CKSUM); }
/* The group as it stands in memory (the network-order word `in_addr` keeps). */
static inline uint32_t igmph_group(const void *p)
{
    uint32_t v;
    memcpy(&v, (const uint8_t *)p + IGMPH_GROUP, sizeof v);
    return v;
}

static inline void igmph_set_type(void *p, uint8_t v) { ((uint8_t *)p)[IGMPH_TYPE] = v; }
static inline void igmph_set_code(void *p, uint8_t v) { ((uint8_t *)p)[IGMPH_CODE] = v; }
/* The checksum as the Internet checksum returns it (already in network order). */
static inline void igmph_set_cksum_raw(void *p, uint16_t raw) { memcpy((uint8_t *)p + IGMPH_CKSUM, &raw, sizeof raw); }
static inline void igmph_set_group(void *p, uint32_t v) { memcpy((uint8_t *)p + IGMPH_GROUP, &v, sizeof v); }

/* Reports (either version). */
static inline int igmp_type_is_report(unsigned type)
{
    return type == IGMP_v1_HOST_MEMBERSHIP_REPORT || type == IGMP_v2_HOST_MEMBERSHIP_REPORT;
}

#ifdef __cplusplus
}
#endif

#endif
