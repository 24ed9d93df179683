// Small thread ids, the per-thread record, names and joins.
//
// Id 1 is the process's first thread (the one whose kernel id is the process id); other threads
// get the lowest free id from 2 up when they first ask. A detached thread's id is freed at its
// exit; a joinable thread keeps its id until plat_thread_join, so that an id never names two
// threads while anyone can still find the first one by it.
#include "thread_fork.h"
#include "plat/kernel.h"
#include "thread_table.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

enum class SlotState : uint8_t { Free, Live, Exited, Joining };

struct Slot {
    SlotState state;
    pthread_t handle;
    pid_t ktid;
    plat::thread_sched sched;
};

constexpr int kDefaultPriority = 10;  // the logical priority of a thread nobody has set

pthread_mutex_t table_mu = PTHREAD_MUTEX_INITIALIZER;
Slot *slots;      // slot i: id i + 1
int nslots;
pthread_key_t exit_key;
pthread_once_t exit_key_once = PTHREAD_ONCE_INIT;

struct Local {
    struct plat_tls tls;
    bool stack_known;
};
thread_local Local self;

pid_t kernel_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The scheduling a new thread starts with: what the host says when that is real-time (the host
// passed its creator's on), else the first thread's logical values, which is what a thread
// created after the process set its priority would have been given. With the table lock held.
plat::thread_sched initial_sched_locked()
{
    int policy = SCHED_OTHER;
    sched_param sp{};
    pthread_getschedparam(pthread_self(), &policy, &sp);
    if (policy == SCHED_RR || policy == SCHED_FIFO)
        return {policy, sp.sched_priority};
    if (nslots > 0 && slots[0].state == SlotState::Live)
        return slots[0].sched;
    return {policy, kDefaultPriority};
}

void thread_gone(void *);

void make_exit_key() { pthread_key_create(&exit_key, thread_gone); }

bool grow_locked(int need)
{
    if (need <= nslots)
        return true;
    int n = nslots ? nslots : 16;
    while (n < need)
        n *= 2;
    void *p = realloc(slots, sizeof(Slot) * static_cast<size_t>(n));
    if (!p)
        return false;
    slots = static_cast<Slot *>(p);
    for (int i = nslots; i < n; i++)
        slots[i] = Slot{SlotState::Free, {}, 0, {}};
    nslots = n;
    return true;
}

// Gives the calling thread its id. Without memory for the table the thread runs with id 0
// (never a valid id), and asks again next time.
void assign_id()
{
    pthread_once(&exit_key_once, make_exit_key);
    pid_t kt = kernel_tid();
    bool first = kt == getpid();
    pthread_mutex_lock(&table_mu);
    int idx = -1;
    if (first) {
        if (grow_locked(1))
            idx = 0;
    } else {
        for (int i = 1; i < nslots; i++)
            if (slots[i].state == SlotState::Free) {
                idx = i;
                break;
            }
        if (idx < 0 && grow_locked(nslots < 2 ? 2 : nslots + 1))
            for (int i = 1; i < nslots; i++)
                if (slots[i].state == SlotState::Free) {
                    idx = i;
                    break;
                }
    }
    if (idx >= 0)
        slots[idx] = Slot{SlotState::Live, pthread_self(), kt, initial_sched_locked()};
    pthread_mutex_unlock(&table_mu);
    self.tls.tid = idx + 1;
    self.tls.owner = static_cast<uint32_t>(kt);
    if (idx > 0)
        pthread_setspecific(exit_key, reinterpret_cast<void *>(static_cast<uintptr_t>(idx + 1)));
}

void learn_stack()
{
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
        void *addr = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&a, &addr, &size) == 0) {
            self.tls.stackaddr = addr;
            self.tls.stacksize = size;
        }
        pthread_attr_destroy(&a);
    }
    self.stack_known = true;
}

// Runs in the ending thread (a key destructor), after its start function returned.
void thread_gone(void *value)
{
    int tid = static_cast<int>(reinterpret_cast<uintptr_t>(value));
    bool detached = false;
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
        int ds = PTHREAD_CREATE_JOINABLE;
        pthread_attr_getdetachstate(&a, &ds);
        detached = ds == PTHREAD_CREATE_DETACHED;
        pthread_attr_destroy(&a);
    }
    pthread_mutex_lock(&table_mu);
    if (tid >= 1 && tid <= nslots) {
        Slot &s = slots[tid - 1];
        if (s.state == SlotState::Live)
            s.state = detached ? SlotState::Free : SlotState::Exited;
    }
    pthread_mutex_unlock(&table_mu);
    self.tls.tid = 0;
}

// tid 0 is the caller: resolved before the table lock is taken (taking an id needs it).
int resolve(int tid) { return tid == 0 ? plat_thread_id() : tid; }

Slot *find_locked(int tid)
{
    if (tid < 1 || tid > nslots)
        return nullptr;
    Slot *s = &slots[tid - 1];
    return s->state == SlotState::Live ? s : nullptr;
}

