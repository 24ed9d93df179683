// Descriptor calls: close (one, or a range), dup in its forms, fcntl and ioctl. A socket of ours
// is a real descriptor (its transport), so close-on-exec is the host's own flag on it; the
// file-status flags (non-blocking, asynchronous) live at the manager.
#include <algorithm>
#include <cstdarg>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/ioctl.h>
#include <vector>

#include "plat/clib.h"
#include "plat/kernel.h"
#include "preload.h"

using namespace preload;

namespace {

int set_cloexec(int fd, bool on)
{
    if (ConnectFlags(0, fd, COF_CLOEXEC, on ? COF_CLOEXEC : 0) < 0)
        return -1;
    return clib_fcntl(fd, F_SETFD, on ? FD_CLOEXEC : 0);
}

// What the program names as fd2 of a dup2 goes first (the host closes it silently).
int clear_target(int fd2)
{
    switch (fds::kind(fd2)) {
    case fds::Internal:
        return fail(EBUSY);  // a number the library uses: the program cannot have it now
    case fds::Ours:
    case fds::Inherited:
        let_go(fd2);
        return 0;
    case fds::Epoll:
        epoll_forget_set(fd2);
        return 0;
    default:
        return 0;
    }
}

int dup_to(int fd, int fd2, int flags)
{
    if (foreign_process())
        return real::dup3(fd, fd2, flags);
    if (fds::kind(fd) == fds::Internal)
        return fail(EBADF);
    if (fd2 < 0)
        return fail(EBADF);
    if (!ours(fd)) {
        if (fd != fd2 && clear_target(fd2) < 0)
            return -1;
        return real::dup3(fd, fd2, flags);
    }
    if (fds::kind(fd2) == fds::Internal)
        return fail(EBUSY);
    if (fds::kind(fd2) == fds::Epoll)
        epoll_forget_set(fd2);
    if (fds::manager_side(fd2))
        epoll_forget_fd(fd2);
    if (clib_dup3(fd, fd2, flags & O_CLOEXEC) < 0)
        return -1;
    fds::set(fd2, fds::Ours);
    if (fd2 <= 2)
        std_stream_follow(fd2);
    return fd2;
}

int fcntl_ours(int fd, int cmd, long arg)
{
    switch (cmd) {
    case F_GETFD:
        return real::fcntl(fd, F_GETFD, 0);
    case F_SETFD:
        return set_cloexec(fd, arg & FD_CLOEXEC);
    case F_GETFL: {
        int f = clib_fcntl(fd, F_GETFL);
        return f < 0 ? -1 : clib_oflags_from_plat(f);
    }
    case F_SETFL:
        return clib_fcntl(fd, F_SETFL, clib_oflags_to_plat(int(arg)));
    case F_DUPFD:
    case F_DUPFD_CLOEXEC: {
        int nfd = clib_fcntl(fd, cmd, arg);
        return nfd < 0 ? -1 : adopt_new(nfd, false, cmd == F_DUPFD_CLOEXEC);
    }
    case F_GETOWN:
    case F_SETOWN:
        return clib_fcntl(fd, cmd, arg);
    default:
        // Locks, leases and the rest concern the descriptor itself, which is the host's.
        return real::fcntl(fd, cmd, arg);
    }
}

int fcntl_any(int fd, int cmd, long arg)
{
    if (foreign_process())
        return real::fcntl(fd, cmd, arg);
    PRELOAD_ROUTE(fd, real::fcntl(fd, cmd, arg))
    return fcntl_ours(fd, cmd, arg);
}

int ioctl_ours(int fd, unsigned long request, void *arg)
{
    switch (request) {
    case FIOCLEX:
    case FIONCLEX:
        return set_cloexec(fd, request == FIOCLEX);
    default:
        break;
    }
    uint32_t cmd = clib_ioctl_to_plat(request);
    if (!cmd)
        return fail(ENOTTY);
    return clib_ioctl(fd, cmd, arg);
}

}  // namespace

PRELOAD_EXPORT int close(int fd)
{
    if (foreign_process())
        return real::close(fd);
    switch (fds::kind(fd)) {
    case fds::Linux:
        return real::close(fd);
    case fds::Internal:
        return fail(EBADF);
    case fds::Epoll:
        epoll_forget_set(fd);
        return real::close(fd);
    default:
        return let_go(fd);
    }
}

PRELOAD_EXPORT int close_range(unsigned first, unsigned last, int flags)
{
    if (foreign_process() || first > last)
        return real::close_range(first, last, flags);
    // Ours in the range first, then the host's numbers around the library's own.
    std::vector<int> mine, internal;
    for (fds::Kind k : {fds::Ours, fds::Inherited, fds::Epoll, fds::Internal})
        fds::each(k, [&](int fd) {
            if (unsigned(fd) >= first && unsigned(fd) <= last)
                (k == fds::Internal ? internal : mine).push_back(fd);
        });
    for (int fd : mine) {
        if (flags & CLOSE_RANGE_CLOEXEC) {
            if (fds::kind(fd) != fds::Epoll && ours(fd))
                set_cloexec(fd, true);
            continue;
        }
        if (fds::kind(fd) == fds::Epoll)
            epoll_forget_set(fd);
        else
            let_go(fd);
    }
    std::sort(internal.begin(), internal.end());
    unsigned from = first;
    for (int fd : internal) {
        if (unsigned(fd) > from && real::close_range(from, unsigned(fd) - 1, flags) < 0)
            return -1;
        from = unsigned(fd) + 1;
    }
    if (from <= last && from >= first)
        return real::close_range(from, last, flags);
    return 0;
}

PRELOAD_EXPORT void closefrom(int lowfd) { close_range(unsigned(lowfd < 0 ? 0 : lowfd), ~0u, 0); }

PRELOAD_EXPORT int dup(int fd)
{
    if (foreign_process())
        return real::dup(fd);
    PRELOAD_ROUTE(fd, real::dup(fd))
    int nfd = clib_dup(fd);
    return nfd < 0 ? -1 : adopt_new(nfd, false, false);
}

PRELOAD_EXPORT int dup2(int fd, int fd2)
{
    if (fd == fd2) {
        if (foreign_process())
            return real::dup2(fd, fd2);
        PRELOAD_ROUTE(fd, real::dup2(fd, fd2))
        return fd2;
    }
    return dup_to(fd, fd2, 0);
}

PRELOAD_EXPORT int dup3(int fd, int fd2, int flags)
{
    if (fd == fd2 || (flags & ~O_CLOEXEC))
        return fail(EINVAL);
    return dup_to(fd, fd2, flags);
}

PRELOAD_EXPORT int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    long arg = va_arg(ap, long);
    va_end(ap);
    return fcntl_any(fd, cmd, arg);
}

PRELOAD_EXPORT int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    long arg = va_arg(ap, long);
    va_end(ap);
    return fcntl_any(fd, cmd, arg);
}

PRELOAD_EXPORT int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    PRELOAD_ROUTE(fd, real::ioctl(fd, request, arg))
    return ioctl_ours(fd, request, arg);
}
