/*
 * Copies between stack memory and a client's message, for every part that serves a request.
 *
 * A client's "addresses" are offsets into its own message: a stack address inside the proc's
 * received message buffer stands for the same offset of the client's message. copyin and
 * copyout move bytes between such an address and stack memory: from or into the received
 * buffer for what it holds, from or to the client (MsgRead_r, MsgWrite_r) for the rest.
 *
 * Ioctl arguments that hold pointers of the client's are never dereferenced: the client asks
 * first (DCMD_EMBED_QUERY) where each embedded region is, and ioctl_getptrembed answers with
 * {offset, length} pairs in its message. Stack context only; the proc is curlwp.
 */
#ifndef SYS_KERN_COPY_H
#define SYS_KERN_COPY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copy flags in the proc's segment word (l_segflg), each consumed by the next copy. */
#define LCOPY_NOLOCAL 0x04u /* copyout: write everything to the client, nothing into the buffer */
#define LCOPY_PLAIN   0x08u /* a plain copy between stack addresses */
#define LCOPY_BOUNDED 0x10u /* check against the client's send length or reply-buffer size */
#define LCOPY_FLAGS   (LCOPY_NOLOCAL | LCOPY_PLAIN | LCOPY_BOUNDED)

/* 0, EFAULT (below the message), EMSGOVERRUN (bounded copy past the client's buffer) or the
 * error of the client transfer. */
int copyin(const void *uaddr, void *kaddr, size_t len);
int copyout(const void *kaddr, void *uaddr, size_t len);

/* The stack address that stands for offset `off` of the current client's message (what a
 * pointer field of an ioctl argument holds), or null outside a request. */
void *client_addr(uint32_t off);

/*
 * Answers an embedded-pointer query: the pair {ptr, len} at offset 32 of the client's message
 * and zero pairs behind it for the other count - 1 entries (as many as its reply buffer takes).
 * The first copy error, or 0.
 */
int ioctl_getptrembed(void *msg, uint32_t ptr, uint32_t len, int count);
/* The pair {ptr, len} at offset 32 + 8 x index; EINVAL for a negative index. */
int ioctl_getoneptrembed(void *msg, uint32_t ptr, uint32_t len, int index);

#ifdef __cplusplus
}
#endif

#endif
