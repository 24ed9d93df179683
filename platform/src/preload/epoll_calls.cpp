// Epoll sets that hold sockets of ours. The host cannot watch them (their descriptor is a
// transport whose readiness means nothing to the program), so each such set keeps a list of its
// sockets of ours beside the host's set, and a channel of this process that the manager
// pulses when one of them may have become ready; the channel's descriptor sits in the host's set
// under a mark of its own. A wait asks the manager about the sockets that may be ready (arming
// the pulse for those that are not), and waits in the host's set for the rest.
//
// Level-triggered sockets are asked again at every wait once they were ready; edge-triggered ones
// only after a pulse says something changed; one-shot ones rest after one report until modified.
#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <sys/random.h>
#include <unordered_map>
#include <vector>

#include "plat/clib.h"
#include "plat/client.h"
#include "plat/kernel.h"
#include "preload.h"

using namespace preload;

namespace {

constexpr int kPulseCode = 2;

struct Member {
    uint32_t events = 0;
    epoll_data_t data{};
    uint32_t gen = 0;
    bool armed = false;     // the manager pulses when it may be ready: nothing to ask until then
    bool resting = false;   // one-shot, reported
};

struct Set {
    std::mutex m;
    int chid = -1, coid = -1, pollfd = -1;
    uint64_t mark = 0;      // the host set's data for the channel's descriptor
    uint32_t next_gen = 1;
    std::map<int, Member> members;

