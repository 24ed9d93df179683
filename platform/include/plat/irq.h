/*
 * Descriptor-readiness interrupt sources: what stands in for a device's interrupt line when
 * the device is a Linux descriptor (a TAP device, a socket, a pseudo-terminal).
 *
 * A driver attaches a descriptor with a handler. When the descriptor becomes readable (or
 * writable, when asked for), the layer's interrupt thread ("korvan irq") masks the source and
 * calls the handler, as an interrupt would be: briefly, touching nothing but what an interrupt
 * handler may (the stack's interrupt_queue), and returning the event to deliver, or null. The
 * layer delivers that event (a pulse to a connection of this process, or a signal). A source
 * may instead wait in a channel's own wait set (plat_irq_wait_with): the channel's receiving
 * thread then calls the handler the same way. Readiness
 * is level-triggered, so the source stays masked until the driver unmasks it, usually from the
 * enable operation of its interrupt entry once its receive work has drained the descriptor.
 *
 * The plain calls return -1 and set errno on failure; the `_r` forms return -errno.
 */
#ifndef PLAT_IRQ_H
#define PLAT_IRQ_H

#include "plat/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PLAT_IRQ_READ   0x1u    /* readable (or hung up, or in error) */
#define PLAT_IRQ_WRITE  0x2u    /* writable */

/* plat_irq_attach_fd flags */
#define PLAT_IRQ_MASKED 0x1u    /* attach masked: the first unmask arms it */

/* Runs on the interrupt thread with the source masked; returns the event to deliver, or null. */
typedef const struct plat_event *(*plat_irq_handler_t)(void *area, int id);

/*
 * Attaches a descriptor (which stays the caller's: close it only after the detach). events:
 * PLAT_IRQ_READ and/or PLAT_IRQ_WRITE. Returns the source id (> 0). Errors: EINVAL (no
 * handler, no events, unknown flags), EBADF, EPERM (a descriptor epoll cannot watch, such as
 * a regular file), ENOMEM.
 */
int plat_irq_attach_fd(int fd, unsigned events, plat_irq_handler_t handler, void *area, unsigned flags);
int plat_irq_attach_fd_r(int fd, unsigned events, plat_irq_handler_t handler, void *area, unsigned flags);

/* Arms the source again (nothing happens when it is armed). 0, or EINVAL for an unknown id. */
int plat_irq_unmask(int id);
int plat_irq_unmask_r(int id);
/* Masks it until the next unmask. */
int plat_irq_mask(int id);
int plat_irq_mask_r(int id);
/* Changes what is watched (EINVAL for no events); an armed source is re-armed for them. */
int plat_irq_set_events(int id, unsigned events);
int plat_irq_set_events_r(int id, unsigned events);

/*
 * Moves the source into the wait set of channel chid (a channel of this process): the thread
 * that receives on the channel then waits on the descriptor as well, and when it is ready runs
 * the handler itself (with the same guarantees as on the interrupt thread) and delivers its
 * event, so that a ready device costs no wake-up of the interrupt thread and no hand-over to
 * the receiver. chid 0 moves it back to the interrupt thread; a channel's end does so too.
 * 0, or EINVAL (unknown source, negative chid), ESRCH (no such live channel), ENOMEM.
 */
int plat_irq_wait_with(int id, int chid);
int plat_irq_wait_with_r(int id, int chid);

/*
 * Detaches the source. Once it returns, the handler is not running and is never called again
 * for this source (called from the handler itself, it returns while that call goes on).
 */
int plat_irq_detach(int id);
int plat_irq_detach_r(int id);

/* Detaches every source whose handler or area `owned` accepts; returns how many. */
int plat_irq_detach_owned(int (*owned)(const void *addr, void *ctx), void *ctx);

/* Handler calls made so far (all sources), for tests and statistics. */
unsigned long plat_irq_calls(void);

#ifdef __cplusplus
}
#endif

#endif
