/*
 * The receive ring of a stream socket: the stack copies what the socket received into a ring in
 * the client's shared region (plat/rxring.h), and the client's plain reads take it from there
 * without a message. The bytes stay in the receive buffer until the client's index shows it took
 * them, so the window, readiness, the low-water mark, the urgent mark, the end of the stream and
 * a close with unread bytes are those of the message path. A read that comes by message first
 * claims what the ring still holds, so it takes the bytes in their order and none twice. A
 * ring's index is checked against the stack's own; one outside them ends the ring, never the
 * manager.
 */
#ifndef SYS_SOCKET_SO_RXRING_H
#define SYS_SOCKET_SO_RXRING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct socket;
struct so_rxring;

/* Receive rings are offered to TCP sockets while this is nonzero (option `noring` clears it;
 * zyx.recvring.enable). */
extern int so_rxring_enabled;

/* The client of server connection scoid offers the receive ring at [off, off + len) of its
 * region for socket so: 0, or EOPNOTSUPP, EBUSY, EINVAL, ESRCH, ENOMEM as for send rings. */
int so_rxring_attach(struct socket *so, int scoid, uint64_t off, uint32_t len);
/* Around a request and when the client rang: the bytes the client took leave the receive buffer
 * (the window opens), and (with refill) the ring is filled again. */
void so_rxring_sync(struct socket *so, int refill);
/* A read by message starts (waiting nonzero) or ends waiting for data: meanwhile arrivals stay
 * out of the ring, since the read takes them. */
void so_rxring_wait(struct socket *so, int waiting);
/* Data arrived: the ring is filled as far as it has room. */
void so_rxring_fill(struct socket *so);
/* A read by message or a flush is about to take bytes from the receive buffer (its caller
 * holds the buffer's lock): what the ring still holds is the caller's. */
void so_rxring_claim(struct socket *so);
/* The client of server connection scoid rang. */
void so_rxring_pulse(int scoid);
/* Server connection scoid closes socket so: the ring it offered is let go. */
void so_rxring_close(struct socket *so, int scoid);
/* The socket is freed. */
void so_rxring_free(struct socket *so);

struct so_rxring_stats {
    uint64_t attached;   /* rings taken */
    uint64_t refused;    /* offers refused */
    uint64_t bytes;      /* bytes copied into rings */
    uint64_t taken;      /* bytes the clients took from rings */
    uint64_t fills;      /* fills that copied bytes */
    uint64_t pulses;     /* pulses of clients that took bytes */
    uint64_t claims;     /* bytes claimed back for reads by message or flushes */
    uint64_t violations; /* rings ended for indices outside what was allowed */
    uint64_t wakes;      /* wakes of readers waiting on a ring */
};
void so_rxring_stats_get(struct so_rxring_stats *out);

#ifdef __cplusplus
}
#endif

#endif
