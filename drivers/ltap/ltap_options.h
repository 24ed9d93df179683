/*
 * The driver's own options (what dev_attach leaves of the -d options): which Linux TAP device
 * to attach, the station address, the address filter's modes and the receive budget.
 *
 *   ifname=NAME   the Linux TAP device (default "ltap<unit>"); made when it does not exist
 *                 and the manager may (a device made ahead with "ip tuntap add ... user U"
 *                 lets an unprivileged manager attach it)
 *   mac=A:B:C:D:E:F  the station address, a unicast one (default 02:00:00:00:<unit + 1>)
 *   promisc       take every frame          allmulti   take every multicast frame
 *   budget=N      frames read per run of the receive work (1 to 1024, default 32)
 *   offload       (the default) frames carry the TAP's virtio header: the interface takes
 *                 TCP and UDP checksums and TCP segmentation (TSO) for IPv4 and IPv6 off the
 *                 stack, and Linux does them (a write carries up to 64 KiB); Linux leaves the
 *                 same to us on frames it sends (a read brings up to 64 KiB)
 *   nooffload     plain frames both ways, every checksum computed and checked by the stack
 *   irqthread     the device's readiness reaches the receive threads through the platform's
 *                 interrupt thread (a wake-up and a pulse) instead of their waiting on the
 *                 device themselves (the default), for comparison
 *   txinline      frames are written by the thread that queued them (inside the stack
 *                 context) instead of by the device's transmit thread (the default), for
 *                 comparison
 */
#ifndef DRIVERS_LTAP_LTAP_OPTIONS_H
#define DRIVERS_LTAP_LTAP_OPTIONS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LTAP_IFNAME_SIZE   16
#define LTAP_BUDGET_DEFAULT 32
#define LTAP_BUDGET_MAX    1024

struct ltap_config {
    char     ifname[LTAP_IFNAME_SIZE];
    uint8_t  mac[6];
    int      promisc;
    int      allmulti;
    int      budget;
    int      offload;
    int      irq_thread;
    int      tx_inline;
};

/* Fills cfg from the option text (null: the defaults for the unit); 0, or EINVAL with the
 * reason in why. */
int ltap_parse_options(const char *options, int unit, struct ltap_config *cfg, char *why, size_t whylen);

/* "aa:bb:cc:dd:ee:ff" into out; 0 or EINVAL. */
int ltap_parse_mac(const char *text, uint8_t out[6]);

#ifdef __cplusplus
}
#endif

#endif
