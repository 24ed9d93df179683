/*
 * The stack's generator of random words, which sequence numbers, identifiers and keys draw
 * from.
 */
#ifndef SYS_KERN_ARC4RANDOM_H
#define SYS_KERN_ARC4RANDOM_H

#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * arc4random: 32 random bits from the stack's generator (a stream cipher
 * keyed from the stack's random source), rekeyed every ARC4_RESEED_SECONDS of uptime or
 * ARC4_RESEED_DRAWS draws; it does not fail.
 */
#define ARC4_RESEED_SECONDS 300
#define ARC4_RESEED_DRAWS   16384
/* From glibc 2.36 on the C library declares arc4random itself, marked as throwing nothing. */
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 36))
#define ARC4RANDOM_NOEXCEPT __THROW
#else
#define ARC4RANDOM_NOEXCEPT
uint32_t arc4random(void);
#endif

/* len bytes of the generator's key stream; len / 4 count as draws toward the next keying,
   which follows the bytes when it is due (also for len 0). */
void arc4randbytes(void *buf, size_t len);

/*
 * The seedable form, for tests that must draw the same values every run: with a seed the
 * generator is keyed from those bytes (up to 44 are used, fewer are repeated) and rekeys from
 * its own key stream, so that one seed always gives one sequence; with none (null) it goes
 * back to the random source at once. Never called by the stack itself.
 */
void arc4random_seed(const void *seed, size_t len);

/* One ChaCha20 block: the 16-word state in, 16 words of key stream out. */
void chacha20_block(const uint32_t in[16], uint32_t out[16]);

/* Times the generator was keyed (tests watch the rekeying with it). */
uint64_t arc4random_keyings(void);

#ifdef __cplusplus
}
#endif

#endif
