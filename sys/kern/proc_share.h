/*
 * Shares of the request procs for calls that wait on their client's behalf (a receive, an
 * accept or connect, room to send, a device read, a lingering close): every such wait holds a
 * proc until it ends, and the procs (threads_max of them) serve every client. So that one user
 * or one process cannot take them all and leave root's next request unreceived:
 *
 *  - a reserve of a quarter of threads_max stays for the privileged users (the superuser and
 *    the manager's own user) and for requests that do not wait;
 *  - an unprivileged user waits in fewer procs than the unprivileged ones still free, so that
 *    a user alone takes at most half of them and each newcomer at least half of what is left;
 *  - one process (privileged or not) waits in at most half of threads_max.
 *
 * A wait past its share ends at once as a timed-out wait does (LWAKE_TIMEDOUT: the call fails
 * with EAGAIN, a connect with EINPROGRESS while the connection goes on), and the refusal is
 * logged at most once a minute. Stack context only.
 */
#ifndef SYS_KERN_PROC_SHARE_H
#define SYS_KERN_PROC_SHARE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct lwp;

struct proc_wait_limits {
    int32_t reserve;   /* procs kept for the privileged users */
    int32_t all_users; /* waits of every unprivileged user together */
    int32_t process;   /* waits of one process */
};

/* The limits for the current threads_max. */
struct proc_wait_limits proc_wait_limits(void);

/* Before a client's wait: 0 when the proc may wait (it is counted until proc_wait_leave), or
   LWAKE_TIMEDOUT past the share of its user or process. Procs that serve no client (proc0,
   the stack's own procs) always may. */
int proc_wait_enter(struct lwp *p);
/* After the wait, however it ended. */
void proc_wait_leave(struct lwp *p);

/* Waits now counted, and waits refused since the start (tests and statistics). */
int32_t proc_waits_held(void);
uint64_t proc_waits_refused(void);

#ifdef __cplusplus
}
#endif

#endif
