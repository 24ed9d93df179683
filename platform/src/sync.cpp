// Futex mutexes with an owner word, and spin words.
//
// The owner word is 0 when free, else the holder's owner id, with PLAT_MUTEX_WAITERS set once
// somebody may sleep on it. The stack takes and releases uncontended locks itself (a
// compare-exchange and an exchange); these calls are the contended halves.
#include "plat/kernel.h"

#include <cerrno>
#include <climits>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int kSpins = 100;             // brief spinning before sleeping on a held mutex
constexpr int kSpinsBeforeYield = 1000; // spin-word polls before giving the processor away

uint32_t *word_of(plat_mutex_t *m) { return const_cast<uint32_t *>(&m->owner); }

bool try_take(uint32_t *w, uint32_t from, uint32_t to)
{
    return __atomic_compare_exchange_n(w, &from, to, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

void futex_wait(uint32_t *w, uint32_t expected)
{
    syscall(SYS_futex, w, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_one(uint32_t *w)
{
    syscall(SYS_futex, w, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

inline void cpu_relax() { __builtin_ia32_pause(); }

} // namespace

extern "C" int SyncMutexLock_r(plat_mutex_t *m)
{
    if (!m)
        return -EINVAL;
    uint32_t me = plat_owner_id();
    uint32_t *w = word_of(m);
    for (int i = 0; i < kSpins; i++) {
        uint32_t c = __atomic_load_n(w, __ATOMIC_RELAXED);
        if ((c & ~PLAT_MUTEX_WAITERS) == me)
            return -EDEADLK;
        if (c == 0 && try_take(w, 0, me))
            return 0;
        if (c & PLAT_MUTEX_WAITERS)
            break;  // others already sleep: join them rather than spin
        cpu_relax();
    }
    for (;;) {
        uint32_t c = __atomic_load_n(w, __ATOMIC_RELAXED);
        if (c == 0) {
            // Nobody can tell whether others still sleep: take it with the waiters bit.
            if (try_take(w, 0, me | PLAT_MUTEX_WAITERS))
                return 0;
            continue;
        }
        if ((c & ~PLAT_MUTEX_WAITERS) == me)
            return -EDEADLK;
        if (!(c & PLAT_MUTEX_WAITERS)) {
            if (!try_take(w, c, c | PLAT_MUTEX_WAITERS))
                continue;
            c |= PLAT_MUTEX_WAITERS;
        }
        futex_wait(w, c);
    }
}

extern "C" int SyncMutexUnlock_r(plat_mutex_t *m)
{
    if (!m)
        return -EINVAL;
    uint32_t me = plat_owner_id();
    uint32_t *w = word_of(m);
    uint32_t c = __atomic_load_n(w, __ATOMIC_RELAXED);
    if ((c & ~PLAT_MUTEX_WAITERS) == me) {
        uint32_t old = __atomic_exchange_n(w, 0, __ATOMIC_RELEASE);
        if (old & PLAT_MUTEX_WAITERS)
            futex_wake_one(w);
        return 0;
    }
    // The caller released the word itself and saw the waiters bit.
    futex_wake_one(w);
    return 0;
}

extern "C" void plat_spin_lock(volatile uint32_t *word)
{
    int polls = 0;
    while (__atomic_exchange_n(word, 1u, __ATOMIC_ACQUIRE) != 0) {
        while (__atomic_load_n(word, __ATOMIC_RELAXED) != 0) {
            if (++polls < kSpinsBeforeYield) {
                cpu_relax();
            } else {
                polls = 0;
                sched_yield();
            }
        }
    }
}

extern "C" void plat_spin_unlock(volatile uint32_t *word)
{
    __atomic_store_n(word, 0u, __ATOMIC_RELEASE);
}
