// Callouts on a four-level timing wheel.
#include "sys/kern/callout.h"

#include "sys/kern/clock.h"
#include "sys/kern/exclusion.h"
#include "sys/kern/work_thread.h"

ex_lock_t callout_mtx;

namespace {

callout_circq timeout_wheel[CALLOUT_WHEEL_LEVELS][CALLOUT_WHEEL_BUCKETS];
callout_circq timeout_todo;

void cq_init(callout_circq *q)
{
    q->cq_next = q->cq_prev = q;
}

bool cq_empty(const callout_circq *q)
{
    return q->cq_next == q;
}

void cq_append(callout_circq *q, struct callout *c)
{
    callout_circq *e = &c->c_list;
    e->cq_prev = q->cq_prev;
    e->cq_next = q;
    q->cq_prev->cq_next = e;
    q->cq_prev = e;
}

void cq_remove(struct callout *c)
{
    callout_circq *e = &c->c_list;
    e->cq_prev->cq_next = e->cq_next;
    e->cq_next->cq_prev = e->cq_prev;
    e->cq_next = e->cq_prev = nullptr;
}

// Moves every element of `from` to the end of `to`.
void cq_splice(callout_circq *to, callout_circq *from)
{
    if (cq_empty(from))
        return;
    from->cq_next->cq_prev = to->cq_prev;
    from->cq_prev->cq_next = to;
    to->cq_prev->cq_next = from->cq_next;
    to->cq_prev = from->cq_prev;
    cq_init(from);
}

struct callout *cq_first(callout_circq *q)
{
    return reinterpret_cast<struct callout *>(q->cq_next);
}

void init_lists()
{
    for (auto &level : timeout_wheel)
        for (auto &bucket : level)
            cq_init(&bucket);
    cq_init(&timeout_todo);
}

// The lists are usable from the start, before callout_startup runs.
struct wheel_init {
    wheel_init() { init_lists(); }
} wheel_init_at_load;

unsigned bucket_of(uint32_t expiry, int level)
{
    return (expiry >> (8 * level)) & (CALLOUT_WHEEL_BUCKETS - 1);
}

// The level that a callout at distance d (> 0) waits in: the byte of its expiry that will next
// change to the expiry's own value.
int level_for(uint32_t d)
{
    if (d <= 256)
        return 0;
    if (d <= 65536)
        return 1;
    if (d <= 16777216)
        return 2;
    return 3;
}

void put_in_wheel(struct callout *c, uint32_t d)
{
    int level = level_for(d);
    cq_append(&timeout_wheel[level][bucket_of(c->c_time, level)], c);
}

bool packets_waiting(const struct stk_ctl *stk)
{
    return __atomic_load_n(&stk->pkt_worklist, __ATOMIC_ACQUIRE) != nullptr;
}

} // namespace

extern "C" int callout_startup(void)
{
    init_lists();
    return ex_init(&callout_mtx);
}

extern "C" void callout_init(struct callout *c)
{
    *c = {};
}

namespace {

void schedule_locked(struct callout *c, int ticks)
{
    // At least the next tick: a callout that re-arms itself with 0 must not run again within
    // the same softclock round (and so for ever).
    if (ticks <= 0)
        ticks = 1;
    uint32_t old = c->c_time;
    c->c_time = ticks_now() + (uint32_t)ticks;
    c->c_flags &= ~(CALLOUT_FIRED | CALLOUT_INVOKING);
    if (!(c->c_flags & CALLOUT_PENDING)) {
        c->c_flags |= CALLOUT_PENDING;
        cq_append(&timeout_todo, c);
    } else if (tick_before(c->c_time, old)) {
        // Earlier than where it waits: softclock must see it before its bucket comes up. Later
        // is fine where it is; softclock re-buckets it then.
        cq_remove(c);
        cq_append(&timeout_todo, c);
    }
}

} // namespace

extern "C" void callout_schedule(struct callout *c, int ticks)
{
    ex_section section(&callout_mtx, nw_thread_istracked());
    schedule_locked(c, ticks);
}

extern "C" void callout_reset(struct callout *c, int ticks, void (*func)(void *), void *arg)
{
    ex_section section(&callout_mtx, nw_thread_istracked());
    c->c_func = func;
    c->c_arg = arg;
    schedule_locked(c, ticks);
}

extern "C" void callout_msec(struct callout *c, int ms, void (*func)(void *), void *arg)
{
    callout_reset(c, (int)((long long)ms * hz / 1000 + 1), func, arg);
}

extern "C" void callout_stop(struct callout *c)
{
    ex_section section(&callout_mtx, nw_thread_istracked());
    if (c->c_flags & CALLOUT_PENDING)
        cq_remove(c);
    c->c_flags &= ~(CALLOUT_PENDING | CALLOUT_FIRED);
}

extern "C" int callout_hardclock(void)
{
    ex_section section(&callout_mtx, nw_thread_istracked());
    uint32_t t = ticks_now();
    for (int level = 0; level < CALLOUT_WHEEL_LEVELS; level++) {
        unsigned b = bucket_of(t, level);
        cq_splice(&timeout_todo, &timeout_wheel[level][b]);
        if (b != 0)
            break;
    }
    return !cq_empty(&timeout_todo);
}

extern "C" int softclock(struct stk_ctl *stk)
{
    struct work_thread *wtp = nw_thread_istracked();
    nw_ex_enter(&callout_mtx, wtp);
    for (;;) {
        if (cq_empty(&timeout_todo)) {
            nw_ex_leave(&callout_mtx, wtp);
            return 0;
        }
        if (packets_waiting(stk)) {
            nw_ex_leave(&callout_mtx, wtp);
            return 1;
        }
        struct callout *c = cq_first(&timeout_todo);
        cq_remove(c);
        int32_t d = tick_diff(c->c_time, ticks_now());
        if (d >= 1) {
            put_in_wheel(c, (uint32_t)d);
            continue;
        }
        c->c_flags = (c->c_flags & ~CALLOUT_PENDING) | CALLOUT_FIRED | CALLOUT_INVOKING;
        void (*func)(void *) = c->c_func;
        void *arg = c->c_arg;
        nw_ex_leave(&callout_mtx, wtp);
        func(arg);
        nw_ex_enter(&callout_mtx, wtp);
    }
}
