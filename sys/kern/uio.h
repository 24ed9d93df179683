/*
 * Transfer descriptors: pieces of memory, either in a client's message (at the proc's running
 * offset) or in stack memory, moved to or from a buffer by uiomove.
 *
 * This is the stack's own uio; <sys/uio.h> stays the host's.
 */
#ifndef SYS_KERN_UIO_H
#define SYS_KERN_UIO_H

#include <stddef.h>
#include <sys/types.h>
#include "plat/kernel.h"
#include "sys/kern/lwp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Directions (a fixed underlying type: any value read from a descriptor is well defined). */
#ifdef __cplusplus
enum uio_rw : int {
#else
enum uio_rw {
#endif
    UIO_READ  = 0,   /* towards the descriptor: the client reads */
    UIO_WRITE = 1,   /* from the descriptor: the client writes */
};

/* Most client parts one uiomove collects into a single transfer. */
#define UIO_CLIENT_PARTS 16

struct uio {
    iov_t   *uio_iov;        /* current piece */
    int      uio_iovcnt;     /* pieces left */
    off_t    uio_offset;
    size_t   uio_resid;      /* bytes left */
    enum uio_rw uio_rw;
    struct uio_space *uio_vmspace;   /* {proc, segment}; a request's own pair, or uio_local_space */
};

/* The space record of pieces in stack memory. */
extern struct uio_space uio_local_space;

/*
 * Moves up to n bytes between buf and the descriptor: 0 or an errno. For a client descriptor
 * every part goes in one message-passing call at the proc's running offset, which grows by the
 * bytes moved; more than UIO_CLIENT_PARTS parts give ERANGE. When the client transfer fails,
 * the descriptor is left as it was: nothing moved.
 */
int uiomove(void *buf, size_t n, struct uio *uio);

#ifdef __cplusplus
}
#endif

#endif
