// The run queue: runnable procs in ascending priority from head to tail, taken from the tail,
// first in first out within a priority, with a {first, last} pair per priority.
#include "sys/kern/proc.h"

#include <cstddef>

#include "sys/kern/log.h"

namespace {

int clamp_priority(int prio)
{
    if (prio < 0)
        return 0;
    return prio > nw_max_prio ? nw_max_prio : prio;
}

struct lwp *prev_of(struct stk_ctl *stk, struct lwp *p)
{
    if (p->l_run_back == &stk->runq_head)
        return nullptr;
    return reinterpret_cast<struct lwp *>(reinterpret_cast<char *>(p->l_run_back) - offsetof(struct lwp, l_run_next));
}

void insert_before(struct lwp *at, struct lwp *p)
{
    p->l_run_next = at;
    p->l_run_back = at->l_run_back;
    *at->l_run_back = p;
    at->l_run_back = &p->l_run_next;
}

void insert_after(struct stk_ctl *stk, struct lwp *at, struct lwp *p)
{
    p->l_run_next = at->l_run_next;
    p->l_run_back = &at->l_run_next;
    if (at->l_run_next != nullptr)
        at->l_run_next->l_run_back = &p->l_run_next;
    else
        stk->runq_tail = p;
    at->l_run_next = p;
}

// A priority that has no procs yet: next to the nearest priority that has some. Beyond the
// head's or the tail's priority the proc becomes the new head or tail.
void insert_new_priority(struct stk_ctl *stk, struct lwp *p, int prio)
{
    struct runq_pri *rq = stk->runq;
    int head = stk->runq_head->l_priority;
    int tail = stk->runq_tail->l_priority;
    if (prio < head) {
        insert_before(stk->runq_head, p);
    } else if (prio > tail) {
        insert_after(stk, stk->runq_tail, p);
    } else if (prio - head < tail - prio) {
        for (int q = prio - 1; q >= head; q--) {
            if (rq[q].last != nullptr) {
                insert_after(stk, rq[q].last, p);
                break;
            }
        }
    } else {
        for (int q = prio + 1; q <= tail; q++) {
            if (rq[q].first != nullptr) {
                insert_before(rq[q].first, p);
                break;
            }
        }
    }
    rq[prio].first = rq[prio].last = p;
}

} // namespace

extern "C" int proc_put(struct lwp *p)
{
    struct stk_ctl *stk = &stk_ctl;
    if (stk->runq == nullptr)
        panic("proc_put: no run queue");
    int prio = clamp_priority(p->l_priority);
    p->l_priority = prio;
    struct runq_pri *rq = stk->runq;
    if (stk->runq_head == nullptr) {
        p->l_run_next = nullptr;
        p->l_run_back = &stk->runq_head;
        stk->runq_head = stk->runq_tail = p;
        rq[prio].first = rq[prio].last = p;
        return 1;
    }
    if (rq[prio].first != nullptr) {
        insert_before(rq[prio].first, p);
        rq[prio].first = p;
        return 0;
    }
    insert_new_priority(stk, p, prio);
    return 0;
}

extern "C" struct lwp *proc_pull(struct stk_ctl *stk)
{
    struct lwp *p = stk->runq_tail;
    if (p == nullptr)
        return nullptr;
    struct lwp *prev = prev_of(stk, p);
    *p->l_run_back = nullptr;
    stk->runq_tail = prev;
    struct runq_pri *rq = &stk->runq[p->l_priority];
    if (rq->first == p)
        rq->first = rq->last = nullptr;
    else
        rq->last = prev;
    p->l_run_next = nullptr;
    p->l_run_back = nullptr;
    return p;
}
