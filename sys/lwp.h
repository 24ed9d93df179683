/*
 * Procs: the request contexts that carry client messages, each on its own stack, switched by
 * the holder of the stack context. Field order follows the stack's design.
 */
#ifndef SYS_LWP_H
#define SYS_LWP_H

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

/* Saved registers of a proc that is not running (see sys/context_switch.S). */
struct jmp_ctx {
    uint64_t regs[8];          /* rsp, rbp, rbx, r12-r15, resume address */
    uint32_t mxcsr;
    uint16_t x87cw;
    uint16_t pad;
    void    *fiber;            /* sanitizer fiber state */
};

struct lwp {
    struct lwp  *l_sleep_next;     /* sleep queue; also the free-list link */
    struct lwp **l_sleep_back;
    struct lwp  *l_run_next;       /* run queue; also the list of procs blocked on a file */
    struct lwp **l_run_back;
    int32_t      l_priority;       /* the client's priority for a request */
    struct file *l_fp;             /* the file this proc is blocked on, or null */
    int32_t      l_wakeval;        /* what the sleep or switch returns */
    uint32_t     l_stat;           /* LS* */
    struct kauth_cred *l_cred;     /* credential that authorisation consults and new files take */
    uintptr_t    l_req_word1;
    const void  *l_wchan;          /* wait channel */
    struct callout *l_tsleep;      /* the sleep time-out */
    const char  *l_wmesg;          /* wait message */
    struct kauth_cred *l_cred2;
    void        *l_proc;           /* the shared process record */
    void        *l_limit;          /* the shared limits record */
    struct lwp  *l_self;           /* with l_segflg, the space record of a request's uio */
    uint32_t     l_segflg;         /* 1: the client message; copy flags 4, 8, 0x10 */
    uintptr_t    l_req_word2;
    void        *l_stackbase;      /* first word holds the guard value */
    size_t       l_offset;         /* running offset into the client's message */
    int32_t      l_pnum;           /* proc number (0 for proc0) */
    int32_t      l_msgtype;        /* current message type (0 idle, 0x107 for a pulse) */
    struct mbuf *l_held;           /* received clusters held for the request */
    resmgr_context_t l_ctp;        /* the framework's request context */
    uintptr_t    l_req_words[3];
    struct jmp_ctx l_jmp;
};

extern struct lwp *curlwp;

/* A blocking operation, run on the main thread while the requesting proc sleeps. */
struct blockop {
    void (*bo_complete)(void *arg);
    void  *bo_complete_arg;
    int  (*bo_func)(void *arg);
    void  *bo_arg;
    int    bo_prio;
};

#ifdef __cplusplus
}
#endif

#endif
