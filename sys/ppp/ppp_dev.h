/*
 * The PPP control device, /dev/socket/pppmgr behind the stack's prefix. A PPP daemon drives
 * asynchronous links through it: each open for writing owns one PPP unit; the daemon hands
 * over the serial device it opened (on this platform a terminal descriptor that travels with
 * the attach request), reads the control packets (one per read, with the 4-byte PPP header and
 * no check sequence), writes frames to the peer, issues the unit's and the line's commands and
 * learns of demand-dialling traffic (a read answered with the single byte 0x7e).
 *
 * An open is a file record of the stack (its operations below); everything runs in the stack
 * context. The reader threads reach a daemon only through the unit's queue of control packets.
 */
#ifndef SYS_PPP_PPP_DEV_H
#define SYS_PPP_PPP_DEV_H

#include <stdint.h>
#include <sys/types.h>

#include "plat/iofunc.h"
#include "plat/iomsg.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/served_paths.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ppp_softc;
struct stk_ctl;
struct file;

/* po_flags. */
#define PPPMGR_UNIT     0x1   /* opened with a unit */
#define PPPMGR_ATTACHED 0x2   /* a serial line is attached */

struct pppmgr_ocb {
    struct ppp_softc *po_unit;          /* null for a read-only open, or after the unit went */
    uint32_t po_flags;                  /* PPPMGR_* */
    pid_t    po_pid;                    /* the client that opened */
    uint32_t po_uid;
    struct file *po_fp;
    iofunc_notify_t po_notify[IOFUNC_NOTIFY_COUNT];
};

struct pppmgr_ctrl {
    int32_t id;                         /* the node's attach id, -1 when not attached */
    int32_t attach_count;               /* attach indices handed out so far */
    struct plat_stat stat;              /* what stat of the node answers */
};

extern struct pppmgr_ctrl pppmgrctrl;
extern struct path_info pppmgr_info;

/* Attaches the node behind the prefix the buffer holds (prefix_len bytes) and registers the
 * "ppp" cloner; a failure is logged and leaves PPP absent. */
void pppmgr_resinit(struct stk_ctl *sc, char *buf, int prefix_len);
void pppmgr_resfini(struct stk_ctl *sc);

/* The open of the node (an open hook of the served paths). */
int pppmgr_open(resmgr_context_t *ctp, io_open_t *msg, struct path_info *pi, struct file **fpp);

/* The unit's line is gone (the attached flag clears). */
void pppmgr_line_gone(struct pppmgr_ocb *po);
/* The unit is released: readers waiting on the record end with EBADF. */
void pppmgr_unit_gone(struct pppmgr_ocb *po);
/* Control input, end of file or a demand-dial notice for the daemon (stack context). */
void pppmgr_input_notify(struct ppp_softc *sc);
/* A packet was held for demand dialling (any thread): the daemon's next read reports it. */
void pppmgr_demand_wakeup(struct ppp_softc *sc);

#ifdef __cplusplus
}
#endif

#endif
