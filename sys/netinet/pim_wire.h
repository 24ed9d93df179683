/*
 * The PIM message on the wire (RFC 7761, version 2): the 4-byte common header (version and
 * type in the first byte, a reserved byte, the checksum) and the register message, whose
 * 4-byte flags word is followed by the encapsulated data packet. Named offsets and accessors
 * over a byte pointer that starts at the PIM header; no stack types.
 */
#ifndef SYS_NETINET_PIM_WIRE_H
#define SYS_NETINET_PIM_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "plat/byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Offsets. */
#define PIMH_VT      0     /* u8: version (high nibble), type (low nibble) */
#define PIMH_RESERVED 1
#define PIMH_CKSUM   2     /* u16 */
#define PIMH_REG_FLAGS 4   /* u32 of a register */
#define PIMH_REG_INNER 8   /* a register's encapsulated packet */

#define PIM_MINLEN          8     /* header and one word (a register's flags) */
#define PIM_REG_MINLEN      (PIM_MINLEN + 20)   /* with a minimal inner IPv4 header */
#define PIM_REG_HDR_LEN     8     /* what a register's checksum may cover alone */

#define PIM_VERSION         2
#define PIM_REGISTER        1
#define PIM_REGISTER_STOP   2
#define PIM_REG_VT          ((PIM_VERSION << 4) | PIM_REGISTER)   /* 0x21 */

/* Register flags. */
#define PIM_BORDER_REGISTER 0x80000000u
#define PIM_NULL_REGISTER   0x40000000u

/* A register header as code may overlay it: bytes only, alignment 1. */
struct pim_register_hdr {
    uint8_t pim_vt;
    uint8_t pim_reserved;
    uint8_t pim_cksum[2];
    uint8_t pim_flags[4];
};

#ifdef __cplusplus
static_assert(sizeof(struct pim_register_hdr) == PIM_REG_HDR_LEN, "register header");
static_assert(offsetof(struct pim_register_hdr, pim_cksum) == PIMH_CKSUM, "checksum");
static_assert(offsetof(struct pim_register_hdr, pim_flags) == PIMH_REG_FLAGS, "flags");
#endif

static inline unsigned pimh_version(const void *p) { return ((const uint8_t *)p)[PIMH_VT] >> 4; }
static inline unsigned pimh_type(const void *p) { return ((const uint8_t *)p)[PIMH_VT] & 0x0f; }
static inline uint16_t pimh_cksum(const void *p) { return get_be16(p, PIMH_CKSUM); }
static inline uint32_t pimh_reg_flags(const void *p) { return get_be32(p, PIMH_REG_FLAGS); }

static inline void pimh_set_vt(void *p, unsigned version, unsigned type)
{
    ((uint8_t *)p)[PIMH_VT] = (uint8_t)((version << 4) | (type & 0x0f));
}
/* The checksum as the Internet checksum returns it (already in network order). */
static inline void pimh_set_cksum_raw(void *p, uint16_t raw) { memcpy((uint8_t *)p + PIMH_CKSUM, &raw, sizeof raw); }
static inline void pimh_set_reg_flags(void *p, uint32_t v) { put_be32(p, PIMH_REG_FLAGS, v); }

#ifdef __cplusplus
}
#endif

#endif
