// poll, ppoll, select and pselect over the program's descriptors. Without a socket of ours in
// the set the host's call runs as it is; with one, the client library's poll asks the manager
// about ours and waits on the host's descriptors in the same host call.
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include "plat/clib.h"
#include "preload.h"

using namespace preload;

namespace {

// True when the set names a socket of ours (inherited ones are taken over on the way).
bool any_ours(const struct pollfd *set, nfds_t n)
{
    bool any = false;
    for (nfds_t i = 0; i < n; ++i)
        if (set[i].fd >= 0 && fds::manager_side(set[i].fd) && take(set[i].fd))
            any = true;
    return any;
}

int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// select's sets as a poll set; the number of descriptors named, or -1 (EBADF for one that is
// not open, as the host answers).
int select_common(int nfds, fd_set *r, fd_set *w, fd_set *e, const struct timespec *timeout, const sigset_t *mask)
{
    if (nfds < 0 || nfds > FD_SETSIZE)
        return fail(EINVAL);
    std::vector<struct pollfd> p;
    for (int fd = 0; fd < nfds; ++fd) {
        short ev = 0;
        if (r && FD_ISSET(fd, r))
            ev |= POLLIN;
        if (w && FD_ISSET(fd, w))
            ev |= POLLOUT;
        if (e && FD_ISSET(fd, e))
            ev |= POLLPRI;
        if (ev) {
            if (route(fd) == Route::Bad)
                return fail(EBADF);
            p.push_back(pollfd{fd, ev, 0});
        }
    }
    int n = clib_ppoll(p.data(), p.size(), timeout, mask);
    if (n < 0)
        return -1;
    for (const struct pollfd &q : p)
        if (q.revents & POLLNVAL)
            return fail(EBADF);
    if (r)
        FD_ZERO(r);
    if (w)
        FD_ZERO(w);
    if (e)
        FD_ZERO(e);
    int count = 0;
    for (const struct pollfd &q : p) {
        if ((q.events & POLLIN) && (q.revents & (POLLIN | POLLHUP | POLLERR))) {
            FD_SET(q.fd, r);
            ++count;
        }
        if ((q.events & POLLOUT) && (q.revents & (POLLOUT | POLLHUP | POLLERR))) {
            FD_SET(q.fd, w);
            ++count;
        }
        if ((q.events & POLLPRI) && (q.revents & POLLPRI)) {
            FD_SET(q.fd, e);
            ++count;
        }
    }
    return count;
}

bool select_names_ours(int nfds, const fd_set *r, const fd_set *w, const fd_set *e)
{
    bool any = false;
    for (int fd = 0; fd < nfds && fd < FD_SETSIZE; ++fd)
        if (((r && FD_ISSET(fd, r)) || (w && FD_ISSET(fd, w)) || (e && FD_ISSET(fd, e))) &&
            (fds::raw(fd) != 0) && (fds::kind(fd) == fds::Internal || (fds::manager_side(fd) && take(fd))))
            any = true;
    return any;
}

}  // namespace

// The host's header marks the set write-only (the host's fortified checks): its events are read
// here all the same, as the host's poll reads them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
PRELOAD_EXPORT int poll(struct pollfd *set, nfds_t n, int timeout)
{
    if (!set || !any_ours(set, n))
        return real::poll(set, n, timeout);
    return clib_poll(set, n, timeout);
}

PRELOAD_EXPORT int ppoll(struct pollfd *set, nfds_t n, const struct timespec *timeout, const sigset_t *mask)
{
    if (!set || !any_ours(set, n))
        return real::ppoll(set, n, timeout, mask);
    return clib_ppoll(set, n, timeout, mask);
}
#pragma GCC diagnostic pop

PRELOAD_EXPORT int __poll_chk(struct pollfd *set, nfds_t n, int timeout, size_t setlen)
{
    if (setlen / sizeof(*set) < n)
        real::chk_fail();
    return poll(set, n, timeout);
}

PRELOAD_EXPORT int __ppoll_chk(struct pollfd *set, nfds_t n, const struct timespec *timeout, const sigset_t *mask,
                               size_t setlen)
{
    if (setlen / sizeof(*set) < n)
        real::chk_fail();
    return ppoll(set, n, timeout, mask);
}

PRELOAD_EXPORT int select(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv)
{
    if (!select_names_ours(nfds, r, w, e))
        return real::select(nfds, r, w, e, tv);
    if (tv && (tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= 1000000))
        return fail(EINVAL);
    struct timespec ts{};
    if (tv)
        ts = timespec{tv->tv_sec, long(tv->tv_usec) * 1000};
    int64_t start = now_ns();
    int n = select_common(nfds, r, w, e, tv ? &ts : nullptr, nullptr);
    if (tv) {
        // The host's select leaves the time that was not used.
        int64_t total = int64_t(tv->tv_sec) * 1000000000 + int64_t(tv->tv_usec) * 1000;
        int64_t left = total - (now_ns() - start);
        if (left < 0)
            left = 0;
        tv->tv_sec = time_t(left / 1000000000);
        tv->tv_usec = suseconds_t((left % 1000000000) / 1000);
    }
    return n;
}

PRELOAD_EXPORT int pselect(int nfds, fd_set *r, fd_set *w, fd_set *e, const struct timespec *timeout, const sigset_t *mask)
{
    if (!select_names_ours(nfds, r, w, e))
        return real::pselect(nfds, r, w, e, timeout, mask);
    return select_common(nfds, r, w, e, timeout, mask);
}
