/*
 * stk_ctl: the single stack-control record, exported to modules. Field order follows the
 * stack's design; words that hold addresses are pointer-sized.
 */
#ifndef SYS_KERN_STK_CTL_H
#define SYS_KERN_STK_CTL_H

#include <stddef.h>
#include <stdint.h>
#include <pthread.h>
#include "plat/kernel.h"
#include "sys/kern/exclusion.h"

#ifdef __cplusplus
extern "C" {
#endif

struct korvan_self;
struct lwp;
struct mbuf;
struct work_thread;
struct intrq;

/* One {first, last} pair of the run queue per priority. */
struct runq_pri {
    struct lwp *first;
    struct lwp *last;
};

/* The records every proc shares (stand-ins for the process and its limits). */
struct proc_shared {
    uint32_t p_flags;
    uint32_t p_pid;
    uint64_t p_msgsnd;    /* messages sent on sockets */
    uint64_t p_msgrcv;    /* messages received from sockets */
};
struct plimit_shared {
    uint32_t pl_words[8];
};

struct stk_ctl {
    struct korvan_self *selfp;        /*  1 */
    int32_t  cache;                   /*  2 packet-buffer caching switch */
    int32_t  recv_max;                /*  3 clusters of the receive vector */
    int32_t  recv_avail;              /*  4 clusters now filled */
    iov_t   *recv_iov;                /*  5 */
    struct mbuf **recv_mbuf;          /*  6 one entry per cluster and one more */
    int32_t  recv_start;              /*  7 index of the first filled cluster */
    struct lwp *proc_reserved;        /*  8 proc reserved for the next receive */
    struct lwp *proc_recv;            /*  9 proc that received the last message */
    int32_t  chid;                    /* 10 stack channel */
    int32_t  coid;                    /* 11 self connection (side channel) */
    void    *dpp;                     /* 12 dispatch handle */
    int32_t  timer_id;                /* 13 the 50 ms timer */
    int32_t  fastforward;             /* 14 */
    size_t   stacksize;               /* 15 proc stack size */
    int32_t  rx_prio;                 /* 16 */
    int32_t  nprocblocks_max;         /* 17 */
    int32_t  nprocblocks;             /* 18 */
    void    *procblocks;              /* 19 table of {procs, stacks} pairs */
    struct lwp *proc0;                /* 20 */
    struct lwp *freeprocs;            /* 21 */
    int32_t  nprocs;                  /* 22 procs made */
    int32_t  nprocs_used;             /* 23 procs in use */
    int32_t  threads_min;             /* 24 */
    int32_t  threads_incr;            /* 25 */
    int32_t  threads_max;             /* 26 */
    int32_t  ncore;                   /* 27 receive threads */
    int32_t  ncore_target;            /* 28 */
    int32_t  noob;                    /* 29 out-of-band threads */
    int32_t  noob_max;                /* 30 */
    int32_t  nslots;                  /* 31 per-thread slots of the bridge and flow cache */
    int32_t  ntracked;                /* 32 */
    int32_t  nuntracked;              /* 33 */
    int32_t  nwork;                   /* 34 size of the work-record table */
    struct work_thread **work;        /* 35 indexed by thread id minus 2 */
    int32_t  quiesce_depth;           /* 36 */
    ex_lock_t stk_ex;                 /* 37 the stack-context lock */
    int32_t  stack_held;              /* 38 */
    int32_t  recv_waiting;            /* 39 a thread is receiving on the stack channel */
    int32_t  msg_pending;             /* 40 a received message waits for the holder */
    ex_lock_t pkt_ex;                 /* 41 the work-list lock */
    struct intrq *pkt_worklist;       /* 42 head of the work list of protocol input queues */
    pthread_key_t work_key;           /* 43 */
    struct runq_pri *runq;            /* 44 one pair per priority 0..nw_max_prio */
    struct lwp *runq_head;            /* 45 lowest priority end */
    struct lwp *runq_tail;            /* 46 highest priority end: procs are taken from here */
    struct proc_shared proc_rec;      /* 47 */
    struct plimit_shared limit_rec;
    struct plat_event timer_event;    /* 48 pulse code 7 to the self connection */
    int32_t  timer_pulse_prio;        /* 49 */
};

extern struct stk_ctl stk_ctl;
/* The largest of the maximum priorities of FIFO, round robin and other. */
extern int nw_max_prio;

/* Defaults of the start (the stack initialisation may change them). */
#define STK_RX_PRIO_DEFAULT  21
#define STK_NOOB_MAX         2

#ifdef __cplusplus
}
#endif

#endif
