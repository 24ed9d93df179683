/*
 * Procs: the request contexts that carry client messages, each on its own stack, switched by
 * the holder of the stack context. Field order follows the stack's design; words that hold
 * addresses are pointer-sized.
 */
#ifndef SYS_KERN_LWP_H
#define SYS_KERN_LWP_H

#include <stddef.h>
#include <stdint.h>
#include "plat/resmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct file;
struct kauth_cred;
struct mbuf;
struct callout;

/* Proc states (the top bit marks a sleep with a time-out). */
#define LSFREE     0
#define LSRUN      1
#define LSSLEEP    2
#define LSRUNNABLE 3
#define LSNEW      4
#define LSTIMEOUT  0x80000000u
#define LSNORESTART   0x40000000u /* asleep in a wait that a restarting handler ends (PNORESTART) */
#define LSSTATE(stat) ((stat) & ~(LSTIMEOUT | LSNORESTART))

/* Wake values: what a sleep or a switch returns besides a waker's own value. */
#define LWAKE_WOKEN    0
#define LWAKE_TIMEDOUT 11    /* EAGAIN */
#define LWAKE_UNBLOCK  4     /* EINTR: the client asked to be unblocked */
#define LWAKE_CLOSED   9     /* EBADF: the file was closed */
/* Given to unblock() only: the client ran a handler that restarts calls. A timed sleep (a
   socket's send or receive timeout) or one marked PNORESTART ends with EINTR, since a socket
   call with a timeout is never restarted; any other goes on, as the restarted call would wait
   again. */
#define LWAKE_RESTART  (-1)
#define LWAKE_PACKETS  100   /* proc0 only: packets wait on the work list */

/* Parts of a request's reply vector: the context's own piece and those right behind it. */
#define LWP_REPLY_PARTS 8

/* Segment word of a request's space record (low bits) and the copy flags beside it. */
#define LSEG_CLIENT 1u       /* the pieces lie in the proc's client message */
#define LSEG_LOCAL  2u       /* the pieces lie in stack memory */

/*
 * Saved state of a proc that is not running. The switch routine (sys/kern/context_switch.S) keeps
 * the callee-saved registers, MXCSR and the x87 control word on the proc's own stack and only
 * the stack pointer here; the rest is for starting a proc and for the sanitizers.
 */
struct jmp_ctx {
    void   *sp;                /* saved stack pointer (top of the saved frame) */
    void  (*start)(void *);    /* what a new proc runs ... */
    void   *start_arg;         /* ... and with what */
    const void *stack_lo;      /* bounds of the stack this context runs on */
    size_t  stack_size;
    void   *asan_fake;         /* AddressSanitizer: fake-stack state while switched away */
    void   *tsan_fiber;        /* ThreadSanitizer: the fiber of this context */
};

/* The space record of a uio: {proc, segment}; for a request it is the proc's own pair. */
struct uio_space {
    struct lwp *us_proc;
    uint32_t    us_seg;        /* LSEG_*, with the copy flags 4, 8 and 0x10 above them */
};

struct lwp {
    struct lwp  *l_sleep_next;     /*  1 sleep queue; also the free-list link */
    struct lwp **l_sleep_back;     /*  2 address of the previous next field */
    struct lwp  *l_run_next;       /*  3 run queue; also the list of procs blocked on a file */
    struct lwp **l_run_back;       /*  4 */
    int32_t      l_priority;       /*  5 the client's priority for a request */
    struct file *l_fp;             /*  6 the file this proc works on, or null */
    int32_t      l_wakeval;        /*  7 what the sleep or switch returns (LWAKE_* or a waker's value) */
    uint32_t     l_stat;           /*  8 LS*, with LSTIMEOUT */
    struct kauth_cred *l_cred;     /*  9 credential that authorisation consults and new files take */
    uintptr_t    l_req_word1;      /* 10 */
    const void  *l_wchan;          /* 11 wait channel */
    struct callout *l_tsleep;      /* 12 the sleep time-out */
    const char  *l_wmesg;          /* 13 wait message */
    struct kauth_cred *l_cred2;    /* 14 */
    void        *l_proc;           /* 15 the shared process record */
    void        *l_limit;          /* 16 the shared limits record */
    struct uio_space l_vm;         /* 17, 18 the proc itself and its segment and copy-flag word */
    uintptr_t    l_req_word2;      /* 19 */
    void        *l_stackbase;      /* 20 lowest word of the proc's stack; holds the guard value */
    size_t       l_offset;         /* 21 running offset into the client's message */
    int32_t      l_pnum;           /* 22 proc number (0 for proc0) */
    int32_t      l_msgtype;        /* 23 current message type (0 idle, 0x107 for a pulse) */
    struct mbuf *l_held;           /* 24 received clusters held for the request */
    resmgr_context_t l_ctp;        /* 25 the framework's request context, whose reply vector ... */
    iov_t        l_ctp_iov_more[LWP_REPLY_PARTS - 1];   /* ... goes on here ... */
    uintptr_t    l_req_words[3];   /*    ... and three words of the request layer */
    struct jmp_ctx l_jmp;          /* 26 */
    int32_t      l_unblocked;      /* an unblock's value that came while the proc was not asleep: its next
                                      sleep ends with it at once (0: none; cleared when the request ends) */
    uint32_t     l_wait_uid;       /* the client a counted wait is for (sys/kern/proc_share.h) */
    int32_t      l_wait_pid;
    int32_t      l_wait_counted;   /* 1 while the proc's wait counts against its client's shares */
};

#ifdef __cplusplus
static_assert(offsetof(struct lwp, l_ctp_iov_more) ==
                  offsetof(struct lwp, l_ctp) + offsetof(resmgr_context_t, iov) + sizeof(iov_t),
              "the reply vector continues right behind the context's own piece");
#endif

#define l_self   l_vm.us_proc
#define l_segflg l_vm.us_seg

/* The proc now running in the stack context (null between a proc's end and the next switch). */
extern struct lwp *curlwp;

/* The proc that a request context is embedded in. */
static inline struct lwp *lwp_from_ctp(resmgr_context_t *ctp)
{
    return (struct lwp *)((char *)ctp - offsetof(struct lwp, l_ctp));
}

#ifdef __cplusplus
}
#endif

#endif
