/*
 * Packet compression on PPP links. CCP (RFC 1962) is negotiated by the PPP daemon; the unit
 * only looks up the negotiated method by its CCP option number, makes a transmit and a receive
 * state, and calls them for every data packet. Each method is a `compressor` record in
 * `ppp_compressors`: BSD-Compress (RFC 1977), PPP Deflate (RFC 1979, under its standard and
 * its draft option number) and MPPE (RFC 3078, 3079), which encrypts without compressing.
 *
 * Packets are mbuf chains that begin with the 4-byte PPP header (address, control, protocol).
 * Option bytes are the CCP option as negotiated: type, length, value. A state belongs to one
 * direction of one unit: the transmit side runs in the stack context, the receive side on the
 * line's reader thread.
 */
#ifndef SYS_PPP_PPP_COMP_H
#define SYS_PPP_PPP_COMP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;

/* Seven counters, in the order the unit's compression statistics report them. */
struct compstat {
    uint32_t unc_bytes;      /* uncompressed bytes */
    uint32_t unc_packets;
    uint32_t comp_bytes;     /* compressed bytes */
    uint32_t comp_packets;
    uint32_t inc_bytes;      /* incompressible bytes */
    uint32_t inc_packets;
    uint32_t ratio;          /* input bytes x 256 / output bytes */
};

/* Results of decompress. */
#define DECOMP_OK    0
#define DECOMP_ERROR 1      /* the peer should be asked to reset */
#define DECOMP_FATAL 2      /* the method must be stopped */

struct compressor {
    int compress_proto;     /* the CCP option number that selects the method */
    void *(*comp_alloc)(const uint8_t *options, int opt_len);
    void  (*comp_free)(void *state);
    int   (*comp_init)(void *state, const uint8_t *options, int opt_len, int unit, int hdrlen, int debug);
    void  (*comp_reset)(void *state);
    /* Returns the length of the compressed packet; *out is null when the packet goes as it is. */
    int   (*compress)(void *state, struct mbuf **out, struct mbuf *in, int in_len, int max_len);
    void  (*comp_stat)(void *state, struct compstat *stats);
    void *(*decomp_alloc)(const uint8_t *options, int opt_len);
    void  (*decomp_free)(void *state);
    int   (*decomp_init)(void *state, const uint8_t *options, int opt_len, int unit, int hdrlen, int mru,
                         int debug);
    void  (*decomp_reset)(void *state);
    int   (*decompress)(void *state, struct mbuf *in, struct mbuf **out);
    void  (*incomp)(void *state, struct mbuf *in);
    void  (*decomp_stat)(void *state, struct compstat *stats);
};

extern const struct compressor ppp_bsd_compress;
extern const struct compressor ppp_deflate;
extern const struct compressor ppp_deflate_draft;
extern const struct compressor ppp_mppe;

#define PPP_COMPRESSORS_SLOTS 8
/* The methods in lookup order, null-terminated. */
extern const struct compressor *const ppp_compressors[PPP_COMPRESSORS_SLOTS];

/* The first method whose option number equals `proto`, or null. */
const struct compressor *ppp_compressor_find(int proto);

/* Live MPPE states. */
extern int mppe_in_use;

/*
 * Methods that encrypt (MPPE): a packet they cannot encrypt must never leave in the clear,
 * and a packet that arrives in the clear is not accepted while they run.
 */
static inline int ppp_compressor_encrypts(const struct compressor *c) { return c == &ppp_mppe; }

#ifdef __cplusplus
}
#endif

#endif
