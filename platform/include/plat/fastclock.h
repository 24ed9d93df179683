/*
 * CLOCK_MONOTONIC in nanoseconds, cheaply, for readers that take the time for every packet: the
 * CPU's invariant cycle counter scaled to nanoseconds where the host's own clock source is that
 * counter (the scale measured over the first 20 ms of reads, which read CLOCK_MONOTONIC
 * meanwhile), CLOCK_MONOTONIC itself elsewhere (and from the moment the counter is seen to go
 * back, as after a reset across a suspension). It starts a microsecond ahead of CLOCK_MONOTONIC
 * and then runs at the counter's measured rate: it drifts apart from CLOCK_MONOTONIC by the
 * difference of the rates (a few parts per million, milliseconds an hour; more while the host
 * slews its clock). For intervals and rates, not for comparing with other clocks.
 */
#ifndef PLAT_FASTCLOCK_H
#define PLAT_FASTCLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint64_t plat_fast_monotonic_ns(void);
/* 1 once plat_fast_monotonic_ns reads the counter, 0 while it reads CLOCK_MONOTONIC. */
int plat_fast_monotonic_counter(void);

#ifdef __cplusplus
}
#endif

#endif /* PLAT_FASTCLOCK_H */
