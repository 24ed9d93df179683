/*
 * Van Jacobson TCP/IPv4 header compression (RFC 1144) for PPP units: the sender replaces the
 * TCP/IP header of a packet by the few bytes that changed since the previous packet of the same
 * connection; the receiver rebuilds the header from its saved copy. One record per unit; the
 * unit's output path compresses (stack context) and its input path decompresses (the line's
 * reader thread), each on its own half of the record.
 */
#ifndef SYS_PPP_SLCOMPRESS_H
#define SYS_PPP_SLCOMPRESS_H

#include <stdint.h>
#include "sys/ppp/vj_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;

#define SLF_TOSS 0x1   /* discard compressed packets until one names its connection */

struct cstate {
    struct cstate *cs_next;   /* transmit ring, least recently used order */
    uint16_t cs_hlen;         /* receive side: saved header length (0: never filled) */
    uint8_t  cs_id;
    uint8_t  cs_filler;
    uint8_t  cs_hdr[224];     /* the saved IPv4 and TCP headers */
};

/* The eight counters, in the order the unit's statistics report them. */
struct vjstat {
    uint32_t vjs_packets;        /* TCP packets offered for compression */
    uint32_t vjs_compressed;
    uint32_t vjs_searches;       /* lookups beyond the first state */
    uint32_t vjs_misses;         /* lookups that found no state */
    uint32_t vjs_uncompressedin;
    uint32_t vjs_compressedin;
    uint32_t vjs_errorin;
    uint32_t vjs_tossed;
};

struct slcompress {
    struct cstate *last_cs;   /* the ring's newest entry is last_cs->cs_next */
    uint8_t  last_recv;       /* 255: none */
    uint8_t  last_xmit;
    uint16_t flags;           /* SLF_* */
    struct vjstat stats;
    struct cstate tstate[VJ_MAX_STATES];
    struct cstate rstate[VJ_MAX_STATES];
};

void sl_compress_init(struct slcompress *comp);
/*
 * Like init, with transmit ids 0 to max_state in the ring: -1 stands for 15 and also zeroes the
 * statistics; 0 to 15 keep the statistics. Returns 0, or -1 (nothing changed) for any other
 * value: the ring is never built past its 16 slots.
 */
int  sl_compress_setup(struct slcompress *comp, int max_state);

/*
 * ip: the IPv4 header inside m (the buffer that holds it). Returns TYPE_IP (send unchanged),
 * TYPE_UNCOMPRESSED_TCP (the protocol byte now carries the connection id) or
 * TYPE_COMPRESSED_TCP (m's data now starts at the compressed header; the packet length of the
 * chain's head is the caller's to adjust).
 */
unsigned sl_compress_tcp(struct mbuf *m, uint8_t *ip, struct slcompress *comp, int compress_cid);

/*
 * Rebuilds a header. buf: the packet after the PPP header, buflen the bytes of it in one piece,
 * total_len the packet's whole length. For TYPE_UNCOMPRESSED_TCP returns 0 with *hdrp the saved
 * copy of the (restored) header and *hlenp its length; for TYPE_COMPRESSED_TCP the
 * compressed-header bytes consumed, with the rebuilt header in *hdrp and *hlenp. -1 on error
 * (toss set, an error counted) and for a tossed packet (counted as tossed). With no buffer or
 * TYPE_ERROR it only records an error.
 */
int sl_uncompress_tcp_core(const uint8_t *buf, int buflen, int total_len, unsigned type,
                           struct slcompress *comp, const uint8_t **hdrp, unsigned *hlenp);

/*
 * The in-place form: for a compressed packet the rebuilt header is put in front of the data,
 * which needs VJ_MAX_HDR + 3 bytes of room before *bufp; returns the new length with *bufp at
 * the new start, or 0 on error. With bufp null it records an error (toss).
 */
unsigned sl_uncompress_tcp(uint8_t **bufp, int len, unsigned type, struct slcompress *comp);

#ifdef __cplusplus
}
#endif

#endif
