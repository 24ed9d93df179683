/*
 * Blocking operations: work that would stall the stack (loading a module, some descriptor
 * work, closing a serial line) runs on the process's main thread while the requesting proc
 * sleeps. The request travels in memory: a queue guarded by a mutex and an eventfd that wakes
 * the main thread; nothing is carried in a signal.
 */
#ifndef SYS_KERN_BLOCKOP_H
#define SYS_KERN_BLOCKOP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A blocking-operation request, made by the caller (usually on its own stack). The first two
 * fields are filled by the main thread and have the layout of a stack-context callback
 * record (a function and its argument), which pulse 6 runs in stack context.
 */
struct blockop {
    void (*bo_complete)(void *arg);   /* filled by the main thread: blockop_wakeup */
    void  *bo_complete_arg;           /* filled by the main thread: the request itself */
    void (*bo_func)(void *arg);       /* the blocking function, run on the main thread */
    void  *bo_arg;
    int    bo_prio;                   /* priority of the completion pulse */
    /* Kept by this layer. */
    int    bo_done;                   /* set in stack context once the completion ran */
    struct blockop *bo_next;          /* queue link */
};

/*
 * Stack side (a request proc in stack context): queues the request for the main thread and
 * sleeps until its completion has run; returns the wake value of that sleep (0). An unblock
 * or a close does not end this sleep, since the request lives on the proc's stack until the
 * main thread is done with it: it waits for the proc's next sleep, which it ends at once.
 */
int blockop_dispatch(struct blockop *bo);
/* The wait message of that sleep (compared by address). */
extern const char blockop_wmesg[];

/* The completion, run in stack context by pulse 6: marks the request done and wakes its proc. */
void blockop_wakeup(void *bo);

/*
 * Main-thread side. blockop_main_fd is readable while requests are queued (poll it beside the
 * signals the main thread waits for). blockop_main_take takes every queued request, runs its
 * blocking function, fills in the completion and pulses code 6 at the request's priority on
 * the stack's self connection; returns the number of requests run, or -errno when the queue
 * could not be set up.
 */
int blockop_main_fd(void);
int blockop_main_take(void);

#ifdef __cplusplus
}
#endif

#endif
