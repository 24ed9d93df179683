/*
 * The Linux side of the TAP driver, apart from the stack's headers (the host's interface
 * headers define names of their own for the same things).
 */
#ifndef DRIVERS_LTAP_LTAP_HOST_H
#define DRIVERS_LTAP_LTAP_HOST_H

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the TAP device by name, non-blocking (made when it does not exist and the manager
 * may), with the virtio header (vnet_wire.h) on each frame when vnet is set: 0 with the
 * descriptor in *fdp, or an errno. */
int ltap_open_tap(const char *ifname, int vnet, int *fdp);

/* What Linux may hand over (a device opened with the virtio header): with on, frames whose
 * TCP or UDP checksum is left to us and TCP segments of IPv4 and IPv6 joined into frames of
 * up to 64 KiB; without, whole frames with their checksums. 0 or an errno. */
int ltap_set_rx_offload(int fd, int on);

#ifdef __cplusplus
}
#endif

#endif
