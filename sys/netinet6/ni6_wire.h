/*
 * ICMPv6 node information on the wire (RFC 4620): the 16-byte query and reply header (the
 * ICMPv6 type, code and checksum, then the query type, the flags and the 8-byte nonce), the
 * query and subject types, the address-query flags and accessors over byte pointers.
 */
#ifndef SYS_NETINET6_NI6_WIRE_H
#define SYS_NETINET6_NI6_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include "plat/byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NI6_HDR_LEN   16
#define NI6H_TYPE     0 /* u8: 139 query, 140 reply */
#define NI6H_CODE     1 /* u8: query: subject type; reply: 0 success, 1 refused, 2 unknown */
#define NI6H_CKSUM    2 /* u16 */
#define NI6H_QTYPE    4 /* u16 */
#define NI6H_FLAGS    6 /* u16 */
#define NI6H_NONCE    8 /* 8 bytes, echoed */
#define NI6_NONCE_LEN 8

/* The old who-are-you query: the 8-byte ICMPv6 header and a 4-byte nonce, nothing else. */
#define NI6_WRU_QUERY_LEN 12

/* Query types. */
#define NI6_QTYPE_NOOP     0
#define NI6_QTYPE_SUPTYPES 1
#define NI6_QTYPE_FQDN     2
#define NI6_QTYPE_NODEADDR 3
#define NI6_QTYPE_IPV4ADDR 4

/* Subject types (the code of a query). */
#define NI6_SUBJ_IPV6 0
#define NI6_SUBJ_FQDN 1
#define NI6_SUBJ_IPV4 2

/* Address-query flags. */
#define NI6_NODEADDR_FLAG_TRUNCATE  0x0001
#define NI6_NODEADDR_FLAG_ALL       0x0002
#define NI6_NODEADDR_FLAG_COMPAT    0x0004
#define NI6_NODEADDR_FLAG_LINKLOCAL 0x0008
#define NI6_NODEADDR_FLAG_SITELOCAL 0x0010
#define NI6_NODEADDR_FLAG_GLOBAL    0x0020
#define NI6_NODEADDR_FLAG_ANYCAST   0x0040

/* A reply's data: a 32-bit TTL in front of a name or of each 16-byte address. */
#define NI6_TTL_LEN        4
#define NI6_ADDR_ENTRY_LEN (NI6_TTL_LEN + 16)
#define NI6_TTL_INFINITE   0x7fffffffu
/* The supported-types bitmap: query types 0 to 3. */
#define NI6_SUPTYPES_BITMAP 0x0000000fu

static inline uint8_t ni6h_code(const void *h)
{
    return ((const uint8_t *)h)[NI6H_CODE];
}
static inline uint16_t ni6h_qtype(const void *h)
{
    return get_be16(h, NI6H_QTYPE);
}
static inline uint16_t ni6h_flags(const void *h)
{
    return get_be16(h, NI6H_FLAGS);
}
static inline void ni6h_set_flags(void *h, uint16_t flags)
{
    put_be16(h, NI6H_FLAGS, flags);
}
/* Turns a query header into its reply's: type 140, the code given, the checksum cleared. */
static inline void ni6h_make_reply(void *h, uint8_t code)
{
    uint8_t *p = (uint8_t *)h;
    p[NI6H_TYPE] = 140;
    p[NI6H_CODE] = code;
    put_be16(p, NI6H_CKSUM, 0);
}

#ifdef __cplusplus
}
#endif

#endif
