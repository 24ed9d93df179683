// poll and select over the library's descriptors and the host's together. Each of ours is
// asked for its conditions with a notify that arms it when none is true, naming a pulse to a
// channel of the calling thread; the host's descriptors, that channel and the transports of
// ours (for a server that goes) then wait in one host poll. A pulse says only that something
// changed: the descriptor is asked again.
#include <cstring>
#include <ctime>
#include <poll.h>
#include <vector>

#include "core.h"

using namespace plat::clib;

namespace {

constexpr int kNotifyCode = 1;

// The calling thread's channel for notification pulses, made on first use.
struct PollChannel {
    int chid = -1, coid = -1, pollfd = -1;
    uint32_t serial = 0;
    ~PollChannel()
    {
        if (coid >= 0)
            ConnectDetach(coid);
        if (chid >= 0)
            ChannelDestroy(chid);
    }
    bool ready()
    {
        if (chid >= 0)
            return true;
        chid = ChannelCreate(0);
        if (chid < 0)
            return false;
        coid = ConnectAttach(0, 0, chid, SIDE_CHANNEL, 0);
        pollfd = coid >= 0 ? plat_channel_pollfd(chid) : -1;
        if (pollfd < 0) {
            if (coid >= 0)
                ConnectDetach(coid);
            ChannelDestroy(chid);
            chid = coid = -1;
            return false;
        }
        return true;
    }
};
thread_local PollChannel t_chan;

uint32_t conds_of(short events)
{
    uint32_t c = 0;
    if (events & (POLLIN | POLLRDNORM))
        c |= _NOTIFY_COND_INPUT;
    if (events & (POLLOUT | POLLWRNORM | POLLWRBAND))
        c |= _NOTIFY_COND_OUTPUT;
    if (events & (POLLPRI | POLLRDBAND))
        c |= _NOTIFY_COND_OBAND;
    return c;
}

short events_of(uint32_t conds, short asked)
{
    short e = 0;
    if (conds & _NOTIFY_COND_INPUT)
        e |= POLLIN | POLLRDNORM;
    if (conds & _NOTIFY_COND_OUTPUT)
        e |= POLLOUT | POLLWRNORM | POLLWRBAND;
    if (conds & _NOTIFY_COND_OBAND)
        e |= POLLPRI | POLLRDBAND;
    return short(e & asked);
}

// Asks one descriptor of ours with a notify of the given action, the pulse (if armed) going to
// coid; its revents (0: not ready), or -1 for a failure other than the server's going.
short ask_with(int fd, short events, int action, int coid, int code, uint64_t value)
{
    wire::Event ev{PEV_PULSE, coid, value, int16_t(code), 10};
    uint8_t msg[40], rep[8] = {};
    uint32_t conds = conds_of(events);
    long r = send1(fd, msg, wire::notify(msg, action, conds, ev), rep, sizeof rep);
    if (r < 0) {
        if (errno == ENOSYS)
            return short(events & (POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM));   // always ready
        if (errno == ESRCH)
            return POLLHUP;
        return -1;
    }
    return events_of(wire::parse_notify(rep).flags, events);
}

// Asks one descriptor of ours; its revents (0: not ready, and armed when `arm`), or -1 when a
// signal's handler ended the ask (EINTR).
int ask(int fd, short events, bool arm, uint64_t value)
{
    short r = ask_with(fd, events, arm ? _NOTIFY_ACTION_POLLARM : _NOTIFY_ACTION_POLL, t_chan.coid, kNotifyCode, value);
    if (r < 0)
        return errno == EINTR ? -1 : POLLERR;
    return r;
}

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The pulses waiting on the thread's channel: the indexes they name (this call's only).
void drain(uint32_t serial, std::vector<bool> *changed)
{
    for (;;) {
        uint64_t zero = 0;
        timer_timeout(CLOCK_MONOTONIC, TIMEOUT_RECEIVE, nullptr, &zero, nullptr);
        struct _pulse p;
        if (MsgReceive(t_chan.chid, &p, sizeof p, nullptr) != 0)
            return;
        uint64_t v = uint64_t(uintptr_t(p.value.sival_ptr));
        if (p.code == kNotifyCode && uint32_t(v >> 32) == serial && (v & 0xffffffffu) < changed->size())
            (*changed)[size_t(v & 0xffffffffu)] = true;
    }
}

}  // namespace

