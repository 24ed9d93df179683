// Sleep queues, sleeping, waking and the two other ways a sleep ends (time-out, unblock).
#include "sys/kern/sleep.h"

#include <climits>

#include "sys/kern/blockop.h"
#include "sys/kern/callout.h"
#include "sys/kern/file.h"
#include "sys/kern/log.h"
#include "sys/kern/proc.h"
#include "sys/kern/proc_share.h"
#include "sys/kern/work_thread.h"

struct slpque sched_slpque[SLPQUE_BUCKETS];

namespace {

// A proc asleep until its blocking operation is done, which nothing else may end.
bool in_blockop(const struct lwp *p)
{
    return LSSTATE(p->l_stat) == LSSLEEP && p->l_wmesg == blockop_wmesg;
}

struct slpque *bucket_of(const void *chan)
{
    struct slpque *q = &sched_slpque[SLPQUE_INDEX(chan)];
    if (q->sq_tailp == nullptr)
        q->sq_tailp = &q->sq_head;
    return q;
}

void slpq_append(struct lwp *p)
{
    struct slpque *q = bucket_of(p->l_wchan);
    p->l_sleep_next = nullptr;
    p->l_sleep_back = q->sq_tailp;
    *q->sq_tailp = p;
    q->sq_tailp = &p->l_sleep_next;
}

void slpq_remove(struct lwp *p)
{
    if (p->l_sleep_back == nullptr)
        return;
    struct slpque *q = bucket_of(p->l_wchan);
    if (p->l_sleep_next != nullptr)
        p->l_sleep_next->l_sleep_back = p->l_sleep_back;
    else
        q->sq_tailp = p->l_sleep_back;
    *p->l_sleep_back = p->l_sleep_next;
    p->l_sleep_next = nullptr;
    p->l_sleep_back = nullptr;
}

// The file's list of blocked procs goes through the run-queue links, which a sleeping proc
// does not use.
void file_link(struct lwp *p)
{
    if (p->l_fp == nullptr)
        return;
    struct lwp **head = file_blocked_head(p->l_fp);
    if (head == nullptr)
        return;
    p->l_run_next = *head;
    p->l_run_back = head;
    if (*head != nullptr)
        (*head)->l_run_back = &p->l_run_next;
    *head = p;
}

void file_unlink(struct lwp *p)
{
    if (p->l_run_back == nullptr)
        return;
    *p->l_run_back = p->l_run_next;
    if (p->l_run_next != nullptr)
        p->l_run_next->l_run_back = p->l_run_back;
    p->l_run_next = nullptr;
    p->l_run_back = nullptr;
}

void stop_timeout(struct lwp *p)
{
    if (p->l_stat & LSTIMEOUT) {
        callout_stop(p->l_tsleep);
        p->l_stat &= ~LSTIMEOUT;
    }
}

// Ends p's sleep: off its file's list and its bucket, onto the run queue.
void make_runnable(struct lwp *p, const char *who)
{
    if (LSSTATE(p->l_stat) != LSSLEEP)
        panic("%s", who);
    file_unlink(p);
    slpq_remove(p);
    p->l_stat = LSRUNNABLE;
    proc_put(p);
}

bool in_deferral_section()
{
    struct work_thread *wtp = nw_thread_istracked();
    return wtp != nullptr && wtp->intr_defer > 0;
}

// A request proc that woke others lets those of the lowest woken priority and above run first;
// proc0 (the receive loop) and code inside a deferral section go on.
void yield_to_woken(int lowest)
{
    struct lwp *cur = curlwp;
    if (cur != nullptr && cur->l_pnum != 0 && !in_deferral_section())
        resched_force(cur, lowest);
}

int wake_channel(const void *chan, bool all)
{
    struct slpque *q = bucket_of(chan);
    int lowest = INT_MAX;
    struct lwp *next;
    for (struct lwp *p = q->sq_head; p != nullptr; p = next) {
        next = p->l_sleep_next;
        if (p->l_wchan != chan)
            continue;
        stop_timeout(p);
        make_runnable(p, "wakeup");
        if (p->l_priority < lowest)
            lowest = p->l_priority;
        if (!all)
            break;
    }
    return lowest;
}

} // namespace

// An unblock for the proc's next sleep; a restarting one never replaces one that ends the wait.
static void keep_unblock(struct lwp *p, int value)
{
    if (value != LWAKE_RESTART || p->l_unblocked == 0)
        p->l_unblocked = value;
}

