// The Linux side of the TAP driver: opening the TAP device.
#include "drivers/ltap/ltap_host.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

// The layout the virtio network header has (the C++ compiler cannot read the host's own header).
static_assert(sizeof(struct ltap_vnet_hdr) == LTAP_VNET_HDR_LEN && offsetof(struct ltap_vnet_hdr, hdr_len) == 2 &&
                  offsetof(struct ltap_vnet_hdr, gso_size) == 4 && offsetof(struct ltap_vnet_hdr, csum_start) == 6 &&
                  offsetof(struct ltap_vnet_hdr, csum_offset) == 8,
              "the virtio header");

extern "C" int ltap_open_tap(const char *ifname, int vnet, int *fdp)
{
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0);
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    int size = LTAP_VNET_HDR_LEN;
    // No offload towards us (TUNSETOFFLOAD 0): Linux hands over whole frames with their
    // checksums, under a header that says nothing.
    if (ioctl(fd, TUNSETIFF, &ifr) < 0 || (vnet && (ioctl(fd, TUNSETVNETHDRSZ, &size) < 0 || ioctl(fd, TUNSETOFFLOAD, 0) < 0))) {
        int err = errno;
        close(fd);
        return err;
    }
    *fdp = fd;
    return 0;
}
