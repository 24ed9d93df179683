/*
 * Device control of a file and the long-argument buffer.
 *
 * tcpip_devctl decodes device-control messages (the socket calls bind, connect, listen,
 * shutdown and the name calls, descriptor flags and owner, the description text, file-system
 * information and every ioctl); ioctl arguments with embedded pointers answer the query
 * DCMD_EMBED_QUERY (the parts below reply to it through sys/kern/copy.h); the long-argument
 * buffer serves the few commands whose argument is larger than a message. Stack context only.
 */
#ifndef SYS_FRONTEND_DEVCTL_H
#define SYS_FRONTEND_DEVCTL_H

#include <stddef.h>
#include <stdint.h>
#include "plat/resmgr.h"
#include "sys/kern/copy.h"

#ifdef __cplusplus
extern "C" {
#endif

struct file;
struct lwp;

/*
 * The request preamble of the message handlers that work on a file: the proc's two credential
 * slots take the file's credential (a reference each), the file becomes the proc's current
 * file and, with `claim`, the proc takes the receive cluster its message lies in (so that it
 * stays the proc's while the request sleeps). tcpip_request_end drops the credentials.
 */
void tcpip_request_begin(resmgr_context_t *ctp, struct file *fp, int claim);
void tcpip_request_end(resmgr_context_t *ctp);

/* Device control of a file: the I/O handler of devctl messages. */
int tcpip_devctl(resmgr_context_t *ctp, io_devctl_t *msg, struct file *fp);
/* The crypto device's device control (arguments spanning several receive clusters); it
 * replies itself: the header and as many bytes of the data as the device leaves in the reply
 * header's byte count (at most the message's), from the held chain the device worked on. */
int devctl_crypto(resmgr_context_t *ctp, io_devctl_t *msg, struct file *fp);

/* Argument length and command words of the long-argument buffer. */
#define IOCTL_LONG_LEN 2672
int  ioctl_long_cmd(unsigned long cmd);
/* A copy of the client's argument at uaddr for a long command (length in *lenp), or null
 * (errno EINVAL for another command, or the copy's error). */
void *ioctl_long_alloc(const void *uaddr, unsigned long cmd, size_t *lenp);
void  ioctl_long_free(void *buf);

#ifdef __cplusplus
}
#endif

#endif
