// Route timers: actions run on routes a fixed number of seconds after they were armed, grouped
// in queues of one timeout each (path MTU and redirect expiry use them). A callout runs the due
// timers once a second.
#include <cerrno>
#include <cstring>

#include "sys/kern/callout.h"
#include "sys/kern/clock.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/printf.h"
#include "sys/mem/malloc.h"
#include "sys/mem/pool.h"
#include "sys/route/route.h"

// Arms, cancels and fires timers bound to routes. A timer sits on two lists at once, its queue's
// and its route's, so it can be reached from either end and must leave both before it returns to
// this pool. rt_timer_add stamps a timer with the current second and appends it to a queue;
// rt_timer_timer then walks the queues, runs what is due and re-arms its own callout. The first
// rt_timer_queue_create starts that callout if nothing has done so yet.
static struct pool rttimer_pool;
POOL_INIT(rttimer_pool, sizeof(struct rttimer), 0, 0, 0, "rttmrpl", nullptr);

namespace {

struct {
    struct rttimer_queue *lh_first;
} rttimer_queue_head;
bool rt_init_done;
struct callout rt_timer_ch;

uint64_t now_seconds() { return static_cast<uint64_t>(mono_time.tv_sec); }

// The check keeps the unsigned count from wrapping to a huge value: at 0 it stays 0 and the
// message names the caller.
void count_down(struct rttimer_queue *q, const char *who)
{
    if (q->rtq_count > 0)
        q->rtq_count--;
    else
        printf("%s: rtq_count reached 0\n", who);
}

// Unlinks a timer from its queue and its route.
void unlink_timer(struct rttimer *r)
{
    // tqe_prev holds the address of the pointer that leads here, so one store serves the first
    // timer and later ones alike. When the last timer leaves, the queue's tail must step back to
    // tqe_prev, or the next append would write through a timer already returned to the pool.
    if (r->rtt_next.tqe_next != nullptr)
        r->rtt_next.tqe_next->rtt_next.tqe_prev = r->rtt_next.tqe_prev;
    else
        r->rtt_queue->rtq_head.tqh_last = r->rtt_next.tqe_prev;
    *r->rtt_next.tqe_prev = r->rtt_next.tqe_next;
    if (r->rtt_link.le_next != nullptr)
        r->rtt_link.le_next->rtt_link.le_prev = r->rtt_link.le_prev;
    *r->rtt_link.le_prev = r->rtt_link.le_next;
}

void run_action(struct rttimer *r)
{
    if (r->rtt_func != nullptr)
        r->rtt_func(r->rtt_rt, r);
    else
        rtdeletemsg(r->rtt_rt);
}

}  // namespace

