/*
 * The framework's default handlers and the records they work on: the attribute record of a
 * path (owner, mode, times, counts), the default open control block, access checks, stat,
 * and the notification lists behind select and poll.
 *
 * Nothing here takes a lock of its own on an attribute record or a notification list: a
 * server with several threads serialises them (the default lock_ocb/unlock_ocb take the
 * attribute record's mutex around every message of a binding).
 */
#ifndef PLAT_IOFUNC_H
#define PLAT_IOFUNC_H

#include <stdint.h>
#include <pthread.h>
#include <sys/types.h>
#include "plat/resmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Time marks of an attribute record: applied with the current time by iofunc_time_update. */
#define IOFUNC_ATTR_MTIME 0x0001u
#define IOFUNC_ATTR_ATIME 0x0002u
#define IOFUNC_ATTR_CTIME 0x0004u
#define IOFUNC_ATTR_TIMES 0x0007u

typedef struct _iofunc_mount {
    uint32_t flags;
    uint32_t dev;          /* device number stat reports */
    uint32_t blocksize;
} iofunc_mount_t;

typedef struct _iofunc_attr {
    pthread_mutex_t lock;
    uint32_t flags;        /* IOFUNC_ATTR_* time marks */
    uint32_t count;        /* OCBs open on it */
    uint32_t rcount;       /* of those, open for reading */
    uint32_t wcount;       /* for writing */
    uint32_t rlocks, wlocks;
    iofunc_mount_t *mount;
    uint64_t inode;
    int64_t  nbytes;
    uint32_t uid, gid;
    uint32_t mtime, atime, ctime;
    uint32_t mode;         /* PLAT_S_IF* and permission bits */
    uint32_t nlink;
    uint32_t rdev;
} iofunc_attr_t;

/* The default OCB (iofunc_open_default makes one per open). */
typedef struct _iofunc_ocb {
    iofunc_attr_t *attr;
    uint32_t ioflag;       /* oflag + 1 */
    int64_t  offset;
    uint16_t sflag;
    uint16_t flags;
} iofunc_ocb_t;

/* Access bits for iofunc_check_access. */
#define S_IREAD_ACC   0400u
#define S_IWRITE_ACC  0200u
#define S_IEXEC_ACC   0100u
#define S_ISUID_ACC   04000u   /* the client must own the record (or be root) */

/*
 * Initialises attr with mode (type and permission bits): owner and group from the client
 * (info, when given), else from dattr, else this process's effective ids; all three times now;
 * one link, a fresh inode number, no opens.
 */
void iofunc_attr_init(iofunc_attr_t *attr, uint32_t mode, const iofunc_attr_t *dattr,
                      const struct _client_info *info);
int iofunc_attr_lock(iofunc_attr_t *attr);
int iofunc_attr_unlock(iofunc_attr_t *attr);

/* Fills the first nconnect connect slots and nio I/O slots with the defaults (and sets the counts). */
void iofunc_func_init(unsigned nconnect, resmgr_connect_funcs_t *connect, unsigned nio, resmgr_io_funcs_t *io);

/* The credentials of the request's client (from the kernel, never from the message): 0 or an errno. */
int iofunc_client_info(resmgr_context_t *ctp, int ioflag, struct _client_info *info);

/*
 * May the client (info; NULL: fetched for ctp) have `check` (S_IREAD_ACC, S_IWRITE_ACC,
 * S_IEXEC_ACC, or S_ISUID_ACC for "owns it") on attr? Root may always; the owner bits apply to
 * the owner, the group bits to a client whose effective or supplementary group is the record's,
 * the other bits to the rest. 0 or EACCES (EPERM for S_ISUID_ACC).
 */
int iofunc_check_access(resmgr_context_t *ctp, const iofunc_attr_t *attr, uint32_t check,
                        const struct _client_info *info);

/* Applies the pending time marks with the current time and clears them. */
int iofunc_time_update(iofunc_attr_t *attr);
/* Fills the 72-byte stat record from attr (device, inode, size, owner, times, mode, links). */
int iofunc_stat(resmgr_context_t *ctp, const iofunc_attr_t *attr, struct plat_stat *st);

/* The open checks (access for the open's I/O flags against attr); 0 or an errno. */
int iofunc_open(resmgr_context_t *ctp, io_open_t *msg, iofunc_attr_t *attr, iofunc_attr_t *dattr,
                const struct _client_info *info);
/* Makes an OCB for the open (the given one, or a new iofunc_ocb_t), counts it on attr and binds
 * it to the connection with io_funcs (NULL: the attach's). 0 or an errno. */
int iofunc_ocb_attach(resmgr_context_t *ctp, io_open_t *msg, iofunc_ocb_t *ocb, iofunc_attr_t *attr,
                      const resmgr_io_funcs_t *io_funcs);
/* Uncounts the OCB from its attribute record (the caller frees it). */
void iofunc_ocb_detach(resmgr_context_t *ctp, iofunc_ocb_t *ocb);

