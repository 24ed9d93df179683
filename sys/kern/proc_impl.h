/* Internals shared by the proc sources: starting and switching contexts. */
#ifndef SYS_KERN_PROC_IMPL_H
#define SYS_KERN_PROC_IMPL_H

#include "sys/kern/lwp.h"

/* Builds the first frame of p's stack so that switching to it runs func(arg). */
void proc_prepare_start(struct lwp *p, void (*func)(void *), void *arg);
/* Switches from `from` (the running context) to `to`; returns once `from` runs again. */
void proc_switch(struct lwp *from, struct lwp *to);
/* Switches from `from`, which ends, to `to`. */
void proc_switch_final(struct lwp *from, struct lwp *to) __attribute__((noreturn));
/* Releases what the sanitizers keep for p (its stacks are about to go). */
void proc_forget(struct lwp *p);

#endif
