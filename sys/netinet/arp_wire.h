/*
 * The ARP and reverse-ARP packet on the wire (RFC 826, RFC 903): a fixed 8-byte head, then the
 * sender's hardware and protocol addresses and the target's, whose lengths the head gives. On
 * IEEE 1394 links (hardware type 24) the target hardware address is absent. Accessors over a
 * byte pointer and lengths checked against what the caller holds; no stack types.
 */
#ifndef SYS_NETINET_ARP_WIRE_H
#define SYS_NETINET_ARP_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include "plat/byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Offsets of the fixed head. */
#define ARPH_HRD 0      /* u16: hardware type */
#define ARPH_PRO 2      /* u16: protocol type */
#define ARPH_HLN 4      /* u8: hardware address length */
#define ARPH_PLN 5      /* u8: protocol address length */
#define ARPH_OP  6      /* u16: operation */
#define ARPH_LEN 8      /* the fixed head; the addresses follow */

/* Hardware types. */
#define ARPHRD_ETHER    1
#define ARPHRD_IEEE802  6
#define ARPHRD_IEEE1394 24

/* Protocol types accepted for IPv4 (the second is the old trailer form). */
#define ARP_PRO_IP      0x0800
#define ARP_PRO_IPTRL   0x1000

/* Operations. */
#define ARPOP_REQUEST    1
#define ARPOP_REPLY      2
#define ARPOP_REVREQUEST 3
#define ARPOP_REVREPLY   4

/* The IPv4-over-Ethernet packet. */
#define ARP_ETHER_HLN   6
#define ARP_IP_PLN      4
#define ARP_ETHER_IP_LEN (ARPH_LEN + 2 * ARP_ETHER_HLN + 2 * ARP_IP_PLN)   /* 28 */

static inline uint16_t arph_hrd(const void *p) { return get_be16(p, ARPH_HRD); }
static inline uint16_t arph_pro(const void *p) { return get_be16(p, ARPH_PRO); }
static inline uint8_t  arph_hln(const void *p) { return ((const uint8_t *)p)[ARPH_HLN]; }
static inline uint8_t  arph_pln(const void *p) { return ((const uint8_t *)p)[ARPH_PLN]; }
static inline uint16_t arph_op(const void *p) { return get_be16(p, ARPH_OP); }

static inline void arph_set_hrd(void *p, uint16_t v) { put_be16(p, ARPH_HRD, v); }
static inline void arph_set_pro(void *p, uint16_t v) { put_be16(p, ARPH_PRO, v); }
static inline void arph_set_hln(void *p, uint8_t v) { ((uint8_t *)p)[ARPH_HLN] = v; }
static inline void arph_set_pln(void *p, uint8_t v) { ((uint8_t *)p)[ARPH_PLN] = v; }
static inline void arph_set_op(void *p, uint16_t v) { put_be16(p, ARPH_OP, v); }

/* Offsets of the four addresses, from the lengths in the head. */
static inline size_t arph_sha_off(const void *p) { (void)p; return ARPH_LEN; }
static inline size_t arph_spa_off(const void *p) { return ARPH_LEN + arph_hln(p); }
static inline size_t arph_tha_off(const void *p) { return ARPH_LEN + (size_t)arph_hln(p) + arph_pln(p); }
/* Without a target hardware address (IEEE 1394) the target protocol address follows the
 * sender's at once. */
static inline size_t arph_tpa_off(const void *p, int has_tha)
{
    return ARPH_LEN + (size_t)arph_hln(p) * (has_tha ? 2 : 1) + arph_pln(p);
}
/* Bytes the whole packet takes. */
static inline size_t arph_total_len(const void *p, int has_tha)
{
    return ARPH_LEN + (size_t)arph_hln(p) * (has_tha ? 2 : 1) + 2 * (size_t)arph_pln(p);
}

static inline uint8_t *arph_sha(void *p) { return (uint8_t *)p + arph_sha_off(p); }
static inline uint8_t *arph_spa(void *p) { return (uint8_t *)p + arph_spa_off(p); }
static inline uint8_t *arph_tha(void *p) { return (uint8_t *)p + arph_tha_off(p); }
static inline uint8_t *arph_tpa(void *p, int has_tha) { return (uint8_t *)p + arph_tpa_off(p, has_tha); }
static inline const uint8_t *arph_csha(const void *p) { return (const uint8_t *)p + arph_sha_off(p); }
static inline const uint8_t *arph_cspa(const void *p) { return (const uint8_t *)p + arph_spa_off(p); }
static inline const uint8_t *arph_ctha(const void *p) { return (const uint8_t *)p + arph_tha_off(p); }
static inline const uint8_t *arph_ctpa(const void *p, int has_tha) { return (const uint8_t *)p + arph_tpa_off(p, has_tha); }

#ifdef __cplusplus
}
#endif

#endif
