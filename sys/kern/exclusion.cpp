// Exclusion locks in their two forms, and deferral sections.
//
// The real form takes the owner word from 0 to the caller's owner id with one compare-exchange
// and blocks in the platform's lock only when that fails; unlock clears the word and wakes a
// waiter only when the waiters bit was set. The single-thread form still records the owner with
// a plain store, so that a lock held across a switch of forms keeps excluding: a lock taken in
// the no-op form and released in the real form (or the other way round) is released correctly,
// and a second thread cannot take a lock the first still holds.
#include "sys/kern/exclusion.h"

#include <atomic>
#include <cerrno>

#include "sys/kern/interrupt.h"
#include "sys/kern/korvan_self.h"

namespace {

std::atomic<int> ex_form_mp{0};

__thread uint32_t my_owner_id;

inline uint32_t owner_self()
{
    if (my_owner_id == 0)
        my_owner_id = plat_owner_id();
    return my_owner_id;
}

inline uint32_t owner_load(const ex_lock_t *lock)
{
    return __atomic_load_n(&lock->mutex.owner, __ATOMIC_RELAXED);
}

inline void held_add(int n)
{
    if (struct work_thread *wtp = nw_wtp_self)
        wtp->ex_held += n;
}

} // namespace

extern "C" {

int exclusion_init(ex_lock_t *lock)
{
    __atomic_store_n(&lock->mutex.owner, 0u, __ATOMIC_RELAXED);
    lock->mutex.count = 0;
    return 0;
}

int exclusion_destroy(ex_lock_t *lock)
{
    return owner_load(lock) != 0 ? EBUSY : 0;
}

void exclusion_lock_up(ex_lock_t *lock)
{
    __atomic_store_n(&lock->mutex.owner, owner_self(), __ATOMIC_RELAXED);
    held_add(1);
}

void exclusion_unlock_up(ex_lock_t *lock)
{
    uint32_t me = owner_self();
    uint32_t cur = owner_load(lock);
    held_add(-1);
    if (cur == me)
        __atomic_store_n(&lock->mutex.owner, 0u, __ATOMIC_RELAXED);
    else if ((cur & ~PLAT_MUTEX_WAITERS) == me)
        SyncMutexUnlock_r(&lock->mutex);     // taken in the real form, waited for meanwhile
}

void exclusion_lock_mp(ex_lock_t *lock)
{
    uint32_t expected = 0;
    if (!__atomic_compare_exchange_n(&lock->mutex.owner, &expected, owner_self(), false,
                                     __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        SyncMutexLock_r(&lock->mutex);
    held_add(1);
}

void exclusion_unlock_mp(ex_lock_t *lock)
{
    uint32_t me = owner_self();
    uint32_t expected = me;
    held_add(-1);
    if (__atomic_compare_exchange_n(&lock->mutex.owner, &expected, 0u, false, __ATOMIC_RELEASE,
                                    __ATOMIC_RELAXED))
        return;
    // Waiters, or a word that no longer names the caller: only the caller's own lock is released.
    if ((expected & ~PLAT_MUTEX_WAITERS) == me)
        SyncMutexUnlock_r(&lock->mutex);
}

static void install_form(int mp)
{
    ex_form_mp.store(mp, std::memory_order_release);
    if (korvan_selfp != nullptr) {
        void (*lock)(ex_lock_t *) = mp ? exclusion_lock_mp : exclusion_lock_up;
        void (*unlock)(ex_lock_t *) = mp ? exclusion_unlock_mp : exclusion_unlock_up;
        __atomic_store_n(&korvan_selfp->ex_lock, lock, __ATOMIC_RELEASE);
        __atomic_store_n(&korvan_selfp->ex_unlock, unlock, __ATOMIC_RELEASE);
    }
}

void multithread_func_enable(void) { install_form(1); }
void multithread_func_disable(void) { install_form(0); }
int ex_multithread(void) { return ex_form_mp.load(std::memory_order_acquire); }

int ex_init(ex_lock_t *lock) { return exclusion_init(lock); }
int ex_destroy(ex_lock_t *lock) { return exclusion_destroy(lock); }

int ex_trylock(ex_lock_t *lock)
{
    if (!ex_form_mp.load(std::memory_order_acquire)) {
        if (owner_load(lock) != 0)
            return 0;
        exclusion_lock_up(lock);
        return 1;
    }
    uint32_t expected = 0;
    if (!__atomic_compare_exchange_n(&lock->mutex.owner, &expected, owner_self(), false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED))
        return 0;
    held_add(1);
    return 1;
}

void ex_lock(ex_lock_t *lock)
{
    if (ex_form_mp.load(std::memory_order_acquire))
        exclusion_lock_mp(lock);
    else
        exclusion_lock_up(lock);
}

void ex_unlock(ex_lock_t *lock)
{
    if (ex_form_mp.load(std::memory_order_acquire))
        exclusion_unlock_mp(lock);
    else
        exclusion_unlock_up(lock);
}

void nw_defer_leave(struct work_thread *wtp)
{
    if (wtp == nullptr)
        return;
    if (--wtp->intr_defer == 0 && wtp->intr_pending) {
        wtp->intr_pending = 0;
        process_interrupts(wtp);
    }
}

void nw_ex_enter(ex_lock_t *lock, struct work_thread *wtp)
{
    nw_defer_enter(wtp);
    ex_lock(lock);
}

void nw_ex_leave(ex_lock_t *lock, struct work_thread *wtp)
{
    ex_unlock(lock);
    nw_defer_leave(wtp);
}

} // extern "C"
