/*
 * The Ethernet header on the wire: destination address, source address, then the type (or an
 * 802.3 length), big-endian. A frame's sizes, the type values the stack
 * dispatches on, and accessors that read and write a header at any alignment through the
 * byte-order loads and stores. No stack types: the logic of Ethernet input and output is
 * elsewhere, and this header alone can be tested on byte fixtures and fuzzed.
 */
#ifndef SYS_NETIF_ETHER_WIRE_H
#define SYS_NETIF_ETHER_WIRE_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "plat/byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ETHER_ADDR_LEN       6    /* an Ethernet address */
#define ETHER_TYPE_LEN       2    /* the type or length field */
#define ETHER_CRC_LEN        4    /* the frame check sequence */
#define ETHER_HDR_LEN        14   /* destination, source, type */
#define ETHER_MIN_LEN        64   /* the smallest frame, check sequence included */
#define ETHER_MAX_LEN        1518 /* the largest untagged frame, check sequence included */
#define ETHER_VLAN_ENCAP_LEN 4    /* what an 802.1Q tag adds */
#define ETHERMTU             (ETHER_MAX_LEN - ETHER_HDR_LEN - ETHER_CRC_LEN) /* 1500 */
#define ETHERMIN             (ETHER_MIN_LEN - ETHER_HDR_LEN - ETHER_CRC_LEN) /* 46 */

/* Where the fields stand, from the start of the header. */
#define ETHER_DHOST_OFF 0
#define ETHER_SHOST_OFF 6
#define ETHER_TYPE_OFF  12

/* Type values. */
#define ETHERTYPE_IP            0x0800 /* IPv4 */
#define ETHERTYPE_ARP           0x0806
#define ETHERTYPE_REVARP        0x8035 /* reverse ARP */
#define ETHERTYPE_VLAN          0x8100 /* 802.1Q tag */
#define ETHERTYPE_IPV6          0x86dd
#define ETHERTYPE_SLOWPROTOCOLS 0x8809 /* link aggregation and the like; a subtype byte follows */
#define ETHERTYPE_PPPOEDISC     0x8863 /* PPPoE discovery */
#define ETHERTYPE_PPPOE         0x8864 /* PPPoE session */

/*
 * The header as a record of bytes: its alignment is 1, so it may overlay a frame at any
 * address. Read and write the type with the accessors below (it is big-endian).
 */
struct ether_header {
    uint8_t ether_dhost[ETHER_ADDR_LEN];
    uint8_t ether_shost[ETHER_ADDR_LEN];
    uint8_t ether_type[ETHER_TYPE_LEN];
};

static_assert(sizeof(struct ether_header) == ETHER_HDR_LEN, "the Ethernet header is 14 bytes");
static_assert(offsetof(struct ether_header, ether_dhost) == ETHER_DHOST_OFF, "destination at 0");
static_assert(offsetof(struct ether_header, ether_shost) == ETHER_SHOST_OFF, "source at 6");
static_assert(offsetof(struct ether_header, ether_type) == ETHER_TYPE_OFF, "type at 12");
static_assert(ETHERMTU == 1500 && ETHERMIN == 46, "payload limits");

static inline uint16_t ether_get_type(const void *hdr)
{
    return get_be16(hdr, ETHER_TYPE_OFF);
}
static inline void ether_set_type(void *hdr, uint16_t type)
{
    put_be16(hdr, ETHER_TYPE_OFF, type);
}

static inline const uint8_t *ether_dhost(const void *hdr)
{
    return (const uint8_t *)hdr + ETHER_DHOST_OFF;
}
static inline const uint8_t *ether_shost(const void *hdr)
{
    return (const uint8_t *)hdr + ETHER_SHOST_OFF;
}

/* Fills a whole header. */
static inline void ether_put_header(void *hdr, const uint8_t *dst, const uint8_t *src, uint16_t type)
{
    memcpy((uint8_t *)hdr + ETHER_DHOST_OFF, dst, ETHER_ADDR_LEN);
    memcpy((uint8_t *)hdr + ETHER_SHOST_OFF, src, ETHER_ADDR_LEN);
    ether_set_type(hdr, type);
}

/* A group address (multicast or broadcast): the low bit of the first byte. */
static inline int ether_is_multicast(const uint8_t *addr)
{
    return addr[0] & 0x01;
}

static inline int ether_is_broadcast(const uint8_t *addr)
{
    return (addr[0] & addr[1] & addr[2] & addr[3] & addr[4] & addr[5]) == 0xff;
}

/*
 * 802.3 framing: a type field below ETHERTYPE_MIN is the length of what follows, an 802.2 LLC
 * header. With DSAP and SSAP both LLC_SNAP_LSAP and an unnumbered control byte, a SNAP
 * header (organisation code, then a type) carries an Ethernet type after all.
 */
#define ETHERTYPE_MIN       0x0600 /* the smallest value that is a type, not a length */
#define ETHER_LLC_OFF       14     /* DSAP, SSAP, control */
#define LLC_SNAP_LSAP       0xaa
#define LLC_UI              0x03
#define ETHER_SNAP_TYPE_OFF 20     /* after the 3-byte organisation code */
#define ETHER_SNAP_HDR_LEN  22     /* Ethernet, LLC and SNAP headers */

/* Whether the 17 bytes at hdr begin an LLC header that announces SNAP. */
static inline int ether_is_llc_snap(const void *hdr)
{
    const uint8_t *llc = (const uint8_t *)hdr + ETHER_LLC_OFF;
    return llc[0] == LLC_SNAP_LSAP && llc[1] == LLC_SNAP_LSAP && llc[2] == LLC_UI;
}
/* The type a SNAP header carries (ETHER_SNAP_HDR_LEN bytes at hdr). */
static inline uint16_t ether_snap_type(const void *hdr)
{
    return get_be16(hdr, ETHER_SNAP_TYPE_OFF);
}

#ifdef __cplusplus
}
#endif

#endif
