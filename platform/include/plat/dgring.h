/*
 * Datagram rings in a connection's shared region: a datagram socket's send ring carries the
 * client's datagrams to the server without a message, its receive ring the datagrams the
 * socket received back to the client's plain reads. They lie where a stream socket's rings
 * lie (a connection is one socket, of one kind).
 *
 * Both rings hold records, each at a multiple of 8 bytes and never across the ring's end:
 *
 *     len (4, the payload's bytes) | addrlen (2) | kind (2) | address | payload | padding to 8
 *
 * A record that does not fit before the ring's end is preceded by a PAD record (its kind only
 * counts): the reader goes on at the ring's start. Indices count bytes in all, as in
 * plat/ring.h; a record starts at index i at byte i % size of the data.
 *
 * Send ring: the client owns `prod`, `kick` and its line's destination words (the one address
 * its datagrams may go to without a message, and the generation it was found good in); the
 * server owns `cons`, `limit` (the client may write records up to this index: what the send
 * buffer has room for), `maxdgram` (the largest datagram the socket takes), `gen`, `flags` and
 * `state`. The client puts a datagram only while state is LIVE and flags hold no STOP, the
 * datagram is no larger than maxdgram, and either the socket is CONNECTED and no address is
 * given, or it is not and the address is the one a datagram by message reached under the
 * current gen. Everything else goes by message, which the server handles only after it took
 * what the ring holds, so order and every error stay as they are without a ring. Wake-ups as
 * plat/ring.h's kick.
 *
 * Receive ring: the server owns `prod`, `want`, `flags` and `state`, the client `cons`, which
 * the server may also move forward with a compare-and-swap to prod (a claim: the records still
 * in the ring go to a read that came by message). The client reads a record while state is
 * LIVE and flags hold no STOP, copies it out and then moves cons past it with a
 * compare-and-swap; a swap that fails means the server claimed it, and the read goes by
 * message. A datagram stays in the socket's receive buffer until the server learns that cons
 * passed it; `want` as in plat/rxring.h.
 *
 * A blocking read that finds the receive ring empty waits on the ring itself while the server's
 * flags say PLAT_DGRING_WAIT (the socket can receive: no error pending, not shut down for
 * reading, every datagram of its buffer in the ring, none held back for control data); it
 * begins to wait only when they do not say PLAT_DGRING_NONBLOCK (a read asleep sleeps on, as a
 * kernel's does when the socket is made non-blocking meanwhile). It counts itself in `sleeping`
 * and sleeps on `bell`, which the server bumps at every publication, waking the sleepers when it
 * put a datagram or changed the terms. `timeo_ns` is the socket's receive timeout (0: none). On
 * a wake it tries the ring once more, and goes by message when that finds nothing it may take.
 * The words lie where the stream receive ring's lie, so the one wake-up at a connection's end
 * reaches readers of either kind.
 *
 * Nothing one side writes is trusted by the other: the server checks every record's words and
 * index against its own, and ends a ring that breaks the rules (the socket goes on by
 * messages); the client reads by message whatever does not look right.
 *
 * Fields are read and written with the compiler's atomic built-ins (both sides are C++ and C).
 */
#ifndef PLAT_DGRING_H
#define PLAT_DGRING_H

#include <stddef.h>
#include <stdint.h>

#include "plat/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PLAT_DGRING_REC_HDR  8u  /* len, addrlen, kind */
#define PLAT_DGRING_ADDR_MAX 32u /* the longest address a record carries */

enum plat_dgring_kind {
    PLAT_DGRING_DATA = 1, /* a datagram */
    PLAT_DGRING_PAD = 2,  /* the rest of the ring up to its end is empty */
};

enum plat_dgring_state {
    PLAT_DGRING_OFF = 0,  /* by message */
    PLAT_DGRING_LIVE = 1, /* records may go through the ring */
};

/* The server's flags. */
#define PLAT_DGRING_CONNECTED 1u /* the socket has a peer: datagrams without an address */
#define PLAT_DGRING_STOP      2u /* the socket has an error or ended: by message, which reports it */
#define PLAT_DGRING_WAIT      4u /* receive ring: a blocking reader waits on the ring for a datagram */
#define PLAT_DGRING_NONBLOCK  8u /* receive ring: the socket does not block, no wait begins on the ring */

/* The bytes a record of a datagram of len bytes with an address of addrlen bytes takes. */
static inline uint64_t plat_dgring_rec_size(uint64_t len, uint64_t addrlen)
{
    return (PLAT_DGRING_REC_HDR + addrlen + len + 7u) & ~(uint64_t)7u;
}

/* Where a record of sz bytes written at index pos starts, with the ring's data size: at pos, or
 * at the ring's next start when it would cross the end (a PAD record at pos says so). */
static inline uint64_t plat_dgring_place(uint64_t pos, uint64_t sz, uint64_t size)
{
    uint64_t at = pos % size;
    return at + sz <= size ? pos : pos + (size - at);
}

