// Thread pools: threads that block for a message and serve it, grown while too few wait and
// shrunk while too many do. Destroying a pool sends one exit pulse per thread to its channel
// and joins them all.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <condition_variable>
#include <new>
#include <pthread.h>
#include <vector>

#include "plat/dispatch.h"
#include "registry.h"

using namespace plat::rm;

struct _thread_pool {
    thread_pool_attr_t attr;
    unsigned flags;
    std::mutex m;
    std::condition_variable cv;
    int total = 0;          // threads started and not yet ended
    int waiting = 0;        // of those, blocked for a message
    bool stopping = false;
    std::vector<pthread_t> threads;   // every thread ever started and not yet joined
    std::vector<pthread_t> ended;     // threads that ended on their own, to be joined
    int exit_coid = -1;     // a connection to the pool's channel for the exit pulses
};

namespace {

dispatch_t *pool_dispatch(thread_pool_t *p) { return static_cast<dispatch_t *>(p->attr.handle); }

void *pool_thread(void *arg);

// Under p->m.
bool spawn_locked(thread_pool_t *p)
{
    pthread_t t;
    int r = pthread_create(&t, p->attr.attr, pool_thread, p);
    if (r != 0 && p->attr.attr)
        r = pthread_create(&t, nullptr, pool_thread, p);   // attributes the host refuses (a tiny stack)
    if (r != 0)
        return false;
    p->threads.push_back(t);
    p->total++;
    return true;
}

void reap_locked(thread_pool_t *p)
{
    for (pthread_t t : p->ended) {
        pthread_join(t, nullptr);
        for (auto it = p->threads.begin(); it != p->threads.end(); ++it)
            if (pthread_equal(*it, t)) {
                p->threads.erase(it);
                break;
            }
    }
    p->ended.clear();
}

// The thread that called thread_pool_start with POOL_FLAG_USE_SELF is not ours to end or join.
bool started_by_pool_locked(thread_pool_t *p)
{
    for (pthread_t t : p->threads)
        if (pthread_equal(t, pthread_self()))
            return true;
    return false;
}

bool is_exit_pulse(const dispatch_context_t *ctp)
{
    if (ctp->rcvid != 0)
        return false;
    struct _pulse pl;
    memcpy(&pl, ctp->msg, sizeof pl);
    return pl.code == kPoolExitCode;
}

void *pool_thread(void *arg)
{
    auto *p = static_cast<thread_pool_t *>(arg);
    dispatch_context_t *ctp = p->attr.context_alloc(pool_dispatch(p));
    bool self_ended = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(p->m);
            if (p->stopping || !ctp)
                break;
            p->waiting++;
        }
        dispatch_context_t *got = p->attr.block_func(ctp);
        int err = errno;
        {
            std::lock_guard<std::mutex> g(p->m);
            p->waiting--;
            if (p->stopping || (got && is_exit_pulse(got)) || (!got && err != EINTR))
                break;
            reap_locked(p);
            if (p->waiting < p->attr.lo_water)
                for (int i = 0; i < p->attr.increment && p->total < p->attr.maximum; ++i)
                    if (!spawn_locked(p))
                        break;
        }
        if (got)
            p->attr.handler_func(got);
        std::lock_guard<std::mutex> g(p->m);
        if (p->waiting >= p->attr.hi_water && p->total > 1 && !p->stopping && started_by_pool_locked(p)) {
            self_ended = true;
            break;
        }
    }
    if (ctp)
        p->attr.context_free(ctp);
    std::lock_guard<std::mutex> g(p->m);
    p->total--;
    if (self_ended)
        p->ended.push_back(pthread_self());
    p->cv.notify_all();
    return nullptr;
}

}  // namespace

extern "C" {

thread_pool_t *thread_pool_create(thread_pool_attr_t *attr, unsigned flags)
{
    if (!attr || !attr->handle || !attr->block_func || !attr->handler_func || !attr->context_alloc ||
        !attr->context_free || attr->maximum == 0) {
        errno = EINVAL;
        return nullptr;
    }
    auto *p = new (std::nothrow) _thread_pool;
    if (!p) {
        errno = ENOMEM;
        return nullptr;
    }
    p->attr = *attr;
    if (p->attr.increment == 0)
        p->attr.increment = 1;
    if (p->attr.hi_water < p->attr.lo_water)
        p->attr.hi_water = p->attr.lo_water;
    p->flags = flags;
    p->exit_coid = ConnectAttach(0, 0, pool_dispatch(p)->chid, SIDE_CHANNEL, 0);
    if (p->exit_coid < 0) {
        delete p;
        return nullptr;
    }
    return p;
}

int thread_pool_start(void *pool)
{
    auto *p = static_cast<thread_pool_t *>(pool);
    if (!p) {
        errno = EINVAL;
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(p->m);
        int want = p->attr.lo_water ? p->attr.lo_water : 1;
        if (want > p->attr.maximum)
            want = p->attr.maximum;
        if (p->flags & POOL_FLAG_USE_SELF)
            want--;
        for (int i = 0; i < want; ++i)
            if (!spawn_locked(p) && p->total == 0) {
                errno = EAGAIN;
                return -1;
            }
        if (p->flags & POOL_FLAG_USE_SELF)
            p->total++;
    }
    if (p->flags & POOL_FLAG_USE_SELF) {
        pool_thread(p);
        return 0;
    }
    if (p->flags & POOL_FLAG_EXIT_SELF)
        pthread_exit(nullptr);
    return 0;
}

int thread_pool_destroy(thread_pool_t *pool)
{
    if (!pool) {
        errno = EINVAL;
        return -1;
    }
    std::unique_lock<std::mutex> g(pool->m);
    pool->stopping = true;
    // One exit pulse per thread; a thread busy with a message ends once it is done.
    for (int i = 0; i < pool->total; ++i)
        MsgSendPulse(pool->exit_coid, 255, kPoolExitCode, 0);
    pool->cv.wait(g, [pool] { return pool->total == 0; });
    std::vector<pthread_t> all;
    all.swap(pool->threads);
    pool->ended.clear();
    g.unlock();
    for (pthread_t t : all)
        pthread_join(t, nullptr);
    ConnectDetach(pool->exit_coid);
    delete pool;
    return 0;
}

int thread_pool_counts(thread_pool_t *pool, int *total, int *waiting)
{
    if (!pool) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> g(pool->m);
    if (total)
        *total = pool->total;
    if (waiting)
        *waiting = pool->waiting;
    return 0;
}

}  // extern "C"
