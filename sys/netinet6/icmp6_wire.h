/*
 * ICMPv6 on the wire (RFC 4443): the 8-byte header every message begins with, the message
 * types and codes the stack sends and reads, and accessors over byte pointers. Neighbour
 * discovery's messages and options are in nd6_wire.h.
 */
#ifndef SYS_NETINET6_ICMP6_WIRE_H
#define SYS_NETINET6_ICMP6_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "plat/byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ICMP6_HDR_LEN 8
#define ICMP6H_TYPE  0 /* u8 */
#define ICMP6H_CODE  1 /* u8 */
#define ICMP6H_CKSUM 2 /* u16 */
#define ICMP6H_DATA  4 /* u32: the error's parameter, or an echo's identifier and sequence */
#define ICMP6H_ID    4 /* u16 (echo) */
#define ICMP6H_SEQ   6 /* u16 (echo) */

/* Errors (types below 128). */
#define ICMP6_DST_UNREACH    1
#define ICMP6_PACKET_TOO_BIG 2
#define ICMP6_TIME_EXCEEDED  3
#define ICMP6_PARAM_PROB     4
#define ICMP6_INFOMSG_MASK   0x80 /* set for informational messages */

/* Informational messages. */
#define ICMP6_ECHO_REQUEST       128
#define ICMP6_ECHO_REPLY         129
#define MLD_LISTENER_QUERY       130
#define MLD_LISTENER_REPORT      131
#define MLD_LISTENER_DONE        132
#define ND_ROUTER_SOLICIT        133
#define ND_ROUTER_ADVERT         134
#define ND_NEIGHBOR_SOLICIT      135
#define ND_NEIGHBOR_ADVERT       136
#define ND_REDIRECT              137
#define ICMP6_ROUTER_RENUMBERING 138
#define ICMP6_NI_QUERY           139
#define ICMP6_NI_REPLY           140

/* Destination unreachable codes. */
#define ICMP6_DST_UNREACH_NOROUTE     0
#define ICMP6_DST_UNREACH_ADMIN       1
#define ICMP6_DST_UNREACH_BEYONDSCOPE 2
#define ICMP6_DST_UNREACH_ADDR        3
#define ICMP6_DST_UNREACH_NOPORT      4
/* Time exceeded codes. */
#define ICMP6_TIME_EXCEED_TRANSIT    0
#define ICMP6_TIME_EXCEED_REASSEMBLY 1
/* Parameter problem codes. */
#define ICMP6_PARAMPROB_HEADER     0
#define ICMP6_PARAMPROB_NEXTHEADER 1
#define ICMP6_PARAMPROB_OPTION     2
#define ICMP6_PARAMPROB_FIRSTFRAG_INCOMPLETE_CHAIN 3 /* RFC 7112 */

/* An error quotes as much of the offending packet as fits a 1280-byte packet. */
#define ICMP6_ERR_QUOTE_MAX (1280 - 40 - ICMP6_HDR_LEN)

static inline uint8_t icmp6h_type(const void *h)
{
    return ((const uint8_t *)h)[ICMP6H_TYPE];
}
static inline uint8_t icmp6h_code(const void *h)
{
    return ((const uint8_t *)h)[ICMP6H_CODE];
}
static inline uint32_t icmp6h_data32(const void *h)
{
    return get_be32(h, ICMP6H_DATA);
}
static inline int icmp6_type_is_error(uint8_t type)
{
    return (type & ICMP6_INFOMSG_MASK) == 0;
}
static inline void icmp6h_init(void *h, uint8_t type, uint8_t code, uint32_t data)
{
    uint8_t *p = (uint8_t *)h;
    p[ICMP6H_TYPE] = type;
    p[ICMP6H_CODE] = code;
    put_be16(p, ICMP6H_CKSUM, 0);
    put_be32(p, ICMP6H_DATA, data);
}
static inline void icmp6h_set_type(void *h, uint8_t type)
{
    ((uint8_t *)h)[ICMP6H_TYPE] = type;
}
static inline void icmp6h_set_code(void *h, uint8_t code)
{
    ((uint8_t *)h)[ICMP6H_CODE] = code;
}
/* The checksum as computed (already in network order, as the checksum routines give it). */
static inline void icmp6h_set_cksum_raw(void *h, uint16_t raw)
{
    memcpy((uint8_t *)h + ICMP6H_CKSUM, &raw, sizeof raw);
}

/* The ICMPv6 filter of a raw socket: one pass bit per type (32 bytes). */
#define ICMP6_FILTER_LEN 32
static inline int icmp6_filter_passes(const uint32_t filt[8], uint8_t type)
{
    return (filt[type >> 5] & (1u << (type & 31))) != 0;
}

#ifdef __cplusplus
}
#endif

#endif
