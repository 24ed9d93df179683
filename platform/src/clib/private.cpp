// The networking manager's private messages: sysctl, the exported-statistics lookup, and the
// raw form for tools. They travel on a socket of the manager's; sysctl and the lookup keep one
// of their own (a local datagram socket) for the life of the process.
#include <cstring>
#include <mutex>
#include <vector>

#include "core.h"

using namespace plat::clib;

namespace {

std::mutex g_mutex;
int g_fd = -1;

// The manager socket that sysctl and the lookup use; -1 when the manager is not there.
int manager_socket()
{
    std::lock_guard<std::mutex> g(g_mutex);
    if (g_fd < 0 || !fd_ours(g_fd))
        g_fd = clib_socket(PLAT_AF_LOCAL, PLAT_SOCK_DGRAM, 0);
    return g_fd;
}

// A manager that went (and maybe came back): the next request opens a socket of its own again.
void forget_manager_socket(int fd)
{
    std::lock_guard<std::mutex> g(g_mutex);
    if (g_fd == fd) {
        fd_drop(fd);
        ConnectDetach(fd);
        g_fd = -1;
    }
}

// One request on the manager socket, tried once more on a fresh socket when the old one's
// manager is gone.
long manager_request(const iov_t *s, int sparts, const iov_t *r, int rparts)
{
    for (int attempt = 0;; ++attempt) {
        int fd = manager_socket();
        if (fd < 0)
            return -1;
        long got = send(fd, s, sparts, r, rparts);
        if (got >= 0 || (errno != ESRCH && errno != EBADF) || attempt == 1)
            return got;
        forget_manager_socket(fd);
    }
}

// sysctl in the private form with 32-bit fields (wide) or 16-bit ones. The old value comes
// back from the start of the reply buffer; the status is its length.
int sysctl_form(const int *name, unsigned namelen, void *oldp, size_t *oldlenp, const void *newp, size_t newlen,
                bool wide)
{
    if (!name || namelen == 0 || namelen > _IOMSG_SYSCTL_NAMEMAX)
        return fail(EINVAL);
    size_t oldlen = oldp && oldlenp ? *oldlenp : 0;
    size_t most = wide ? UINT32_MAX : 0xffff;
    if (oldlen > most || newlen > most || (newlen && !newp))
        return fail(EINVAL);
    uint8_t hdr[20 + 4 * _IOMSG_SYSCTL_NAMEMAX];
    size_t n = wide ? wire::sysctl32(hdr, sizeof hdr, name, namelen, uint32_t(oldlen), uint32_t(newlen))
                    : wire::sysctl16(hdr, sizeof hdr, name, uint16_t(namelen), uint16_t(oldlen), uint16_t(newlen));
    iov_t s[2] = {{hdr, n}, {const_cast<void *>(newp), newlen}};
    iov_t r{oldp, oldlen};
    long got = manager_request(s, 2, &r, oldlen ? 1 : 0);
    if (got < 0)
        return -1;
    if (oldlenp)
        *oldlenp = size_t(got);
    return 0;
}

}  // namespace

extern "C" {

long clib_private(int fd, uint16_t subtype, const void *data, size_t slen, void *reply, size_t rlen)
{
    if (!fd_ours(fd))
        return fail(EBADF);
    if ((slen && !data) || (rlen && !reply))
        return fail(EFAULT);
    uint8_t hdr[8];
    iov_t s[2] = {{hdr, wire::private_hdr(hdr, subtype)}, {const_cast<void *>(data), slen}};
    iov_t r{reply, rlen};
    return send(fd, s, 2, &r, rlen ? 1 : 0);
}

int clib_sysctl(const int *name, unsigned namelen, void *oldp, size_t *oldlenp, const void *newp, size_t newlen)
{
    return sysctl_form(name, namelen, oldp, oldlenp, newp, newlen, true);
}

int clib_sysctl16(const int *name, unsigned namelen, void *oldp, size_t *oldlenp, const void *newp, size_t newlen)
{
    return sysctl_form(name, namelen, oldp, oldlenp, newp, newlen, false);
}

int clib_nlist(void *entries, size_t count)
{
    if (!entries || count == 0 || count > 4096)
        return fail(EINVAL);
    size_t len = count * _IOMSG_NLIST_ENTRY;
    uint8_t hdr[8];
    iov_t s[2] = {{hdr, wire::private_hdr(hdr, _IOMSG_NLIST)}, {entries, len}};
    iov_t r{entries, len};
    return manager_request(s, 2, &r, 1) < 0 ? -1 : 0;
}

}  // extern "C"
