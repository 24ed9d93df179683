/*
 * What one user's sockets hold in their buffers: the storage charged to every buffer of the
 * sockets that user created (or accepted), and to the reassembly queues of their TCP
 * connections, counted as it comes and goes. Past the user's share of the cluster pool a send
 * fails with ENOBUFS and what arrives for that user's sockets is dropped (counted by each
 * protocol as a full buffer), instead of taking what every other client needs (the superuser
 * and the manager's own user are not limited); the limits of each buffer stay as they are.
 *
 * The shares: all unprivileged users together hold at most half of the pool, and one of them
 * less than what the others leave of that half, so that a user alone takes at most a quarter
 * and every newcomer at least half of what is still free. Stack context only.
 */
#ifndef SYS_SOCKET_SO_USER_H
#define SYS_SOCKET_SO_USER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct socket;
struct sockbuf;

struct so_user {
    uint32_t su_uid;
    uint32_t su_refs;        /* sockets charging it */
    uint64_t su_storage;     /* bytes charged in their buffers */
    int      su_privileged;  /* not limited */
};

/* The socket's buffers charge the record of user uid from now on (one reference). */
void so_user_attach(struct socket *so, uint32_t uid);
/* Before the socket goes back to its pool: its buffers are empty. */
void so_user_detach(struct socket *so);
/* Charging, from sballoc and sbfree. */
void so_user_charge(struct so_user *u, long bytes);
/* 0, or ENOBUFS when the socket's user holds its share of buffer storage already (or all
   unprivileged users hold theirs together). */
int  so_user_may_send(const struct socket *so);
/* The same for what arrives for a buffer (its user's share): 0, or ENOBUFS when it must be
   dropped. */
int  so_user_may_receive(const struct sockbuf *sb);
/* The share of one unprivileged user, and of them all together, in bytes. */
uint64_t so_user_share(void);
uint64_t so_user_share_all(void);

#ifdef __cplusplus
}
#endif

#endif
