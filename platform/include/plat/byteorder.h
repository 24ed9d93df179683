/*
 * Loads and stores of 16-, 32- and 64-bit integers at a byte offset, in big-endian (network) or
 * little-endian order, from any alignment. Every wire format goes through these: packet headers
 * are big-endian, the platform's message and record layouts little-endian. Plain C so that C
 * modules can use them too; the compiler turns each into one load or store (and a byte swap).
 */
#ifndef PLAT_BYTEORDER_H
#define PLAT_BYTEORDER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline uint16_t get_le16(const void *base, size_t off)
{
    const uint8_t *b = (const uint8_t *)base + off;
    return (uint16_t)(b[0] | (uint16_t)b[1] << 8);
}

static inline uint32_t get_le32(const void *base, size_t off)
{
    const uint8_t *b = (const uint8_t *)base + off;
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

static inline uint64_t get_le64(const void *base, size_t off)
{
    return (uint64_t)get_le32(base, off) | (uint64_t)get_le32(base, off + 4) << 32;
}

static inline uint16_t get_be16(const void *base, size_t off)
{
    const uint8_t *b = (const uint8_t *)base + off;
    return (uint16_t)((uint16_t)b[0] << 8 | b[1]);
}

static inline uint32_t get_be32(const void *base, size_t off)
{
    const uint8_t *b = (const uint8_t *)base + off;
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | (uint32_t)b[3];
}

static inline uint64_t get_be64(const void *base, size_t off)
{
    return (uint64_t)get_be32(base, off) << 32 | (uint64_t)get_be32(base, off + 4);
}

static inline void put_le16(void *base, size_t off, uint16_t v)
{
    uint8_t *b = (uint8_t *)base + off;
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
}

static inline void put_le32(void *base, size_t off, uint32_t v)
{
    put_le16(base, off, (uint16_t)v);
    put_le16(base, off + 2, (uint16_t)(v >> 16));
}

static inline void put_le64(void *base, size_t off, uint64_t v)
{
    put_le32(base, off, (uint32_t)v);
    put_le32(base, off + 4, (uint32_t)(v >> 32));
}

static inline void put_be16(void *base, size_t off, uint16_t v)
{
    uint8_t *b = (uint8_t *)base + off;
    b[0] = (uint8_t)(v >> 8);
    b[1] = (uint8_t)v;
}

static inline void put_be32(void *base, size_t off, uint32_t v)
{
    put_be16(base, off, (uint16_t)(v >> 16));
    put_be16(base, off + 2, (uint16_t)v);
}

static inline void put_be64(void *base, size_t off, uint64_t v)
{
    put_be32(base, off, (uint32_t)(v >> 32));
    put_be32(base, off + 4, (uint32_t)v);
}

/*
 * Host-order values to and from network order, for fields that records keep in network order
 * (addresses and ports in socket addresses, header fields compared as they stand).
 */
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
static inline uint16_t hton16(uint16_t v) { return __builtin_bswap16(v); }
static inline uint32_t hton32(uint32_t v) { return __builtin_bswap32(v); }
static inline uint64_t hton64(uint64_t v) { return __builtin_bswap64(v); }
#else
static inline uint16_t hton16(uint16_t v) { return v; }
static inline uint32_t hton32(uint32_t v) { return v; }
static inline uint64_t hton64(uint64_t v) { return v; }
#endif
static inline uint16_t ntoh16(uint16_t v) { return hton16(v); }
static inline uint32_t ntoh32(uint32_t v) { return hton32(v); }
static inline uint64_t ntoh64(uint64_t v) { return hton64(v); }

#ifdef __cplusplus
}
#endif

#endif
