/*
 * The UDP header on the wire (RFC 768): named offsets, sizes and big-endian accessors over a
 * byte pointer, and the markers of ESP carried in UDP (RFC 3948). Nothing here knows an mbuf
 * or any other record of the stack, so the layout can be checked on byte fixtures and fuzzed
 * on its own.
 */
#ifndef SYS_NETINET_UDP_WIRE_H
#define SYS_NETINET_UDP_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include "plat/byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UDP_HDR_LEN 8

/* Offsets. */
#define UDPH_SPORT 0   /* u16: source port */
#define UDPH_DPORT 2   /* u16: destination port */
#define UDPH_ULEN  4   /* u16: length of header and data */
#define UDPH_SUM   6   /* u16: checksum (0: none was computed) */

/* The largest payload an IPv4 datagram can carry: 65535 less the IPv4 and UDP headers. */
#define UDP_MAX_IPV4_PAYLOAD (65535 - 20 - UDP_HDR_LEN)

/* ESP in UDP: a single 0xff byte is a NAT keep-alive; a zero first word marks IKE. */
#define UDP_NATT_KEEPALIVE 0xffu
#define UDP_NONESP_MARKER_LEN 4
#define UDP_NONIKE_MARKER_LEN 8

static inline uint16_t udph_sport(const void *h) { return get_be16(h, UDPH_SPORT); }
static inline uint16_t udph_dport(const void *h) { return get_be16(h, UDPH_DPORT); }
static inline uint16_t udph_ulen(const void *h) { return get_be16(h, UDPH_ULEN); }
static inline uint16_t udph_sum(const void *h) { return get_be16(h, UDPH_SUM); }
/* The ports as they stand in memory (network order words, as control blocks keep them). */
static inline uint16_t udph_sport_n(const void *h) { return hton16(udph_sport(h)); }
static inline uint16_t udph_dport_n(const void *h) { return hton16(udph_dport(h)); }

static inline void udph_set_sport(void *h, uint16_t v) { put_be16(h, UDPH_SPORT, v); }
static inline void udph_set_dport(void *h, uint16_t v) { put_be16(h, UDPH_DPORT, v); }
static inline void udph_set_ulen(void *h, uint16_t v) { put_be16(h, UDPH_ULEN, v); }
static inline void udph_set_sum(void *h, uint16_t v) { put_be16(h, UDPH_SUM, v); }

#ifdef __cplusplus
}
#endif

#endif
