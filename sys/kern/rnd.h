/*
 * The stack's random source: "/dev/random" when the `random` option asks for it, else (and
 * after a read error) the host's generator, getrandom(2). Seeds the stack's own generators.
 */
#ifndef SYS_KERN_RND_H
#define SYS_KERN_RND_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The descriptor of "/dev/random", or -1. */
extern int rnd_fd;

/* Opens "/dev/random" read-only into rnd_fd; logs and leaves -1 on failure. */
int rnd_seed_fd(void);

/* Fills the buffer with random bytes; always returns size. */
size_t rnd_extract_data(void *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
