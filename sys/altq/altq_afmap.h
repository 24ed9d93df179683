/*
 * The flow-to-queue map: per interface, entries that map a flow to a virtual circuit (VPI and
 * VCI), for drivers of circuit-based links. The "afm" device hands its commands to the
 * interface's own ioctl, which is expected to use these functions.
 */
#ifndef SYS_ALTQ_ALTQ_AFMAP_H
#define SYS_ALTQ_ALTQ_AFMAP_H

#include <stdint.h>

#include "sys/altq/altq_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ifnet;

struct afm {
    struct afm *afm_next;
    uint16_t afm_vci;
    uint16_t afm_vpi;
    struct flowinfo afm_flowinfo;
    uint64_t afm_packets;
    uint64_t afm_bytes;
};

struct afm_head {
    struct afm_head *afh_next;
    struct afm *afh_head;
    struct ifnet *afh_ifp;
};

extern struct afm_head *afhead_chain;

/* 0, or ENOMEM: a head for the interface. */
int afm_alloc(struct ifnet *ifp);
/* 0, or -1 without a head. */
int afm_dealloc(struct ifnet *ifp);
/* 0, -1 without a head, EINVAL (flow not IPv4 or IPv6 of length 48) or ENOMEM. */
int afm_add(struct ifnet *ifp, const struct atm_flowmap *flowmap);
void afm_remove(struct ifnet *ifp, struct afm *afm);
int afm_removeall(struct ifnet *ifp);
struct afm *afm_lookup(struct ifnet *ifp, int vpi, int vci);
struct afm *afm_top(struct ifnet *ifp);
struct afm *afm_match(struct ifnet *ifp, const struct flowinfo *flow);

#ifdef __cplusplus
}
#endif

#endif
