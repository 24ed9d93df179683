/*
 * tun devices: point-to-point interfaces whose far end is a client process. Packets the stack
 * routes to tunN wait on its send queue for the client, which reads them from /dev/tunN;
 * packets the client writes enter the IPv4 or IPv6 input queue as if received on tunN.
 *
 * Units 0 to 1023 are made by the "tun" cloner or by the first open of their node. A unit
 * destroyed while its node is open stays (off the live list, not initialised) for the open
 * client until its close, or until a new create of the number revives it for that client.
 * Files name their unit by number and serial, as tap files do (if_tap_io.h). Everything runs in
 * the stack context.
 */
#ifndef SYS_NETIF_IF_TUN_H
#define SYS_NETIF_IF_TUN_H

#include <stdint.h>
#include <sys/types.h>

#include "plat/iofunc.h"
#include "plat/resmgr.h"
#include "sys/netif/if.h"

#ifdef __cplusplus
extern "C" {
#endif

struct knote;
struct file;
struct path_info;

/* tun flags */
#define TUN_OPEN     0x0001
#define TUN_INITED   0x0002
#define TUN_IASET    0x0008   /* an address is set */
#define TUN_DSTADDR  0x0010   /* a destination address is set */
#define TUN_RWAIT    0x0040   /* a reader waits */
#define TUN_ASYNC    0x0080
#define TUN_NBIO     0x0100
#define TUN_PREPADDR 0x0200   /* packets carry a socket-address prefix */
#define TUN_IFHEAD   0x0400   /* packets carry a 4-byte address family */
#define TUN_READY    (TUN_OPEN | TUN_INITED | TUN_IASET)

#define TUN_MAXUNIT 1023
#define TUNMTU      1500
#define IFT_TUNNEL  0x83

struct tun_softc {
    struct ifnet tun_if;              /* first */
    uint16_t tun_flags;               /* TUN_* */
    pid_t tun_pgid;                   /* signal owner */
    struct knote *tun_klist;
    uint32_t tun_unit;
    struct tun_softc *tun_next;       /* tun_softc_list or tunz_softc_list, newest first */
    struct tun_softc **tun_prevp;
    int tun_owner_rcvid;
    iofunc_notify_t tun_notify[IOFUNC_NOTIFY_COUNT];
    uint64_t tun_serial;              /* kept when the unit is revived for its open client */
};

extern struct tun_softc *tun_softc_list;
extern struct tun_softc *tunz_softc_list;
extern int tundebug;

void tunattach(int n);
int tun_clone_create(struct if_clone *ifc, int unit);
int tun_clone_destroy(struct ifnet *ifp);
struct tun_softc *tun_find_unit(int unit);
struct tun_softc *tun_find_zunit(int unit);
int tunopen(resmgr_context_t *ctp, io_open_t *msg, struct path_info *pi, struct file **fpp);

#ifdef __cplusplus
}
#endif

#endif
