/*
 * Hierarchical fair service curves: each class may have a real-time curve (delay and rate for
 * leaves), a link-sharing curve (excess bandwidth divided by virtual time along the tree) and
 * an upper-limit curve. Curves are two-piece linear; internally slopes are bytes a clock tick
 * scaled by 2^24 and their inverses ticks a byte scaled by 2^10, all arithmetic in 64 bits
 * modulo 2^64 on the machine clock.
 */
#ifndef SYS_ALTQ_ALTQ_HFSC_H
#define SYS_ALTQ_ALTQ_HFSC_H

#include <stdint.h>

#include "sys/altq/altq.h"
#include "sys/altq/altq_classify.h"
#include "sys/altq/altq_red.h"
#include "sys/altq/altq_rio.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HFSC_MAX_CLASSES 64
#define HT_INFINITY      0xffffffffffffffffULL
#define SM_SHIFT         24
#define ISM_SHIFT        10

struct internal_sc {
    uint64_t sm1, ism1, dx, dy, sm2, ism2;
};

struct runtime_sc {
    uint64_t x, y;
    uint64_t sm1, ism1, dx, dy, sm2, ism2;
};

struct hfsc_if;

struct hfsc_class {
    uint32_t cl_id;
    uint32_t cl_handle;
    struct hfsc_if *cl_hif;
    int cl_flags;
    struct hfsc_class *cl_parent;
    struct hfsc_class *cl_siblings;
    struct hfsc_class *cl_children;
    class_queue_t *cl_q;
    red_t *cl_red;
    rio_t *cl_rio;
    uint64_t cl_total, cl_cumul, cl_d, cl_e, cl_vt, cl_f, cl_myf, cl_myfadj, cl_cfmin, cl_cvtmin, cl_vtadj, cl_vtoff,
        cl_cvtmax, cl_initvt;
    /* The offsets a new backlog period gives every child of this class, summed; and this class's
     * mark of its parent's sum when its own cl_vtoff was last set. A child's offset is its
     * cl_vtoff plus what the parent's sum gained since its mark (vtoff_of). */
    uint64_t cl_vtoff_sum, cl_vtoff_mark;
    struct internal_sc *cl_rsc, *cl_fsc, *cl_usc;
    struct runtime_sc cl_deadline, cl_eligible, cl_virtual, cl_ulimit;
    uint32_t cl_vtperiod;
    uint32_t cl_parentperiod;
    int cl_nactive;
    /* the active children, by vt */
    struct hfsc_class *cl_act_first, *cl_act_last;
    /* this class in its parent's active list, and in the eligible list */
    struct hfsc_class *cl_act_next, *cl_act_prev;
    struct hfsc_class *cl_el_next, *cl_el_prev;
    int cl_on_actlist;
    int cl_on_ellist;
    struct pktcnt cl_xmitcnt;
    struct pktcnt cl_dropcnt;
    uint32_t cl_period;
};

struct hfsc_if {
    struct hfsc_if *hif_next;
    struct ifq *hif_ifq;
    struct hfsc_class *hif_rootclass;
    struct hfsc_class *hif_defaultclass;
    struct hfsc_class *hif_class_tbl[HFSC_MAX_CLASSES];
    struct hfsc_class *hif_pollcache;
    uint32_t hif_classes;
    uint32_t hif_packets;
    uint32_t hif_classid;
    struct hfsc_class *hif_el_first, *hif_el_last; /* the eligible list, by e */
    struct acc_table hif_classifier;
};

/* The curve arithmetic (exported for tests). */
uint64_t hfsc_seg_x2y(uint64_t x, uint64_t sm);
uint64_t hfsc_seg_y2x(uint64_t y, uint64_t ism);
void hfsc_sc2isc(const struct service_curve *sc, struct internal_sc *isc);
void hfsc_rtsc_init(struct runtime_sc *rtsc, const struct internal_sc *isc, uint64_t x, uint64_t y);
uint64_t hfsc_rtsc_x2y(const struct runtime_sc *rtsc, uint64_t x);
uint64_t hfsc_rtsc_y2x(const struct runtime_sc *rtsc, uint64_t y);
void hfsc_rtsc_min(struct runtime_sc *rtsc, const struct internal_sc *isc, uint64_t x, uint64_t y);
/* Whether a client's curve can be used: 0, or EINVAL (a slope of zero after its first piece, or
 * slopes too small for the clock). */
int hfsc_curve_check(const struct service_curve *sc);

int hfsc_pfattach(struct pf_queue_spec *a);
int hfsc_add_altq(struct pf_queue_spec *a);
int hfsc_remove_altq(struct pf_queue_spec *a);
int hfsc_add_queue(struct pf_queue_spec *a);
int hfsc_remove_queue(struct pf_queue_spec *a);
int hfsc_getqstats(struct pf_queue_spec *a, void *ubuf, int *nbytes);

#ifdef __cplusplus
}
#endif

#endif
