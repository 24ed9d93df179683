/*
 * The client-message front end: the open handler that turns an open of one of the manager's
 * paths into a file record bound to the client's connection, the small handlers of the I/O
 * table bound to every file (close, dup, openfd, fdinfo, stat, lseek, notify, unblock), the
 * per-connection cache of file records that the request fast path consults, and the strict
 * notification calls that closing files use.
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
#include "sys/frontend/paths.h"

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

/* Binds a new file to the client's open with nw_io_funcs; 0 or the errno of the bind. */
int vyo_bindit(resmgr_context_t *ctp, struct file *fp);
/* Undoes it; 0 or an errno. */
int vyo_unbind(resmgr_context_t *ctp);

/* The open handler of every socket and device path (handle: its path_info). */
int tcpip_open(resmgr_context_t *ctp, io_open_t *msg, void *handle, void *extra);
/* May the client open the path with the open's I/O flags? 0 or an errno. */
int msg_open_chk_access(resmgr_context_t *ctp, io_open_t *msg, struct path_info *pi);

/* Records the file under the message's server connection and connection in the cache. */
void fp_local_cache(const struct _msg_info *info, struct file *fp);
/* Clears the cache slot of the message's connection (a binding that ended). */
void fp_local_uncache(const struct _msg_info *info);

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

/* The peel-off hook of openfd's extended type 4, set by a module; null while none is. */
typedef int (*sctp_peeloff_hook_t)(struct lwp *l, int fd, const void *arg, struct file **fpp);
extern sctp_peeloff_hook_t sys_sctp_peeloff;

/*
 * The strict notification calls (trigger and remove only the registrations of the request's
 * own connection), bound at start by notify_init when the framework has them, else calls
 * that do nothing.
 */
typedef void (*notify_trigger_strict_t)(resmgr_context_t *ctp, iofunc_notify_t *nop, int cnt, int index);
typedef void (*notify_remove_strict_t)(resmgr_context_t *ctp, iofunc_notify_t *nop, int lim);
extern notify_trigger_strict_t notify_trigger_strictp;
extern notify_remove_strict_t notify_remove_strictp;
void notify_init(void);

#ifdef __cplusplus
}
#endif

#endif
