/*
 * The per-connection cache of open control blocks (file records) that the fast path of a
 * request consults before the framework: one entry per server connection id, 20 slots by
 * client connection id.
 */
#ifndef SYS_FRONTEND_OCB_CACHE_H
#define SYS_FRONTEND_OCB_CACHE_H

#include <stdint.h>
#include <sys/types.h>
#include "plat/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OCB_CACHE_COIDS 20

struct ocb_cache_entry {
    uint32_t nd;
    pid_t    pid;
    void    *ocb[OCB_CACHE_COIDS];
};

extern struct ocb_cache_entry *ocb_cache;
extern int ocb_cache_scoid_max;

/* Maps the cache, one entry per server connection id the system page allows: 0 or an errno. */
int msg_init(void);
void msg_fini(void);

/* The entry of a message's server connection, or null when out of range. */
struct ocb_cache_entry *ocb_cache_entry_of(int32_t scoid);
/* The open control block cached for the message's connection, or null. */
void *ocb_local_cache_find(const struct _msg_info *info);

#ifdef __cplusplus
}
#endif

#endif
