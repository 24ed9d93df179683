/*
 * A client's connections and the files bound to them, for every part that serves a request.
 *
 * Every file record a client opens (a socket, a BPF, tun, tap or crypto device, a descriptor
 * passed over a local socket) is bound to the client's connection with the front end's I/O
 * table, and recorded in the per-connection cache of open control blocks that the request fast
 * path (kern/proc_start.cpp) consults before the framework: one entry per server connection id,
 * 20 slots by client connection id.
 *
 * The front end holds the handlers; it hands their tables to the runtime once at start
 * (request_tables_set), before the first path is attached or file bound. The strict notify
 * calls, which closing files use so that only the closing connection's registrations fire or
 * go, are the framework's when it has them. Stack context only.
 */
#ifndef SYS_KERN_CLIENT_CONN_H
#define SYS_KERN_CLIENT_CONN_H

#include <stdint.h>
#include <sys/types.h>
#include "plat/iofunc.h"
#include "plat/kernel.h"
#include "plat/resmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct file;

/* The tables that serve client requests, the front end's. */
struct request_tables {
    const resmgr_connect_funcs_t *open;  /* connect table of every socket and device path */
    const resmgr_connect_funcs_t *mount; /* connect table of the mount handler */
    const resmgr_io_funcs_t *io;         /* the I/O table bound to every file record */
};
/* The tables in force: all null until request_tables_set. */
extern struct request_tables request_tables;
void request_tables_set(const struct request_tables *t);

/* Binds a new file to the client's open with the I/O table; 0 or the errno of the bind
 * (ENOSYS while no table is set). */
int vyo_bindit(resmgr_context_t *ctp, struct file *fp);
/* Undoes it and clears the connection's cache slot; 0 or an errno. */
int vyo_unbind(resmgr_context_t *ctp);

#define OCB_CACHE_COIDS 20

struct ocb_cache_entry {
    uint32_t nd;
    pid_t pid;
    void *ocb[OCB_CACHE_COIDS];
};

extern struct ocb_cache_entry *ocb_cache;
extern int ocb_cache_scoid_max;

/* Maps the cache, one entry per server connection id the system page allows: 0 or an errno. */
int msg_init(void);
void msg_fini(void);

/* The entry of a message's server connection, or null when out of range. */
struct ocb_cache_entry *ocb_cache_entry_of(int32_t scoid);
/* The open control block cached for the message's connection, or null. */
void *ocb_local_cache_find(const struct _msg_info *info);
/* Records the file under the message's server connection and connection in the cache. */
void fp_local_cache(const struct _msg_info *info, struct file *fp);
/* Clears the cache slot of the message's connection (a binding that ended). */
void fp_local_uncache(const struct _msg_info *info);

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
