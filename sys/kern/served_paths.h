/*
 * The paths the manager serves in the path space, each behind the `prefix` option, and the
 * record that stands behind each: the socket paths of the protocol families, the placeholder
 * paths that only the framework's defaults serve, the mount handler, and the device paths
 * (crypto, BPF, tun, tap, and those a part attaches with an open hook of its own). Socket and
 * device paths are served by the front end's open (request_tables, sys/kern/client_conn.h).
 */
#ifndef SYS_KERN_SERVED_PATHS_H
#define SYS_KERN_SERVED_PATHS_H

#include <stdint.h>
#include "plat/iofunc.h"
#include "plat/resmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct file;
struct stk_ctl;
struct path_info;

/* Kinds of path: what an open of it makes. */
#define PATH_KIND_SOCKET 0
#define PATH_KIND_CRYPTO 1
#define PATH_KIND_BPF    2
#define PATH_KIND_HOOK   4 /* the path's own open hook serves the open */
#define PATH_KIND_TUN    5
#define PATH_KIND_TAP    6

/* Open hook of a kind-4 path: 0 with the new file stored at *fpp, or an errno. */
typedef int (*path_open_hook_t)(resmgr_context_t *ctp, io_open_t *msg, struct path_info *pi, struct file **fpp);

/* One per attached path; the attribute record comes first (it is the attach's handle). */
struct path_info {
    iofunc_attr_t attr;
    int32_t link_id;            /* the attach id, -1 while not attached */
    int32_t family;             /* the protocol family a socket open makes */
    int32_t kind;               /* PATH_KIND_* */
    path_open_hook_t open_hook; /* kind 4 only */
    int32_t unit;               /* tun and tap: the device unit; -1 on the cloning /dev/tap */
};

extern struct path_info inet_info, route_info, unix_info, inet6_info, key_info;
extern struct path_info autoconnect_info, config_info, netmanager_info, mount_info;
extern struct path_info cryptodev_info, bpf_info, bpf0_info;
#define TUN_PATHS 4
#define TAP_PATHS 5
extern struct path_info tun_info[TUN_PATHS];
extern struct path_info tap_info[TAP_PATHS]; /* /dev/tap (unit -1), then /dev/tap0 to 3 */

/*
 * A path record prepared for attaching: its attribute record (mode: type and permission bits),
 * family, kind and unit; not attached. Records of kind socket attach as socket paths.
 */
void path_prepare(struct path_info *pi, uint32_t mode, int family, int kind, int unit);

/* Bytes of the path buffer besides the prefix (the longest path and its zero fit). */
#define PATH_BUF_EXTRA 45
/* Stack that must be left beyond the path buffer when it is built. */
#define PATH_BUF_STACK_SLACK 128

/*
 * The attribute records of every path and the default tables of the placeholder paths; the
 * link ids all -1. Called before the first attach.
 */
void paths_prepare(void);

/*
 * Attaches one path (`name` behind the prefix that the buffer holds in its first prefix_len
 * bytes) on the stack's dispatch handle, in the way its record calls for: 0, or the errno of
 * the attach (ENOSYS for a socket, device or mount path while the front end's tables are not
 * set). The mount handler has no name.
 */
int path_attach(struct stk_ctl *sc, struct path_info *pi, char *buf, int prefix_len, const char *name);
/* Detaches the path when it is attached; its link id becomes -1. */
void path_detach(struct stk_ctl *sc, struct path_info *pi);

/* The socket path of a family, "/dev/socket/<family>", into out (room for 16 bytes). */
void path_socket_name(int family, char *out);

#ifdef __cplusplus
}
#endif

#endif
