/*
 * The radiotap header that leads each frame on the simulated medium (and in its captures):
 * version, pad, length, then one or more 32-bit present words (bit 31: another word follows),
 * then the fields the present bits name, in bit order, each at its natural alignment from the
 * start of the header. Little-endian. No stack types: parsed and built here alone, tested on
 * byte fixtures and fuzzed.
 */
#ifndef DRIVERS_SIMRADIO_RADIOTAP_WIRE_H
#define DRIVERS_SIMRADIO_RADIOTAP_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "plat/byteorder.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RADIOTAP_HDR_LEN         8 /* version, pad, length, first present word */
#define RADIOTAP_F_TSFT          0
#define RADIOTAP_F_FLAGS         1
#define RADIOTAP_F_RATE          2
#define RADIOTAP_F_CHANNEL       3
#define RADIOTAP_F_FHSS          4
#define RADIOTAP_F_DBM_ANTSIGNAL 5
#define RADIOTAP_F_EXT           31
#define RADIOTAP_FLAG_FCS        0x10 /* the frame ends with its FCS */
#define RADIOTAP_MAX_PRESENT     8    /* present words read */

/* What a header says of its frame; a field not present reads as its "none" value. */
struct radiotap_info {
    size_t len;    /* bytes of the header */
    uint8_t flags; /* 0 when absent */
    uint8_t rate;  /* 500 kbit/s units, 0 when absent */
    uint16_t freq; /* MHz, 0 when absent */
    uint16_t chan_flags;
    int has_signal;
    int8_t signal_dbm;
};

/*
 * Parses the header at p (n bytes there). 0, or -1 when it is no radiotap header, claims more
 * bytes than there are, or a field it names runs past its length.
 */
static inline int radiotap_parse(const uint8_t *p, size_t n, struct radiotap_info *ri)
{
    memset(ri, 0, sizeof *ri);
    if (n < RADIOTAP_HDR_LEN || p[0] != 0)
        return -1;
    size_t len = get_le16(p, 2);
    if (len < RADIOTAP_HDR_LEN || len > n)
        return -1;
    ri->len = len;
    /* The first present word; the fields follow the last one. */
    uint32_t present = get_le32(p, 4);
    size_t off = 8;
    uint32_t w = present;
    int words = 1;
    while (w & (1u << RADIOTAP_F_EXT)) {
        if (off + 4 > len || ++words > RADIOTAP_MAX_PRESENT)
            return -1;
        w = get_le32(p, off);
        off += 4;
    }
    /* Fields 0 to 5 of the first namespace, which is all the medium reads. */
    static const uint8_t align[6] = {8, 1, 1, 2, 1, 1};
    static const uint8_t size[6] = {8, 1, 1, 4, 2, 1};
    for (int bit = 0; bit <= RADIOTAP_F_DBM_ANTSIGNAL; bit++) {
        if (!(present & (1u << bit)))
            continue;
        off = (off + align[bit] - 1) & ~(size_t)(align[bit] - 1);
        if (off + size[bit] > len)
            return -1;
        switch (bit) {
        case RADIOTAP_F_FLAGS:
            ri->flags = p[off];
            break;
        case RADIOTAP_F_RATE:
            ri->rate = p[off];
            break;
        case RADIOTAP_F_CHANNEL:
            ri->freq = get_le16(p, off);
            ri->chan_flags = get_le16(p, off + 2);
            break;
        case RADIOTAP_F_DBM_ANTSIGNAL:
            ri->has_signal = 1;
            ri->signal_dbm = (int8_t)p[off];
            break;
        default:
            break;
        }
        off += size[bit];
    }
    return 0;
}

/* The header the simulated radio writes: rate, channel and signal (15 bytes). */
#define RADIOTAP_SIM_LEN 15
static inline void radiotap_put_sim(uint8_t out[RADIOTAP_SIM_LEN], uint8_t rate, uint16_t freq, uint16_t chan_flags,
                                    int8_t signal_dbm)
{
    memset(out, 0, RADIOTAP_SIM_LEN);
    put_le16(out, 2, RADIOTAP_SIM_LEN);
    put_le32(out, 4, (1u << RADIOTAP_F_RATE) | (1u << RADIOTAP_F_CHANNEL) | (1u << RADIOTAP_F_DBM_ANTSIGNAL));
    out[8] = rate;
    put_le16(out, 10, freq);
    put_le16(out, 12, chan_flags);
    out[14] = (uint8_t)signal_dbm;
}

#ifdef __cplusplus
}
#endif

#endif