struct plat_dgring_hdr {
    /* The client's line. */
    uint64_t prod;
    uint32_t kick;
    uint32_t dest_len; /* 0: no address may go without a message */
    uint64_t dest_gen;
    uint8_t dest[PLAT_DGRING_ADDR_MAX];
    uint32_t pad0[2];
    /* The server's line. */
    uint64_t cons;
    uint64_t limit;
    uint64_t gen; /* changes whenever an address found good may no longer be */
    uint32_t state;
    uint32_t flags;
    uint32_t maxdgram;
    uint32_t pad1[7];
};

struct plat_dgrxring_hdr {
    /* The server's line. */
    uint64_t prod;
    uint32_t state;
    uint32_t flags;
    uint32_t want;
    uint32_t pad0;
    uint32_t bell; /* bumped at every publication; the futex word readers sleep on */
    uint32_t pad2;
    uint64_t timeo_ns;
    uint32_t pad3[6];
    /* The client's line. */
    uint64_t cons;
    uint32_t sleeping; /* readers asleep on bell */
    uint32_t pad1[13];
};

#ifdef __cplusplus
static_assert(sizeof(struct plat_dgring_hdr) == 128, "two cache lines");
static_assert(offsetof(struct plat_dgring_hdr, cons) == 64, "the server's line");
static_assert(sizeof(struct plat_dgrxring_hdr) == 128, "two cache lines");
static_assert(offsetof(struct plat_dgrxring_hdr, cons) == 64, "the client's line");
static_assert(offsetof(struct plat_dgrxring_hdr, state) == 8 && offsetof(struct plat_dgrxring_hdr, flags) == 12 &&
                  offsetof(struct plat_dgrxring_hdr, want) == 16,
              "the first words as they were");
static_assert(offsetof(struct plat_dgrxring_hdr, bell) == 24 && offsetof(struct plat_dgrxring_hdr, timeo_ns) == 32 &&
                  offsetof(struct plat_dgrxring_hdr, sleeping) == 72,
              "the wait's words where the stream receive ring has them");
#endif

/* ---- Client -------------------------------------------------------------------------------- */

/* The datagram send ring (rx 0) or receive ring (rx 1) area of connection coid: its offset and
 * length in the connection's region, with the header made empty. 0, or -1 with errno EBADF. */
int plat_dgring_prepare(int coid, int rx, uint64_t *off, size_t *len);
/* The server took the ring (on nonzero) or refused it. */
int plat_dgring_enable(int coid, int rx, int on);
/* Whether that ring of coid was taken (1), refused (0), or never offered (-1). */
int plat_dgring_status(int coid, int rx);
/*
 * Puts one datagram of len bytes of the vector, to addr (addrlen bytes, NULL for none), into the
 * send ring and rings when the server must look. 1 when it went, 0 when it is to go by message
 * (*gen then holds the generation to vet the address under, if that send succeeds), or -1 with
 * errno: EBADF (not a live connection of this process), ENOENT (no ring taken on it).
 */
int plat_dgring_send(int coid, const iov_t *iov, int parts, size_t len, const void *addr, uint32_t addrlen,
                     uint64_t *gen);
/* A datagram to addr went by message with success under generation gen: later ones to the same
 * address may go through the ring while gen holds. */
void plat_dgring_vet(int coid, const void *addr, uint32_t addrlen, uint64_t gen);
/*
 * Takes the next datagram of the receive ring: up to len bytes of it into the vector (the rest
 * is discarded), its address into addr (as much as *addrlen gives room for; *addrlen then holds
 * the address's length). 1 with *got the bytes copied and *full the datagram's length, 0 when
 * the read is to go by message, -1 with errno EBADF or ENOENT as plat_dgring_send.
 */
int plat_dgring_recv(int coid, const iov_t *iov, int parts, size_t len, void *addr, uint32_t *addrlen, size_t *got,
                     size_t *full);
/*
 * As plat_dgring_recv, for a read that may block: when the receive ring is empty and the server
 * lets readers wait on it, waits for a datagram and takes it. 0 with *stop 0 when the read is to
 * go by message, or with *stop the errno that ends the read as a kernel's would: EINTR (a
 * handler of a signal that interrupts calls ran, or any handler while a receive timeout is set)
 * or EAGAIN (the receive timeout passed).
 */
int plat_dgring_read(int coid, const iov_t *iov, int parts, size_t len, void *addr, uint32_t *addrlen, size_t *got,
                     size_t *full, int *stop);
/* The ring headers of coid in this process (tests that play a client that breaks the rules);
 * NULL with errno EBADF. */
struct plat_dgring_hdr *plat_dgring_header(int coid);
struct plat_dgrxring_hdr *plat_dgrxring_header(int coid);

/* ---- Server -------------------------------------------------------------------------------- */

/* Wakes the readers that sleep on the receive ring's bell (the server bumped it first). */
void plat_dgrxring_wake(struct plat_dgrxring_hdr *h);

#ifdef __cplusplus
}
#endif

#endif
