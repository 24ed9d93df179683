/* The system page: CPUs, caches and the time record, read from the host. */
#ifndef PLAT_SYSPAGE_H
#define PLAT_SYSPAGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SYSPAGE_CACHE_END 255   /* "no next cache" in a cache chain */
#define SYSPAGE_CACHE_MAX 16

struct cacheattr_entry {
    uint32_t next;        /* index of the next cache in the chain, or SYSPAGE_CACHE_END */
    uint32_t line_size;   /* bytes */
    uint32_t num_lines;
    uint32_t flags;       /* CACHE_FLAG_* */
    uint32_t level;
};

#define CACHE_FLAG_INSTR 0x1u
#define CACHE_FLAG_DATA  0x2u

/* The time record: uptime and the time-of-day adjustment, both in nanoseconds. */
struct qtime_entry {
    volatile uint64_t nsec;              /* uptime */
    volatile uint64_t nsec_tod_adjust;   /* time of day = nsec + nsec_tod_adjust */
    volatile uint64_t nsec_stable;       /* second copy of nsec when QTIME_FLAG_CHECK_STABLE is set */
    uint32_t nsec_inc;                   /* nanoseconds per clock tick; 0: ask the kernel */
    uint32_t flags;
};

#define QTIME_FLAG_CHECK_STABLE 0x4u

struct syspage_entry {
    uint32_t num_cpu;                    /* CPUs this process may run on */
    uint32_t cpu_data_cache;             /* first data cache of CPU 0, or SYSPAGE_CACHE_END */
    uint32_t num_cacheattr;
    struct cacheattr_entry cacheattr[SYSPAGE_CACHE_MAX];
    struct qtime_entry *qtime;
    uint32_t srvconn_max;                /* server connection ids a process may have (sizes the OCB cache) */
};

/*
 * Filled on first use. The time record (the one `qtime` points at) is the process's: every call of
 * plat_syspage() or plat_qtime() refreshes it from the host's clocks. A reader calls plat_qtime()
 * and reads the fields with atomic loads, nsec first and nsec_stable last: when the two agree the
 * adjustment read between them belongs to the same refresh (QTIME_FLAG_CHECK_STABLE is set).
 * nsec_inc is the monotonic clock's resolution.
 */
const struct syspage_entry *plat_syspage(void);
struct qtime_entry *plat_qtime(void);    /* refreshes and returns the time record */

#define PLAT_SRVCONN_MAX 1024            /* srvconn_max on this host */

#ifdef __cplusplus
}
#endif

#endif
