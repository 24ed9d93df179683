/*
 * Raw deflate for the crypto framework's compressor (IPComp): one contiguous buffer at a time,
 * the output gathered in pieces of the input's length and returned as one new buffer.
 */
#ifndef SYS_CRYPTOFW_DEFLATE_H
#define SYS_CRYPTOFW_DEFLATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Window bits (negative: raw deflate): 4 KiB windows out, any window up to 32 KiB in. */
extern int window_deflate;
extern int window_inflate;

/*
 * No result may exceed this many bytes: an IP datagram's limit, since every result becomes one
 * packet's payload. A stream that would expand past it (a decompression bomb) is refused before
 * more than this much memory is taken for it.
 */
#define DEFLATE_MAX_OUTPUT 65535u

/* The output list: entries to start with and to grow by. */
#define ZBUF 10

struct deflate_stats {
    uint64_t ds_compress;   /* streams compressed */
    uint64_t ds_decompress; /* streams decompressed */
    uint64_t ds_failed;     /* refused by zlib: not valid deflate, no memory */
    uint64_t ds_oversize;   /* refused for expanding past DEFLATE_MAX_OUTPUT */
};
extern struct deflate_stats deflate_stats;

/* decomp 0 compresses, 1 decompresses. The result length, with *out a new buffer of that many
   bytes (M_CRYPTO_DATA, the caller's); 0 on any failure with *out null. */
uint32_t deflate_global(const uint8_t *data, uint32_t size, int decomp, uint8_t **out);
uint32_t deflate_compress(const uint8_t *data, uint32_t size, uint8_t **out);
uint32_t deflate_decompress(const uint8_t *data, uint32_t size, uint8_t **out);

/* zlib's allocation functions over M_CRYPTO_DATA. */
void *ocf_zalloc(void *opaque, unsigned items, unsigned size);
void ocf_zfree(void *opaque, void *addr);

#ifdef __cplusplus
}
#endif

#endif
