/*
 * A stream ring in a connection's shared region: the bytes a client writes to a stream socket
 * go into it without a message, and the server takes them from it into the socket.
 *
 *  - The client owns `prod` (bytes written in all), the server `cons` (bytes taken), `limit`
 *    (the client may write up to this byte: what the socket has room for) and `state`.
 *  - The client writes while state is PLAT_RING_LIVE, at most up to limit and never more than
 *    the ring's size ahead of cons; anything else (the ring full, the socket in error or shut
 *    down) goes by message, which the server handles only after it took what the ring holds,
 *    so the order of the bytes and every error stay as they are without a ring.
 *  - Wake-ups: after writing, the client rings (plat_ring_kick) only when it turns `kick` from
 *    0 to 1. The server clears kick only when it found the ring empty, and looks once more
 *    after clearing: one of the two always sees the other's bytes.
 *  - Nothing the client writes into the header is trusted: the server keeps its own cons and
 *    the largest limit it published, and a prod outside them ends the ring (the socket goes on
 *    by messages).
 *  - A blocking write that finds no room waits on the ring itself while the server's `flags`
 *    say PLAT_RING_WAIT (the socket is connected, blocking and can send): it sets `sleeping`
 *    and sleeps on `room`, which the server bumps whenever it publishes cons, limit, state or
 *    flags, waking the sleeper when the room it made is worth it or the ring's terms changed.
 *    `timeo_ns` is the socket's send timeout (0: none). Without PLAT_RING_WAIT the rest of the
 *    write goes by message, which waits, fails or gives EAGAIN as the socket does.
 *
 * Fields are read and written with the compiler's atomic built-ins (both sides are C++ and C).
 */
#ifndef PLAT_RING_H
#define PLAT_RING_H

#include <stddef.h>
#include <stdint.h>

#include "plat/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PLAT_RING_HDR      4096u        /* the header's page; the data follows it */
#define PLAT_RING_DATA     (256u << 10) /* the data a client's ring holds */
#define PLAT_RING_DATA_MAX (4u << 20)   /* the most a server takes */

enum plat_ring_state {
    PLAT_RING_OFF = 0,  /* write by message */
    PLAT_RING_LIVE = 1, /* the client may write up to limit */
};

/* The server's flags. */
#define PLAT_RING_WAIT 1u /* a blocking writer waits on the ring for room */

struct plat_ring_hdr {
    /* The client's line. */
    uint64_t prod;
    uint32_t kick;
    uint32_t sleeping; /* a writer sleeps on room */
    uint32_t pad0[12];
    /* The server's line. */
    uint64_t cons;
    uint64_t limit;
    uint32_t state;
    uint32_t room; /* bumped at every publication; the futex word writers sleep on */
    uint32_t flags;
    uint32_t pad2;
    uint64_t timeo_ns;
    uint32_t pad1[6];
};
#ifdef __cplusplus
static_assert(sizeof(struct plat_ring_hdr) == 128, "two cache lines");
static_assert(offsetof(struct plat_ring_hdr, cons) == 64, "the server's line");
static_assert(offsetof(struct plat_ring_hdr, room) % 4 == 0 && offsetof(struct plat_ring_hdr, timeo_ns) % 8 == 0,
              "aligned words");
#endif

/* ---- Client -------------------------------------------------------------------------------- */

/*
 * The ring area of connection coid (a connection of this process to another process's
 * server): its offset and length in the connection's region, which a server is told about,
 * with the header made empty. 0, or -1 with errno EBADF.
 */
int plat_ring_prepare(int coid, uint64_t *off, size_t *len);
/* The server took the ring (on nonzero) or refused it; either way it is not asked again. */
int plat_ring_enable(int coid, int on);
/* Whether the ring of coid was taken (1), refused (0), or never offered (-1; also for a
 * connection of another kind). */
int plat_ring_status(int coid);
/*
 * Puts as much of the vector as the ring takes (from `skip` bytes in, at most `len`) and rings
 * when the server must look. Returns the bytes put (0 when the ring has no room or the server
 * turned it off), or -1 with errno: EBADF (not a live connection of this process), ENOENT (no
 * ring taken on it).
 */
long plat_ring_put(int coid, const iov_t *iov, int parts, size_t skip, size_t len);
/*
 * A blocking write of `len` bytes of the vector through the ring: puts what there is room for
 * and, while the server lets writers wait on the ring, waits for more until all is in. Returns
 * the bytes put, and in *stop why it stopped short: 0 when the rest is to go by message (the
 * server turned the ring off or said not to wait, or the connection is ending), else the errno
 * that ends the write there as a kernel's would: EINTR (a handler of a signal that interrupts
 * calls ran; handlers of restarting ones run and the wait goes on) or EAGAIN (the socket's send
 * timeout passed). -1 with errno as plat_ring_put.
 */
long plat_ring_write(int coid, const iov_t *iov, int parts, size_t len, int *stop);
/* The ring header of coid in this process (tools and tests that look at a ring or play a
 * client that breaks the rules); NULL with errno EBADF. */
struct plat_ring_hdr *plat_ring_header(int coid);

/* ---- Server -------------------------------------------------------------------------------- */

/*
 * Maps [off, off + len) of the region of the client behind scoid into this process, shared
 * and writable, for as long as the caller keeps it (the connection may end meanwhile; the
 * region cannot shrink). off and len must be multiples of the page size and lie inside the
 * region. The address, or NULL with errno: ESRCH (no such live client connection), EINVAL.
 */
void *plat_scoid_map(int scoid, uint64_t off, size_t len);
void plat_scoid_unmap(void *p, size_t len);
/* Wakes the writers that sleep on the ring's room word (the server bumped it first). */
void plat_ring_wake(struct plat_ring_hdr *h);

#ifdef __cplusplus
}
#endif

#endif
