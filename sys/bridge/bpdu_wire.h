/*
 * Spanning-tree frames on the wire (IEEE 802.1D): the configuration BPDU and the topology
 * change notification, both 802.3 frames with an LLC header sent to the bridge group address.
 * Offsets count from the start of the Ethernet header; the BPDU_ offsets inside the LLC part
 * count from the DSAP byte (what follows the 14-byte header). Multi-byte fields are big-endian.
 * Times are in 1/256 s. No stack types: the spanning tree's logic is in bridge_stp.cpp.
 */
#ifndef SYS_BRIDGE_BPDU_WIRE_H
#define SYS_BRIDGE_BPDU_WIRE_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "plat/byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Frame sizes: header, LLC and body. */
#define BPDU_ETHER_HDR_LEN   14
#define BPDU_CONFIG_FRAME_LEN 52   /* a configuration BPDU with its header */
#define BPDU_TCN_FRAME_LEN    21   /* a notification with its header */
#define BPDU_CONFIG_LEN       38   /* the 802.3 length of a configuration BPDU */
#define BPDU_TCN_LEN          7    /* the 802.3 length of a notification */
#define BPDU_MIN_FRAME_LEN    60   /* what a sender pads short frames to (no check sequence) */

/* Header fields. */
#define BPDU_DST_OFF   0
#define BPDU_SRC_OFF   6
#define BPDU_LEN_OFF   12          /* 802.3 length */

/* From the DSAP byte on. */
#define BPDU_DSAP_OFF      0
#define BPDU_SSAP_OFF      1
#define BPDU_CTL_OFF       2
#define BPDU_PROTO_OFF     3       /* protocol identifier, 2 bytes */
#define BPDU_VERSION_OFF   5
#define BPDU_TYPE_OFF      6
#define BPDU_FLAGS_OFF     7
#define BPDU_ROOT_OFF      8       /* root identifier, 8 bytes */
#define BPDU_COST_OFF      16      /* root path cost, 4 bytes */
#define BPDU_BRIDGE_OFF    20      /* sending bridge's identifier, 8 bytes */
#define BPDU_PORT_OFF      28      /* port identifier */
#define BPDU_MSGAGE_OFF    30
#define BPDU_MAXAGE_OFF    32
#define BPDU_HELLO_OFF     34
#define BPDU_FWDDELAY_OFF  36

/* Field values. */
#define BPDU_LLC_SAP       0x42
#define BPDU_LLC_UI        0x03
#define BPDU_TYPE_CONFIG   0x00
#define BPDU_TYPE_TCN      0x80
#define BPDU_FLAG_TCA      0x80    /* topology change acknowledgment */
#define BPDU_FLAG_TC       0x01    /* topology change */

static const uint8_t bpdu_group_addr[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};

/* A configuration BPDU as its fields (after parsing, before building). */
struct bpdu_config {
    uint64_t root;
    uint32_t cost;
    uint64_t bridge;
    uint16_t port;
    uint16_t message_age, max_age, hello_time, forward_delay;
    uint8_t  flags;
};

/* The destination is the bridge group address. */
static inline int bpdu_is_group_addr(const uint8_t *dst) { return memcmp(dst, bpdu_group_addr, 6) == 0; }

/*
 * The LLC part (p, len bytes from the DSAP on) as a BPDU: its type (BPDU_TYPE_CONFIG or
 * BPDU_TYPE_TCN), or -1 when the LLC header, protocol, version or length is not one we take.
 */
static inline int bpdu_classify(const uint8_t *p, size_t len)
{
    if (len < BPDU_TCN_LEN)
        return -1;
    if (p[BPDU_DSAP_OFF] != BPDU_LLC_SAP || p[BPDU_SSAP_OFF] != BPDU_LLC_SAP || p[BPDU_CTL_OFF] != BPDU_LLC_UI)
        return -1;
    if (get_be16(p, BPDU_PROTO_OFF) != 0 || p[BPDU_VERSION_OFF] != 0)
        return -1;
    if (p[BPDU_TYPE_OFF] == BPDU_TYPE_CONFIG)
        return len >= BPDU_CONFIG_LEN ? BPDU_TYPE_CONFIG : -1;
    if (p[BPDU_TYPE_OFF] == BPDU_TYPE_TCN)
        return BPDU_TYPE_TCN;
    return -1;
}

