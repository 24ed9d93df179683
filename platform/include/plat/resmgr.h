/*
 * The resource-manager framework: paths attached in the path space, the connect and I/O
 * function tables that serve them, the bindings of open control blocks (OCBs) to client
 * connections, and the request context a handler runs with.
 *
 * A server attaches a path (resmgr_attach) with a connect table (open, unlink, mount ...), an
 * I/O table and a handle. A client's open is a connection of its own: its first message is
 * the connect message, handed to the connect table's function with the attach's handle; the
 * open function makes an OCB and binds it to the client's connection (resmgr_open_bind).
 * Every later message of that connection is handed to the I/O table's function with that OCB.
 *
 * _resmgr_handler serves one received message or pulse on a request context and replies to
 * it (unless the handler asks for no reply). It never blocks its thread on a client and holds
 * no lock of its own while a handler runs, so a handler may switch to another request context
 * of the same thread (the networking manager's procs) and come back later.
 *
 * Handler results (an int):
 *   _RESMGR_NPARTS(n) (n >= 0, so 0 and below): reply with ctp->status and the first n pieces of ctp->iov;
 *   _RESMGR_NOREPLY: nothing is sent now (the handler or somebody later replies by receive id);
 *   _RESMGR_DEFAULT: the framework's default for that message (ENOSYS for most);
 *   a positive value: an error reply with that errno.
 *
 * Ids: attach ids (link ids) are the framework's, positive and never reused within a process.
 * Server connection ids, connection ids and receive ids are the message-passing layer's and
 * are checked on every use; a binding is found only under the server connection id and
 * connection id of the message at hand, so no client reaches another client's OCB.
 */
#ifndef PLAT_RESMGR_H
#define PLAT_RESMGR_H

#include <stddef.h>
#include <stdint.h>
#include <pthread.h>
#include "plat/kernel.h"
#include "plat/iomsg.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _dispatch dispatch_t;

/* The request context a handler is given (one is embedded in each of the stack's procs).
 * The field order is fixed: the stack's procs embed it with three words of their own behind. */
typedef struct _resmgr_context {
    int              rcvid;
    struct _msg_info info;
    void            *msg;           /* the received message */
    dispatch_t      *dpp;
    int              id;            /* attach id the message arrived through */
    unsigned         tid;
    size_t           msg_max_size;  /* bytes of buffer at msg */
    long             status;        /* reply status */
    size_t           offset;        /* offset of this message within the client's send data */
    size_t           size;          /* bytes valid at msg (0: info.msglen) */
    iov_t            iov[1];        /* reply vector (a context of the framework's own has more behind) */
} resmgr_context_t;

/* Handler results. */
#define _RESMGR_NOREPLY   ((int)0x80000000)
#define _RESMGR_DEFAULT   ((int)0x80000001)
#define _RESMGR_ERRNO(e)  (e)
#define _RESMGR_NPARTS(n) (-(n))
#define _RESMGR_PTR(ctp, addr, len) (SETIOV((ctp)->iov, (addr), (len)), _RESMGR_NPARTS(1))
#define _RESMGR_STATUS(ctp, s) ((ctp)->status = (s))

/* The messages as handlers are given them. */
typedef struct _io_connect io_open_t;
typedef struct _io_connect io_unlink_t;
typedef struct _io_connect io_rename_t;
typedef struct _io_connect io_mknod_t;
typedef struct _io_connect io_readlink_t;
typedef struct _io_connect io_link_t;
typedef struct _io_connect io_mount_t;
typedef struct _io_read    io_read_t;
typedef struct _io_write   io_write_t;
typedef struct _io_stat    io_stat_t;
typedef struct _io_notify  io_notify_t;
typedef struct _io_devctl  io_devctl_t;
typedef struct _io_pulse   io_pulse_t;
typedef struct _io_lseek   io_lseek_t;
typedef struct _io_chmod   io_chmod_t;
typedef struct _io_chown   io_chown_t;
typedef struct _io_utime   io_utime_t;
typedef struct _io_openfd  io_openfd_t;
typedef struct _io_fdinfo  io_fdinfo_t;
typedef struct _io_msg     io_msg_t;
typedef struct _io_dup     io_dup_t;
typedef struct _io_close   io_close_t;
typedef struct _io_hdr     io_space_t;
typedef struct _io_hdr     io_pathconf_t;
typedef struct _io_hdr     io_lock_t;
typedef struct _io_hdr     io_mmap_t;
typedef struct _io_hdr     io_sync_t;
typedef struct _io_hdr     io_power_t;
typedef struct _io_hdr     io_shutdown_t;

