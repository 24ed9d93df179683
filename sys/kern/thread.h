/*
 * Stack threads: creation and clean-up of tracked threads (each with a work record), the
 * table of work records, and the count of untracked threads that call into the stack.
 */
#ifndef SYS_KERN_THREAD_H
#define SYS_KERN_THREAD_H

#include <pthread.h>
#include "sys/kern/work_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void *(*nw_start_fn)(void *arg);
typedef int   (*nw_init_fn)(void *arg);

/*
 * Creates a tracked thread; *tid (when given) receives its thread id (the platform's small id;
 * its index in the table is the id minus 2). Stack context only (a tracked caller that does not hold it gets
 * EPERM); the process's first thread may call it before any stack thread exists. flags: WT_*.
 * The init function runs in the new thread before this returns and must set the record's
 * quiesce function. Errors: EINVAL (WT_CORE with WT_OOB, no init function, detached
 * attributes, no quiesce function set), EDEADLK (called from an init function, which runs
 * under the hand-off lock), EAGAIN (over the receive-thread target or the out-of-band
 * limit, no queue number), ENOMEM, or the init function's error.
 */
int  nw_pthread_create(int *tid, const pthread_attr_t *attr, nw_start_fn start, void *arg,
                       unsigned flags, nw_init_fn init, void *init_arg);
/* Releases everything the record owns; 0, or EPERM for a tracked caller outside stack context. */
int  nw_pthread_cleanup(struct work_thread *wtp);
/* Makes a tracked non-receive thread exit, joins it and cleans it up (by thread id). */
int  nw_pthread_reap(int tid);

int  nw_thread_untracked_add(void);
int  nw_thread_untracked_sub(void);
/* "no flow: %d" once per thread (threads above index 63 share one mark). */
void nw_thread_log_noflow(struct work_thread *wtp);

int  nw_thread_init(void);
void nw_thread_fini(void);

/* The start routine of every tracked thread (its argument: the creator's hand-off record). */
void *thread_init(void *handoff);

/* The record at a thread index, or null. */
struct work_thread *nw_thread_at(int tidx);

#ifdef __cplusplus
}
#endif

#endif