    ~Set()
    {
        if (coid >= 0)
            ConnectDetach(coid);
        if (chid >= 0)
            ChannelDestroy(chid);
    }
};

std::mutex g_mutex;
std::unordered_map<int, std::shared_ptr<Set>> &g_sets = *new std::unordered_map<int, std::shared_ptr<Set>>;

std::shared_ptr<Set> find(int epfd)
{
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_sets.find(epfd);
    return it == g_sets.end() ? nullptr : it->second;
}

// The set's channel, and its descriptor in the host's set.
std::shared_ptr<Set> make(int epfd)
{
    if (auto s = find(epfd))
        return s;
    auto s = std::make_shared<Set>();
    s->chid = ChannelCreate(0);
    if (s->chid < 0)
        return nullptr;
    s->coid = ConnectAttach(0, 0, s->chid, SIDE_CHANNEL, 0);
    s->pollfd = s->coid >= 0 ? plat_channel_pollfd(s->chid) : -1;
    if (s->pollfd < 0)
        return nullptr;
    while (s->mark == 0)
        if (getrandom(&s->mark, sizeof s->mark, 0) != ssize_t(sizeof s->mark))
            s->mark = 0;
    struct epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = s->mark;
    if (real::epoll_ctl(epfd, EPOLL_CTL_ADD, s->pollfd, &ev) < 0)
        return nullptr;  // not an epoll set (errno from the host)
    std::lock_guard<std::mutex> g(g_mutex);
    auto [it, fresh] = g_sets.emplace(epfd, s);
    if (fresh)
        fds::set(epfd, fds::Epoll);
    return it->second;
}

short poll_events(uint32_t ev)
{
    short p = 0;
    if (ev & EPOLLIN)
        p |= POLLIN;
    if (ev & EPOLLOUT)
        p |= POLLOUT;
    if (ev & EPOLLPRI)
        p |= POLLPRI;
    return p;
}

uint32_t epoll_events(short revents)
{
    uint32_t e = 0;
    if (revents & POLLIN)
        e |= EPOLLIN;
    if (revents & POLLOUT)
        e |= EPOLLOUT;
    if (revents & POLLPRI)
        e |= EPOLLPRI;
    if (revents & POLLHUP)
        e |= EPOLLHUP;
    if (revents & POLLERR)
        e |= EPOLLERR;
    return e;
}

// The pulses waiting on the set's channel: the members they name change.
void drain(Set &s)
{
    for (;;) {
        uint64_t zero = 0;
        timer_timeout(CLOCK_MONOTONIC, TIMEOUT_RECEIVE, nullptr, &zero, nullptr);
        struct _pulse p;
        if (MsgReceivePulse(s.chid, &p, sizeof p, nullptr) != 0)
            return;
        if (p.code != kPulseCode)
            continue;
        uint64_t v = uint64_t(uintptr_t(p.value.sival_ptr));
        auto it = s.members.find(int(v & 0xffffffffu));
        if (it != s.members.end() && it->second.gen == uint32_t(v >> 32))
            it->second.armed = false;
    }
}

// Our members that are ready now, at most `room` of them, into out; -1 when a signal's handler
// ended an ask (EINTR).
int ask_members(Set &s, struct epoll_event *out, int room)
{
    int n = 0;
    for (auto &[fd, m] : s.members) {
        if (n >= room)
            break;
        if (m.armed || m.resting)
            continue;
        bool edge = m.events & EPOLLET;
        uint64_t value = uint64_t(m.gen) << 32 | uint32_t(fd);
        int r = clib_poll_arm(fd, poll_events(m.events), edge ? _NOTIFY_ACTION_TRANARM : _NOTIFY_ACTION_POLLARM,
                              s.coid, kPulseCode, value);
        if (r < 0 && errno == EINTR)
            return n ? n : -1;
        uint32_t ev = r < 0 ? EPOLLERR : epoll_events(short(r));
        // Edge-triggered: armed for the next change whatever the answer; level-triggered: armed
        // only when nothing is ready, so that a ready one is asked again next time.
        m.armed = edge || ev == 0;
        if (!ev)
            continue;
        out[n].events = ev;
        out[n].data = m.data;
        ++n;
        if (m.events & EPOLLONESHOT)
            m.resting = true;
    }
    return n;
}

int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The host set's events without the channel's mark; the channel's, when there, drained.
int host_events(Set &s, struct epoll_event *ev, int n)
{
    int kept = 0;
    bool pulsed = false;
    for (int i = 0; i < n; ++i) {
        if (ev[i].data.u64 == s.mark) {
            pulsed = true;
            continue;
        }
        ev[kept++] = ev[i];
    }
    if (pulsed) {
        std::lock_guard<std::mutex> g(s.m);
        drain(s);
    }
    return kept;
}

int wait_common(int epfd, struct epoll_event *events, int maxevents, const struct timespec *timeout,
                const sigset_t *mask)
{
    std::shared_ptr<Set> s = find(epfd);
    if (!s)
        return real::epoll_pwait2(epfd, events, maxevents, timeout, mask);
    if (maxevents <= 0 || maxevents > INT_MAX / int(sizeof(struct epoll_event)))
        return fail(EINVAL);
    if (!events)
        return fail(EFAULT);
    int64_t deadline = -1;
    if (timeout)
        deadline = now_ns() + int64_t(timeout->tv_sec) * 1000000000 + timeout->tv_nsec;
    // A handler that runs during one of our asks ends the wait as one that interrupts the host's
    // wait does: with EINTR, SA_RESTART or not.
    unsigned handlers = plat_wait_handlers_run();
    for (;;) {
        int mine;
        {
            std::lock_guard<std::mutex> g(s->m);
            drain(*s);
            mine = ask_members(*s, events, maxevents);
        }
        if (mine < 0 || (mine == 0 && plat_wait_handlers_run() != handlers))
            return fail(EINTR);
        struct timespec wait{0, 0};
        bool forever = !timeout && mine == 0;
        if (!mine && deadline >= 0) {
            int64_t left = std::max<int64_t>(0, deadline - now_ns());
            wait = timespec{time_t(left / 1000000000), long(left % 1000000000)};
        }
        // The host's descriptors behind ours (or only they, when none of ours is ready).
        int room = maxevents - mine;
        int n = 0;
        if (room > 0) {
            n = real::epoll_pwait2(epfd, events + mine, room, forever ? nullptr : &wait, mask);
            if (n < 0)
                return mine ? mine : -1;
            n = host_events(*s, events + mine, n);
        }
        if (mine + n > 0)
            return mine + n;
        if (deadline >= 0 && now_ns() >= deadline)
            return 0;
    }
}

}  // namespace

