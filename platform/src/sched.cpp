// Scheduling: priorities as logical values per thread, real-time scheduling only where the
// process may; I/O privileges (nothing to take on this host).
#include "kerncall.h"
#include "plat/kernel.h"
#include "plat/slog.h"
#include "thread_table.h"

#include <atomic>
#include <cerrno>
#include <unistd.h>

namespace {

// Keeps a logical policy and priority per thread in the thread table, so that scheduling calls
// still work where the host refuses real-time scheduling. SchedSet_r tries the host first and then
// stores either what was applied or what was refused. SchedGet_r reads that record back, unless
// the host reports a real-time policy, which then replaces it. The _r calls return negative error
// numbers, and their plain counterparts pass the result through plat::plain_result.
std::atomic<bool> refusal_logged{false};

void log_refusal_once(int priority)
{
    // exchange hands back the old value, so of several threads refused at once a single one sees
    // false and logs.
    if (!refusal_logged.exchange(true))
        slogf(SLOG_SETCODE(14, 0), SLOG_WARNING,
              "real-time scheduling not permitted; priority %d kept as a logical value", priority);
}

bool is_realtime(int policy) { return policy == SCHED_RR || policy == SCHED_FIFO; }

// The error comes back positive, so callers negate it.
int check_pid(pid_t pid) { return pid == 0 || pid == getpid() ? 0 : ESRCH; }

} // namespace

extern "C" int SchedGet_r(pid_t pid, int tid, struct sched_param *param)
{
    if (int r = check_pid(pid))
        return -r;
    pthread_t h;
    if (int r = plat::thread_find(tid, &h, nullptr))
        return -r;
    plat::thread_sched logical;
    if (int r = plat::thread_sched_load(tid, &logical))
        return -r;
    // Real-time settings made on the host (thread attributes, for instance) are the truth.
    int host_policy = SCHED_OTHER;
    sched_param hp{};
    // A host answer of SCHED_OTHER leaves the record alone, so a priority refused earlier is still
    // reported.
    if (pthread_getschedparam(h, &host_policy, &hp) == 0 && is_realtime(host_policy)) {
        logical = {host_policy, hp.sched_priority};
        plat::thread_sched_store(tid, logical);
    }
    if (param) {
        *param = sched_param{};
        param->sched_priority = logical.priority;
    }
    return logical.policy;
}

extern "C" int SchedGet(pid_t pid, int tid, struct sched_param *param)
{
    return plat::plain_result(SchedGet_r(pid, tid, param));
}

extern "C" int SchedSet_r(pid_t pid, int tid, int policy, const struct sched_param *param)
{
    if (!param)
        return -EINVAL;
    if (int r = check_pid(pid))
        return -r;
    if (policy != SCHED_NOCHANGE && !is_realtime(policy))
        return -EINVAL;
    int prio = param->sched_priority;
    // The round-robin range also bounds FIFO; on Linux both run from 1 to 99, so priority 0 gives
    // -EINVAL.
    if (prio < sched_get_priority_min(SCHED_RR) || prio > sched_get_priority_max(SCHED_RR))
        return -EINVAL;
    pthread_t h;
    if (int r = plat::thread_find(tid, &h, nullptr))
        return -r;
    plat::thread_sched cur;
    if (int r = plat::thread_sched_load(tid, &cur))
        return -r;

    int wanted = policy == SCHED_NOCHANGE ? cur.policy : policy;
    // Other scheduling has no priorities on this host: the priority asks for round robin.
    int host_policy = is_realtime(wanted) ? wanted : SCHED_RR;
    sched_param sp{};
    sp.sched_priority = prio;
    int r = pthread_setschedparam(h, host_policy, &sp);
    plat::thread_sched next;
    if (r == 0) {
        next = {host_policy, prio};
    } else if (r == EPERM) {
        log_refusal_once(prio);
        // Stores the policy asked for, not the one tried: SCHED_NOCHANGE with priority 12 on a
        // thread recorded as SCHED_OTHER keeps SCHED_OTHER when refused, but records SCHED_RR when
        // granted.
        next = {wanted, prio};
    } else {
        return -r;
    }
    if (int s = plat::thread_sched_store(tid, next))
        return -s;
    return 0;
}

extern "C" int SchedSet(pid_t pid, int tid, int policy, const struct sched_param *param)
{
    return plat::plain_result(SchedSet_r(pid, tid, policy, param));
}

extern "C" int ThreadCtl_r(int cmd, void *)
{
    return cmd == TCTL_IO ? 0 : -EINVAL;
}

extern "C" int ThreadCtl(int cmd, void *data)
{
    return plat::plain_result(ThreadCtl_r(cmd, data));
}
