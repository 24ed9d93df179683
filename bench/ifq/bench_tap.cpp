// The Linux side of the ifq benchmark.
#include "bench_tap.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace bench_tap {

// `ours` must already exist, since ip only changes its state here; if that fails, nothing has been
// opened yet.
int open_up(const std::string &ours, const std::string &plain)
{
    if (std::system(("ip link set " + ours + " up").c_str()) != 0)
        return -1;
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    // Without IFF_NO_PI each write would have to start with a 4-byte packet information header,
    // but write_round's buffer starts at the Ethernet destination.
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", plain.c_str());
    // TUNSETIFF has to come first, as it creates the device the ip command names. The device is
    // not persistent, so closing fd on failure also removes it.
    if (ioctl(fd, TUNSETIFF, &ifr) < 0 || std::system(("ip link set " + plain + " up").c_str()) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// len must be at least 14: the two addresses and the type are stored unconditionally.
double write_round(int fd, long n, int len)
{
    std::vector<unsigned char> f(static_cast<size_t>(len), 0x11);
    const unsigned char dst[6] = {0x02, 0, 0, 0, 0, 0x77}, src[6] = {0x02, 0, 0, 0, 0, 0x01};
    std::memcpy(f.data(), dst, 6);
    std::memcpy(f.data() + 6, src, 6);
    // Same destination and type bytes as tap_round gives its frames, so both sides send alike.
    f[12] = 0x88;
    f[13] = 0xb5;
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; i++)
        if (write(fd, f.data(), f.size()) != len && errno != EINTR)
            break;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return static_cast<double>(n) / secs;
}

void close_fd(int fd) { close(fd); }

void remove(const std::string &ours, const std::string &plain)
{
    // Either device may be gone already, `plain` once its descriptor is closed, so errors are
    // silenced and both deletions are tried.
    std::system(("ip link del " + plain + " 2>/dev/null").c_str());
    std::system(("ip link del " + ours + " 2>/dev/null").c_str());
}

}  // namespace bench_tap
