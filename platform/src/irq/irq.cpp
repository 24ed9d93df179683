// Descriptor-readiness interrupt sources (plat/irq.h): one epoll set served by the layer's
// interrupt thread, or the wait set of a channel whose receiving thread serves the source
// itself (plat_irq_wait_with). Each source is registered one-shot, so the kernel disarms it
// when it reports readiness (the source is then masked) until the driver unmasks it. Handlers
// run under the sources' lock, which every change of a source also takes: once a detach
// returns, its handler is not running and no stale report calls it again.
#include "plat/irq.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "../ipc/core.h"
#include "../kerncall.h"
#include "irq_channel.h"
#include "../quiet_thread.h"
#include "../signal_event.h"

namespace {

struct source {
    bool used;
    bool armed;              // the kernel may report it (our view; a report disarms it)
    uint32_t gen;            // told apart from an earlier source in the same slot
    int fd;
    int set;                 // the epoll set it is in: the interrupt thread's or a channel's
    int chid;                // that channel (0: the interrupt thread's set)
    unsigned events;
    plat_irq_handler_t handler;
    void *area;
};

pthread_mutex_t mu = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
source *sources;
int nsources;
int epfd = -1;
bool running;
bool atfork_done;
std::atomic<unsigned long> calls{0};

struct lock_guard {
    lock_guard() { pthread_mutex_lock(&mu); }
    ~lock_guard() { pthread_mutex_unlock(&mu); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;
};

// A source's key in an epoll set: its slot and its generation's low bits, below the bits a
// channel's set keeps for its own tags.
constexpr uint32_t kGenMask = 0x0fffffffu;
uint64_t key_of(int i)
{
    return (static_cast<uint64_t>(sources[i].gen & kGenMask) << 32) | static_cast<uint32_t>(i);
}

uint32_t epoll_bits(unsigned events)
{
    uint32_t b = EPOLLONESHOT;
    if (events & PLAT_IRQ_READ)
        b |= EPOLLIN | EPOLLRDHUP;
    if (events & PLAT_IRQ_WRITE)
        b |= EPOLLOUT;
    return b;
}

source *find_locked(int id)
{
    if (id < 1 || id > nsources || !sources[id - 1].used)
        return nullptr;
    return &sources[id - 1];
}

// Arms or masks a source in the kernel; with the lock held.
int program_locked(int i, bool arm)
{
    source &s = sources[i];
    epoll_event ev{};
    // A masked source keeps only the one-shot bit: the kernel then reports nothing but an
    // error or a hang-up once, which finds it masked here and is dropped.
    ev.events = arm ? epoll_bits(s.events) : EPOLLONESHOT;
    ev.data.u64 = key_of(i) | (s.chid != 0 ? plat::ipc::kTagIrq : 0);
    if (epoll_ctl(s.set, EPOLL_CTL_MOD, s.fd, &ev) < 0)
        return -errno;
    s.armed = arm;
    return 0;
}

// One report of the kernel's for the source of `key`, with the lock held: the handler runs
// unless the source went, was replaced or is masked since, and its event is delivered.
void report_locked(uint64_t key)
{
    int i = static_cast<int>(key & 0xffffffffu);
    uint32_t gen = static_cast<uint32_t>(key >> 32) & kGenMask;
    if (i >= nsources || !sources[i].used || (sources[i].gen & kGenMask) != gen || !sources[i].armed)
        return;
    source &s = sources[i];
    s.armed = false;    // the report disarmed it
    calls.fetch_add(1, std::memory_order_relaxed);
    const plat_event *ev = s.handler(s.area, i + 1);
    if (ev != nullptr)
        plat::local_event_deliver(ev, 0);
}

// Moves source i into another set (the interrupt thread's when chid is 0), armed as it was.
int move_locked(int i, int set, int chid)
{
    source &s = sources[i];
    if (s.set == set)
        return 0;
    epoll_event ev{};
    ev.events = s.armed ? epoll_bits(s.events) : EPOLLONESHOT;
    ev.data.u64 = key_of(i) | (chid != 0 ? plat::ipc::kTagIrq : 0);
    if (epoll_ctl(set, EPOLL_CTL_ADD, s.fd, &ev) < 0)
        return -errno;
    epoll_ctl(s.set, EPOLL_CTL_DEL, s.fd, nullptr);
    s.set = set;
    s.chid = chid;
    return 0;
}

void *serve(void *)
{
    epoll_event evs[32];
    for (;;) {
        int n = epoll_wait(epfd, evs, 32, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            abort();  // the interrupt set itself is broken: no source could be served
        }
        lock_guard g;
        for (int k = 0; k < n; k++)
            report_locked(evs[k].data.u64);
    }
    return nullptr;
}

void fork_prepare() { pthread_mutex_lock(&mu); }
void fork_parent() { pthread_mutex_unlock(&mu); }
// The child has no interrupt thread and shares the parent's epoll set: it starts empty.
void fork_child()
{
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mu, &ma);
    pthread_mutexattr_destroy(&ma);
    if (epfd >= 0)
        close(epfd);
    epfd = -1;
    running = false;
    for (int i = 0; i < nsources; i++)
        sources[i].used = false;
}

int start_locked()
{
    if (running)
        return 0;
    if (!atfork_done) {
        // Registered after the layer's own handlers, so ours run first before a fork: the lock
        // is free by then of any handler call that needs another lock of the layer.
        pthread_atfork(fork_prepare, fork_parent, fork_child);
        atfork_done = true;
    }
    if (epfd < 0) {
        epfd = epoll_create1(EPOLL_CLOEXEC);
        if (epfd < 0)
            return -errno;
    }
    if (int r = plat::start_quiet_thread(serve, nullptr, "korvan irq"))
        return -r;
    running = true;
    return 0;
}

int alloc_slot_locked()
{
    for (int i = 0; i < nsources; i++)
        if (!sources[i].used)
            return i;
    int n = nsources != 0 ? nsources * 2 : 8;
    void *p = realloc(sources, sizeof(source) * static_cast<size_t>(n));
    if (p == nullptr)
        return -ENOMEM;
    sources = static_cast<source *>(p);
    for (int i = nsources; i < n; i++)
        sources[i] = source{};
    int first = nsources;
    nsources = n;
    return first;
}

void detach_locked(int i)
{
    source &s = sources[i];
    if (s.set >= 0)
        epoll_ctl(s.set, EPOLL_CTL_DEL, s.fd, nullptr);
    s.used = false;
    s.armed = false;
}

} // namespace

