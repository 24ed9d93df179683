/*
 * A receive ring in a connection's shared region: the server copies the bytes a stream socket
 * received into it, and the client's plain reads take them from it without a message.
 *
 *  - The server owns `prod` (bytes put in all), `lowat` (the socket's receive low-water mark),
 *    `want` and `state`; the client owns `cons` (bytes taken in all), which the server may also
 *    move, and only forward, with a compare-and-swap to `prod` (a claim: the bytes still in the
 *    ring go to a read that came by message, and the client's copy of them is not counted).
 *  - The client takes bytes while state is PLAT_RXRING_LIVE: it copies them out first and then
 *    moves cons from the value it read with a compare-and-swap; a swap that fails means the
 *    server claimed them, and the read goes by message. Fewer bytes than the low-water mark
 *    (or than asked, when that is less) go by message too, which waits as a read waits.
 *  - The bytes stay in the socket's receive buffer until the server learns that cons passed
 *    them, so the window opens only as the client consumes. The server sets `want` when it
 *    must learn of it soon (the buffer is getting full); a client that moved cons and turns
 *    want from 1 to 0 rings (the stream ring's pulse). The server looks at cons once more
 *    after it sets want: one of the two always sees the other.
 *  - Nothing the client writes into the header is trusted: the server keeps its own prod and
 *    the cons it last saw, and a cons outside them ends the ring (the socket goes on by
 *    messages).
 *  - A blocking read that finds too few bytes waits on the ring itself while the server's
 *    `flags` say PLAT_RXRING_WAIT (the socket is connected, can receive more, has no error
 *    pending and the ring can bring what the read needs); it begins to wait only when they do
 *    not say PLAT_RXRING_NONBLOCK (a read already asleep sleeps on, as a kernel's does when the
 *    socket is made non-blocking meanwhile). It counts itself in `sleeping`
 *    and sleeps on `bell`, which the server bumps whenever it puts bytes or changes state, flags
 *    or the low-water mark, waking the sleepers when it did. `timeo_ns` is the socket's receive
 *    timeout (0: none). Without PLAT_RXRING_WAIT the read goes by message, which waits, ends or
 *    fails as the socket does.
 *
 * Fields are read and written with the compiler's atomic built-ins (both sides are C++ and C).
 */
#ifndef PLAT_RXRING_H
#define PLAT_RXRING_H

#include <stddef.h>
#include <stdint.h>

#include "plat/kernel.h"
#include "plat/ring.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PLAT_RXRING_DATA (256u << 10) /* the data a client's receive ring holds */

enum plat_rxring_state {
    PLAT_RXRING_OFF = 0,  /* read by message */
    PLAT_RXRING_LIVE = 1, /* the client may take bytes up to prod */
};

/* The server's flags. */
#define PLAT_RXRING_WAIT     1u /* a blocking reader waits on the ring for bytes */
#define PLAT_RXRING_NONBLOCK 2u /* the socket does not block: a read that finds too few goes by message */

struct plat_rxring_hdr {
    /* The server's line. */
    uint64_t prod;
    uint32_t state;
    uint32_t lowat;
    uint32_t want;
    uint32_t flags;
    uint32_t bell; /* bumped at every publication; the futex word readers sleep on */
    uint32_t pad2;
    uint64_t timeo_ns;
    uint32_t pad0[6];
    /* The client's line. */
    uint64_t cons;
    uint32_t sleeping; /* readers asleep on bell */
    uint32_t pad1[13];
};
#ifdef __cplusplus
static_assert(sizeof(struct plat_rxring_hdr) == 128, "two cache lines");
static_assert(offsetof(struct plat_rxring_hdr, cons) == 64, "the client's line");
static_assert(offsetof(struct plat_rxring_hdr, want) == 16 && offsetof(struct plat_rxring_hdr, bell) % 4 == 0 &&
                  offsetof(struct plat_rxring_hdr, timeo_ns) % 8 == 0 &&
                  offsetof(struct plat_rxring_hdr, sleeping) == 72,
              "aligned words after the first ones");
#endif

/* ---- Client -------------------------------------------------------------------------------- */

/* The receive ring area of connection coid: its offset and length in the connection's region,
 * with the header made empty. 0, or -1 with errno EBADF. */
int plat_rxring_prepare(int coid, uint64_t *off, size_t *len);
/* The server took the receive ring (on nonzero) or refused it. */
int plat_rxring_enable(int coid, int on);
/* Whether the receive ring of coid was taken (1), refused (0), or never offered (-1). */
int plat_rxring_status(int coid);
/*
 * Takes up to len bytes from the receive ring into the vector. Returns the bytes taken (0 when
 * the ring holds fewer than the low-water mark asks, the server claimed them or turned the ring
 * off: read by message), or -1 with errno: EBADF (not a live connection of this process),
 * ENOENT (no receive ring taken on it).
 */
long plat_rxring_get(int coid, const iov_t *iov, int parts, size_t len);
/*
 * A blocking read through the receive ring: takes what the ring holds, and while it holds too
 * few and the server lets readers wait on the ring, waits for more. Returns the bytes taken,
 * and in *stop why none were when it returns 0: 0 when the read is to go by message (the server
 * turned the ring off or said not to wait, or the connection is ending), else the errno that
 * ends the read as a kernel's would: EINTR (a handler of a signal that interrupts calls ran, or
 * any handler while a receive timeout is set; handlers of restarting ones run and the wait goes
 * on) or EAGAIN (the socket's receive timeout passed). -1 with errno as plat_rxring_get.
 */
long plat_rxring_read(int coid, const iov_t *iov, int parts, size_t len, int *stop);
/* The receive ring header of coid in this process (tests that play a client that breaks the
 * rules); NULL with errno EBADF. */
struct plat_rxring_hdr *plat_rxring_header(int coid);

/* ---- Server -------------------------------------------------------------------------------- */

/* Wakes the readers that sleep on the ring's bell (the server bumped it first). */
void plat_rxring_wake(struct plat_rxring_hdr *h);

#ifdef __cplusplus
}
#endif

#endif
