/*
 * Two-pass removal of objects that every stack thread holds in a private structure.
 *
 * Each thread has a list head (a count, a word and the first object) for objects it must drop.
 * An object carries, per thread, one link (next object, address of the previous next field;
 * null when on no list of that thread) used both for the thread's pending-insertion list and
 * for its removal list: an object is on at most one of them per thread. The object begins
 * with two signed 16-bit counters: pending insertions, then pending removals.
 */
#ifndef SYS_KERN_TPASS_H
#define SYS_KERN_TPASS_H

#include <stddef.h>
#include <stdint.h>
#include "sys/kern/exclusion.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tpass_link {
    void  *next;               /* next object */
    void **prevp;              /* previous next field (or the head's first); null: on no list */
};

struct tpass_head {
    int32_t count;             /* the thread's outstanding work (pending insertions + removals) */
    int32_t word;
    void   *first;
};

struct tpass_counts {
    int16_t pending_ins;
    int16_t pending_rem;
};

struct tpass_reminfo {
    size_t link_off;           /* offset of thread 0's link inside the object */
    size_t link_stride;        /* between two threads' links */
    size_t head_stride;        /* between two threads' list heads */
    int    nthreads;
    void (*callback)(void *obj, int tidx);   /* drops the object from that thread's structure */
    ex_lock_t *lock;           /* guards the lists */
};

static inline struct tpass_link *tpass_link_of(void *obj, const struct tpass_reminfo *ri, int i)
{
    return (struct tpass_link *)((char *)obj + ri->link_off + (size_t)i * ri->link_stride);
}
static inline struct tpass_head *tpass_head_of(void *heads, const struct tpass_reminfo *ri, int i)
{
    return (struct tpass_head *)((char *)heads + (size_t)i * ri->head_stride);
}

/* Pushes obj at the front of a list through thread i's link (the head's count rises). */
void tpass_push(struct tpass_head *h, void *obj, const struct tpass_reminfo *ri, int i);
/* Takes obj off whichever list thread i's link is on (the caller adjusts that list's count). */
void tpass_unlink(void *obj, const struct tpass_reminfo *ri, int i);

/*
 * Starts the removal of obj. Objects that no thread holds any more are put on `done` (linked
 * through the caller's own link) for the caller to free.
 */
void tpass_start_rem(void *obj, void *heads, struct tpass_head *done, int own,
                     const struct tpass_reminfo *ri);
/*
 * Drains thread i's removal list (with the lock held): the callback drops each object, whose
 * pending-removal count falls; at 0 it goes on `done`.
 */
void tpass_drain_locked(void *heads, struct tpass_head *done, int i, const struct tpass_reminfo *ri);

#ifdef __cplusplus
}
#endif

#endif
