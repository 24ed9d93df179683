/*
 * Strict priority queueing: up to 16 classes, one per priority, and dequeue always serves
 * the highest priority that has packets. Classes are drop-tail queues, or RED or RIO.
 */
#ifndef SYS_ALTQ_ALTQ_PRIQ_H
#define SYS_ALTQ_ALTQ_PRIQ_H

#include "sys/altq/altq.h"
#include "sys/altq/altq_classify.h"
#include "sys/altq/altq_red.h"
#include "sys/altq/altq_rio.h"

#ifdef __cplusplus
extern "C" {
#endif

struct priq_if;

struct priq_class {
    uint32_t cl_handle;
    class_queue_t *cl_q;
    red_t *cl_red;
    rio_t *cl_rio;
    int cl_pri;
    int cl_flags;
    struct priq_if *cl_pif;
    uint32_t cl_period;
    struct pktcnt cl_xmitcnt;
    struct pktcnt cl_dropcnt;
};

struct priq_if {
    struct priq_if *pif_next;
    struct ifq *pif_ifq;
    uint32_t pif_bandwidth;
    int pif_maxpri; /* -1: none */
    struct priq_class *pif_default;
    struct priq_class *pif_classes[PRIQ_MAXPRI];
    struct acc_table pif_classifier;
};

int priq_pfattach(struct pf_queue_spec *a);
int priq_add_altq(struct pf_queue_spec *a);
int priq_remove_altq(struct pf_queue_spec *a);
int priq_add_queue(struct pf_queue_spec *a);
int priq_remove_queue(struct pf_queue_spec *a);
int priq_getqstats(struct pf_queue_spec *a, void *ubuf, int *nbytes);

#ifdef __cplusplus
}
#endif

#endif
