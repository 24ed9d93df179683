/*
 * tap devices: virtual Ethernet interfaces whose wire is a client process. Frames the stack
 * sends on tapN wait on its send queue for the client, which reads them from the device node;
 * whole frames the client writes are received by the interface (Ethernet input).
 *
 * Units are devices (dev_attach with tap_ca), made by the "tap" cloner or by an open of the
 * cloning node /dev/tap, opened through /dev/tap or /dev/tap0 to /dev/tap3; a unit lives until
 * its device is closed. Each publishes its link address as net.link.tap.<name>.
 *
 * A file names its unit by number and by the unit's serial, which no later unit shares: a file
 * whose unit went (and perhaps came back under the same number) finds none and answers ENXIO.
 * Device operations and interface control run in the stack context; the start routine may be
 * called in any thread and hands its wake-ups to the stack context.
 */
#ifndef SYS_NETIF_IF_TAP_H
#define SYS_NETIF_IF_TAP_H

#include <stdint.h>
#include <sys/types.h>

#include "plat/iofunc.h"
#include "plat/resmgr.h"
#include "sys/device/device.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/if_media.h"

#ifdef __cplusplus
extern "C" {
#endif

struct knote;
struct file;
struct path_info;

/* tap flags */
#define TAP_INUSE     0x1   /* open */
#define TAP_ASYNC     0x2   /* signal the owner when frames wait */
#define TAP_NBIO      0x4   /* non-blocking reads */
#define TAP_GOING     0x8   /* being detached */

#define TAP_MAXDEV_DEFAULT 5

struct tap_softc {
    struct device sc_dev;            /* first: the device record */
    struct ifmedia sc_im;
    struct etherif sc_ec;
    uint32_t sc_flags;               /* TAP_*, changed atomically: start reads it in any thread */
    struct knote *sc_klist;
    pid_t sc_pgid;                   /* signal owner */
    int sc_owner_rcvid;
    iofunc_notify_t sc_notify[IOFUNC_NOTIFY_COUNT];
    struct tap_softc *sc_next;       /* tap_softc_list, newest first */
    struct tap_softc **sc_prevp;
    uint64_t sc_serial;              /* no other unit ever had it */
};

extern struct tap_softc *tap_softc_list;
extern int tap_maxdev;
extern int tap_node;                 /* the number of net.link.tap */
extern struct cfattach tap_ca;

void tapattach(int n);
int tap_clone_create(struct if_clone *ifc, int unit);
int tap_clone_destroy(struct ifnet *ifp);
struct tap_softc *tap_find_unit(int unit);
int tapopen(resmgr_context_t *ctp, io_open_t *msg, struct path_info *pi, struct file **fpp);

#ifdef __cplusplus
}
#endif

#endif
