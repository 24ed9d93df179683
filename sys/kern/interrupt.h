/*
 * Interrupt dispatch: the entries drivers register (`ient`), the per-thread interrupt queues
 * (`irupt_core`, one per receive thread and one per out-of-band thread, inside korvan_selfp),
 * and the table of receive queues that take entries (`iinfo`).
 *
 * A driver's interrupt side calls interrupt_queue (or interrupt_queue_deliver, which also sends
 * the pulse); the queue's thread then runs the entry's process operation in thread context,
 * then its enable operation. Queue 0 belongs to whichever thread holds the stack context; its
 * pulse goes to the stack channel.
 */
#ifndef SYS_KERN_INTERRUPT_H
#define SYS_KERN_INTERRUPT_H

#include <stdint.h>
#include "plat/kernel.h"
#include "sys/kern/work_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

struct korvan_self;

/* ient flags */
#define IENT_OOB_HIGH  0x1u    /* run on the high-priority out-of-band thread */
#define IENT_OOB_LOW   0x2u    /* run on the low-priority out-of-band thread */
#define IENT_SINGLE    0x4u    /* run the stack with one receive thread while registered */
/* Set on the quiesce request: once its process operation returned, the entry belongs to the
 * next request and the thread that ran it touches it no more. */
#define IENT_DETACHED  0x80000000u

struct ient {
    struct ient *next;         /* next entry on a queue */
    int32_t  queued;           /* on a queue (guarded by the queue's spin word) */
    int32_t  hits;             /* queue requests that found it already queued */
    int32_t  qidx;             /* queue number; -1 when not on one (and for oob entries with an event) */
    /* Receive work: 0 when not finished (queued again at the tail), else finished. */
    int    (*process)(void *arg, struct work_thread *wtp);
    /* Re-enables the source; the result becomes the running thread's stack-poke flag. */
    int    (*enable)(void *arg);
    void    *arg;
    uint32_t flags;            /* IENT_* */
    struct ient *next_all;     /* list of every registered entry */
};

/* Pulse codes and values of the queues' events. */
#define IRUPT_CODE_CORE   0            /* receive-thread queue (value: queue number) */
#define IRUPT_CODE_OOB    1            /* out-of-band queue (value IRUPT_OOB_DRAIN) or registrant */
#define IRUPT_OOB_DRAIN   ((int)0x80000000)
#define IRUPT_CODE_DEAD   4            /* an entry was queued on the queue of a thread that went */

struct irupt_core {
    struct ient  *head;        /* entry list */
    struct ient **tailp;       /* last entry's next field (the head when empty) */
    volatile uint32_t spin;    /* guards the list, queued flags and notified */
    int32_t  notified;         /* the pulse was sent and the queue not yet drained */
    struct plat_event *evp;    /* event to deliver when the queue becomes busy */
    struct plat_event ev;      /* the queue's own event */
    int32_t  runs;             /* load balancing (receive queues only) */
    int32_t  backlog;
    int32_t  load;
    int32_t  countdown;
    int32_t  backoff;
};

/* Receive queues that take entries, in registration order. */
struct iinfo {
    struct irupt_core **cores; /* capacity = receive-thread target */
    int32_t  cap;
    int32_t  count;
    int32_t  nsingle;          /* registered IENT_SINGLE entries */
    uint32_t rr;               /* round-robin counter */
    int32_t  override_applied;
    int32_t  overrides_defaulted;
};

extern struct iinfo iinfo;
extern struct ient *inter_all;
extern struct plat_event ev_dead_thread;

/* Balancing constants. */
#define IRUPT_WINDOW      128  /* runs per load sample */
#define IRUPT_LOAD_HIGH   306  /* above this a queue looks for a lighter one */
#define IRUPT_BACKOFF_MAX 16

/* Interrupt side: links the entry; the event to deliver when the queue became busy, else null. */
struct plat_event *interrupt_queue(struct korvan_self *selfp, struct ient *ient);
/* interrupt_queue, then delivery of the event it returned (what the platform's ISR path does). */
void interrupt_queue_deliver(struct korvan_self *selfp, struct ient *ient);
/* Sends an event of this process (a pulse to one of its connections). */
int  nw_event_send(const struct plat_event *ev);

/* Stack context only. prio -1: the default. */
int  interrupt_entry_init(struct ient *ient, uint32_t flags, struct plat_event **evp, int prio);
int  interrupt_entry_remove(struct ient *ient, struct plat_event *ev);
/*
 * The channel whose idle receive threads run the entry's queue now: the private interrupt
 * channel for a receive thread's own queue; 0 for queue 0 (the stack context's, served through
 * the interrupt thread's pulse to the stack channel) and for out-of-band entries.
 */
int  interrupt_entry_channel(const struct ient *ient);
/*
 * Lets the receive threads wait on the platform's descriptor source `irq` (plat/irq.h) of the
 * entry themselves: the source joins the wait set of interrupt_entry_channel, so that a ready
 * device wakes the thread that runs its queue directly instead of the interrupt thread, which
 * would wake it in turn (0 there: back to the interrupt thread). *chidp is where the source
 * waits (0: with the interrupt thread); nothing happens when that is still right. An entry
 * moves between queues with the load, so a driver calls this before each unmask, from its
 * enable operation (one at a time for the entry), and at its attach (stack context). 0, or an
 * errno (the source then stays where it was, still served).
 */
int  interrupt_entry_wait_with(struct ient *ient, int irq, int *chidp);

/* Runs the calling thread's queue (on the private interrupt stack when it has one). */
void process_interrupts(struct work_thread *wtp);
/* Returns the queue with its spin word held; release it with irupt_core_release. */
struct irupt_core *process_interrupts_noswitch(struct work_thread *wtp);
static inline void irupt_core_release(struct irupt_core *q) { plat_spin_unlock(&q->spin); }

int  interrupt_thread_reg(struct work_thread *wtp, int core);
void interrupt_thread_dereg(struct work_thread *wtp);
void interrupt_process_dead(struct work_thread *wtp);
/* The survivor of a single-thread entry gives its own queue up and keeps queue 0. */
void interrupt_thread_to_queue0(struct work_thread *wtp);

int  interrupt_pre_main_init(void);
void interrupt_pre_main_fini(void);
int  interrupt_init(void);
void interrupt_fini(void);

/* The queue record of a number (korvan_selfp's table). */
struct irupt_core *irupt_core_of(int qidx);
/* Sets up an empty queue record. */
void irupt_core_reset(struct irupt_core *q);

/*
 * One balancing window of queue q (called at its 128th run): updates the load and, when q is
 * overloaded and a lighter receive queue exists, returns it; else null.
 */
struct irupt_core *interrupt_balance_window(struct irupt_core *q, const struct iinfo *ii);

#ifdef __cplusplus
}
#endif

#endif