/* Default handlers (what iofunc_func_init fills in). `handle` and `ocb` are an iofunc_attr_t
 * and an iofunc_ocb_t. */
int iofunc_open_default(resmgr_context_t *ctp, io_open_t *msg, void *handle, void *extra);
int iofunc_read_default(resmgr_context_t *ctp, io_read_t *msg, void *ocb);
int iofunc_write_default(resmgr_context_t *ctp, io_write_t *msg, void *ocb);
int iofunc_close_ocb_default(resmgr_context_t *ctp, void *reserved, void *ocb);
int iofunc_stat_default(resmgr_context_t *ctp, io_stat_t *msg, void *ocb);
int iofunc_devctl_default(resmgr_context_t *ctp, io_devctl_t *msg, void *ocb);
int iofunc_unblock_default(resmgr_context_t *ctp, io_pulse_t *msg, void *ocb);
int iofunc_lseek_default(resmgr_context_t *ctp, io_lseek_t *msg, void *ocb);
int iofunc_chmod_default(resmgr_context_t *ctp, io_chmod_t *msg, void *ocb);
int iofunc_chown_default(resmgr_context_t *ctp, io_chown_t *msg, void *ocb);
int iofunc_utime_default(resmgr_context_t *ctp, io_utime_t *msg, void *ocb);
int iofunc_openfd_default(resmgr_context_t *ctp, io_openfd_t *msg, void *ocb);
int iofunc_fdinfo_default(resmgr_context_t *ctp, io_fdinfo_t *msg, void *ocb);
int iofunc_dup_default(resmgr_context_t *ctp, io_dup_t *msg, void *ocb);
int iofunc_close_dup_default(resmgr_context_t *ctp, io_close_t *msg, void *ocb);
int iofunc_lock_ocb_default(resmgr_context_t *ctp, void *reserved, void *ocb);
int iofunc_unlock_ocb_default(resmgr_context_t *ctp, void *reserved, void *ocb);
int iofunc_sync_default(resmgr_context_t *ctp, io_sync_t *msg, void *ocb);

/* ---- Notification lists ------------------------------------------------------------------ */

/* One armed registration: the client connection it is for, its delivery handle (a receive id
 * of that connection) and the event to deliver. */
typedef struct _iofunc_notify_event {
    struct _iofunc_notify_event *next;
    int      rcvid;
    int32_t  scoid;
    int32_t  coid;
    int      cnt;            /* fire when at least this much is there */
    struct plat_event event;
} iofunc_notify_event_t;

/* One list per condition: index 0 input, 1 output, 2 out-of-band. */
typedef struct _iofunc_notify {
    int cnt;                 /* registrations on the list */
    iofunc_notify_event_t *list;
} iofunc_notify_t;

#define IOFUNC_NOTIFY_INPUT  0
#define IOFUNC_NOTIFY_OUTPUT 1
#define IOFUNC_NOTIFY_OBAND  2
#define IOFUNC_NOTIFY_COUNT  3

/*
 * Serves a notify message against the three lists nop: trig holds the conditions true now
 * (_NOTIFY_COND_*), notifycounts (NULL: 1 each) the threshold a registration takes per list.
 * Action poll reports; poll-and-arm reports and, when none of the conditions asked for is true,
 * arms the client on each of their lists; transition-arm arms on each; condition-arm arms on
 * those not true now. A client connection has one registration per list and event target (the
 * event's coid: each waiting thread's own channel), arming again for the same target replaces it,
 * and at most 64 per list (past that its oldest goes). The reply (the conditions asked for that are true, and whether it armed) is
 * built over the message; returns _RESMGR_NPARTS(1), or ENOMEM, or EINVAL for a bad event.
 * *armed (when given) tells which conditions were armed.
 */
int iofunc_notify(resmgr_context_t *ctp, io_notify_t *msg, iofunc_notify_t *nop, int trig,
                  const int *notifycounts, int *armed);
/* Delivers the events of list nop[index] whose threshold is at most cnt and removes them. */
void iofunc_notify_trigger(iofunc_notify_t *nop, int cnt, int index);
/* As iofunc_notify_trigger, for the registrations of the request's client connection only. */
void iofunc_notify_trigger_strict(resmgr_context_t *ctp, iofunc_notify_t *nop, int cnt, int index);
/* Removes the request's connection's registrations from the first lim lists (a closing
 * connection), or from all three (iofunc_notify_remove). */
void iofunc_notify_remove_strict(resmgr_context_t *ctp, iofunc_notify_t *nop, int lim);
void iofunc_notify_remove(resmgr_context_t *ctp, iofunc_notify_t *nop);
/* Frees every registration of the lists (the object behind them goes). */
void iofunc_notify_clear(iofunc_notify_t *nop, int lim);

#ifdef __cplusplus
}
#endif

#endif
