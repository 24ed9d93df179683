/*
 * The client side of message passing: connections to servers of other processes, made by path
 * through the path space. The client library (open, read, write, socket calls) is built on this.
 *
 *  - plat_connect opens a connection to the server listening at a platform path; the connection
 *    id it returns is the descriptor of the connection's transport socket (close it with
 *    ConnectDetach, never close). Each open of a path is a connection of its own: its first
 *    message is the connect (open) message, later ones are I/O messages.
 *  - MsgSend/MsgSendv/MsgSendnc (plat/kernel.h) send on it and wait for the reply. Several
 *    threads may have requests outstanding on one connection at once.
 *  - A signal handler that interrupts a waiting send withdraws the request while the server has
 *    not taken it (EINTR); after that, the server is asked to unblock the request and the send
 *    keeps waiting for its reply (the server usually answers EINTR). timer_timeout bounds a
 *    send the same way (ETIMEDOUT).
 *  - Events the server delivers (MsgDeliverEvent) come back as pulses on a connection of the
 *    client's own channel named in the event (ChannelCreate, ConnectAttach with SIDE_CHANNEL;
 *    plat_channel_pollfd gives a descriptor to poll), or as signals. A small thread of the
 *    layer, started with the first connection, reads them and notices a server that went: the
 *    sends waiting on its connections then fail with ESRCH.
 *  - Connections belong to the process that made them: a child made by fork cannot use its
 *    parent's (EBADF), and they are closed on exec.
 */
#ifndef PLAT_CLIENT_H
#define PLAT_CLIENT_H

#include "plat/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Connects to the server listening at `path` (a platform path, resolved inside the path space
 * with ".." and symbolic links that leave it refused). flags: 0. Returns the connection id, or
 * -1 with errno: ENOENT (no such path), ECONNREFUSED (nobody serves it), EACCES (the path's mode
 * refuses this client), EAGAIN (the server is at its connection limit), EPROTO (the server
 * refused the set-up).
 */
int plat_connect(const char *path, unsigned flags);
int plat_connect_r(const char *path, unsigned flags);

/*
 * Moves connection coid (one made by plat_connect) to descriptor number `to`, as dup3 would
 * (flags: 0 or O_CLOEXEC): whatever `to` was is closed (a connection published there ends as
 * one whose descriptor was closed), and coid's old number is free again. Requests in progress
 * on the connection go on. Returns `to`, or -1 with errno (EBADF: not such a connection of
 * this process; EINVAL).
 */
int plat_connect_renumber(int coid, int to, int flags);
int plat_connect_renumber_r(int coid, int to, int flags);

/* Largest send or reply of one request (each direction). */
#define PLAT_MSG_MAX ((size_t)1 << 30)

/* Most descriptors that go with one request, and with one reply. */
#define PLAT_MSG_FDS_MAX 16

/*
 * As MsgSendv, with descriptors: fds (nfds of them, at most PLAT_MSG_FDS_MAX) go to the server
 * with the request (it takes them with plat_msg_fds); rfds has room for *nrfds descriptors of
 * the reply (plat_msg_reply_fds), and *nrfds says how many came (those beyond the room are
 * closed). rfds and nrfds may be NULL. The caller keeps its own fds.
 */
long plat_sendv_fds(int coid, const iov_t *siov, int sparts, const iov_t *riov, int rparts,
                    const int *fds, int nfds, int *rfds, int *nrfds);
long plat_sendv_fds_r(int coid, const iov_t *siov, int sparts, const iov_t *riov, int rparts,
                      const int *fds, int nfds, int *rfds, int *nrfds);

/*
 * How often a handler of the application ran while this thread waited for a reply (a signal
 * that came during a send, whether the send then went on or ended with EINTR). A call that
 * must end with EINTR after any handler, as the kernel's poll, select and epoll_wait do,
 * compares the count before and after its sends. Where handlers are tracked
 * (plat_signals_tracked), every run of one in the thread counts, during a send or beside one.
 */
unsigned plat_wait_handlers_run(void);

/*
 * For a library whose handler runs before each of the application's (plat_signal_handled):
 * waits then keep the application's signal mask and see each handler run through that note,
 * instead of holding the signals back. An addition of ours.
 */
void plat_signals_tracked(int on);
/* Notes in the calling thread that a handler of the application runs (interrupts: installed
   without SA_RESTART). Async-signal-safe. */
void plat_signal_handled(int interrupts);

#ifdef __cplusplus
}
#endif

#endif /* PLAT_CLIENT_H */
