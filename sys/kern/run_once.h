/* Once-only initialisation in stack context; concurrent callers sleep until it is done. */
#ifndef SYS_KERN_RUN_ONCE_H
#define SYS_KERN_RUN_ONCE_H

#ifdef __cplusplus
extern "C" {
#endif

#define RUN_ONCE_RUNNING 0x1
#define RUN_ONCE_DONE    0x2
#define RUN_ONCE_PRI     50

/*
 * Runs fn once: its result on the run (0 stores "done"; a failure leaves the word so that a
 * later call runs fn again), 0 once done.
 */
int _run_once(int *once, int (*fn)(void));

#ifdef __cplusplus
}
#endif

#endif
