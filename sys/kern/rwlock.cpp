// Read-write locks over the host's, inside deferral sections.
#include "sys/kern/rwlock.h"

#include <cerrno>

#include "sys/kern/exclusion.h"

extern "C" {

int nw_rwlock_init(nw_rwlock_t *l)
{
    int err = pthread_rwlock_init(&l->rw, nullptr);
    l->inited = err == 0;
    return err;
}

void nw_rwlock_destroy(nw_rwlock_t *l)
{
    if (l->inited)
        pthread_rwlock_destroy(&l->rw);
    l->inited = 0;
}

int nw_rwlock_rdlock(nw_rwlock_t *l, struct work_thread *wtp)
{
    if (!l->inited)
        return EINVAL;
    // The deferral section is entered before the lock is requested, so no interrupt work can start
    // on this thread while it holds the lock. A failed acquisition leaves the section again, which
    // keeps enter and leave paired.
    nw_defer_enter(wtp);
    int err = pthread_rwlock_rdlock(&l->rw);
    if (err != 0)
        nw_defer_leave(wtp);
    return err;
}

int nw_rwlock_wrlock(nw_rwlock_t *l, struct work_thread *wtp)
{
    if (!l->inited)
        return EINVAL;
    nw_defer_enter(wtp);
    int err = pthread_rwlock_wrlock(&l->rw);
    if (err != 0)
        nw_defer_leave(wtp);
    return err;
}

void nw_rwlock_unlock(nw_rwlock_t *l, struct work_thread *wtp)
{
    // Reverse order of the acquisition: the lock is free before deferred interrupt work may run.
    pthread_rwlock_unlock(&l->rw);
    nw_defer_leave(wtp);
}

}  // extern "C"
