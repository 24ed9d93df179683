/*
 * Client memory and device control.
 *
 * A client's "addresses" are offsets into its own message: a stack address inside the proc's
 * received message buffer stands for the same offset of the client's message. copyin and
 * copyout move bytes between such an address and stack memory: from or into the received
 * buffer for what it holds, from or to the client (MsgRead_r, MsgWrite_r) for the rest.
 *
 * tcpip_devctl decodes device-control messages (the socket calls bind, connect, listen,
 * shutdown and the name calls, descriptor flags and owner, the description text, file-system
 * information and every ioctl); ioctl arguments with embedded pointers answer the query
 * DCMD_EMBED_QUERY with ioctl_getptrembed; the long-argument buffer serves the few commands whose
 * argument is larger than a message. Stack context only.
 */
#ifndef SYS_FRONTEND_DEVCTL_H
#define SYS_FRONTEND_DEVCTL_H

#include <stddef.h>
#include <stdint.h>
#include "plat/resmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct file;
struct lwp;

/* Copy flags in the proc's segment word (l_segflg), each consumed by the next copy. */
#define LCOPY_NOLOCAL 0x04u   /* copyout: write everything to the client, nothing into the buffer */
#define LCOPY_PLAIN   0x08u   /* a plain copy between stack addresses */
#define LCOPY_BOUNDED 0x10u   /* check against the client's send length or reply-buffer size */
#define LCOPY_FLAGS   (LCOPY_NOLOCAL | LCOPY_PLAIN | LCOPY_BOUNDED)

/* 0, EFAULT (below the message), EMSGOVERRUN (bounded copy past the client's buffer) or the
 * error of the client transfer. */
int copyin(const void *uaddr, void *kaddr, size_t len);
int copyout(const void *kaddr, void *uaddr, size_t len);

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
 * replies itself. */
int devctl_crypto(resmgr_context_t *ctp, io_devctl_t *msg, struct file *fp);

/*
 * Answers an embedded-pointer query: the pair {ptr, len} at offset 32 of the client's message
 * and zero pairs behind it for the other count - 1 entries. The first copy error, or 0.
 */
int ioctl_getptrembed(void *msg, uint32_t ptr, uint32_t len, int count);
/* The pair {ptr, len} at offset 32 + 8 x index. */
int ioctl_getoneptrembed(void *msg, uint32_t ptr, uint32_t len, int index);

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
