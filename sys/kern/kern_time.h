/*
 * Time readers, conversions and rate limits.
 *
 * mono_time and TIME are {coarse seconds, fraction} pairs: a coarse second is 2^30 ns and the
 * fraction counts 1024-ns units (20 bits); mono_time is the uptime, TIME the time of day. Both
 * are refreshed by every read of the clock. Readers that need the two words consistent use
 * time_pairs_read, which never returns a torn pair.
 */
#ifndef SYS_KERN_KERN_TIME_H
#define SYS_KERN_KERN_TIME_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>
#include "plat/syspage.h"

#ifdef __cplusplus
extern "C" {
#endif

#define COARSE_SHIFT 30          /* a coarse second is 2^30 ns */
#define COARSE_FRAC_SHIFT 10     /* the fraction counts 2^10 ns */
#define COARSE_FRAC_MASK 0xfffff

struct bintime {
    time_t   sec;
    uint64_t frac;               /* 2^-64 s */
};

extern struct timeval mono_time;
extern struct timeval TIME;

/* The system page's time record (set by init_time). */
extern struct qtime_entry *qtp;
void init_time(void);

/* Uptime (wall 0) or time of day (wall not 0) in ns; refreshes mono_time and TIME. */
uint64_t currtime_vyo(int wall);
/* Uptime in ns, as currtime_vyo(0) has it, in one reading of the clock and without refreshing
 * the pairs: for readers that take the time several times a packet (queueing disciplines). */
uint64_t uptime_ns(void);

/* Consistent copies of the two pairs as last published (either may be null). */
void time_pairs_read(struct timeval *mono, struct timeval *tod);

/* Time of day, and uptime, at a resolution of one tick (the calling thread's cache). */
void microtime(struct timeval *tv);
void getmicrotime(struct timeval *tv);
void getmicrouptime(struct timeval *tv);
void nanotime(struct timespec *ts);
/* The time of day (from microtime) as seconds and a binary fraction. */
void getbinuptime(struct bintime *bt);

/* Ticks for a relative time; INT_MAX when too far. */
int tvtohz(const struct timeval *tv);
/* Ticks from now until an absolute time in TIME form; 0 when it has passed. */
int hzto(const struct timeval *tv);

/* Seconds to TIME units (x 477/512, rounded) and back (x 512/477, rounded down); above 0x7fffff unchanged. */
uint32_t tireal_ti_small(uint32_t n);
uint32_t ti_tireal_small(uint32_t n);

/*
 * Rate limits. `last` holds a mono_time pair (zero: never). ratecheck: 1 (and last = now) when
 * at least `interval` (real seconds and microseconds) has passed. ppsratecheck: 1 while fewer
 * than maxpps events were allowed in the current second (always when maxpps is negative).
 */
int ratecheck(struct timeval *last, const struct timeval *interval);
int ppsratecheck(struct timeval *last, int *curpps, int maxpps);

/* 0 or EINVAL; raises a positive time below one tick to one tick. */
int itimerfix(struct timeval *tv);

#ifdef __cplusplus
}
#endif

#endif
