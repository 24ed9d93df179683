/*
 * What local-domain sockets need of the host: the socket nodes of bound names, which live in
 * the host's own file system (made and found by the clients themselves, with their own rights);
 * closes of descriptors the manager held while they were in flight; and the layout of a passed
 * descriptor's record in a received rights message, which the client library turns into a
 * descriptor of the receiver.
 *
 * The node calls may block on the file system: the manager calls them on its main thread.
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
    int32_t  fd;      /* claim: the descriptor given (the caller keeps it, and so the node's
                       * inode); reach: -1 */
};

/*
 * The node a binding client made for its name (its descriptor came with the bind): a socket
 * node of a file system, not an open socket, owned by the client `cred` (the ids the kernel
 * gave for it; a client of root may bring any node). Returns 0 with its identity, or EINVAL.
 * Whether another socket is bound to the node is the caller's to know.
 */
int plat_uds_node_claim(int fd, const struct _cred_info *cred, struct plat_uds_node *out);

/*
 * The node a connecting client's own lookup found (its descriptor came with the connect or
 * the send): the client must be allowed to write it, as the kernel decides on the client's
 * ids wherever the manager may take them on (else by the node's permission bits). Returns 0
 * with its identity, or an errno: ECONNREFUSED (not a socket node), EACCES, EINVAL (no
 * descriptor). fd stays the caller's.
 */
int plat_uds_node_reach(int fd, const struct _cred_info *cred, struct plat_uds_node *out);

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
