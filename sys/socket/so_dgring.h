/*
 * The rings of datagram sockets (plat/dgring.h): a client's plain datagrams come out of its
 * send ring into the socket's ordinary output here, and the datagrams the socket received are
 * copied into its receive ring for the client's plain reads. Every check of the message path
 * applies to a ring's datagram, since it goes through the same output; a datagram that goes by
 * message comes after those the ring holds. A received datagram stays in the receive buffer
 * until the client's index passed it. Whatever a client writes into its rings is checked
 * against the stack's own indices and terms; a ring that breaks them ends, never the manager.
 */
#ifndef SYS_SOCKET_SO_DGRING_H
#define SYS_SOCKET_SO_DGRING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct socket;
struct so_dgring;

/* Datagram rings are offered to UDP sockets while this is nonzero (option `noring` clears it;
 * zyx.dgring.enable). */
extern int so_dgring_enabled;
extern int so_dgring_send_enabled;
/* Blocking readers of an empty receive ring wait on the ring (zyx.dgring.wait). */
extern int so_dgring_wait_enabled;

/* The client of server connection scoid offers its datagram send ring (rx 0) or receive ring
 * at [off, off + len) of its region for socket so: 0, or EOPNOTSUPP (not a UDP socket, rings
 * off), EBUSY (one offered already), EINVAL (a bad area, a ring not empty), ESRCH, ENOMEM. */
int so_dgring_attach(struct socket *so, int scoid, int rx, uint64_t off, uint32_t len);
/* A request on the socket starts: what the send ring holds goes out first, and the datagrams
 * the client took leave the receive buffer. */
void so_dgring_begin(struct socket *so);
/* A request ended, data arrived or the socket changed: the rings' terms are published again,
 * the send ring drained and the receive ring filled. */
void so_dgring_update(struct socket *so);
/* Data arrived or the socket's state changed (its wake-ups): the receive ring is filled and the
 * send ring's terms published, without draining it (the output may be what woke the socket). */
void so_dgring_fill(struct socket *so);
/* The socket's options changed: addresses found good under the old ones are no more. */
void so_dgring_option(struct socket *so);
/* A read by message (all 0) or a flush (all nonzero) is about to take datagrams from the
 * receive buffer (its caller holds the buffer's lock): the first datagram the ring still holds,
 * which the read takes, or all of them are the caller's. */
void so_dgring_claim(struct socket *so, int all);
/* A read by message starts (waiting nonzero) or ends waiting for data. */
void so_dgring_wait(struct socket *so, int waiting);
/* The client of server connection scoid rang. */
void so_dgring_pulse(int scoid);
/* Server connection scoid closes socket so: its rings are let go. */
void so_dgring_close(struct socket *so, int scoid);
/* The socket is freed. */
void so_dgring_free(struct socket *so);

struct so_dgring_stats {
    uint64_t attached;    /* rings taken */
    uint64_t refused;     /* offers refused */
    uint64_t sent;        /* datagrams taken from send rings */
    uint64_t sent_bytes;  /* their bytes */
    uint64_t send_errors; /* of them, those the output refused (a connected socket's error is kept) */
    uint64_t received;    /* datagrams copied into receive rings */
    uint64_t taken;       /* datagrams the clients took from receive rings */
    uint64_t claims;      /* datagrams claimed back for reads by message or flushes */
    uint64_t pulses;      /* pulses of clients with datagram rings */
    uint64_t violations;  /* rings ended for records or indices outside what was allowed */
    uint64_t wakes;       /* readers asleep on a receive ring woken */
};
void so_dgring_stats_get(struct so_dgring_stats *out);

#ifdef __cplusplus
}
#endif

#endif
