/*
 * Dispatch handles, their receive contexts and thread pools: the framework's own way of
 * receiving messages on a channel and serving them (plat/resmgr.h). A server that receives by
 * itself (the networking manager's receive loops) needs only _dispatch_create and calls
 * _resmgr_handler per message.
 */
#ifndef PLAT_DISPATCH_H
#define PLAT_DISPATCH_H

#include <pthread.h>
#include "plat/resmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A context of the dispatch's own: a resmgr_context_t with nparts_max reply pieces and a
 * receive buffer of msg_max_size bytes behind it. */
typedef resmgr_context_t dispatch_context_t;

/* A dispatch handle on a new channel that asks for unblock and disconnect pulses; NULL with errno. */
dispatch_t *dispatch_create(void);
/* A dispatch handle on the caller's channel chid (flags: 0). NULL with errno. */
dispatch_t *_dispatch_create(int chid, unsigned flags);
/* Detaches every attach of the handle; destroys the channel when dispatch_create made it. */
int dispatch_destroy(dispatch_t *dpp);
/* The channel the handle receives on. */
int dispatch_chid(const dispatch_t *dpp);

/* A receive context sized for the handle's attaches (at least 2048 bytes, 8 reply pieces). */
dispatch_context_t *dispatch_context_alloc(dispatch_t *dpp);
void dispatch_context_free(dispatch_context_t *ctp);
/* Waits for the next message or pulse; returns ctp, or NULL with errno (the channel went:
 * ESRCH; a signal: EINTR). */
dispatch_context_t *dispatch_block(dispatch_context_t *ctp);
/* Serves what dispatch_block received (_resmgr_handler); 0, or -1 when it could not be answered. */
int dispatch_handler(dispatch_context_t *ctp);

/* A handler for pulses of one code (not the unblock and disconnect pulses, which the framework
 * serves itself; of the layer's own codes only PULSE_CODE_RING). Returns 0 or -1 with errno. */
int dispatch_pulse_attach(dispatch_t *dpp, int code,
                          int (*func)(resmgr_context_t *ctp, int code, union sigval value, void *handle),
                          void *handle);

/*
 * Thread pools: threads that each block for a message (block_func) and serve it (handler_func),
 * kept between lo_water and hi_water waiting threads and at most `maximum` in all; a pool adds
 * `increment` threads when fewer than lo_water wait, and a thread that finds more than hi_water
 * waiting ends after its message.
 */
typedef struct _thread_pool_attr {
    void *handle;                                     /* the dispatch handle */
    dispatch_context_t *(*block_func)(dispatch_context_t *ctp);
    void (*unblock_func)(dispatch_context_t *ctp);    /* unused: threads end at destroy */
    int (*handler_func)(dispatch_context_t *ctp);
    dispatch_context_t *(*context_alloc)(dispatch_t *dpp);
    void (*context_free)(dispatch_context_t *ctp);
    pthread_attr_t *attr;                             /* thread attributes, or NULL */
    unsigned short lo_water;
    unsigned short increment;
    unsigned short hi_water;
    unsigned short maximum;
    unsigned reserved[8];
} thread_pool_attr_t;

typedef struct _thread_pool thread_pool_t;

#define POOL_FLAG_EXIT_SELF 0x1u   /* thread_pool_start ends the calling thread */
#define POOL_FLAG_USE_SELF  0x2u   /* the calling thread becomes a pool thread (never returns) */

thread_pool_t *thread_pool_create(thread_pool_attr_t *attr, unsigned flags);
/* Starts lo_water threads (at least one); returns 0 at once unless a flag says otherwise. */
int thread_pool_start(void *pool);
/* Ends every thread of the pool (each after the message it serves) and frees it; 0 or -1. */
int thread_pool_destroy(thread_pool_t *pool);
/* Threads now in the pool, and of those the ones waiting for a message. */
int thread_pool_counts(thread_pool_t *pool, int *total, int *waiting);

#ifdef __cplusplus
}
#endif

#endif
