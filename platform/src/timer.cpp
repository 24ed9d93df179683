// Timers: one timerfd each, served by the layer's service thread, which delivers the timer's
// event once per expiry (expiries it finds together count as one).
#include "kerncall.h"
#include "plat/kernel.h"
#include "signal_event.h"
#include "thread_service.h"

#include <cerrno>
#include <cstdlib>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

constexpr uint64_t kNsPerSec = 1000000000ull;

struct Timer {
    bool used;
    int fd;
    int reg;             // service registration
    plat_event event;
    pid_t creator;       // kernel thread id: the target of a thread-directed signal
};

// Guarded by the service lock. Timer id i is slot i - 1.
Timer *timers;
int ntimers;

timespec to_ts(uint64_t ns) { return {static_cast<time_t>(ns / kNsPerSec), static_cast<long>(ns % kNsPerSec)}; }
uint64_t to_ns(const timespec &ts)
{
    return static_cast<uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<uint64_t>(ts.tv_nsec);
}

Timer *find_locked(int id)
{
    if (id < 1 || id > ntimers || !timers[id - 1].used)
        return nullptr;
    return &timers[id - 1];
}

// Leaves the service registration alone: TimerDestroy_r has deleted it by then, and the other two
// callers have none.
void release_locked(Timer &t)
{
    close(t.fd);
    t.used = false;
}

void fire(void *arg, uint32_t events)
{
    // The argument is a slot index, not a pointer, because growing the table may move it.
    Timer &t = timers[reinterpret_cast<intptr_t>(arg)];
    if (events == 0) {  // forked: timers are not inherited
        release_locked(t);
        return;
    }
    uint64_t expiries = 0;
    // The descriptor is non-blocking: if TimerSettime_r rearmed the timer after epoll_wait
    // reported an expiry, the read fails and no event goes out, instead of stalling the service
    // thread.
    if (read(t.fd, &expiries, sizeof expiries) == static_cast<ssize_t>(sizeof expiries) && expiries > 0)
        plat::local_event_deliver(&t.event, t.creator);
}

int alloc_slot_locked()
{
    for (int i = 0; i < ntimers; i++)
        if (!timers[i].used)
            return i;
    int n = ntimers ? ntimers * 2 : 8;
    // If realloc fails, the old table and ntimers stay valid. Growing from 8 to 16 returns index
    // 8, so TimerCreate_r hands out id 9.
    void *p = realloc(timers, sizeof(Timer) * static_cast<size_t>(n));
    if (!p)
        return -1;
    timers = static_cast<Timer *>(p);
    for (int i = ntimers; i < n; i++)
        timers[i] = Timer{};
    int first = ntimers;
    ntimers = n;
    return first;
}

} // namespace

extern "C" int TimerCreate_r(clockid_t id, const struct plat_event *event)
{
    if (int r = plat::local_event_check(event))
        return r;
    int fd = timerfd_create(id, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0)
        return -errno;
    plat::svc_guard g;
    int slot = alloc_slot_locked();
    if (slot < 0) {
        close(fd);
        return -EAGAIN;
    }
    Timer &t = timers[slot];
    // The kernel thread id is taken here because expiries are delivered from the service thread,
    // not the creator's.
    t = Timer{true, fd, -1, *event, static_cast<pid_t>(syscall(SYS_gettid))};
    int reg = plat::svc_add(fd, EPOLLIN, fire, reinterpret_cast<void *>(static_cast<intptr_t>(slot)));
    if (reg < 0) {
        release_locked(t);
        return reg == -ENOMEM ? -EAGAIN : reg;
    }
    t.reg = reg;
    return slot + 1;
}

extern "C" int TimerCreate(clockid_t id, const struct plat_event *event)
{
    return plat::plain_result(TimerCreate_r(id, event));
}

extern "C" int TimerSettime_r(int id, unsigned flags, const struct _itimer *itime, struct _itimer *oitime)
{
    if (flags & ~(TIMER_ABSTIME_FLAG | static_cast<unsigned>(TIMER_ABSTIME)))
        return -EINVAL;
    plat::svc_guard g;
    Timer *t = find_locked(id);
    if (!t)
        return -EINVAL;
    itimerspec old{};
    if (itime) {
        // A zero nsec disarms the timer; a zero interval makes it fire only once.
        itimerspec nv{to_ts(itime->interval_nsec), to_ts(itime->nsec)};
        // Either of the two accepted flag bits selects absolute time.
        int tf = flags ? TFD_TIMER_ABSTIME : 0;
        // The old setting comes back from the same call that replaces it, so no expiry can fall
        // between the two.
        if (timerfd_settime(t->fd, tf, &nv, &old) < 0)
            return -errno;
    } else if (timerfd_gettime(t->fd, &old) < 0) {
        return -errno;
    }
    if (oitime) {
        // Time left until the next expiry, even for a timer set with an absolute time; 0 when it
        // is disarmed.
        oitime->nsec = to_ns(old.it_value);
        oitime->interval_nsec = to_ns(old.it_interval);
    }
    return 0;
}

extern "C" int TimerSettime(int id, unsigned flags, const struct _itimer *itime, struct _itimer *oitime)
{
    return plat::plain_result(TimerSettime_r(id, flags, itime, oitime));
}

extern "C" int TimerDestroy_r(int id)
{
    plat::svc_guard g;
    Timer *t = find_locked(id);
    if (!t)
        return -EINVAL;
    // Must come before the close: svc_del hands the descriptor number to epoll_ctl, and after a
    // close another thread could already have been given that number.
    plat::svc_del(t->reg);
    release_locked(*t);
    return 0;
}

extern "C" int TimerDestroy(int id)
{
    return plat::plain_result(TimerDestroy_r(id));
}
