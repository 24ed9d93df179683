/*
 * The virtio network header that leads every frame of a TAP device opened with IFF_VNET_HDR
 * (the virtio network header without the buffer count): named offsets,
 * the flag and segmentation-type values and little-endian accessors over a byte pointer. It
 * tells, for a frame either way, where a checksum left to the other side begins and is stored,
 * and for a frame of several TCP segments joined into one, the segment size and the length of
 * the headers each segment repeats. Nothing here knows an mbuf.
 */
#ifndef DRIVERS_LTAP_VNET_WIRE_H
#define DRIVERS_LTAP_VNET_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include "plat/byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VNET_HDR_LEN 10

/* Offsets. */
#define VNET_FLAGS       0  /* u8: VNET_F_* */
#define VNET_GSO_TYPE    1  /* u8: VNET_GSO_* */
#define VNET_HDRLEN      2  /* le16: Ethernet, IP and TCP headers of a segmentation frame */
#define VNET_GSO_SIZE    4  /* le16: payload bytes of each segment */
#define VNET_CSUM_START  6  /* le16: where the checksummed bytes begin, from the frame's start */
#define VNET_CSUM_OFFSET 8  /* le16: where the checksum is stored, from csum_start */

/* Flags. */
#define VNET_F_NEEDS_CSUM 0x01  /* the checksum from csum_start is still to be computed */
#define VNET_F_DATA_VALID 0x02  /* the receiver's side checked the checksum already */

/* Segmentation types. */
#define VNET_GSO_NONE  0
#define VNET_GSO_TCPV4 1
#define VNET_GSO_UDP   3
#define VNET_GSO_TCPV6 4
#define VNET_GSO_ECN   0x80 /* with a TCP type: the segments carry ECN's congestion mark */

static inline uint8_t vnet_flags(const void *h) { return ((const uint8_t *)h)[VNET_FLAGS]; }
static inline uint8_t vnet_gso_type(const void *h) { return ((const uint8_t *)h)[VNET_GSO_TYPE]; }
static inline uint16_t vnet_hdr_len(const void *h) { return get_le16(h, VNET_HDRLEN); }
static inline uint16_t vnet_gso_size(const void *h) { return get_le16(h, VNET_GSO_SIZE); }
static inline uint16_t vnet_csum_start(const void *h) { return get_le16(h, VNET_CSUM_START); }
static inline uint16_t vnet_csum_offset(const void *h) { return get_le16(h, VNET_CSUM_OFFSET); }

static inline void vnet_set_flags(void *h, uint8_t v) { ((uint8_t *)h)[VNET_FLAGS] = v; }
static inline void vnet_set_gso_type(void *h, uint8_t v) { ((uint8_t *)h)[VNET_GSO_TYPE] = v; }
static inline void vnet_set_hdr_len(void *h, uint16_t v) { put_le16(h, VNET_HDRLEN, v); }
static inline void vnet_set_gso_size(void *h, uint16_t v) { put_le16(h, VNET_GSO_SIZE, v); }
static inline void vnet_set_csum_start(void *h, uint16_t v) { put_le16(h, VNET_CSUM_START, v); }
static inline void vnet_set_csum_offset(void *h, uint16_t v) { put_le16(h, VNET_CSUM_OFFSET, v); }

#ifdef __cplusplus
}
#endif

#endif
