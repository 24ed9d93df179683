/*
 * Random early detection: an average of the queue length (fixed point, scaled by 2^12 and the
 * weight) decides early drops or ECN marks between two thresholds. A queue type of the class
 * disciplines (red_addq, red_getq) and a discipline of its own. RIO shares the weight tables,
 * pow_w, drop_early and the statistics record.
 *
 * The average and the scaled thresholds are kept in 64 bits, so long queues and high
 * thresholds never wrap; the statistics show the average within 32 bits.
 */
#ifndef SYS_ALTQ_ALTQ_RED_H
#define SYS_ALTQ_ALTQ_RED_H

#include <stdint.h>

#include "sys/altq/altq_classq.h"
#include "sys/altq/altq_wire.h"
#include "sys/kern/kern_time.h"
#include "sys/netif/ifq.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RED_FP_SHIFT 12 /* fixed point of averages and probabilities */
#define RED_FP_ONE (1 << RED_FP_SHIFT)

/* Packet time bounds (microseconds): what a class's link gives is clamped to these. */
#define RED_PKTTIME_MIN 1
#define RED_PKTTIME_MAX 1000000
/* Bounds of what a client may configure. */
#define RED_THRESH_MAX 65536
#define RED_INVPMAX_MAX 65536
#define RED_WEIGHT_MAX 65536

extern int default_th_min, default_th_max, default_inv_pmax;
extern const int32_t brtt_tab[128];

struct wtab {
    struct wtab *w_next;
    int w_weight;
    int w_param_max;
    int w_refcount;
    int32_t w_tab[32];
};

struct pktcnt {
    uint64_t packets;
    uint64_t bytes;
};

struct flowvalve;

typedef struct red {
    int red_pkttime; /* microseconds */
    int red_flags;
    int red_weight;
    int red_inv_pmax;
    int red_thmin;
    int red_thmax;
    int red_wshift;
    int64_t red_thmin_s;
    int64_t red_thmax_s;
    int64_t red_probd;
    int64_t red_avg; /* scaled by 2^(12 + wshift) */
    int red_count;
    int red_idle;
    int red_old;
    struct wtab *red_wtab;
    struct timeval red_last;
    struct flowvalve *red_flowvalve;
    struct pktcnt xmit_cnt;
    struct pktcnt drop_cnt;
    uint32_t drop_forced;
    uint32_t drop_unforced;
    uint32_t marked_packets;
} red_t;

/* Zero arguments take the defaults; null without memory. */
red_t *red_alloc(int weight, int inv_pmax, int th_min, int th_max, int flags, int pkttime);
void red_destroy(red_t *rp);
/* 0 queued, -1 dropped (the packet is freed). */
int red_addq(red_t *rp, class_queue_t *q, struct mbuf *m, struct altq_pktattr *pa);
struct mbuf *red_getq(red_t *rp, class_queue_t *q);
void red_getstats(red_t *rp, struct redstats *sp);
/* 1 marked (or already marked), 0 not ECN-capable or no usable header. */
int mark_ecn(struct mbuf *m, struct altq_pktattr *pa, int flags);
int drop_early(int64_t fp_len, int64_t fp_probd, int count);
int32_t pow_w(struct wtab *w, int n);
struct wtab *wtab_alloc(int weight);
int wtab_destroy(struct wtab *w);
/* A purged queue is idle from now: the next arrival ages the average. */
void red_purged(red_t *rp);

/* The packet time of a class on a link of `rate` bits a second: microseconds for one MTU
 * (RED's and RIO's idle ageing), bounded; 10^6 when the rate is below 8. */
int altq_pkttime_us(int mtu, uint64_t rate);

/* A class's RED thresholds are shares of its queue limit, which a client sets as high as it
 * likes: the share is taken without overflowing. */
static inline int red_limit_share(int limit, int percent)
{
    return (int)((int64_t)limit * percent / 100);
}

/* The tag a packet filter leaves on a packet: its queue, family and network header. */
struct altq_tag {
    uint32_t qid;
    int32_t af;
    char *hdr;
};

#ifdef __cplusplus
}
#endif

#endif
