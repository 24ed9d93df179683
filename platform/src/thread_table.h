/*
 * The table of small thread ids (shared by the thread and scheduling code of the layer).
 * Slot i holds the thread with id i + 1.
 */
#ifndef PLAT_SRC_THREAD_TABLE_H
#define PLAT_SRC_THREAD_TABLE_H

#include <pthread.h>
#include <sys/types.h>

namespace plat {

struct thread_sched {
    int policy;     // logical policy (the host's numbers)
    int priority;   // logical priority
};

/* The host handle and kernel thread id of a live thread (tid 0: the caller); 0 or ESRCH. */
int thread_find(int tid, pthread_t *handle, pid_t *ktid);

/* Logical scheduling values of a live thread (tid 0: the caller); 0 or ESRCH. */
int thread_sched_load(int tid, thread_sched *out);
int thread_sched_store(int tid, const thread_sched &in);

} // namespace plat

#endif
