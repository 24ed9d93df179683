/*
 * RED with in and out profiles: one queue, three RED estimators by drop precedence (the drop
 * precedence bits of the DS field), so that packets a conditioner marked out of profile are
 * dropped first. A queue type of the class disciplines and a discipline of its own.
 */
#ifndef SYS_ALTQ_ALTQ_RIO_H
#define SYS_ALTQ_ALTQ_RIO_H

#include "sys/altq/altq_red.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RIO_NDROPPREC 3

struct dropprec_state {
    int inv_pmax;
    int th_min;
    int th_max;
    int64_t th_min_s;
    int64_t th_max_s;
    int64_t probd;
    int qlen; /* packets of this precedence and below queued */
    int64_t avg;
    int count;
    int idle;
    int old;
    struct timeval last;
};

typedef struct rio {
    struct dropprec_state rio_precstate[RIO_NDROPPREC];
    int rio_wshift;
    int rio_weight;
    struct wtab *rio_wtab;
    int rio_pkttime;
    int rio_flags;
    uint8_t rio_codepoint;
    uint8_t rio_codepointmask;
    struct redstats q_stats[RIO_NDROPPREC];
} rio_t;

extern struct redparams default_rio_params[RIO_NDROPPREC];

rio_t *rio_alloc(int weight, const struct redparams *params, int flags, int pkttime);
void rio_destroy(rio_t *rp);
int rio_addq(rio_t *rp, class_queue_t *q, struct mbuf *m, struct altq_pktattr *pa);
struct mbuf *rio_getq(rio_t *rp, class_queue_t *q);
void rio_getstats(rio_t *rp, struct redstats *sp);
/* A purged queue holds nothing of any precedence. */
void rio_purged(rio_t *rp);
/* The drop precedence index of a DS byte. */
int rio_dropprec(uint8_t dsfield);

#ifdef __cplusplus
}
#endif

#endif
