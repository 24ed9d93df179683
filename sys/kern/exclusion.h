/*
 * Exclusion locks and deferral sections.
 *
 * An exclusion lock is a platform mutex whose operations are no-ops while the process has a
 * single tracked thread and no untracked one; a second thread switches them to the real form
 * (compare-exchange on the owner word, the platform's blocking lock when taken). Drivers reach
 * the operations through the lock slots of `korvan_selfp`.
 *
 * A deferral section raises the calling thread's deferral depth: interrupt work that would run
 * on the thread meanwhile is only marked pending, and runs when the depth returns to 0. Every
 * section that holds an exclusion lock is also a deferral section.
 */
#ifndef SYS_KERN_EXCLUSION_H
#define SYS_KERN_EXCLUSION_H

#include "plat/kernel.h"
#include "sys/kern/work_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ex_lock {
    plat_mutex_t mutex;
} ex_lock_t;

#define EX_LOCK_INITIALIZER {PLAT_MUTEX_INITIALIZER}

/* The lock operations in their two forms (installed in korvan_selfp's slots). */
int  exclusion_init(ex_lock_t *lock);
int  exclusion_destroy(ex_lock_t *lock);
void exclusion_lock_up(ex_lock_t *lock);
void exclusion_unlock_up(ex_lock_t *lock);
void exclusion_lock_mp(ex_lock_t *lock);
void exclusion_unlock_mp(ex_lock_t *lock);

/* Switch ex_lock/ex_unlock to the real form / back to the no-op form. */
void multithread_func_enable(void);
void multithread_func_disable(void);
/* 1 while the real form is installed. */
int  ex_multithread(void);

/* The operations as installed now (what a driver calls through korvan_selfp). */
int  ex_init(ex_lock_t *lock);
int  ex_destroy(ex_lock_t *lock);
/* Takes the lock only when nobody holds it: 1 taken (release with ex_unlock), 0 not. Never waits. */
int  ex_trylock(ex_lock_t *lock);
void ex_lock(ex_lock_t *lock);
void ex_unlock(ex_lock_t *lock);

/* Deferral sections on a work record (null for an untracked thread: nothing to defer). */
static inline void nw_defer_enter(struct work_thread *wtp)
{
    if (wtp != NULL)
        wtp->intr_defer++;
}
/* Lowers the depth; at 0 runs interrupt work that arrived meanwhile. */
void nw_defer_leave(struct work_thread *wtp);

/* A lock-holding section: deferral raised, lock taken; and its end. */
void nw_ex_enter(ex_lock_t *lock, struct work_thread *wtp);
void nw_ex_leave(ex_lock_t *lock, struct work_thread *wtp);

#ifdef __cplusplus
}

/* RAII forms for the stack's own C++ code. */
class defer_section {
public:
    explicit defer_section(struct work_thread *wtp) : wtp_(wtp) { nw_defer_enter(wtp_); }
    ~defer_section() { nw_defer_leave(wtp_); }
    defer_section(const defer_section &) = delete;
    defer_section &operator=(const defer_section &) = delete;
private:
    struct work_thread *wtp_;
};

class ex_section {
public:
    ex_section(ex_lock_t *lock, struct work_thread *wtp) : lock_(lock), wtp_(wtp) { nw_ex_enter(lock_, wtp_); }
    ~ex_section() { release(); }
    /* Ends the section early (the destructor then does nothing). */
    void release()
    {
        if (lock_ != nullptr) {
            nw_ex_leave(lock_, wtp_);
            lock_ = nullptr;
        }
    }
    ex_section(const ex_section &) = delete;
    ex_section &operator=(const ex_section &) = delete;
private:
    ex_lock_t *lock_;
    struct work_thread *wtp_;
};
#endif

#endif
