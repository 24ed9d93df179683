/*
 * The files of device nodes (capture, tun, tap and the like): what every such node does the
 * same way with the file of an open and with the clients that wait on it. Stack context.
 */
#ifndef SYS_KERN_DEV_FILE_H
#define SYS_KERN_DEV_FILE_H

#include <stdint.h>
#include <sys/types.h>

#include "plat/iofunc.h"
#include "plat/resmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct file;
struct fileops;
struct knote;
struct lwp;

/*
 * The file of an open: allocated, bound to the client's connection, of type DTYPE_MISC with
 * the open's access flags, the node's operations and its data. 0 with the file at *fpp, or an
 * errno with nothing kept (the data stays the caller's).
 */
int dev_file_open(resmgr_context_t *ctp, io_open_t *msg, const struct fileops *ops, void *data, struct file **fpp);
/* Undoes dev_file_open for an open that fails after it: unbound and freed (not its data). */
void dev_file_undo(resmgr_context_t *ctp, struct file *fp);

/*
 * The notify request of a poll (the proc's message): registers the client for the conditions
 * not met yet and answers with those in `trig`; EINVAL without a notify message. *armed (may
 * be null) gets the conditions now armed.
 */
int dev_notify_poll(struct lwp *l, iofunc_notify_t *notify, int trig, int *armed);
/* A client's last close of a node's file: its input and output registrations fire once and go. */
void dev_notify_close(struct lwp *l, iofunc_notify_t *notify);

/*
 * Something to read: the node's input registrations fire, its kqueue notes run and, with
 * `signal_owner`, the owner recorded by FIOSETOWN gets SIGIO for input (`who` names the node).
 * Sleepers on the node are the caller's to wake.
 */
void dev_wake_input(iofunc_notify_t *notify, struct knote *klist, int signal_owner, int owner_rcvid, void *who);

#ifdef __cplusplus
}
#endif

#endif
