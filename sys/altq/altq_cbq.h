/*
 * Class-based queueing: the link-sharing engine on a send queue, with classes a client makes
 * through the "cbq" device (or a packet-filter module through its queue records),
 * packets classified by the filter table, a queue-id tag or the default class.
 */
#ifndef SYS_ALTQ_ALTQ_CBQ_H
#define SYS_ALTQ_ALTQ_CBQ_H

#include "sys/altq/altq.h"
#include "sys/altq/altq_classify.h"
#include "sys/altq/altq_rmclass.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CBQ_MAX_CLASSES 256

typedef struct cbq_state {
    struct cbq_state *cbq_next;
    int cbq_qlen;
    struct rm_class *cbq_class_tbl[CBQ_MAX_CLASSES];
    struct rm_ifdat ifnp;
    struct callout cbq_callout;
    struct acc_table cbq_classifier;
    struct ifq *cbq_ifq;
} cbq_state_t;

int cbq_pfattach(struct pf_queue_spec *a);
int cbq_add_altq(struct pf_queue_spec *a);
int cbq_remove_altq(struct pf_queue_spec *a);
int cbq_add_queue(struct pf_queue_spec *a);
int cbq_remove_queue(struct pf_queue_spec *a);
int cbq_getqstats(struct pf_queue_spec *a, void *ubuf, int *nbytes);

/* The class of a handle, or null. */
struct rm_class *cbq_class_of(cbq_state_t *cbqp, uint32_t handle);

#ifdef __cplusplus
}
#endif

#endif
