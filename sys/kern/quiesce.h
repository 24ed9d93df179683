/*
 * Quiescing: the stack-context holder parks every other tracked thread at a safe point (or
 * makes it end), makes a change the others must not see half done, and resumes them.
 */
#ifndef SYS_KERN_QUIESCE_H
#define SYS_KERN_QUIESCE_H

#include "sys/kern/work_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Holder only; nested calls only count depth. mask 0: every thread, else those sharing a WT_ bit. */
void quiesce_all(void);
void quiesce_all_arg(int die, unsigned mask);
void unquiesce_all(void);

/*
 * Run by a thread on itself when its quiesce request arrives: parks it until the quiesce ends.
 * Returns 1 when the thread must end instead: it then unwinds and returns from its start
 * function (the holder joins it). Returns 0 when it may go on.
 */
int  quiesce_block(int die);

/* Makes one non-receive thread end; 0, 1 (caller not a receive thread holding the stack),
 * 3 (no such thread), 22 (a receive thread). The record is handed back for join and clean-up. */
int  quiesce_force_exit(int tidx, struct work_thread **wtpp);

int  quiesce_init(void);
void quiesce_fini(void);

/* Quiesce functions of receive and out-of-band threads (argument: the work record). */
void quiesce_core(void *arg, int die);
void quiesce_oob(void *arg, int die);

/* The request's process operation. */
int  intr_callout(void *die, struct work_thread *wtp);

/* Current depth (stk_ctl's), and the number of threads parked now. */
int  quiesce_depth(void);
int  quiesce_parked_count(void);

#ifdef __cplusplus
}
#endif

#endif
