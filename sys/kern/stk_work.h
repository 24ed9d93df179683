/*
 * Work that a thread without the stack context hands to the stack context, at most one
 * callback on its way per record: the one way for a receive thread, a driver or any other
 * thread to get something done where stack data may be touched.
 *
 * The record must live as long as the process (or at least until no callback can be on its
 * way): the callback's pulse carries its address. The function runs in the stack context
 * with the argument of the call that scheduled it; work handed over while it runs schedules
 * it once more, so none is lost.
 */
#ifndef SYS_KERN_STK_WORK_H
#define SYS_KERN_STK_WORK_H

#include <stdint.h>
#include "sys/kern/receive_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

struct stk_work {
    struct stk_request req; /* what the callback runs: the record's own trampoline */
    void (*func)(void *arg);
    void *arg;
    int32_t pending; /* a callback is on its way */
};

/*
 * Any thread: schedules func(arg) in the stack context unless a callback of this record is on
 * its way already. 0 (also when one was on its way), or the errno of the hand-over, after
 * which nothing is on its way.
 */
int stk_work_schedule(struct stk_work *w, void (*func)(void *arg), void *arg);

#ifdef __cplusplus
}
#endif

#endif