extern "C" void slpq_init(void)
{
    for (auto &q : sched_slpque) {
        q.sq_head = nullptr;
        q.sq_tailp = &q.sq_head;
    }
}

extern "C" int ltsleep(const void *chan, int pri, const char *wmesg, int ticks, volatile void *)
{
    struct lwp *p = curlwp;
    if (p == nullptr)
        panic("ltsleep: no proc");
    if (p->l_pnum == 0) {
        // proc0 is the receive loop: nothing else runs while it waits, so a sleep there could
        // only end by its time-out. A timed sleep ends at once as a time-out; an untimed one
        // would never end.
        if (ticks == 0)
            panic("ltsleep: proc0 may not sleep on %s", wmesg != nullptr ? wmesg : "?");
        return LWAKE_TIMEDOUT;
    }
    if (p->l_unblocked == LWAKE_RESTART) {
        // A restarting handler ran before this request went to sleep: only a timed wait ends.
        p->l_unblocked = 0;
        if (ticks != 0 || (pri & PNORESTART))
            return LWAKE_UNBLOCK;
    }
    if (p->l_unblocked != 0) {
        // The client asked to be unblocked before this request went to sleep.
        int value = p->l_unblocked;
        p->l_unblocked = 0;
        return value;
    }
    // A wait on a client's behalf holds this proc until it ends: past the share of that
    // client's user or process it ends at once, as a timed-out wait would.
    if ((pri & PCATCH) && proc_wait_enter(p) != 0)
        return LWAKE_TIMEDOUT;
    p->l_wchan = chan;
    p->l_wmesg = wmesg;
    p->l_stat = LSSLEEP;
    if (pri & PNORESTART)
        p->l_stat |= LSNORESTART;
    slpq_append(p);
    file_link(p);
    int r;
    if (ticks == 0) {
        r = resched(p);
    } else {
        callout_reset(p->l_tsleep, ticks, endtsleep, p);
        p->l_stat |= LSTIMEOUT;
        r = resched(p);
        callout_stop(p->l_tsleep);
    }
    proc_wait_leave(p);
    return r;
}

extern "C" int ltsleep_file(const void *chan, int pri, const char *wmesg, int ticks)
{
    struct lwp *p = curlwp;
    if (p != nullptr && p->l_fp != nullptr && (p->l_fp->f_iflags & FIF_CLOSING))
        return LWAKE_CLOSED;
    return ltsleep(chan, pri, wmesg, ticks, nullptr);
}

extern "C" void wakeup(const void *chan)
{
    int lowest = wake_channel(chan, true);
    if (lowest != INT_MAX)
        yield_to_woken(lowest);
}

extern "C" void wakeup_one(const void *chan)
{
    int lowest = wake_channel(chan, false);
    if (lowest != INT_MAX)
        yield_to_woken(lowest);
}

extern "C" void endtsleep(void *arg)
{
    auto *p = static_cast<struct lwp *>(arg);
    p->l_stat &= ~LSTIMEOUT;
    if (LSSTATE(p->l_stat) == LSRUNNABLE)
        return;
    make_runnable(p, "endtsleep");
    p->l_wakeval = LWAKE_TIMEDOUT;
}

extern "C" int unblock(struct stk_ctl *stk, struct file *fp, int rcvid, int value)
{
    struct lwp **head = file_blocked_head(fp);
    if (head == nullptr)
        return 0;
    for (struct lwp *p = *head; p != nullptr; p = p->l_run_next) {
        if (p->l_ctp.rcvid != rcvid)
            continue;
        if (in_blockop(p)) {
            keep_unblock(p, value);
            return 1;
        }
        if (value == LWAKE_RESTART) {
            if (!(p->l_stat & (LSTIMEOUT | LSNORESTART)))
                return 1;  // the restarted call would wait on
            value = LWAKE_UNBLOCK;
        }
        stop_timeout(p);
        make_runnable(p, "unblock");
        p->l_wakeval = value;
        return 1;
    }
    // The proc serving the request may not sleep yet (queued, or yielded to others; it may
    // not have taken its file yet either), or it waits for a blocking operation: the unblock
    // waits on it for its next sleep. One asleep off this file's list otherwise is in a wait
    // that an unblock does not end.
    struct lwp *p = proc_of_request(stk, rcvid);
    if (p == nullptr || (LSSTATE(p->l_stat) == LSSLEEP && !in_blockop(p)))
        return 0;
    keep_unblock(p, value);
    return 1;
}
