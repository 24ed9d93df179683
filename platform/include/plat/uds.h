/*
 * What local-domain sockets need of the host: names of bound sockets as socket nodes in the
 * path space, made and looked up on behalf of a client with that client's rights; closes of
 * descriptors the manager held while they were in flight; and the layout of a passed
 * descriptor's record in a received rights message, which the client library turns into a
 * descriptor of the receiver.
 *
 * The node calls may block on the file system: the manager calls them on its main thread.
 * Paths are platform paths (absolute, inside the path space); ".." that would leave the space
 * and every symbolic link are refused (EXDEV, ELOOP), as everywhere in the path space.
 */
#ifndef PLAT_UDS_H
#define PLAT_UDS_H

#include <stddef.h>
#include <stdint.h>
#include "plat/iomsg.h"
#include "plat/client.h"
#include "plat/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A socket node: its identity (device and inode) and what it looked like. */
struct plat_uds_node {
    uint64_t dev;
    uint64_t ino;
    uint32_t uid;
    uint32_t gid;
    uint32_t mode;    /* the host's type and permission bits */
    int32_t  fd;      /* create: an O_PATH descriptor that keeps the node's inode (the caller
                       * closes it); lookup: -1 */
};

/*
 * Makes the socket node `path` with permission bits `mode` for the client `cred` (the ids the
 * kernel gave for it): the client must be able to search the path and to write and search its
 * directory. When the manager may act for other users the node is made under the client's
 * file-system ids and groups (so it is the client's, and the kernel checks the path as the
 * client); otherwise the same checks are made against the directory's owner, group and mode,
 * and the node is the manager's. Nothing is followed and nothing that exists is replaced.
 * Returns 0, or an errno: ENOENT (a missing directory), ENOTDIR, EACCES, EADDRINUSE (the
 * name exists, or the directory part is not a directory), EXDEV, ELOOP, ENAMETOOLONG, EINVAL
 * (an empty last component).
 */
int plat_uds_node_create(const char *path, unsigned mode, const struct _cred_info *cred, struct plat_uds_node *out);

/*
 * Resolves `path` for a connect by the client `cred`: the client must be able to search the
 * path and to write the node. Returns 0 with the node's identity, or an errno: ENOENT,
 * ENOTDIR, EACCES, EXDEV, ELOOP, ENAMETOOLONG.
 */
int plat_uds_node_lookup(const char *path, const struct _cred_info *cred, struct plat_uds_node *out);

/*
 * Closes a descriptor the manager no longer holds, on a thread of the layer: a close that
 * blocks (a socket lingering over unsent data, a file on a slow file system) never stalls the
 * caller. Never fails.
 */
void plat_uds_close(int fd);
/* Waits until every close handed over so far is done (for tests and shut-down). */
void plat_uds_close_drain(void);

/* Descriptors this process may have open (its soft limit; INT_MAX / 2 when unlimited). */
int plat_uds_fd_budget(void);

/* True when fd is a socket whose peer is this process (a connection to the manager itself:
 * such descriptors are never held in flight, the stack's sockets travel by reference). */
int plat_uds_fd_is_self(int fd);

/*
 * A passed descriptor in a rights message as the receiving client gets it: 60 bytes, the
 * layout of a dup request (type _IO_DUP, combine length 60), behind the usual 12-byte control
 * header. `info.chid` says what it stands for:
 *  - UDS_RIGHT_HOST: a descriptor that came with the reply; info.coid is its position among
 *    the reply's descriptors;
 *  - UDS_RIGHT_SOCKET: a socket of the same manager, claimed with an openfd of extended type
 *    _IO_OPENFD_CLAIM naming the receiving socket, with `key` as the claim id behind the
 *    openfd record; info.msglen, srcmsglen and dstmsglen give its family, type and protocol.
 * info.pid is the sender's process id.
 */
#define UDS_RIGHT_RECORD 60
#define UDS_RIGHT_HOST   1
#define UDS_RIGHT_SOCKET 2

/*
 * A credentials message (level SOL_SOCKET, type SCM_CREDS) behind its 12-byte header: the
 * sender's ids as the kernel gave them, then `ngroups` group ids (20 + 4 n bytes).
 */
struct plat_sockcred {
    uint32_t sc_uid;
    uint32_t sc_euid;
    uint32_t sc_gid;
    uint32_t sc_egid;
    uint32_t sc_ngroups;
    uint32_t sc_groups[];
};
IOMSG_SIZE(struct plat_sockcred, 20);

#ifdef __cplusplus
}
#endif

#endif
