/*
 * Read-write locks for state that several tracked threads read at once and the stack context
 * changes now and then (the PPP unit list, a Multilink bundle's ring). Holding one is a
 * deferral section: interrupt work that would run on the holder waits until it lets go.
 */
#ifndef SYS_KERN_RWLOCK_H
#define SYS_KERN_RWLOCK_H

#include <pthread.h>
#include "sys/kern/work_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nw_rwlock {
    pthread_rwlock_t rw;
    int inited;
} nw_rwlock_t;

/* 0 or an errno; a lock whose init failed refuses every acquisition with that errno. */
int  nw_rwlock_init(nw_rwlock_t *l);
void nw_rwlock_destroy(nw_rwlock_t *l);
/* 0 or an errno (nothing held then). */
int  nw_rwlock_rdlock(nw_rwlock_t *l, struct work_thread *wtp);
int  nw_rwlock_wrlock(nw_rwlock_t *l, struct work_thread *wtp);
void nw_rwlock_unlock(nw_rwlock_t *l, struct work_thread *wtp);

#ifdef __cplusplus
}

/* A held read or write side, let go at the end of the scope. */
class rw_section {
public:
    rw_section(nw_rwlock_t *l, bool write, struct work_thread *wtp) : l_(l), wtp_(wtp)
    {
        error_ = write ? nw_rwlock_wrlock(l, wtp) : nw_rwlock_rdlock(l, wtp);
    }
    ~rw_section() { release(); }
    int error() const { return error_; }
    void release()
    {
        if (error_ == 0 && l_ != nullptr)
            nw_rwlock_unlock(l_, wtp_);
        l_ = nullptr;
    }
    rw_section(const rw_section &) = delete;
    rw_section &operator=(const rw_section &) = delete;

private:
    nw_rwlock_t *l_;
    struct work_thread *wtp_;
    int error_;
};
#endif

#endif
