// The Linux side of the TAP driver: opening the TAP device and what it offloads towards us.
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

#include "drivers/ltap/vnet_wire.h"

extern "C" int ltap_set_rx_offload(int fd, int on)
{
    unsigned long features = on ? (TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) : 0;
    return ioctl(fd, TUNSETOFFLOAD, features) < 0 ? errno : 0;
}

extern "C" int ltap_open_tap(const char *ifname, int vnet, int *fdp)
{
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0);
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    int size = VNET_HDR_LEN;
    // Nothing is offloaded towards us until the driver asks (ltap_set_rx_offload).
    if (ioctl(fd, TUNSETIFF, &ifr) < 0 || (vnet && (ioctl(fd, TUNSETVNETHDRSZ, &size) < 0 || ioctl(fd, TUNSETOFFLOAD, 0) < 0))) {
        int err = errno;
        close(fd);
        return err;
    }
    *fdp = fd;
    return 0;
}
