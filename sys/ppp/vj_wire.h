/*
 * Van Jacobson TCP/IP header compression (RFC 1144) as it stands on the wire: the packet types,
 * the change mask with its two special values, and the variable-length delta numbers of the
 * compressed header (a byte for 1 to 255, else a zero byte and 16 bits big-endian). The IPv4
 * and TCP headers it works on are those of ip_wire.h and tcp_wire.h. Plain C.
 */
#ifndef SYS_PPP_VJ_WIRE_H
#define SYS_PPP_VJ_WIRE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Packet types (the compressor's results, and what the receiver is told it got). */
#define TYPE_ERROR             0x00
#define TYPE_IP                0x40
#define TYPE_UNCOMPRESSED_TCP  0x70
#define TYPE_COMPRESSED_TCP    0x80

/* The change mask: the first byte of a compressed header. */
#define NEW_C  0x40   /* connection id present */
#define NEW_I  0x20   /* IP id changed by other than 1 */
#define NEW_P  0x10   /* TCP push flag */
#define NEW_S  0x08   /* sequence number changed */
#define NEW_A  0x04   /* acknowledgement changed */
#define NEW_W  0x02   /* window changed */
#define NEW_U  0x01   /* urgent pointer present */
/* Masks no ordinary change can give, used for the two common cases without deltas. */
#define SPECIAL_I   (NEW_S | NEW_W | NEW_U)          /* echoed interactive traffic */
#define SPECIAL_D   (NEW_S | NEW_A | NEW_W | NEW_U)  /* one-way data */
#define SPECIALS_MASK (NEW_S | NEW_A | NEW_W | NEW_U)

/* Connection ids are 0 to 15 in this compressor. */
#define VJ_MAX_STATES 16
/* The largest IPv4 + TCP header a state keeps (60 + 60). */
#define VJ_MAX_HDR    120
/* The longest compressed header: mask, id, checksum and five 3-byte deltas. */
#define VJ_MAX_COMPRESSED 19

/* Writes a delta at p: 1 to 255 as one byte, anything else (0 too) as 0 and 16 bits. Returns the bytes. */
static inline size_t vj_encode_delta(uint8_t *p, uint32_t v)
{
    if (v >= 1 && v <= 255) {
        p[0] = (uint8_t)v;
        return 1;
    }
    p[0] = 0;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)v;
    return 3;
}

/*
 * Reads a delta from the bytes [*pos, end): returns 1 with the value, or 0 when the bytes end
 * first.
 */
static inline int vj_decode_delta(const uint8_t *p, size_t end, size_t *pos, uint32_t *v)
{
    if (*pos >= end)
        return 0;
    if (p[*pos] != 0) {
        *v = p[(*pos)++];
        return 1;
    }
    if (end - *pos < 3)
        return 0;
    *v = ((uint32_t)p[*pos + 1] << 8) | p[*pos + 2];
    *pos += 3;
    return 1;
}

#ifdef __cplusplus
}
#endif

#endif
