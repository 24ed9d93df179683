/*
 * The client-message front end: the open handler that turns an open of one of the manager's
 * paths into a file record bound to the client's connection, and the small handlers of the I/O
 * table bound to every file (close, dup, openfd, fdinfo, stat, lseek, notify, unblock). The
 * bindings, the cache of file records that the request fast path consults and the served paths
 * are the runtime's (sys/kern/client_conn.h, sys/kern/served_paths.h).
 *
 * Every handler runs inside a proc in the stack context. Results follow the framework's
 * conventions (plat/resmgr.h): -n replies with n parts of the context's reply vector and its
 * status, _RESMGR_NOREPLY sends nothing, _RESMGR_DEFAULT becomes ENOSYS, a positive value is an
 * error reply.
 */
#ifndef SYS_FRONTEND_FRONTEND_H
#define SYS_FRONTEND_FRONTEND_H

#include <stdint.h>
#include "plat/iofunc.h"
#include "plat/resmgr.h"
#include "sys/kern/client_conn.h"
#include "sys/kern/served_paths.h"

#ifdef __cplusplus
extern "C" {
#endif

struct file;
struct lwp;

/* The connect table of every socket and device path: open only. */
extern const resmgr_connect_funcs_t tcpip_connect_funcs;
/* The I/O table bound to every file record, whatever its kind (slot = type - 0x101). */
extern const resmgr_io_funcs_t nw_io_funcs;
/* The I/O table of a socket path opened as a plain file: stat only. */
extern const resmgr_io_funcs_t keep_stat_happy;
/* The connect table of the mount handler: mount only. */
extern const resmgr_connect_funcs_t mount_cfuncs;

/* The tables above and nw_io_funcs, as the start hands them to the runtime. */
extern const struct request_tables frontend_tables;

/* The open handler of every socket and device path (handle: its path_info). */
int tcpip_open(resmgr_context_t *ctp, io_open_t *msg, void *handle, void *extra);
/* May the client open the path with the open's I/O flags? 0 or an errno. An open that asks for
   neither reading nor writing needs both rights. */
int msg_open_chk_access(resmgr_context_t *ctp, io_open_t *msg, struct path_info *pi);

/*
 * The cluster a proc's message was received into becomes the proc's held chain, so that the
 * next receive cannot reuse it while the request runs or sleeps: 1 when claimed now, 0 when
 * the proc held it already or it is not the vector's first filled cluster.
 */
int request_claim_cluster(struct lwp *l);

/* Stat of a socket path opened as a plain file. */
int af_stat(resmgr_context_t *ctp, io_stat_t *msg, void *ocb);

/* The small message handlers of nw_io_funcs (ocb: the file). */
int tcpip_close(resmgr_context_t *ctp, io_close_t *msg, void *ocb);
int tcpip_dup(resmgr_context_t *ctp, io_dup_t *msg, void *ocb);
int tcpip_openfd(resmgr_context_t *ctp, io_openfd_t *msg, void *ocb);
int tcpip_fdinfo(resmgr_context_t *ctp, io_fdinfo_t *msg, void *ocb);
int tcpip_stat(resmgr_context_t *ctp, io_stat_t *msg, void *ocb);
int tcpip_lseek(resmgr_context_t *ctp, io_lseek_t *msg, void *ocb);
int tcpip_notify(resmgr_context_t *ctp, io_notify_t *msg, void *ocb);
int tcpip_unblock(resmgr_context_t *ctp, io_pulse_t *msg, void *ocb);
/* What an unblock ends the request's sleep with: EINTR, or LWAKE_RESTART when only handlers
   that restart calls interrupted the client. */
int unblock_value(const resmgr_context_t *ctp);

/* The peel-off hook of openfd's extended type 4, set by a module; null while none is. */
typedef int (*sctp_peeloff_hook_t)(struct lwp *l, int fd, const void *arg, struct file **fpp);
extern sctp_peeloff_hook_t sys_sctp_peeloff;

#ifdef __cplusplus
}
#endif

#endif
