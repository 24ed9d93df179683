/*
 * SipHash-2-4: a keyed hash of a byte string under a 128-bit secret, which nobody without the
 * secret can predict or invert. The stack's stand-ins for addresses it must not show and the
 * numbers an onlooker must not guess (initial sequence numbers, timestamp offsets) come from
 * it.
 */
#ifndef SYS_KERN_SIPHASH_H
#define SYS_KERN_SIPHASH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* key[0] is the key's first eight bytes read as a little-endian word, key[1] the last eight. */
uint64_t siphash24(const uint64_t key[2], const void *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif
