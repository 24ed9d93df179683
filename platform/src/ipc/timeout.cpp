// timer_timeout: a bound on the calling thread's next blocking message call.
#include "core.h"
#include "sys.h"

namespace plat::ipc {
namespace {

// One arming per thread: flags and deadline count only while on is set, and the deadline is in
// monotonic nanoseconds.
struct Armed {
    bool on = false;
    unsigned flags = 0;
    int64_t deadline = 0;
};
thread_local Armed t_armed;

}  // namespace

// Hands over the thread's arming and clears it, so it bounds one call only. Each selected phase
// gets the same absolute deadline, not a fresh interval.
CallTimeout take_call_timeout()
{
    CallTimeout t;
    if (!t_armed.on)
        return t;
    if (t_armed.flags & TIMEOUT_SEND)
        t.send = t_armed.deadline;
    if (t_armed.flags & TIMEOUT_REPLY)
        t.reply = t_armed.deadline;
    if (t_armed.flags & TIMEOUT_RECEIVE)
        t.receive = t_armed.deadline;
    t_armed.on = false;
    return t;
}

int set_timeout(clockid_t id, unsigned flags, const plat_event *notify, const uint64_t *ntime, uint64_t *otime)
{
    if (notify && notify->notify != PEV_NONE)
        return -EINVAL;
    int64_t now = now_ns();
    // Reports what was left of the previous arming, before it is replaced or cleared below.
    if (otime)
        *otime = t_armed.on && t_armed.deadline > now ? uint64_t(t_armed.deadline - now) : 0;
    unsigned which = flags & (TIMEOUT_SEND | TIMEOUT_REPLY | TIMEOUT_RECEIVE);
    if (!ntime || !which) {
        t_armed.on = false;
        return 0;
    }
    int64_t deadline;
    // The cap at half the int64_t range leaves room for adding now without overflow.
    uint64_t n = *ntime > uint64_t(INT64_MAX / 2) ? uint64_t(INT64_MAX / 2) : *ntime;
    if (flags & TIMER_ABSTIME_FLAG) {
        if (id != CLOCK_REALTIME && id != CLOCK_MONOTONIC)
            return -EINVAL;
        timespec ts;
        clock_gettime(id, &ts);
        int64_t then = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        // Carries the distance over to the monotonic clock: a realtime of 1005 s, set at 1000 s,
        // gives now + 5 s.
        deadline = now + (int64_t(n) - then);
    } else {
        deadline = now + int64_t(n);
    }
    t_armed = Armed{true, which, deadline};
    return 0;
}

}  // namespace plat::ipc
