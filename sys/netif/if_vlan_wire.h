/*
 * The IEEE 802.1Q tag of an Ethernet frame: after the two addresses, the tag protocol
 * identifier 0x8100 and the tag control information (priority code point, drop-eligible bit,
 * VLAN identifier), then the frame's own type. Big-endian. Also the configuration request of
 * the VLAN ioctls (host order). No stack types.
 */
#ifndef SYS_NETIF_IF_VLAN_WIRE_H
#define SYS_NETIF_IF_VLAN_WIRE_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "plat/byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ETHER_VLAN_TPID         0x8100
#define EVL_TPID_OFF            12     /* from the frame's start */
#define EVL_TCI_OFF             14
#define EVL_PROTO_OFF           16     /* the encapsulated type */
#define ETHER_VLAN_HDR_LEN      18     /* addresses, tag, type */
#define EVL_VLID_MASK           0x0fff
#define EVL_PRIO_SHIFT          13
#define EVL_CFI_BIT             0x1000
#define ETHER_VLAN_MIN_FRAME    68     /* a tagged frame is padded to this length */

struct ether_vlan_header {
    uint8_t evl_dhost[6];
    uint8_t evl_shost[6];
    uint8_t evl_encap_proto[2];   /* 0x8100 */
    uint8_t evl_tag[2];
    uint8_t evl_proto[2];
};
static_assert(sizeof(struct ether_vlan_header) == ETHER_VLAN_HDR_LEN, "the tagged header is 18 bytes");
static_assert(offsetof(struct ether_vlan_header, evl_tag) == EVL_TCI_OFF, "tag control at 14");
static_assert(offsetof(struct ether_vlan_header, evl_proto) == EVL_PROTO_OFF, "inner type at 16");

static inline uint16_t evl_vlanofdtag(uint16_t tci) { return (uint16_t)(tci & EVL_VLID_MASK); }
static inline uint8_t evl_prioofdtag(uint16_t tci) { return (uint8_t)(tci >> EVL_PRIO_SHIFT); }
static inline uint16_t evl_makedtag(uint16_t vid, uint8_t prio, int cfi)
{
    return (uint16_t)((vid & EVL_VLID_MASK) | (cfi ? EVL_CFI_BIT : 0) | ((uint16_t)(prio & 7) << EVL_PRIO_SHIFT));
}
static inline uint16_t evl_get_tci(const void *frame) { return get_be16(frame, EVL_TCI_OFF); }
static inline uint16_t evl_get_proto(const void *frame) { return get_be16(frame, EVL_PROTO_OFF); }
static inline void evl_put_tag(void *frame, uint16_t tci)
{
    put_be16(frame, EVL_TPID_OFF, ETHER_VLAN_TPID);
    put_be16(frame, EVL_TCI_OFF, tci);
}

/* The request of SIOCSETVLAN and SIOCGETVLAN: the parent's name (empty: unconfigure), the tag. */
struct vlanreq {
    char vlr_parent[16];
    uint16_t vlr_tag;
};
#define VLANREQ_LEN 18
static_assert(offsetof(struct vlanreq, vlr_tag) == 16, "the tag behind the name");

#define SIOCSETVLAN 0x80906939u
#define SIOCGETVLAN 0xc090693au

#ifdef __cplusplus
}
#endif

#endif
