/*
 * The resource-manager framework: paths attached in the path space, the connect and I/O
 * function tables that serve them, and the request context a handler runs with.
 * (The framework itself is built on the message passing of plat/kernel.h.)
 */
#ifndef PLAT_RESMGR_H
#define PLAT_RESMGR_H

#include <stddef.h>
#include <stdint.h>
#include "plat/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _dispatch dispatch_t;

/* The request context a handler is given (one is embedded in each of the stack's procs). */
typedef struct _resmgr_context {
    int              rcvid;
    struct _msg_info info;
    void            *msg;           /* the received message */
    dispatch_t      *dpp;
    int              id;            /* link id the message arrived on */
    unsigned         tid;
    size_t           msg_max_size;  /* bytes of the message available at msg */
    long             status;        /* reply status */
    size_t           offset;        /* offset of this message within the client's send data */
    size_t           size;          /* bytes valid at msg */
    iov_t            iov[1];        /* reply vector (handlers may use more behind it) */
} resmgr_context_t;

#ifdef __cplusplus
}
#endif

#endif
