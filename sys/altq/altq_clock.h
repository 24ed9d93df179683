/*
 * The machine clock of the queueing disciplines, and the token-bucket regulator.
 *
 * The machine clock counts nanoseconds of the host's monotonic clock, read through the
 * platform's cheap form of it (the CPU's cycle counter scaled to nanoseconds where the host
 * allows): machclk_freq is 10^9 from the first calibration on, with nothing to measure (the
 * counter's rate is known), so calibration never sleeps in a client's request. The engine's time values (seconds and microseconds) come
 * from the same counter at full resolution. Tests replace the counter with a clock of their own
 * (altq_clock_set), which every reader then sees.
 *
 * A regulator limits how fast packets leave a send queue, whichever discipline runs it: the
 * queue's dequeue goes through tbr_dequeue while one is installed. Rates are bytes per clock
 * tick scaled by 2^32; tokens may go negative (a packet larger than what is left is still sent).
 */
#ifndef SYS_ALTQ_ALTQ_CLOCK_H
#define SYS_ALTQ_ALTQ_CLOCK_H

#include <stdint.h>
#include "sys/kern/kern_time.h"

#include "sys/netif/ifq.h"

#ifdef __cplusplus
extern "C" {
#endif

extern uint32_t machclk_freq;     /* ticks a second; 0 until calibrated */
extern uint32_t machclk_per_tick; /* machclk_freq / hz */
extern int machclk_usepcc;        /* 1 once calibrated */

uint64_t read_machclk(void);
void init_machclk(void);
/* The engine's time value: seconds and microseconds of the machine clock. */
void altq_microtime(struct timeval *tv);

/* A test's clock in nanoseconds, or null for the stack's own. */
typedef uint64_t (*altq_clock_fn)(void);
void altq_clock_set(altq_clock_fn fn);

/* The client's view of a regulator: bits a second and bytes. */
struct tb_profile {
    uint32_t rate;
    uint32_t depth;
};

struct tb_regulator {
    int64_t tbr_rate;       /* bytes a tick, << 32 */
    int64_t tbr_depth;      /* bytes << 32 */
    int64_t tbr_token;      /* bytes << 32, may be negative */
    int64_t tbr_filluptime; /* ticks to fill an empty bucket; -1 with rate 0 */
    uint64_t tbr_last;      /* clock of the last refill */
    int tbr_lastop;         /* ALTDQ_REMOVE or ALTDQ_POLL of the last successful dequeue */
};

/* Installs, replaces (rate > 0) or removes (rate 0) the queue's regulator: 0, ENXIO (no clock),
 * ENOENT (nothing to remove) or ENOMEM. Stack context; takes the send-queue lock. */
int tbr_set(struct ifq *q, const struct tb_profile *profile);
/* The installed profile (zeros without a regulator); 0. */
int tbr_get(struct ifq *q, struct tb_profile *profile);
/* The regulator's dequeue (send-queue lock held). */
struct mbuf *tbr_dequeue(struct ifq *q, int op);
/* Whether the regulator timer is armed (tests). */
int tbr_timer_armed(void);

#ifdef __cplusplus
}
#endif

#endif