/* What the framework hands a mount function: the fields of the request, checked, in the message. */
typedef struct _io_mount_extra {
    uint32_t    flags;        /* _MOUNT_REQUEST, _MOUNT_UNMOUNT ... */
    const char *type;
    const char *special;
    const char *options;
} io_mount_extra_t;

/* Connect functions (the count says how many slots the table has; a missing or null one
 * answers ENOSYS). `extra` is the extra block of the message (NULL when it has none), or the
 * io_mount_extra_t of a mount request. */
typedef struct _resmgr_connect_funcs {
    unsigned nfuncs;
    int (*open)(resmgr_context_t *ctp, io_open_t *msg, void *handle, void *extra);
    int (*unlink)(resmgr_context_t *ctp, io_unlink_t *msg, void *handle, void *reserved);
    int (*rename)(resmgr_context_t *ctp, io_rename_t *msg, void *handle, void *extra);
    int (*mknod)(resmgr_context_t *ctp, io_mknod_t *msg, void *handle, void *reserved);
    int (*readlink)(resmgr_context_t *ctp, io_readlink_t *msg, void *handle, void *reserved);
    int (*link)(resmgr_context_t *ctp, io_link_t *msg, void *handle, void *extra);
    int (*unblock)(resmgr_context_t *ctp, io_pulse_t *msg, void *handle, void *reserved);
    int (*mount)(resmgr_context_t *ctp, io_mount_t *msg, void *handle, io_mount_extra_t *extra);
} resmgr_connect_funcs_t;
#define _RESMGR_CONNECT_NFUNCS 8

/* I/O functions, one slot per message type (slot = type - 0x101; plat/iomsg.h). A slot past the
 * count or null takes the framework's default: ENOSYS for most messages; close, dup and openfd
 * still do the framework's own work. */
typedef struct _resmgr_io_funcs {
    unsigned nfuncs;
    int (*read)(resmgr_context_t *ctp, io_read_t *msg, void *ocb);          /* 0x101 */
    int (*write)(resmgr_context_t *ctp, io_write_t *msg, void *ocb);        /* 0x102 */
    int (*close_ocb)(resmgr_context_t *ctp, void *reserved, void *ocb);     /* 0x103: last binding gone */
    int (*stat)(resmgr_context_t *ctp, io_stat_t *msg, void *ocb);          /* 0x104 */
    int (*notify)(resmgr_context_t *ctp, io_notify_t *msg, void *ocb);      /* 0x105 */
    int (*devctl)(resmgr_context_t *ctp, io_devctl_t *msg, void *ocb);      /* 0x106 */
    int (*unblock)(resmgr_context_t *ctp, io_pulse_t *msg, void *ocb);      /* 0x107 */
    int (*pathconf)(resmgr_context_t *ctp, io_pathconf_t *msg, void *ocb);  /* 0x108 */
    int (*lseek)(resmgr_context_t *ctp, io_lseek_t *msg, void *ocb);        /* 0x109 */
    int (*chmod)(resmgr_context_t *ctp, io_chmod_t *msg, void *ocb);        /* 0x10a */
    int (*chown)(resmgr_context_t *ctp, io_chown_t *msg, void *ocb);        /* 0x10b */
    int (*utime)(resmgr_context_t *ctp, io_utime_t *msg, void *ocb);        /* 0x10c */
    int (*openfd)(resmgr_context_t *ctp, io_openfd_t *msg, void *ocb);      /* 0x10d */
    int (*fdinfo)(resmgr_context_t *ctp, io_fdinfo_t *msg, void *ocb);      /* 0x10e */
    int (*lock)(resmgr_context_t *ctp, io_lock_t *msg, void *ocb);          /* 0x10f */
    int (*space)(resmgr_context_t *ctp, io_space_t *msg, void *ocb);        /* 0x110 */
    int (*shutdown)(resmgr_context_t *ctp, io_shutdown_t *msg, void *ocb);  /* 0x111 */
    int (*mmap)(resmgr_context_t *ctp, io_mmap_t *msg, void *ocb);          /* 0x112 */
    int (*msg)(resmgr_context_t *ctp, io_msg_t *msg, void *ocb);            /* 0x113 */
    int (*power)(resmgr_context_t *ctp, io_power_t *msg, void *ocb);        /* 0x114 */
    int (*dup)(resmgr_context_t *ctp, io_dup_t *msg, void *ocb);            /* 0x115 */
    int (*close_dup)(resmgr_context_t *ctp, io_close_t *msg, void *ocb);    /* 0x116 */
    int (*lock_ocb)(resmgr_context_t *ctp, void *reserved, void *ocb);      /* 0x117: before each message */
    int (*unlock_ocb)(resmgr_context_t *ctp, void *reserved, void *ocb);    /* 0x118: after it */
    int (*sync)(resmgr_context_t *ctp, io_sync_t *msg, void *ocb);          /* 0x119 */
    int (*reserved_11a)(resmgr_context_t *ctp, void *msg, void *ocb);       /* 0x11a */
} resmgr_io_funcs_t;
#define _RESMGR_IO_NFUNCS _IO_NSLOTS

