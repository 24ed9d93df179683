// Sleepon locks: one lock for the process, and waits keyed by address.
//
// Each address that has waiters has a queue with a ticket counter: a waiter takes the next
// ticket and returns once the wake counter has passed it, so a signal wakes exactly the oldest
// waiter and a wait never returns without having been signalled.
#include "thread_fork.h"
#include "plat/kernel.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct WaitQueue {
    const volatile void *addr;
    pthread_cond_t cond;
    uint64_t next_ticket;  // tickets handed out
    uint64_t woken;        // tickets below this have been signalled
    unsigned waiters;
    WaitQueue *next;
};

pthread_mutex_t lock_mu = PTHREAD_MUTEX_INITIALIZER;
std::atomic<uint32_t> holder{0};  // owner id of the thread holding the lock, 0 when free
WaitQueue *queues;                // queues with waiters
WaitQueue *spare;                 // queues kept for reuse

bool held_by_caller() { return holder.load(std::memory_order_relaxed) == plat_owner_id(); }

WaitQueue *find_locked(const volatile void *addr)
{
    for (WaitQueue *q = queues; q; q = q->next)
        if (q->addr == addr)
            return q;
    return nullptr;
}

WaitQueue *attach_locked(const volatile void *addr)
{
    if (WaitQueue *q = find_locked(addr))
        return q;
    WaitQueue *q = spare;
    if (q) {
        spare = q->next;
    } else {
        q = static_cast<WaitQueue *>(malloc(sizeof *q));
        if (!q)
            return nullptr;
        pthread_cond_init(&q->cond, nullptr);
    }
    q->addr = addr;
    q->next_ticket = 0;
    q->woken = 0;
    q->waiters = 0;
    q->next = queues;
    queues = q;
    return q;
}

void detach_locked(WaitQueue *q)
{
    for (WaitQueue **pp = &queues; *pp; pp = &(*pp)->next)
        if (*pp == q) {
            *pp = q->next;
            break;
        }
    q->next = spare;
    spare = q;
}

// A thread may fork while it holds the lock itself: then the lock is already safe to copy.
bool locked_for_fork;

void fork_prepare()
{
    locked_for_fork = !held_by_caller();
    if (locked_for_fork)
        pthread_mutex_lock(&lock_mu);
}
void fork_parent()
{
    if (locked_for_fork)
        pthread_mutex_unlock(&lock_mu);
}
void fork_child()
{
    // The waiters were other threads: none of them exists in the child. A lock the forking
    // thread held is held by the child's only thread.
    bool keep = !locked_for_fork;
    pthread_mutex_init(&lock_mu, nullptr);
    while (queues)
        detach_locked(queues);
    holder.store(0, std::memory_order_relaxed);
    if (keep) {
        pthread_mutex_lock(&lock_mu);
        // The owner id is the kernel thread id (the thread record may not know the new one yet).
        holder.store(static_cast<uint32_t>(syscall(SYS_gettid)), std::memory_order_relaxed);
    }
}

[[maybe_unused]] const bool fork_ready = plat::fork_handlers_install();

} // namespace

namespace plat {

void sleepon_fork_prepare() { fork_prepare(); }
void sleepon_fork_parent() { fork_parent(); }
void sleepon_fork_child() { fork_child(); }

} // namespace plat

extern "C" int pthread_sleepon_lock(void)
{
    if (held_by_caller())
        return EDEADLK;
    int r = pthread_mutex_lock(&lock_mu);
    if (r == 0)
        holder.store(plat_owner_id(), std::memory_order_relaxed);
    return r;
}

extern "C" int pthread_sleepon_unlock(void)
{
    if (!held_by_caller())
        return EPERM;
    holder.store(0, std::memory_order_relaxed);
    return pthread_mutex_unlock(&lock_mu);
}

extern "C" int pthread_sleepon_wait(const volatile void *addr)
{
    if (!held_by_caller())
        return EPERM;
    WaitQueue *q = attach_locked(addr);
    if (!q)
        return ENOMEM;
    uint64_t ticket = q->next_ticket++;
    q->waiters++;
    uint32_t me = plat_owner_id();
    while (q->woken <= ticket) {
        holder.store(0, std::memory_order_relaxed);
        pthread_cond_wait(&q->cond, &lock_mu);
        holder.store(me, std::memory_order_relaxed);
    }
    if (--q->waiters == 0)
        detach_locked(q);
    return 0;
}

extern "C" int pthread_sleepon_signal(const volatile void *addr)
{
    if (!held_by_caller())
        return EPERM;
    WaitQueue *q = find_locked(addr);
    if (q && q->woken < q->next_ticket) {
        q->woken++;
        pthread_cond_broadcast(&q->cond);  // the oldest ticket must be the one that wakes
    }
    return 0;
}

extern "C" int pthread_sleepon_broadcast(const volatile void *addr)
{
    if (!held_by_caller())
        return EPERM;
    WaitQueue *q = find_locked(addr);
    if (q && q->woken < q->next_ticket) {
        q->woken = q->next_ticket;
        pthread_cond_broadcast(&q->cond);
    }
    return 0;
}