extern "C" {

int plat_irq_attach_fd_r(int fd, unsigned events, plat_irq_handler_t handler, void *area, unsigned flags)
{
    if (handler == nullptr || (events & (PLAT_IRQ_READ | PLAT_IRQ_WRITE)) == 0 ||
        (events & ~(PLAT_IRQ_READ | PLAT_IRQ_WRITE)) != 0 || (flags & ~PLAT_IRQ_MASKED) != 0)
        return -EINVAL;
    if (fd < 0)
        return -EBADF;
    lock_guard g;
    if (int r = start_locked())
        return r;
    int i = alloc_slot_locked();
    if (i < 0)
        return i;
    source &s = sources[i];
    s = source{true, false, s.gen + 1, fd, epfd, 0, events, handler, area};
    bool arm = (flags & PLAT_IRQ_MASKED) == 0;
    epoll_event ev{};
    ev.events = arm ? epoll_bits(events) : EPOLLONESHOT;
    ev.data.u64 = key_of(i);
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) < 0) {
        int e = errno;
        s.used = false;
        return -e;
    }
    s.armed = arm;
    return i + 1;
}

int plat_irq_attach_fd(int fd, unsigned events, plat_irq_handler_t handler, void *area, unsigned flags)
{
    return plat::plain_result(plat_irq_attach_fd_r(fd, events, handler, area, flags));
}

int plat_irq_unmask_r(int id)
{
    lock_guard g;
    source *s = find_locked(id);
    if (s == nullptr)
        return -EINVAL;
    return s->armed ? 0 : program_locked(id - 1, true);
}

int plat_irq_unmask(int id) { return plat::plain_result(plat_irq_unmask_r(id)); }

int plat_irq_mask_r(int id)
{
    lock_guard g;
    source *s = find_locked(id);
    if (s == nullptr)
        return -EINVAL;
    return s->armed ? program_locked(id - 1, false) : 0;
}

int plat_irq_mask(int id) { return plat::plain_result(plat_irq_mask_r(id)); }

int plat_irq_set_events_r(int id, unsigned events)
{
    if ((events & (PLAT_IRQ_READ | PLAT_IRQ_WRITE)) == 0 || (events & ~(PLAT_IRQ_READ | PLAT_IRQ_WRITE)) != 0)
        return -EINVAL;
    lock_guard g;
    source *s = find_locked(id);
    if (s == nullptr)
        return -EINVAL;
    s->events = events;
    return s->armed ? program_locked(id - 1, true) : 0;
}

int plat_irq_set_events(int id, unsigned events) { return plat::plain_result(plat_irq_set_events_r(id, events)); }

int plat_irq_wait_with_r(int id, int chid)
{
    lock_guard g;
    source *s = find_locked(id);
    if (s == nullptr || chid < 0)
        return -EINVAL;
    if (chid == 0)
        return move_locked(id - 1, epfd, 0);
    int set = plat::ipc::channel_wait_set(chid);
    if (set < 0)
        return set;
    return move_locked(id - 1, set, chid);
}

int plat_irq_wait_with(int id, int chid) { return plat::plain_result(plat_irq_wait_with_r(id, chid)); }

int plat_irq_detach_r(int id)
{
    lock_guard g;
    if (find_locked(id) == nullptr)
        return -EINVAL;
    detach_locked(id - 1);
    return 0;
}

int plat_irq_detach(int id) { return plat::plain_result(plat_irq_detach_r(id)); }

int plat_irq_detach_owned(int (*owned)(const void *addr, void *ctx), void *ctx)
{
    if (owned == nullptr)
        return 0;
    lock_guard g;
    int n = 0;
    for (int i = 0; i < nsources; i++) {
        source &s = sources[i];
        if (s.used && (owned(reinterpret_cast<const void *>(s.handler), ctx) || owned(s.area, ctx))) {
            detach_locked(i);
            n++;
        }
    }
    return n;
}

unsigned long plat_irq_calls(void) { return calls.load(std::memory_order_relaxed); }

} // extern "C"

namespace plat {

void irq_channel_report(uint64_t tag)
{
    lock_guard g;
    report_locked(tag & ~ipc::kTagIrq);
}

void irq_channel_ending(int chid)
{
    lock_guard g;
    for (int i = 0; i < nsources; i++) {
        source &s = sources[i];
        if (s.used && s.chid == chid && move_locked(i, epfd, 0) != 0) {
            // In no set now: its unmask fails and its detach has nothing to take out.
            s.set = -1;
            s.chid = 0;
        }
    }
}

} // namespace plat
