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
 * may), with the virtio header on each frame when vnet is set: 0 with the descriptor in *fdp,
 * or an errno. */
int ltap_open_tap(const char *ifname, int vnet, int *fdp);

/* The virtio header that leads each frame of a device opened with vnet (little-endian fields,
 * as on the host). */
#define LTAP_VNET_HDR_LEN 10
#define LTAP_VNET_F_NEEDS_CSUM 1     /* checksum from csum_start, stored at csum_offset */
#define LTAP_VNET_GSO_NONE 0
#define LTAP_VNET_GSO_TCPV4 1
struct ltap_vnet_hdr {
    unsigned char flags;
    unsigned char gso_type;
    unsigned short hdr_len;          /* Ethernet, IP and TCP headers of a GSO frame */
    unsigned short gso_size;         /* payload bytes a segment */
    unsigned short csum_start;       /* from the frame's start */
    unsigned short csum_offset;      /* from csum_start */
};

#ifdef __cplusplus
}
#endif

#endif
