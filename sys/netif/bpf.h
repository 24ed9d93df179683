/*
 * Packet capture: the taps of interfaces and the capture devices /dev/bpf and /dev/bpf0.
 *
 * An interface that can be captured has one tap (bpf_if) per link type; drivers and the
 * interface code feed it through bpf_callout, in whatever tracked thread handles the frame. A
 * client opens a device (each open is a descriptor of its own), binds it to an interface,
 * installs a filter (bpf_filter.h) and reads whole buffers of capture records (bpf_wire.h);
 * it can also write frames to the interface.
 *
 * Capturing threads walk the taps' descriptor lists without a lock: attach and detach quiesce
 * the other threads. bpf_mutex guards every descriptor's buffers, lengths, counts and time-out
 * state. Client requests run in the stack context, and only the stack context wakes readers:
 * other threads queue the descriptor on bpf_wakeq, which one stack-context callback drains.
 */
#ifndef SYS_NETIF_BPF_H
#define SYS_NETIF_BPF_H

#include <stdint.h>

#include "plat/iofunc.h"
#include "plat/resmgr.h"
#include "sys/kern/exclusion.h"
#include "sys/kern/intrq.h"
#include "sys/netif/bpf_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ifnet;
struct mbuf;
struct file;
struct bpf_d;
struct path_info;

/* One tap of an interface for one link type. */
struct bpf_if {
    struct bpf_if *bif_next;        /* on bpf_iflist, newest first */
    struct bpf_d  *bif_dlist;       /* descriptors listening, newest first */
    void         **bif_driverp;     /* holds this tap while a descriptor listens, else null */
    uint32_t       bif_dlt;         /* the link type clients see */
    uint32_t       bif_hdrlen;      /* the capture header length */
    struct ifnet  *bif_ifp;
};

/* Kinds of bpf_callout. */
#define BPF_TAP_MBUF  1   /* (struct mbuf *m) */
#define BPF_TAP_DATA  2   /* (void *data, unsigned dlen, struct mbuf *m): data in front of m */
#define BPF_TAP_AF    3   /* (int af, struct mbuf *m): a 4-byte family word in front */
#define BPF_TAP_ETHER 4   /* (int type, struct mbuf *m): an Ethernet header of zero addresses */

extern struct bpf_if *bpf_iflist;
extern struct bpf_d *bpf_list;
extern ex_lock_t bpf_mutex;
/* Descriptors waiting for a wake-up, under the stack's work-list lock; full: counted drops. */
struct bpf_d;
struct bpf_wakeq {
    struct bpf_d *head, *tail; /* linked through the descriptors' bd_intr_next */
    int32_t len;
    int32_t maxlen;            /* 256 */
    int32_t drops;
};
extern struct bpf_wakeq bpf_wakeq;
extern uint64_t bpf_gstats[BPF_GSTATS_LEN / 8];   /* examined, dropped, captured, then zeros */
extern int bpf_bufsize;                          /* 32768 */
extern int bpf_maxbufsize;                       /* 1 MB; net.bpf.maxbufsize, 32 to 16 MB */

/* For interfaces and drivers. */
struct bpf_if *bpfattach2(struct ifnet *ifp, int dlt, int hdrlen, void **driverp);
void bpfattach(struct ifnet *ifp, int dlt, int hdrlen);
void bpfdetach(struct ifnet *ifp);
void bpf_change_type(struct ifnet *ifp, int dlt, int hdrlen);
/* Taps a packet if a descriptor listens at *driverp (any tracked thread; nothing otherwise). */
void bpf_callout(int kind, void *driverp, ...);
void bpf_mtap(struct bpf_if *bp, struct mbuf *m);
void bpf_mtap2(struct bpf_if *bp, void *data, unsigned dlen, struct mbuf *m);
void bpf_mtap_af(struct bpf_if *bp, uint32_t af, struct mbuf *m);
void bpf_mtap_et(struct bpf_if *bp, uint16_t type, struct mbuf *m);

/* Start-up: the lists and statistics, then the wake-up queue and the lock. */
void bpfilterattach(int n);
int bpf_init(void);

/* The open of /dev/bpf and /dev/bpf0 (the front end's device open). */
int bpf_open(resmgr_context_t *ctp, io_open_t *msg, struct path_info *pi, struct file **fpp);

#ifdef __cplusplus
}
#endif

#endif