// After fork only the forking thread exists: it becomes the child's first thread. The child's
// table is the parent's: its first slot is made here, before the fork, so that the child never
// allocates (another thread of the parent may hold the allocator's lock as the fork happens).
void fork_prepare()
{
    pthread_mutex_lock(&table_mu);
    grow_locked(1);
}
void fork_parent() { pthread_mutex_unlock(&table_mu); }
void fork_child()
{
    pthread_mutex_init(&table_mu, nullptr);
    plat::thread_sched keep{SCHED_OTHER, kDefaultPriority};
    if (self.tls.tid >= 1 && self.tls.tid <= nslots)
        keep = slots[self.tls.tid - 1].sched;
    for (int i = 0; i < nslots; i++)
        slots[i].state = SlotState::Free;
    if (self.tls.tid > 1)
        pthread_setspecific(exit_key, nullptr);
    self.tls.tid = 0;
    if (grow_locked(1)) {
        slots[0] = Slot{SlotState::Live, pthread_self(), kernel_tid(), keep};
        self.tls.tid = 1;
    }
    self.tls.owner = static_cast<uint32_t>(kernel_tid());
}

[[maybe_unused]] const bool fork_ready = plat::fork_handlers_install();

} // namespace

namespace plat {

void thread_fork_prepare() { fork_prepare(); }
void thread_fork_parent() { fork_parent(); }
void thread_fork_child() { fork_child(); }

} // namespace plat

namespace plat {

int thread_find(int tid, pthread_t *handle, pid_t *ktid)
{
    tid = resolve(tid);
    pthread_mutex_lock(&table_mu);
    Slot *s = find_locked(tid);
    if (s) {
        if (handle)
            *handle = s->handle;
        if (ktid)
            *ktid = s->ktid;
    }
    pthread_mutex_unlock(&table_mu);
    return s ? 0 : ESRCH;
}

int thread_sched_load(int tid, thread_sched *out)
{
    tid = resolve(tid);
    pthread_mutex_lock(&table_mu);
    Slot *s = find_locked(tid);
    if (s)
        *out = s->sched;
    pthread_mutex_unlock(&table_mu);
    return s ? 0 : ESRCH;
}

int thread_sched_store(int tid, const thread_sched &in)
{
    tid = resolve(tid);
    pthread_mutex_lock(&table_mu);
    Slot *s = find_locked(tid);
    if (s)
        s->sched = in;
    pthread_mutex_unlock(&table_mu);
    return s ? 0 : ESRCH;
}

} // namespace plat

extern "C" int plat_thread_id(void)
{
    if (self.tls.tid <= 0)
        assign_id();
    return self.tls.tid;
}

extern "C" uint32_t plat_owner_id(void)
{
    if (self.tls.owner == 0)
        self.tls.owner = static_cast<uint32_t>(kernel_tid());
    return self.tls.owner;
}

extern "C" struct plat_tls *plat_tls(void)
{
    plat_thread_id();
    if (!self.stack_known)
        learn_stack();
    return &self.tls;
}

extern "C" size_t plat_stack_left(void)
{
    const struct plat_tls *t = plat_tls();
    auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    auto lo = reinterpret_cast<uintptr_t>(t->stackaddr);
    if (!lo || sp < lo || sp - lo >= t->stacksize)
        return 0;
    return sp - lo;
}

extern "C" int plat_thread_join(int tid, void **retval)
{
    tid = resolve(tid);
    if (tid == plat_thread_id())
        return EDEADLK;
    pthread_mutex_lock(&table_mu);
    Slot *s = tid >= 1 && tid <= nslots ? &slots[tid - 1] : nullptr;
    if (!s || (s->state != SlotState::Live && s->state != SlotState::Exited)) {
        pthread_mutex_unlock(&table_mu);
        return ESRCH;
    }
    pthread_t h = s->handle;
    SlotState was = s->state;
    s->state = SlotState::Joining;  // nobody else may join it meanwhile
    pthread_mutex_unlock(&table_mu);

    int r = pthread_join(h, retval);
    pthread_mutex_lock(&table_mu);
    slots[tid - 1].state = r == 0 ? SlotState::Free : was;
    pthread_mutex_unlock(&table_mu);
    return r;
}

extern "C" int plat_thread_handle(int tid, pthread_t *out)
{
    if (!out)
        return EINVAL;
    return plat::thread_find(tid, out, nullptr);
}

extern "C" int plat_thread_name_set(int tid, const char *name)
{
    if (!name)
        return EINVAL;
    pthread_t h;
    int r = plat::thread_find(tid, &h, nullptr);
    if (r)
        return r;
    char cut[16];
    strncpy(cut, name, sizeof cut - 1);
    cut[sizeof cut - 1] = '\0';
    return pthread_setname_np(h, cut);
}

extern "C" int plat_thread_name_get(int tid, char *buf, size_t len)
{
    if (!buf || len == 0)
        return EINVAL;
    pthread_t h;
    int r = plat::thread_find(tid, &h, nullptr);
    if (r)
        return r;
    char name[16];
    r = pthread_getname_np(h, name, sizeof name);
    if (r)
        return r;
    size_t n = strlen(name);
    if (n >= len)
        return ERANGE;
    memcpy(buf, name, n + 1);
    return 0;
}