/* Reads a configuration BPDU's fields (p: BPDU_CONFIG_LEN bytes from the DSAP on). */
static inline void bpdu_config_read(const uint8_t *p, struct bpdu_config *c)
{
    c->flags = p[BPDU_FLAGS_OFF];
    c->root = get_be64(p, BPDU_ROOT_OFF);
    c->cost = get_be32(p, BPDU_COST_OFF);
    c->bridge = get_be64(p, BPDU_BRIDGE_OFF);
    c->port = get_be16(p, BPDU_PORT_OFF);
    c->message_age = get_be16(p, BPDU_MSGAGE_OFF);
    c->max_age = get_be16(p, BPDU_MAXAGE_OFF);
    c->hello_time = get_be16(p, BPDU_HELLO_OFF);
    c->forward_delay = get_be16(p, BPDU_FWDDELAY_OFF);
}

/* The common header: group destination, source, 802.3 length, LLC, protocol 0, version 0, type. */
static inline void bpdu_write_header(uint8_t *f, const uint8_t src[6], uint16_t len8023, uint8_t type)
{
    memcpy(f + BPDU_DST_OFF, bpdu_group_addr, 6);
    memcpy(f + BPDU_SRC_OFF, src, 6);
    put_be16(f, BPDU_LEN_OFF, len8023);
    uint8_t *p = f + BPDU_ETHER_HDR_LEN;
    p[BPDU_DSAP_OFF] = BPDU_LLC_SAP;
    p[BPDU_SSAP_OFF] = BPDU_LLC_SAP;
    p[BPDU_CTL_OFF] = BPDU_LLC_UI;
    put_be16(p, BPDU_PROTO_OFF, 0);
    p[BPDU_VERSION_OFF] = 0;
    p[BPDU_TYPE_OFF] = type;
}

/* A whole configuration BPDU frame (f: BPDU_CONFIG_FRAME_LEN bytes). */
static inline void bpdu_config_write(uint8_t *f, const uint8_t src[6], const struct bpdu_config *c)
{
    bpdu_write_header(f, src, BPDU_CONFIG_LEN, BPDU_TYPE_CONFIG);
    uint8_t *p = f + BPDU_ETHER_HDR_LEN;
    p[BPDU_FLAGS_OFF] = c->flags;
    put_be64(p, BPDU_ROOT_OFF, c->root);
    put_be32(p, BPDU_COST_OFF, c->cost);
    put_be64(p, BPDU_BRIDGE_OFF, c->bridge);
    put_be16(p, BPDU_PORT_OFF, c->port);
    put_be16(p, BPDU_MSGAGE_OFF, c->message_age);
    put_be16(p, BPDU_MAXAGE_OFF, c->max_age);
    put_be16(p, BPDU_HELLO_OFF, c->hello_time);
    put_be16(p, BPDU_FWDDELAY_OFF, c->forward_delay);
}

/* A whole notification frame (f: BPDU_TCN_FRAME_LEN bytes). */
static inline void bpdu_tcn_write(uint8_t *f, const uint8_t src[6]) { bpdu_write_header(f, src, BPDU_TCN_LEN, BPDU_TYPE_TCN); }

/* A bridge identifier: priority in the top 16 bits, the address below, each byte unsigned. */
static inline uint64_t bpdu_bridge_id(uint16_t priority, const uint8_t mac[6])
{
    uint64_t id = (uint64_t)priority << 48;
    for (int i = 0; i < 6; i++)
        id |= (uint64_t)mac[i] << (8 * (5 - i));
    return id;
}

#ifdef __cplusplus
static_assert(BPDU_ETHER_HDR_LEN + BPDU_CONFIG_LEN == BPDU_CONFIG_FRAME_LEN, "config BPDU is 52 bytes");
static_assert(BPDU_ETHER_HDR_LEN + BPDU_TCN_LEN == BPDU_TCN_FRAME_LEN, "notification is 21 bytes");
static_assert(BPDU_FWDDELAY_OFF + 2 == BPDU_CONFIG_LEN, "the forward delay ends the config BPDU");
}
#endif

#endif
