/*
 * Procs, the run queue and switching.
 *
 * Every client message runs in a proc: a request context with its own stack, switched only by
 * the thread that holds the stack context, at resched, sched and kthread_exit. proc0 is the
 * stack's own context (the receive loop on the receive thread's stack); the receive loop runs
 * the runnable procs with resched(proc0) and is resumed when none is left or packets wait.
 * proc0 is never put on the run queue.
 *
 * Each proc stack is at least PROC_STACK_MIN bytes (the `stacksize` option may ask for more),
 * with an inaccessible guard area below it and the guard word at its lowest address; a fault
 * in a guard area is reported as a blown stack naming the message type.
 */
#ifndef SYS_KERN_PROC_H
#define SYS_KERN_PROC_H

#include <stddef.h>
#include <stdint.h>
#include <signal.h>
#include "sys/kern/lwp.h"
#include "sys/kern/stk_ctl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PROC_STACK_MIN  (64u * 1024u)   /* glibc's formatting alone needs several KiB */
#define PROC_GUARD_SIZE (64u * 1024u)   /* inaccessible area below each stack */
#define PROC_GUARD_WORD 0x5eed57acu     /* at each stack's lowest address */
#define PROC_BLOCK_GROW 4               /* the block table grows by this many entries */

/* One block of procs: the procs (malloc_bsd, M_PROC) and one mapping for their stacks. */
struct procblock {
    struct lwp *pb_procs;
    void       *pb_stacks;        /* the mapping: {guard area, stack} per proc with a stack */
    int32_t     pb_nprocs;
    int32_t     pb_nstacks;       /* the last pb_nstacks procs have stacks */
    size_t      pb_stride;        /* guard area plus stack */
    size_t      pb_maplen;
};

/* Bytes of each proc stack for the stack size in stk_ctl. */
size_t proc_stack_bytes(const struct stk_ctl *stk);

/* A block of count procs, the last `stacks` of them with stacks, on the free list: 0 or -1 (ENOMEM). */
int add_procs(struct stk_ctl *stk, int count, int stacks);
/* The first block (threads_min procs); the first proc becomes proc0 and curlwp: 0 or an errno. */
int init_procs(struct stk_ctl *stk);
/* Releases every block (tests and the orderly end). */
void fini_procs(struct stk_ctl *stk);

/* Takes a proc off the free list (null when none is free). */
struct lwp *proc_take(struct stk_ctl *stk);

/*
 * Prepares p to run func(arg) on its own stack at the priority of its message and makes it
 * runnable; returns its number.
 */
int pcreat(struct lwp *p, void (*func)(void *), void *arg);
/* A free proc started as func(arg) at the caller's priority: 0 or EAGAIN. */
int kthread_create1(void (*func)(void *), void *arg, struct lwp **out);
/* Ends the running proc (checks its guard word first). */
void kthread_exit(int status) __attribute__((noreturn));

/* The function every request proc starts with (arg: the stk_ctl record). */
void startproc(void *arg);

/*
 * The request fast path. Read, write, stat, devctl, lseek, fdinfo and msg messages go straight
 * to the I/O table bound to files (request_tables.io, the front end's), with the open control
 * block from the OCB cache or the framework; everything else goes to the framework's dispatch. A handler's result
 * follows the framework's conventions; _RESMGR_DEFAULT becomes ENOSYS, and a reply of more
 * than LWP_REPLY_PARTS pieces is refused (EMSGSIZE).
 */
/* 1 for the message types the fast path serves. */
int startproc_fast_type(unsigned type);

/* 1 when the run queue was empty. Priorities are clamped to 0..nw_max_prio. */
int proc_put(struct lwp *p);
/* The highest-priority runnable proc (first in, first out within a priority), or null. */
struct lwp *proc_pull(struct stk_ctl *stk);
/* 1 when a proc is runnable. */
static inline int procs_runnable(const struct stk_ctl *stk) { return stk->runq_tail != NULL; }

/* Switches to the next proc, or proc0; never returns to the caller's context. */
void sched(void) __attribute__((noreturn));
/* Switches away from p (the running proc); returns p's wake value once p runs again. */
int resched(struct lwp *p);
/* Lets runnable procs at `prio` and above run before p goes on. */
int resched_force(struct lwp *p, int prio);

/* All privileges for proc0 (only while both credential slots are empty), and back. 0 or EINVAL. */
int proc0_getprivs(struct lwp *p);
int proc0_remprivs(struct lwp *p);
#define PROC0_PRIVS ((struct kauth_cred *)~(uintptr_t)0)

/*
 * For the SIGSEGV handler (on its alternate stack): when `addr` lies in a proc's guard area,
 * reports the blown stack of that proc's message type and ends the process; else returns 0.
 */
int proc_stack_fault(const void *addr);
/* The live request proc (not free, not proc0) serving receive id rcvid, or null. */
struct lwp *proc_of_request(struct stk_ctl *stk, int rcvid);
/* The proc whose stack or guard area holds addr, or null. */
struct lwp *proc_of_address(const void *addr);

#ifdef __cplusplus
}

/*
 * Delivers a signal to the client of p's message. C++ linkage: an overload beside the C
 * library's psignal(int, const char *), which keeps its name.
 */
int psignal(struct lwp *p, int signo);
#endif

#endif
