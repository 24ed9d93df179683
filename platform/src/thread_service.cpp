// The layer's service thread (see thread_service.h).
#include "thread_fork.h"
#include "quiet_thread.h"
#include "thread_service.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace plat {
namespace {

struct Reg {
    bool used;
    uint32_t gen;     // told apart from an earlier registration in the same slot
    int fd;
    uint32_t events;
    svc_fn fn;
    void *arg;
};

pthread_mutex_t mu = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
Reg *regs;
int nregs;
int epfd = -1;
bool running;          // the thread exists (in this process)
bool keep_in_child;    // the next fork makes the daemon
std::atomic<bool> serving;  // the thread is past its start-up, in (or on its way to) epoll_wait

uint64_t key_of(int i) { return (static_cast<uint64_t>(regs[i].gen) << 32) | static_cast<uint32_t>(i); }

void *serve(void *)
{
    epoll_event evs[16];
    serving.store(true, std::memory_order_release);
    for (;;) {
        int n = epoll_wait(epfd, evs, 16, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            abort();  // the service's own epoll descriptor is broken: nothing can be served
        }
        svc_lock();
        for (int k = 0; k < n; k++) {
            int i = static_cast<int>(evs[k].data.u64 & 0xffffffffu);
            uint32_t gen = static_cast<uint32_t>(evs[k].data.u64 >> 32);
            if (i < nregs && regs[i].used && regs[i].gen == gen)
                regs[i].fn(regs[i].arg, evs[k].events);
        }
        svc_unlock();
    }
    return nullptr;
}

int start_locked()
{
    if (running)
        return 0;
    if (epfd < 0) {
        epfd = epoll_create1(EPOLL_CLOEXEC);
        if (epfd < 0)
            return -errno;
    }
    if (int r = start_quiet_thread(serve, nullptr, "korvan plat"))
        return -r;
    running = true;
    return 0;
}

void fork_prepare() { pthread_mutex_lock(&mu); }
void fork_parent() { pthread_mutex_unlock(&mu); }
void fork_child()
{
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mu, &ma);
    pthread_mutexattr_destroy(&ma);
    running = false;
    serving.store(false, std::memory_order_relaxed);
    // The epoll instance is shared with the parent: never touch it from here.
    if (epfd >= 0)
        close(epfd);
    epfd = -1;
    if (keep_in_child)
        return;  // svc_resume_after_daemon registers them again
    for (int i = 0; i < nregs; i++)
        if (regs[i].used) {
            regs[i].used = false;
            regs[i].fn(regs[i].arg, 0);
        }
}

[[maybe_unused]] const bool fork_ready = plat::fork_handlers_install();

} // namespace

void svc_fork_prepare() { fork_prepare(); }
void svc_fork_parent() { fork_parent(); }
void svc_fork_child() { fork_child(); }

void svc_lock() { pthread_mutex_lock(&mu); }
void svc_unlock() { pthread_mutex_unlock(&mu); }

int svc_add(int fd, uint32_t events, svc_fn fn, void *arg)
{
    if (int r = start_locked())
        return r;
    int i = 0;
    while (i < nregs && regs[i].used)
        i++;
    if (i == nregs) {
        int n = nregs ? nregs * 2 : 8;
        void *p = realloc(regs, sizeof(Reg) * static_cast<size_t>(n));
        if (!p)
            return -ENOMEM;
        regs = static_cast<Reg *>(p);
        for (int k = nregs; k < n; k++)
            regs[k] = Reg{};
        nregs = n;
    }
    Reg &r = regs[i];
    r = Reg{true, r.gen + 1, fd, events, fn, arg};
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key_of(i);
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) < 0) {
        int e = errno;
        r.used = false;
        return -e;
    }
    return i;
}

void svc_del(int reg)
{
    if (reg < 0 || reg >= nregs || !regs[reg].used)
        return;
    if (epfd >= 0)
        epoll_ctl(epfd, EPOLL_CTL_DEL, regs[reg].fd, nullptr);
    regs[reg].used = false;
}

void svc_keep_across_fork(bool keep) { keep_in_child = keep; }

void svc_wait_until_serving()
{
    bool started;
    {
        svc_guard g;
        started = running;
    }
    // A thread that is being made finishes in microseconds; two seconds only bound a thread
    // that will never get there (one made in the child of a fork that copied a held lock).
    for (int ms = 0; started && !serving.load(std::memory_order_acquire) && ms < 2000; ms++)
        usleep(1000);
}

void svc_resume_after_daemon()
{
    svc_guard g;
    keep_in_child = false;
    bool any = false;
    for (int i = 0; i < nregs; i++)
        any = any || regs[i].used;
    if (!any || start_locked() != 0)
        return;
    for (int i = 0; i < nregs; i++) {
        if (!regs[i].used)
            continue;
        epoll_event ev{};
        ev.events = regs[i].events;
        ev.data.u64 = key_of(i);
        epoll_ctl(epfd, EPOLL_CTL_ADD, regs[i].fd, &ev);
    }
}

} // namespace plat
