/*
 * Receive loops and the stack context. Receive threads take turns holding the stack context;
 * the holder runs the clock, client messages, procs and the protocol input queues. At most one
 * thread at a time receives client messages on the stack channel; the others wait for interrupt
 * pulses on the private interrupt channel and run driver receive work.
 */
#ifndef SYS_KERN_RECEIVE_LOOP_H
#define SYS_KERN_RECEIVE_LOOP_H

#include <stdint.h>
#include "sys/kern/stk_ctl.h"
#include "sys/kern/work_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lwp;

/* The first receive thread's argument (start and init function). */
struct rcv_loop_args {
    int         argc;
    char      **argv;
    const char *optstring;     /* "p:P:d:t:vSi:" */
    char       *proto_opts;    /* the tcpip option string, or null */
    int         event_kind;    /* always PEV_PULSE */
    int         threads_given; /* -t was seen */
    const struct rcv_stack_ops *stack_ops;
};

/*
 * The stack's own start and end, which the start gives the first receive thread: the
 * initialisation it runs before its loop, the module loading after it, and the teardown at the
 * orderly shut-down.
 */
struct rcv_stack_ops {
    int  (*init)(char *proto_opts, int argc, char **argv);
    int  (*load_modules)(int argc, char **argv);
    void (*fini)(int stage, int err, const char *name);
};

/* Private interrupt channel record of a receive thread (every one but the first has one). */
struct pii {
    int32_t qidx;
    int32_t chid;              /* the private interrupt channel */
    int32_t coid;              /* side-channel connection carrying this queue's pulses */
    struct pii *next;
};
extern struct pii *pii_list;
/* Frees a thread's private record (its queue's connection); called by the thread clean-up. */
void pii_release(struct work_thread *wtp);
/* The private interrupt channel shared by the receive threads' queues (-1 when none exists). */
extern int pii_chid;

/* Pulse codes on the stack channel. */
#define STK_PULSE_IRUPT     0  /* run interrupt queue 0 */
#define STK_PULSE_SHUTDOWN  2  /* value: the shutdown hand-over record */
#define STK_PULSE_HOSTNAME  3
#define STK_PULSE_DEAD      4
#define STK_PULSE_PKTS      5
#define STK_PULSE_CALLBACK  6  /* value: a struct stk_request */
#define STK_PULSE_TIMER     7

/* A function and its argument to run in stack context (a blockop starts the same way). */
struct stk_request {
    void (*func)(void *arg);
    void  *arg;
};

/* What the holder hands the main thread at shut-down (pulse 2's value). */
struct stk_shutdown {
    int32_t   tid;             /* the holder's thread id (index + 2), 0 until set */
    struct work_thread *wtp;   /* its record, cleaned up by the main thread after the join */
};

int   receive_loop_init(void *arg);
void *receive_loop_multi(void *arg);
void *receive_loop_uni(void *arg);

void  process_msg(struct stk_ctl *sc, struct work_thread *wtp);
int   process_pkts(struct stk_ctl *sc, struct work_thread *wtp);
void  network_read(struct lwp *l, struct stk_ctl *sc);
void  replenish_recv_buf(struct stk_ctl *sc, struct work_thread *wtp);

/* Called with the work-list lock held after queueing packets: releases it, wakes an idle stack. */
void  poke_stack_pkt_q(void);
/* Runs req->func(req->arg) in stack context (pulse 6); 0 or an errno. */
int   stk_context_callback(struct stk_request *req);
void  lowres_log(int no_proc, int no_cluster);


/*
 * The stack context. take and give run with the stack-context lock held (or before any other
 * stack thread exists); a second holder, or a give by a thread that does not hold it, stops
 * the process. The generation counts the takes (tests compare holding periods with it).
 */
void  stk_context_take(struct work_thread *wtp);
void  stk_context_give(struct work_thread *wtp);
uint64_t stk_context_generation(void);
/* 1 when the calling thread holds the stack context. */
int   stk_context_held_by_me(void);
/* Stops the process, naming `what`, when the caller does not hold the stack context. */
void  stk_assert_holder(const char *what);
/* The same check in debug builds only, for hot paths of stack data. */
#ifdef NDEBUG
#define STK_ASSERT_HOLDER(what) ((void)0)
#else
#define STK_ASSERT_HOLDER(what) stk_assert_holder(what)
#endif

#ifdef __cplusplus
}
#endif

#endif
