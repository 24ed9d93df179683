/*
 * The stack's clock: a tick count derived from the monotonic uptime (one tick is 2^23 ns),
 * advanced by hardclock whenever the stack-context holder runs, which runs every callout that
 * fell due, one tick at a time. A 50 ms kernel timer only wakes the receive loop.
 *
 * Uptime comes from one source: the system page's time record, or a source a test installs (a
 * fixed time it steps by hand, or the real clock plus an offset), so that tests can start next
 * to a wrap of the tick count. Ticks wrap at 2^32; compare them only by signed difference
 * (tick_before, tick_diff).
 */
#ifndef SYS_KERN_CLOCK_H
#define SYS_KERN_CLOCK_H

#include <stdint.h>
#include "sys/kern/stk_ctl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TICK_SHIFT 23                      /* one tick is 2^23 ns */
#define CLOCK_TIMER_NS 50000000ull         /* period of the kernel timer that wakes the loop */
#define CLOCK_PULSE_CODE 7

/* Ticks since the monotonic uptime's origin, wrapping. Written by the holder only. */
extern volatile uint32_t hardclock_ticks;
/* Ticks per second (119) and microseconds per tick for conversions (8403). */
extern int hz;
extern int tick;

static inline int32_t tick_diff(uint32_t a, uint32_t b) { return (int32_t)(a - b); }
static inline int tick_before(uint32_t a, uint32_t b) { return tick_diff(a, b) < 0; }

/* The current tick count, safe from any thread. */
uint32_t ticks_now(void);

/*
 * Advances the tick count to the current uptime, running due callouts tick by tick:
 * HARDCLOCK_PACKETS_WAIT when softclock stopped because packets wait (the remaining ticks are
 * caught up next time), else HARDCLOCK_CAUGHT_UP.
 */
#define HARDCLOCK_CAUGHT_UP    0
#define HARDCLOCK_PACKETS_WAIT 100
int hardclock(struct stk_ctl *stk);

/* Sets the tick count from the uptime and starts the 50 ms timer (pulse 7 of stk->timer_event). */
int clock_intr_init(struct stk_ctl *stk);
/* Stops the timer (also run as a shutdown hook). */
void clock_intr_destroy(struct stk_ctl *stk);

/*
 * Time sources. clock_source_manual freezes uptime at `ns` until clock_source_step moves it;
 * clock_source_offset uses the platform clock plus `ns`; clock_source_platform restores it.
 * The time-of-day adjustment stays the platform's.
 */
void clock_source_manual(uint64_t ns);
void clock_source_step(uint64_t ns);
void clock_source_offset(int64_t ns);
void clock_source_platform(void);

#ifdef __cplusplus
}
#endif

#endif
