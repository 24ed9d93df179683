/*
 * What the tun and tap devices share: the handle a file keeps of its unit (number and serial,
 * never a pointer, so that a unit that went is never reached through an old file), moving
 * packets between mbuf chains and a client's read or write, and the file record of an open.
 */
#ifndef SYS_NETIF_IF_TAP_IO_H
#define SYS_NETIF_IF_TAP_IO_H

#include <stddef.h>
#include <stdint.h>

#include "plat/resmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct file;
struct fileops;
struct mbuf;
struct uio;
struct lwp;

/* The data of a tun or tap file: unit -1 for a file opened without read or write access. */
struct tt_handle {
    int32_t unit;
    uint64_t serial;
};

/* A new serial for a unit (never 0, never given twice). */
uint64_t tt_next_serial(void);

/*
 * The file of an open: bound to the client (vyo_bindit), type 5, the open's access flags, the
 * operations and a handle naming the unit. 0, or an errno with nothing kept.
 */
int tt_file_open(resmgr_context_t *ctp, io_open_t *msg, const struct fileops *ops, int32_t unit, uint64_t serial,
                 struct file **fpp);
/* Undoes tt_file_open when the open fails after it. */
void tt_file_undo(resmgr_context_t *ctp, struct file *fp);

/*
 * A packet-header chain of `len` bytes read from the client's write (clusters past the
 * header mbuf), without waiting: null with *err ENOBUFS or the copy's error.
 */
struct mbuf *tt_chain_from_write(struct uio *uio, size_t len, int *err);
/*
 * Copies the packet to the client's read while it has room, freeing every mbuf (what does not
 * fit is dropped); the copy's error, or 0.
 */
int tt_chain_to_read(struct mbuf *m, struct uio *uio);

#ifdef __cplusplus
}
#endif

#endif