/* Attributes of an attach (of the dispatch's contexts). */
typedef struct _resmgr_attr {
    unsigned flags;
    unsigned nparts_max;      /* reply pieces a handler may use (contexts of the framework's own) */
    size_t   msg_max_size;    /* receive buffer of the framework's own contexts */
    /* Messages of types outside the I/O range on a bound connection; NULL: ENOSYS. */
    int    (*other_func)(resmgr_context_t *ctp, void *msg);
    unsigned reserved[4];
} resmgr_attr_t;

/* Attach flags. */
#define _RESMGR_FLAG_FTYPEONLY 0x0008u  /* only connect messages of the attach's file type */
#define _RESMGR_FLAG_MOUNT     0x0100u  /* takes mount requests (others refuse them: ENOSYS) */
#define _RESMGR_FLAG_EXTRA     0x0200u  /* opens may carry an extra block (socket-creating opens);
                                          * without it an open with one is refused (ENOSYS) */
#define _RESMGR_FLAG_DIR       0x0400u  /* the path is a directory: opens of the names below it
                                          * come here too, the open function seeing the rest of
                                          * the path ("" for the directory itself) */
#define _RESMGR_DETACH_ALL     0x0000u
#define _RESMGR_DETACH_PATHNAME 0x0001u /* remove only the path; bindings stay */

/* Where path-less attaches that take mount requests listen: one node per attach in this
 * directory of the path space; a mount request is offered to each in turn. */
#define RESMGR_MOUNT_DIR "/dev/.mount"

/*
 * Attaches `path` (a platform path; NULL: no path) to the dispatch handle's channel, serving
 * connect messages with connect_funcs and messages of bound connections with io_funcs (the
 * table of a binding may differ, resmgr_open_bind), and `handle` for the connect functions.
 * The path's node gets the permission bits of an iofunc_attr_t handle's mode (or 0666): who
 * may connect at all; an open's read and write access is the open function's check
 * (iofunc_open_default, iofunc_check_access). A path-less attach with _RESMGR_FLAG_MOUNT
 * listens in RESMGR_MOUNT_DIR; any other path-less attach only sets the dispatch's sizes.
 * Returns the attach id (> 0), or -1 with errno (EINVAL, ENAMETOOLONG, EADDRINUSE, ENOMEM).
 */
int resmgr_attach(dispatch_t *dpp, resmgr_attr_t *attr, const char *path, int file_type, unsigned flags,
                  const resmgr_connect_funcs_t *connect_funcs, const resmgr_io_funcs_t *io_funcs, void *handle);
