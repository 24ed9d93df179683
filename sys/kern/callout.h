/*
 * Callouts: timers in ticks on a hierarchical timing wheel, run by the stack-context holder.
 *
 * The wheel has 4 levels of 256 buckets, indexed by the bytes of the expiry tick; due buckets
 * move whole to the to-do list, where softclock runs what is due and re-buckets the rest by
 * distance. Arming and stopping are constant-time list operations under callout_mtx inside a
 * deferral section, so any tracked thread may call them; the functions run in stack context,
 * one at a time, without the lock.
 */
#ifndef SYS_KERN_CALLOUT_H
#define SYS_KERN_CALLOUT_H

#include <stdint.h>
#include "sys/kern/stk_ctl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A circular list: a wheel bucket or the to-do list. */
struct callout_circq {
    struct callout_circq *cq_next;
    struct callout_circq *cq_prev;
};

struct callout {
    struct callout_circq c_list;      /* next and previous */
    void  (*c_func)(void *arg);
    void   *c_arg;
    uint32_t c_time;                  /* expiry tick */
    uint32_t c_flags;                 /* CALLOUT_* */
};

#define CALLOUT_PENDING  0x2u
#define CALLOUT_FIRED    0x4u
#define CALLOUT_INVOKING 0x8u

#define CALLOUT_WHEEL_LEVELS  4
#define CALLOUT_WHEEL_BUCKETS 256

/* The lock guarding the wheel and the to-do list (an exclusion lock). */
extern ex_lock_t callout_mtx;

void callout_init(struct callout *c);
/* Arms c to call func(arg) `ticks` ticks from now (at least the next tick); re-arms a pending one. */
void callout_reset(struct callout *c, int ticks, void (*func)(void *), void *arg);
/* callout_reset with the function and argument c already has. */
void callout_schedule(struct callout *c, int ticks);
/* Cancels c; clears pending and fired. */
void callout_stop(struct callout *c);
/* callout_reset with ms * hz / 1000 + 1 ticks. */
void callout_msec(struct callout *c, int ms, void (*func)(void *), void *arg);

static inline int callout_pending(const struct callout *c) { return (c->c_flags & CALLOUT_PENDING) != 0; }
static inline int callout_expired(const struct callout *c) { return (c->c_flags & CALLOUT_FIRED) != 0; }
static inline int callout_invoking(const struct callout *c) { return (c->c_flags & CALLOUT_INVOKING) != 0; }
static inline void callout_ack(struct callout *c) { c->c_flags &= ~CALLOUT_INVOKING; }

/* Empties the wheel and the to-do list and creates the lock: 0 or an errno. */
int callout_startup(void);

/* For the clock, once per new tick: moves the buckets the tick brings due; 1 when there is work. */
int callout_hardclock(void);
/* Runs due callouts: 1 when it stopped because packets wait, else 0. */
int softclock(struct stk_ctl *stk);

#ifdef __cplusplus
}
#endif

#endif
