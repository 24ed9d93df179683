/*
 * Private messages of the networking manager (manager id 6): socket options in 16- and 32-bit
 * forms, the exported-statistics lookup and sysctl. Stack context only.
 */
#ifndef SYS_FRONTEND_MSG_PRIVATE_H
#define SYS_FRONTEND_MSG_PRIVATE_H

#include "plat/resmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct file;

/* The I/O handler of private messages. */
int tcpip_msg(resmgr_context_t *ctp, io_msg_t *msg, struct file *fp);

#ifdef __cplusplus
}
#endif

#endif
