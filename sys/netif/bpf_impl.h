/*
 * The capture descriptor and what the tap side and the device side of capture share.
 */
#ifndef SYS_NETIF_BPF_IMPL_H
#define SYS_NETIF_BPF_IMPL_H

#include <stdint.h>
#include <sys/types.h>

#include "plat/iofunc.h"
#include "sys/kern/callout.h"
#include "sys/netif/bpf.h"

#ifdef __cplusplus
extern "C" {
#endif

struct knote;

/* Read time-out states. */
#define BPF_IDLE      0
#define BPF_WAITING   1   /* poll armed the time-out */
#define BPF_TIMED_OUT 2

/* One per open of a capture device. */
struct bpf_d {
    /* Under bpf_mutex. */
    uint8_t  *bd_sbuf;            /* store: captures go here */
    uint8_t  *bd_hbuf;            /* hold: full, waiting for the reader (null when none) */
    uint8_t  *bd_fbuf;            /* free (null while the reader holds the other buffer) */
    uint32_t  bd_slen;
    uint32_t  bd_hlen;
    uint32_t  bd_bufsize;
    struct bpf_if *bd_bif;        /* the tap listened to, or null */
    uint32_t  bd_rtout;           /* read time-out in ticks, 0 none */
    struct bpf_insn *bd_filter;   /* null: take everything */
    uint64_t  bd_rcount;          /* packets seen */
    uint64_t  bd_dcount;          /* dropped: no room */
    uint64_t  bd_ccount;          /* captured */
    uint8_t   bd_promisc;         /* this descriptor put the interface in promiscuous mode */
    uint8_t   bd_state;           /* BPF_IDLE ... */
    uint8_t   bd_immediate;       /* wake the reader on every capture */
    uint32_t  bd_hdrcmplt;        /* written frames carry their own source address */
    uint32_t  bd_seesent;         /* frames the host sends are captured too (default 1) */
    uint32_t  bd_async;           /* signal the owner on every wake-up */
    pid_t     bd_pgid;            /* signal owner (fsetown) */
    int       bd_owner_rcvid;
    struct knote *bd_klist;       /* read-filter notes */
    int       bd_sel;             /* a notify client is armed (cleared at every wake-up) */
    uint32_t  bd_nd;              /* node descriptor of the opening client */
    /* Under the stack's work-list lock: the place on bpf_wakeq. */
    struct bpf_d *bd_intr_next;
    int       bd_queued;
    struct callout bd_callout;    /* the read time-out */
    uint32_t  bd_pid;             /* process id of the latest caller */
    struct bpf_d  *bd_next;       /* on bpf_list, newest first */
    struct bpf_d **bd_prevp;
    struct bpf_d  *bd_tap_next;   /* on the tap's list (changed with the others quiesced) */
    iofunc_notify_t bd_notify[IOFUNC_NOTIFY_COUNT];
};

/* bpf_tap.cpp: the taps' lists, and the wake-up of a reader. */
void bpf_attachd(struct bpf_d *d, struct bpf_if *bp);
void bpf_detachd(struct bpf_d *d);
/* From any tracked thread: at once in the stack context, else through bpf_wakeq. */
void bpf_wakeup(struct bpf_d *d);
/* Off bpf_wakeq (the descriptor goes). */
void bpf_wakeq_remove(struct bpf_d *d);
/* Full hold buffer to free, lengths and counts to 0 (bpf_mutex held). */
void bpf_reset_d(struct bpf_d *d);
/* The store buffer becomes the hold buffer (bpf_mutex held, a free buffer present). */
void bpf_rotate(struct bpf_d *d);

#ifdef __cplusplus
}
#endif

#endif
