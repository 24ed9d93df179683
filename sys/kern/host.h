/*
 * What the stack asks of the host beyond the platform layer: the page size, the scheduler's
 * priority range, thread names and keys, signals of the main thread, and private zeroed memory.
 * Only the runtime calls the host; the parts above it (the start, the front end, sysctl) call
 * these.
 */
#ifndef SYS_KERN_HOST_H
#define SYS_KERN_HOST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The host's page size, or -1 (with errno) when it cannot say. */
long nw_host_page_size(void);

/* The range of scheduling priorities of a policy (SCHED_RR, SCHED_FIFO...). */
int nw_host_priority_min(int policy);
int nw_host_priority_max(int policy);

/* Names the calling thread for the host's tools (ps, debuggers). */
void nw_host_name_thread(const char *name);

/* The key of each thread's work record (stk_ctl.work_key): made once at start, deleted at the
 * end; make returns 0 or an errno. */
int  nw_host_work_key_make(void);
void nw_host_work_key_delete(void);

/* Closes a descriptor the stack holds. */
void nw_host_close(int fd);

/* len bytes of private zeroed memory, or null; and their return. */
void *nw_host_map_zeroed(size_t len);
void  nw_host_unmap(void *p, size_t len);

/* Ignores a signal from now on: 0 or an errno. */
int nw_host_ignore_signal(int sig);

/* Blocks every signal but SIGSEGV in the calling thread (threads it starts inherit that). */
void nw_host_block_signals(void);

/*
 * On SIGSEGV, on an alternate signal stack (one of 64 KiB is made when the thread has none),
 * `fault` runs with the faulting address, and then the signal is raised again with its default
 * action, which ends the process with it. 0 or an errno.
 */
int nw_host_on_fault(void (*fault)(const void *addr));

/* The main thread's wait: runs blocking operations as they are queued until SIGTERM or SIGINT
 * arrives. */
void nw_host_main_wait(void);
/*
 * Any thread: ends the process as SIGTERM does (the main thread's wait returns and the stack
 * shuts down in order), with `status` as the status the process then exits with.
 */
void nw_host_stop(int status);
/* The status nw_host_stop asked for; 0 when nothing did. */
int nw_host_exit_status(void);

#ifdef __cplusplus
}
#endif

#endif