namespace preload {

void epoll_forget_fd(int fd)
{
    std::vector<std::shared_ptr<Set>> all;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        for (auto &[epfd, s] : g_sets)
            all.push_back(s);
    }
    for (auto &s : all) {
        std::lock_guard<std::mutex> g(s->m);
        s->members.erase(fd);
    }
}

void epoll_forget_set(int epfd)
{
    std::shared_ptr<Set> s;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        auto it = g_sets.find(epfd);
        if (it == g_sets.end())
            return;
        s = it->second;
        g_sets.erase(it);
    }
    fds::clear(epfd);
}

}  // namespace preload

PRELOAD_EXPORT int epoll_create(int size) { return real::epoll_create(size); }
PRELOAD_EXPORT int epoll_create1(int flags) { return real::epoll_create1(flags); }

PRELOAD_EXPORT int epoll_ctl(int epfd, int op, int fd, struct epoll_event *ev)
{
    if (foreign_process() || !ours(fd))
        return real::epoll_ctl(epfd, op, fd, ev);
    if (epfd == fd)
        return fail(EINVAL);
    if (op != EPOLL_CTL_DEL && !ev)
        return fail(EFAULT);
    std::shared_ptr<Set> s = op == EPOLL_CTL_ADD ? make(epfd) : find(epfd);
    if (!s) {
        if (op != EPOLL_CTL_ADD)
            return fail(fds::kind(epfd) == fds::Linux ? ENOENT : EBADF);
        return -1;
    }
    std::lock_guard<std::mutex> g(s->m);
    auto it = s->members.find(fd);
    switch (op) {
    case EPOLL_CTL_ADD:
        if (it != s->members.end())
            return fail(EEXIST);
        s->members[fd] = Member{ev->events, ev->data, s->next_gen++, false, false};
        return 0;
    case EPOLL_CTL_MOD:
        if (it == s->members.end())
            return fail(ENOENT);
        it->second = Member{ev->events, ev->data, s->next_gen++, false, false};
        return 0;
    case EPOLL_CTL_DEL:
        if (it == s->members.end())
            return fail(ENOENT);
        s->members.erase(it);
        return 0;
    default:
        return fail(EINVAL);
    }
}

PRELOAD_EXPORT int epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout)
{
    if (fds::kind(epfd) != fds::Epoll)
        return real::epoll_wait(epfd, events, maxevents, timeout);
    if (timeout < 0)
        return wait_common(epfd, events, maxevents, nullptr, nullptr);
    struct timespec ts{timeout / 1000, long(timeout % 1000) * 1000000};
    return wait_common(epfd, events, maxevents, &ts, nullptr);
}

PRELOAD_EXPORT int epoll_pwait(int epfd, struct epoll_event *events, int maxevents, int timeout, const sigset_t *mask)
{
    if (fds::kind(epfd) != fds::Epoll)
        return real::epoll_pwait(epfd, events, maxevents, timeout, mask);
    if (timeout < 0)
        return wait_common(epfd, events, maxevents, nullptr, mask);
    struct timespec ts{timeout / 1000, long(timeout % 1000) * 1000000};
    return wait_common(epfd, events, maxevents, &ts, mask);
}

PRELOAD_EXPORT int epoll_pwait2(int epfd, struct epoll_event *events, int maxevents, const struct timespec *timeout,
                                const sigset_t *mask)
{
    if (fds::kind(epfd) != fds::Epoll)
        return real::epoll_pwait2(epfd, events, maxevents, timeout, mask);
    return wait_common(epfd, events, maxevents, timeout, mask);
}
