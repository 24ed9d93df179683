/*
 * The send ring of a stream socket: a client writes into a ring in its shared region (plat/ring.h)
 * without a message, and the stack moves the bytes into the socket's send buffer from there.
 * The ring never lets a client put more in flight than the send buffer has room for (the limit
 * the stack publishes is what sbspace leaves), and every request on the socket first takes what
 * the ring holds, so that order, readiness and errors are those of the message path. A ring's
 * contents are bytes to copy and nothing more: an index outside what the stack allows ends the
 * ring, never the manager.
 */
#ifndef SYS_SOCKET_SO_RING_H
#define SYS_SOCKET_SO_RING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct socket;
struct so_ring;
union sigval;
struct _resmgr_context;

/* Rings are offered to TCP sockets while this is nonzero (option `noring` clears it;
 * zyx.sendring.enable). */
extern int so_ring_enabled;

/* The client of server connection scoid offers the ring at [off, off + len) of its region for
 * socket so: 0, or EOPNOTSUPP (not a TCP socket, rings off), EBUSY (the socket has one), EINVAL
 * (a bad area), ESRCH (the connection went), ENOMEM. */
int so_ring_attach(struct socket *so, int scoid, uint64_t off, uint32_t len);
/* Before a request on the socket: the ring's bytes go into the send buffer as far as they fit. */
void so_ring_take(struct socket *so);
/* The send buffer or the socket's state changed: the limit is published again, and a ring that
 * still holds bytes is drained from the stack context soon. */
void so_ring_space(struct socket *so);
/* Server connection scoid closes socket so: the ring it offered is drained and let go. */
void so_ring_close(struct socket *so, int scoid);
/* The socket is freed. */
void so_ring_free(struct socket *so);
/* The server connection whose ring bytes the stack is sending on so right now, or -1: what the
 * protocol says of the sender (credentials) is that client's. */
int so_ring_sender(const struct socket *so);
/* The ring pulse of a connection (its client wrote into an empty ring). */
int so_ring_pulse(struct _resmgr_context *ctp, int code, union sigval value, void *handle);

struct so_ring_stats {
    uint64_t attached;   /* rings taken */
    uint64_t refused;    /* offers refused */
    uint64_t bytes;      /* bytes moved from rings into send buffers */
    uint64_t drains;     /* drains that moved bytes */
    uint64_t pulses;     /* ring pulses served */
    uint64_t violations; /* rings ended for indices outside what was allowed */
    uint64_t discarded;  /* bytes left in rings of sockets that could send no more */
    uint64_t nobufs;     /* drains put off for want of mbufs */
    uint64_t wakes;      /* writers waiting on a ring woken */
};
void so_ring_stats_get(struct so_ring_stats *out);

#ifdef __cplusplus
}
#endif

#endif