extern "C" {

int clib_poll_arm(int fd, short events, int action, int coid, int code, uint64_t value)
{
    if (!fd_ours(fd))
        return fail(EBADF);
    if (action != _NOTIFY_ACTION_POLL && action != _NOTIFY_ACTION_POLLARM && action != _NOTIFY_ACTION_TRANARM)
        return fail(EINVAL);
    return ask_with(fd, events, action, coid, code, value);
}

int clib_poll(struct pollfd *fds, nfds_t nfds, int timeout_ms)
{
    if (timeout_ms < 0)
        return clib_ppoll(fds, nfds, nullptr, nullptr);
    timespec ts{timeout_ms / 1000, long(timeout_ms % 1000) * 1000000};
    return clib_ppoll(fds, nfds, &ts, nullptr);
}

int clib_ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout, const sigset_t *sigmask)
{
    if (nfds && !fds)
        return fail(EFAULT);
    if (timeout && (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000))
        return fail(EINVAL);
    std::vector<size_t> ours;
    for (nfds_t i = 0; i < nfds; ++i) {
        fds[i].revents = 0;
        if (fds[i].fd >= 0 && fd_ours(fds[i].fd))
            ours.push_back(i);
    }
    if (ours.empty())
        return ::ppoll(fds, nfds, timeout, sigmask);
    if (!t_chan.ready())
        return fail(EAGAIN);
    uint32_t serial = ++t_chan.serial;
    int64_t deadline = -1;
    if (timeout) {
        int64_t span = timeout->tv_sec > INT64_MAX / 1000000000 - 1 ? INT64_MAX / 2
                                                                      : int64_t(timeout->tv_sec) * 1000000000 + timeout->tv_nsec;
        deadline = now_ns() + span;
    }

    // A handler that runs during one of our asks ends the call as one that interrupts the host's
    // wait does: poll, select and epoll_wait end with EINTR after any handler, SA_RESTART or not.
    unsigned handlers = plat_wait_handlers_run();
    auto count_ready = [&] {
        int ready = 0;
        for (nfds_t i = 0; i < nfds; ++i)
            ready += fds[i].revents != 0;
        return ready;
    };
    auto ask_into = [&](size_t i) {
        int r = ask(fds[i].fd, fds[i].events, true, uint64_t(serial) << 32 | i);
        if (r < 0)
            return false;
        fds[i].revents |= short(r);
        return true;
    };
    for (size_t i : ours)
        if (!ask_into(i))
            return fail(EINTR);
    bool any = count_ready() != 0;
    if (!any && plat_wait_handlers_run() != handlers)
        return fail(EINTR);
    // The host's descriptors as they are, the channel, and the transports of ours.
    std::vector<struct pollfd> host;
    std::vector<size_t> where;
    for (nfds_t i = 0; i < nfds; ++i) {
        bool mine = fds[i].fd >= 0 && fd_ours(fds[i].fd);
        host.push_back(pollfd{fds[i].fd, mine ? short(0) : fds[i].events, 0});
        where.push_back(i);
    }
    size_t chan_at = host.size();
    host.push_back(pollfd{t_chan.pollfd, POLLIN, 0});

    std::vector<bool> changed(nfds, false);
    for (;;) {
        timespec wait{0, 0};
        if (!any && deadline >= 0) {
            int64_t left = std::max<int64_t>(0, deadline - now_ns());
            wait = timespec{time_t(left / 1000000000), long(left % 1000000000)};
        }
        int n = ::ppoll(host.data(), host.size(), any || deadline >= 0 ? &wait : nullptr, sigmask);
        if (n < 0)
            return -1;
        for (size_t k = 0; k < chan_at; ++k) {
            size_t i = where[k];
            if (!fd_ours(fds[i].fd))
                fds[i].revents = host[k].revents;
            else if (host[k].revents & (POLLHUP | POLLERR))
                fds[i].revents |= POLLHUP;
        }
        if (host[chan_at].revents & POLLIN) {
            drain(serial, &changed);
            for (size_t i : ours)
                if (changed[i]) {
                    changed[i] = false;
                    if (!ask_into(i))
                        return fail(EINTR);
                }
        }
        int ready = count_ready();
        if (ready || any || (deadline >= 0 && now_ns() >= deadline))
            return ready;
        if (plat_wait_handlers_run() != handlers)
            return fail(EINTR);
    }
}

int clib_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, struct timeval *timeout)
{
    if (nfds < 0 || nfds > FD_SETSIZE)
        return fail(EINVAL);
    std::vector<struct pollfd> p;
    for (int fd = 0; fd < nfds; ++fd) {
        short ev = 0;
        if (readfds && FD_ISSET(fd, readfds))
            ev |= POLLIN;
        if (writefds && FD_ISSET(fd, writefds))
            ev |= POLLOUT;
        if (exceptfds && FD_ISSET(fd, exceptfds))
            ev |= POLLPRI;
        if (ev)
            p.push_back(pollfd{fd, ev, 0});
    }
    int ms = -1;
    if (timeout) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0)
            return fail(EINVAL);
        int64_t t = int64_t(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
        ms = t > INT32_MAX ? INT32_MAX : int(t);
    }
    int n = clib_poll(p.data(), p.size(), ms);
    if (n < 0)
        return -1;
    if (readfds)
        FD_ZERO(readfds);
    if (writefds)
        FD_ZERO(writefds);
    if (exceptfds)
        FD_ZERO(exceptfds);
    int count = 0;
    for (auto &q : p) {
        if (q.revents & POLLNVAL)
            return fail(EBADF);
        if (readfds && (q.events & POLLIN) && (q.revents & (POLLIN | POLLHUP | POLLERR))) {
            FD_SET(q.fd, readfds);
            ++count;
        }
        if (writefds && (q.events & POLLOUT) && (q.revents & (POLLOUT | POLLHUP | POLLERR))) {
            FD_SET(q.fd, writefds);
            ++count;
        }
        if (exceptfds && (q.events & POLLPRI) && (q.revents & POLLPRI)) {
            FD_SET(q.fd, exceptfds);
            ++count;
        }
    }
    return count;
}

}  // extern "C"
