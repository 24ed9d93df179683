/*
 * How the memory code (pools, pool caches, malloc types, mbufs) finds its thread, enters
 * deferral sections and takes exclusion locks. Private to sys/mem/pool.cpp, sys/mem/malloc.cpp and
 * sys/socket/mbuf*.cpp.
 *
 * A thread without a work record (a module's own thread) has no deferral section and no
 * per-thread caches; everything else works the same for it.
 */
#ifndef SYS_MEM_MEM_SYNC_H
#define SYS_MEM_MEM_SYNC_H

#include "plat/kernel.h"
#include "sys/kern/exclusion.h"
#include "sys/kern/work_thread.h"

namespace mem {

inline work_thread *self() { return nw_thread_istracked_fast(); }

/*
 * The end of a deferral section, with the common case (nothing pending, or an enclosing section
 * still open) handled here; otherwise the exclusion code lowers the depth and runs the work.
 * Interrupt work is only ever marked pending by the thread itself, so the test cannot race.
 */
inline void defer_leave(work_thread *wtp)
{
    if (wtp && (wtp->intr_defer > 1 || !wtp->intr_pending))
        wtp->intr_defer--;
    else
        nw_defer_leave(wtp);
}

/* The calling thread holds the stack context. */
inline bool in_stack_context()
{
    work_thread *wtp = self();
    return wtp && wtp->stk_context;
}

/* A deferral section of the calling thread around one exclusion lock; lock() and unlock() pair. */
class DeferLock {
public:
    explicit DeferLock(ex_lock_t *lock) : lock_(lock) {}
    void lock()
    {
        wtp_ = self();
        nw_ex_enter(lock_, wtp_);
    }
    void unlock() { nw_ex_leave(lock_, wtp_); }

private:
    ex_lock_t *lock_;
    work_thread *wtp_ = nullptr;
};

} // namespace mem

#endif
