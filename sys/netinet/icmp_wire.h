/*
 * The ICMP message on the wire (RFC 792, RFC 1191 for the next-hop MTU, RFC 950 for the mask):
 * types and codes, named offsets and accessors over a byte pointer that starts at the ICMP
 * header. No stack types: the layout is checked on byte fixtures and fuzzed on its own.
 */
#ifndef SYS_NETINET_ICMP_WIRE_H
#define SYS_NETINET_ICMP_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "plat/byteorder.h"
#include "sys/netinet/ip_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Offsets. */
#define ICMPH_TYPE    0
#define ICMPH_CODE    1
#define ICMPH_CKSUM   2
#define ICMPH_ID      4       /* echo, timestamp, mask: identifier */
#define ICMPH_SEQ     6       /* and sequence number */
#define ICMPH_GWADDR  4       /* redirect: the better gateway */
#define ICMPH_PPTR    4       /* parameter problem: the pointer byte */
#define ICMPH_NEXTMTU 6       /* fragmentation needed: next-hop MTU (u16) */
#define ICMPH_DATA    8       /* quoted header, echo data */
#define ICMPH_OTIME   8       /* timestamp: originate, receive, transmit times */
#define ICMPH_RTIME   12
#define ICMPH_TTIME   16
#define ICMPH_MASK    8       /* address mask */

/* Lengths. */
#define ICMP_MINLEN    8                      /* the header */
#define ICMP_TSLEN     20                     /* header and three times */
#define ICMP_MASKLEN   12                     /* header and the mask */
#define ICMP_ADVLENMIN (8 + IP_HDR_LEN + 8)   /* an error quoting a minimal header and 8 bytes */
/* An error quoting a header of `quoted_hlen` bytes. */
#define ICMP_ADVLEN(quoted_hlen) (8 + (quoted_hlen) + 8)

/* Types. */
#define ICMP_ECHOREPLY      0
#define ICMP_UNREACH        3
#define ICMP_SOURCEQUENCH   4
#define ICMP_REDIRECT       5
#define ICMP_ALTHOSTADDR    6
#define ICMP_ECHO           8
#define ICMP_ROUTERADVERT   9
#define ICMP_ROUTERSOLICIT  10
#define ICMP_TIMXCEED       11
#define ICMP_PARAMPROB      12
#define ICMP_TSTAMP         13
#define ICMP_TSTAMPREPLY    14
#define ICMP_IREQ           15
#define ICMP_IREQREPLY      16
#define ICMP_MASKREQ        17
#define ICMP_MASKREPLY      18
#define ICMP_MAXTYPE        18

/* Codes of destination unreachable. */
#define ICMP_UNREACH_NET            0
#define ICMP_UNREACH_HOST           1
#define ICMP_UNREACH_PROTOCOL       2
#define ICMP_UNREACH_PORT           3
#define ICMP_UNREACH_NEEDFRAG       4
#define ICMP_UNREACH_SRCFAIL        5
#define ICMP_UNREACH_NET_UNKNOWN    6
#define ICMP_UNREACH_HOST_UNKNOWN   7
#define ICMP_UNREACH_ISOLATED       8
#define ICMP_UNREACH_NET_PROHIB     9
#define ICMP_UNREACH_HOST_PROHIB    10
#define ICMP_UNREACH_TOSNET         11
#define ICMP_UNREACH_TOSHOST        12
#define ICMP_UNREACH_ADMIN_PROHIBIT 13

/* Codes of redirect, time exceeded and parameter problem. */
#define ICMP_REDIRECT_NET        0
#define ICMP_REDIRECT_HOST       1
#define ICMP_REDIRECT_TOSNET     2
#define ICMP_REDIRECT_TOSHOST    3
#define ICMP_TIMXCEED_INTRANS    0
#define ICMP_TIMXCEED_REASS      1
#define ICMP_PARAMPROB_ERRATPTR  0
#define ICMP_PARAMPROB_OPTABSENT 1

/* Types that are queries or answers, about which errors may be sent. */
static inline int icmp_type_is_info(unsigned type)
{
    return type == ICMP_ECHOREPLY || type == ICMP_ECHO || type == ICMP_ROUTERADVERT || type == ICMP_ROUTERSOLICIT ||
           (type >= ICMP_TSTAMP && type <= ICMP_MASKREPLY);
}

static inline uint8_t  icmph_type(const void *p) { return ((const uint8_t *)p)[ICMPH_TYPE]; }
static inline uint8_t  icmph_code(const void *p) { return ((const uint8_t *)p)[ICMPH_CODE]; }
static inline uint16_t icmph_id(const void *p) { return get_be16(p, ICMPH_ID); }
static inline uint16_t icmph_seq(const void *p) { return get_be16(p, ICMPH_SEQ); }
static inline uint8_t  icmph_pptr(const void *p) { return ((const uint8_t *)p)[ICMPH_PPTR]; }
static inline uint16_t icmph_nextmtu(const void *p) { return get_be16(p, ICMPH_NEXTMTU); }
/* The gateway of a redirect as it stands in memory (a network-order word). */
static inline uint32_t icmph_gwaddr(const void *p)
{
    uint32_t v;
    memcpy(&v, (const uint8_t *)p + ICMPH_GWADDR, sizeof v);
    return v;
}
/* The IPv4 header an error quotes. */
static inline const uint8_t *icmph_quoted(const void *p) { return (const uint8_t *)p + ICMPH_DATA; }

static inline void icmph_set_type(void *p, uint8_t v) { ((uint8_t *)p)[ICMPH_TYPE] = v; }
static inline void icmph_set_code(void *p, uint8_t v) { ((uint8_t *)p)[ICMPH_CODE] = v; }
/* The checksum as the Internet checksum returns it (already in network order). */
static inline void icmph_set_cksum_raw(void *p, uint16_t raw) { memcpy((uint8_t *)p + ICMPH_CKSUM, &raw, sizeof raw); }
static inline void icmph_set_pptr(void *p, uint8_t v) { ((uint8_t *)p)[ICMPH_PPTR] = v; }
static inline void icmph_set_nextmtu(void *p, uint16_t v) { put_be16(p, ICMPH_NEXTMTU, v); }
static inline void icmph_set_gwaddr(void *p, uint32_t v) { memcpy((uint8_t *)p + ICMPH_GWADDR, &v, sizeof v); }
/* Clears the second word (identifier and sequence, or the error's unused bytes). */
static inline void icmph_clear_word(void *p) { memset((uint8_t *)p + 4, 0, 4); }

#ifdef __cplusplus
}
#endif

#endif