extern "C" {

void rt_timer_init(void)
{
    // Empties the list of queues, so running this after a queue was linked would hide that queue
    // from rt_timer_timer. rt_init_done keeps rt_timer_queue_create from repeating it.
    rttimer_queue_head.lh_first = nullptr;
    callout_init(&rt_timer_ch);
    callout_reset(&rt_timer_ch, hz, rt_timer_timer, nullptr);
    rt_init_done = true;
}

struct rttimer_queue *rt_timer_queue_create(unsigned long timeout)
{
    if (!rt_init_done)
        rt_timer_init();
    auto *q = static_cast<struct rttimer_queue *>(malloc_bsd(sizeof(struct rttimer_queue), M_RTABLE, M_NOWAIT | M_ZERO));
    if (q == nullptr)
        return nullptr;
    q->rtq_timeout = static_cast<long>(timeout);
    q->rtq_head.tqh_first = nullptr;
    // An empty queue's tail points at its own head pointer, which lets rt_timer_add append without
    // a special case.
    q->rtq_head.tqh_last = &q->rtq_head.tqh_first;
    q->rtq_link.le_next = rttimer_queue_head.lh_first;
    if (q->rtq_link.le_next != nullptr)
        q->rtq_link.le_next->rtq_link.le_prev = &q->rtq_link.le_next;
    rttimer_queue_head.lh_first = q;
    q->rtq_link.le_prev = &rttimer_queue_head.lh_first;
    return q;
}

// Due times are worked out at each sweep from rtt_time, so the new timeout also governs timers
// already queued.
void rt_timer_queue_change(struct rttimer_queue *q, long timeout) { q->rtq_timeout = timeout; }

unsigned long rt_timer_count(struct rttimer_queue *q) { return q->rtq_count; }

void rt_timer_queue_remove_all(struct rttimer_queue *q, int run)
{
    struct rttimer *r;
    while ((r = q->rtq_head.tqh_first) != nullptr) {
        // Unlinked before the action runs: if the action clears the route's timers,
        // rt_timer_remove_all no longer finds this one and cannot free it a second time.
        unlink_timer(r);
        if (run)
            run_action(r);
        pool_put(&rttimer_pool, r);
        count_down(q, "rt_timer_queue_remove_all");
    }
}

void rt_timer_queue_destroy(struct rttimer_queue *q, int run)
{
    rt_timer_queue_remove_all(q, run);
    if (q->rtq_link.le_next != nullptr)
        q->rtq_link.le_next->rtq_link.le_prev = q->rtq_link.le_prev;
    *q->rtq_link.le_prev = q->rtq_link.le_next;
}

void rt_timer_remove_all(struct rtentry *rt, int run)
{
    struct rttimer *r;
    while ((r = rt->rt_timer.lh_first) != nullptr) {
        unlink_timer(r);
        if (run)
            run_action(r);
        // Reads r->rtt_queue, so it must come before pool_put. One route's timers may belong to
        // different queues.
        count_down(r->rtt_queue, "rt_timer_remove_all");
        pool_put(&rttimer_pool, r);
    }
}

int rt_timer_add(struct rtentry *rt, void (*func)(struct rtentry *, struct rttimer *), struct rttimer_queue *q)
{
    for (struct rttimer *r = rt->rt_timer.lh_first; r != nullptr; r = r->rtt_link.le_next) {
        // A route holds one timer per action. Arming again drops the old one, whichever queue it
        // was on, and counts from now. If pool_get then fails, ENOBUFS is returned with the old
        // timer already gone.
        if (r->rtt_func == func) {
            unlink_timer(r);
            count_down(r->rtt_queue, "rt_timer_add");
            pool_put(&rttimer_pool, r);
            break;
        }
    }
    auto *r = static_cast<struct rttimer *>(pool_get(&rttimer_pool, 0));
    if (r == nullptr)
        return ENOBUFS;
    std::memset(r, 0, sizeof(*r));
    r->rtt_rt = rt;
    r->rtt_time = now_seconds();
    r->rtt_func = func;
    r->rtt_queue = q;
    r->rtt_link.le_next = rt->rt_timer.lh_first;
    if (r->rtt_link.le_next != nullptr)
        r->rtt_link.le_next->rtt_link.le_prev = &r->rtt_link.le_next;
    rt->rt_timer.lh_first = r;
    r->rtt_link.le_prev = &rt->rt_timer.lh_first;
    r->rtt_next.tqe_next = nullptr;
    // Appending at the tail keeps the queue in order of start time, which the sweep relies on to
    // stop early.
    r->rtt_next.tqe_prev = q->rtq_head.tqh_last;
    *q->rtq_head.tqh_last = r;
    q->rtq_head.tqh_last = &r->rtt_next.tqe_next;
    q->rtq_count++;
    return 0;
}

void rt_timer_timer(void *)
{
    uint64_t now = now_seconds();
    for (struct rttimer_queue *q = rttimer_queue_head.lh_first; q != nullptr; q = q->rtq_link.le_next) {
        struct rttimer *r;
        // The comparison is strict: started at 100 with a timeout of 10, a timer still waits at
        // 110 and fires at 111. The first one not due ends the scan of this queue, as those behind
        // it started no earlier.
        while ((r = q->rtq_head.tqh_first) != nullptr &&
               r->rtt_time + static_cast<uint64_t>(q->rtq_timeout) < now) {
            unlink_timer(r);
            run_action(r);
            pool_put(&rttimer_pool, r);
            count_down(q, "rt_timer_timer");
        }
    }
    callout_reset(&rt_timer_ch, hz, rt_timer_timer, nullptr);
}

}  // extern "C"