/* Removes the path; connects that arrive later through it answer ENOENT. Bindings made
 * through it stay until their clients close them. 0 or -1 with errno (EINVAL for an unknown id). */
int resmgr_detach(dispatch_t *dpp, int id, unsigned flags);

/*
 * The attached path of an attach id (as given to resmgr_attach; "" for a path-less attach)
 * copied into path (cut to maxbuf - 1 and terminated when maxbuf > 0). Returns the length the
 * whole path needs with its zero, or -1 with errno (EINVAL: no such attach).
 */
int resmgr_pathname(int id, unsigned flags, char *path, int maxbuf);
#define _RESMGR_PATHNAME_LOCALPATH 0x1u

/*
 * Binds ocb to the connection of the request (ctp->info.scoid, ctp->info.coid), with io_funcs
 * (NULL: the I/O table of the attach the connection came through). 0, or an errno: EBUSY when
 * the connection already has a binding, EINVAL for a null ocb, ENOMEM.
 */
int resmgr_open_bind(resmgr_context_t *ctp, void *ocb, const resmgr_io_funcs_t *io_funcs);
/* Removes the binding of the message's connection; 0 or an errno (EBADF: none). */
int _resmgr_unbind(const struct _msg_info *info);
/* The OCB bound to the message's connection and its I/O table; NULL with errno EBADF when
 * the connection has none. The pointers stay valid until the binding is closed. */
void *_resmgr_handle(const struct _msg_info *info, const resmgr_io_funcs_t **io_funcs);

/*
 * Serves the message or pulse received on ctp (rcvid, info, msg, size; rcvid 0: ctp->msg
 * holds a struct _pulse) and replies to it. Pulses: an unblock pulse reaches the unblock
 * function of the held request's binding as a type 0x107 message (ctp->rcvid is then the
 * held request); a disconnect pulse closes every binding of that server connection (close,
 * then close_ocb for OCBs whose last binding went), with ctp->rcvid -1, then releases the
 * server connection; other pulses go to the handler of dispatch_pulse_attach, if any.
 * Returns 0, or -1 when the message could not be answered.
 */
int _resmgr_handler(resmgr_context_t *ctp);
int resmgr_handler(resmgr_context_t *ctp);

/*
 * The table of bound connections, for listings (kern.file2): walks every binding with its
 * server connection id and connection id under the table's mutex. The visitor must not call
 * back into the framework; a non-zero result ends the walk and is returned.
 */
struct _resmgr_io_entry {
    int32_t  scoid;
    int32_t  coid;
    void    *ocb;
    const resmgr_io_funcs_t *io_funcs;
    uint32_t word1;          /* the attach id the binding came through */
    uint32_t word2;          /* the client's process id */
};
typedef int (*resmgr_io_visit_t)(void *ctx, const struct _resmgr_io_entry *entry);
struct _resmgr_io_table {
    pthread_mutex_t mutex;
    unsigned        nbindings;   /* read under the mutex */
};
extern struct _resmgr_io_table _resmgr_io_table;
/* Takes the mutex around the walk. */
int _resmgr_io_table_walk(resmgr_io_visit_t visit, void *ctx);

/* Counters of the framework (this process). */
struct resmgr_stats {
    uint64_t connects;        /* connect messages served */
    uint64_t bad_messages;    /* refused as malformed (short, lengths past the message) */
    uint64_t unknown_types;   /* refused as of no known type (ENOSYS) */
    uint64_t unbound;         /* I/O messages on a connection without binding (EBADF) */
    uint64_t foreign_refs;    /* dup or openfd naming a connection not the sender's (EBADF) */
    uint64_t disconnect_closes;/* bindings closed because their client went */
};
void resmgr_stats_get(struct resmgr_stats *out);

/* A key for a dup record (60 bytes) or an openfd record (64 bytes or more) that names a bound
 * connection of this server: lets the process for_pid name that connection once (a descriptor
 * passed between processes). The key, a random word this server remembers for that process and
 * that connection, goes into the record's key field. 0 or an errno (EBADF: not bound). */
int resmgr_dup_key_grant(void *record, size_t len, pid_t for_pid);

#ifdef __cplusplus
}
#endif

#endif
