/*
 * The link-sharing class engine behind CBQ: a tree of classes that share a link, scheduled by
 * priority and, inside a priority, by weighted or packet round robin; an idle-time estimator
 * per class decides whether the class is over its share, and a class over its share borrows
 * from its ancestors or is suspended until its callout restarts it.
 *
 * Time values are the machine clock's (altq_microtime), microseconds; differences are capped
 * at two seconds. Enqueue, dequeue and accounting run under the send-queue lock; creating,
 * modifying and deleting classes run in the stack context with that lock taken by the caller.
 */
#ifndef SYS_ALTQ_ALTQ_RMCLASS_H
#define SYS_ALTQ_ALTQ_RMCLASS_H

#include <stdint.h>

#include "sys/altq/altq_classq.h"
#include "sys/altq/altq_red.h"
#include "sys/altq/altq_rio.h"
#include "sys/kern/callout.h"
#include "sys/kern/kern_time.h"
#include "sys/netif/ifq.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RM_MAXPRIO 8
#define RM_MAXQUEUED 1
#define RM_MAXDEPTH 32
#define RM_NS_PER_SEC 1000000000
/* The link speeds a class may be given: 1 to 10^9 nanoseconds a byte (8 Gbit/s to 1 byte/s). */
#define RM_NS_PER_BYTE_MAX 1000000000u

/* Class flags of the engine (the client's CBQ flags). */
#define RMCF_RED       0x0001
#define RMCF_ECN       0x0002
#define RMCF_RIO       0x0004
#define RMCF_FLOWVALVE 0x0008
#define RMCF_CLEARDSCP 0x0010
#define RMCF_BORROW    0x0020
#define RMCF_WRR       0x0100
#define RMCF_EFFICIENT 0x0200

struct rm_class;
struct rm_ifdat;

struct rm_class_stats {
    uint32_t handle;
    uint32_t depth;
    struct pktcnt xmit_cnt;
    struct pktcnt drop_cnt;
    uint32_t over;
    uint32_t borrows;
    uint32_t overactions;
    uint32_t delays;
};

typedef void (*rm_overlimit_fn)(struct rm_class *cl, struct rm_class *borrow);

typedef struct rm_class {
    class_queue_t *q_;
    struct rm_ifdat *ifdat_;
    int pri_;
    int depth_;
    uint32_t ns_per_byte_;
    int64_t allotment_; /* bytes a second */
    int w_allotment_;   /* the WRR round's bytes */
    int bytes_alloc_;
    int avgidle_;
    int maxidle_;
    int minidle_;
    int offtime_;
    int sleeping_;
    int qthresh_;
    int leaf_;
    struct rm_class *children_;
    struct rm_class *next_; /* sibling */
    struct rm_class *peer_; /* next in the priority's ring */
    struct rm_class *borrow_;
    struct rm_class *parent_;
    rm_overlimit_fn overlimit;
    red_t *red_;
    rio_t *rio_;
    int flags_;
    int last_pkttime_;
    struct timeval undertime_; /* seconds 0: no limit */
    struct timeval last_;
    struct timeval overtime_;
    struct callout callout_;
    struct rm_class_stats stats_;
} rm_class_t;

struct rm_ifdat {
    int queued_;
    int efficient_;
    int wrr_;
    uint32_t ns_per_byte_;
    int maxqueued_;
    int maxpkt_;
    int qi_;
    int qo_;
    struct rm_class *active_[RM_MAXPRIO];
    int na_[RM_MAXPRIO];
    int num_[RM_MAXPRIO];
    int64_t alloc_[RM_MAXPRIO];
    int64_t M_[RM_MAXPRIO];
    struct ifq *ifq_;
    struct rm_class *default_;
    struct rm_class *root_;
    struct rm_class *ctl_;
    void (*restart)(struct ifq *);
    struct rm_class *borrowed_[RM_MAXQUEUED];
    struct rm_class *class_[RM_MAXQUEUED];
    int curlen_[RM_MAXQUEUED];
    struct timeval now_[RM_MAXQUEUED];
    int is_overlimit_[RM_MAXQUEUED];
    int cutoff_;
    struct timeval ifnow_;
    int maxiftime_;
    struct rm_class *pollcache_;
};

int rmc_init(struct ifq *ifq, struct rm_ifdat *ifd, uint32_t nsecPerByte, void (*restart)(struct ifq *), int maxq,
             int maxqueued, uint32_t maxidle, int minidle, uint32_t offtime, int flags);
struct rm_class *rmc_newclass(int pri, struct rm_ifdat *ifd, uint32_t nsecPerByte, rm_overlimit_fn action, int maxq,
                              struct rm_class *parent, struct rm_class *borrow, uint32_t maxidle, int minidle,
                              uint32_t offtime, int pktsize, int flags);
int rmc_modclass(struct rm_class *cl, uint32_t nsecPerByte, int maxq, uint32_t maxidle, int minidle, uint32_t offtime,
                 int pktsize);
void rmc_delete_class(struct rm_ifdat *ifd, struct rm_class *cl);
/* 0 queued; -1 a packet dropped (the arriving one, or the oldest on overflow), counted in the
 * class's drop counters. */
int rmc_queue_packet(struct rm_class *cl, struct mbuf *m, struct altq_pktattr *pa);
struct mbuf *rmc_dequeue_next(struct rm_ifdat *ifd, int op);
void rmc_update_class_util(struct rm_ifdat *ifd);
void rmc_delay_action(struct rm_class *cl, struct rm_class *borrow);
void rmc_dropall(struct rm_class *cl);
int64_t rmc_get_weight(struct rm_ifdat *ifd, int pri);
int rmc_under_limit(struct rm_class *cl, struct timeval *now);
void rmc_root_overlimit(struct rm_class *cl, struct rm_class *borrow);
/* The restart callout's work (tests call it as the callout would). */
void rmc_restart(void *arg);

/* The capped difference a - b of two time values, in microseconds. */
int rm_tv_delta(const struct timeval *a, const struct timeval *b);
/* t + delta microseconds. */
void rm_tv_add(const struct timeval *t, int64_t delta, struct timeval *out);
/* The fast nanoseconds-to-microseconds conversion of packet times. */
static inline int64_t rm_ns_to_us(int64_t t)
{
    return (t >> 10) + (t >> 16) + (t >> 17);
}

#ifdef __cplusplus
}
#endif

#endif
