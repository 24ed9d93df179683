/*
 * The Ethernet driver over a Linux TAP device (nmod-ltap.so, interfaces ltap0, ltap1 ...): a
 * real link to the Linux kernel's own stack, for example in a network namespace.
 *
 * The device's "interrupt" is its descriptor becoming readable (and writable after a write
 * found it full). The descriptor waits in the wait set of the channel of the receive threads
 * that run the device's interrupt queue, so the receive thread that wakes for it calls ltap_isr
 * itself (with the option irqthread, or where that cannot be had, the platform's interrupt
 * thread calls it and a pulse wakes a receive thread); ltap_isr queues the device's interrupt
 * entry, and a receive thread then runs the receive work (ltap_rx_process) and the enable
 * operation, which moves the descriptor to the channel of the entry's queue if the entry moved
 * and unmasks it again. Frames are read straight into mbuf
 * clusters; what passes the address filter goes to the interface's input routine
 * (ether_input). Frames to send wait on the interface's send queue; the start routine keeps the
 * start contract and hands them to the device's transmit thread, which writes them (with the
 * option txinline it writes them itself, one thread at a time).
 */
#ifndef DRIVERS_LTAP_LTAP_H
#define DRIVERS_LTAP_LTAP_H

#include <stddef.h>
#include <stdint.h>

#include "drivers/ltap/ltap_filter.h"
#include "drivers/ltap/ltap_options.h"
#include "sys/device/device.h"
#include "sys/device/evcnt.h"
#include "sys/kern/exclusion.h"
#include "sys/kern/interrupt.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/if_media.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct korvan_self;
struct work_thread;

#define LTAP_SNDQ_MAX 256          /* frames waiting to be written */
#define LTAP_FRAME_MAX 65550       /* the largest frame a TAP device carries, and some */
#define LTAP_RX_PIECES 34          /* most buffers a read fills (ltap_rx.cpp takes fewer) */
#define LTAP_TX_PIECES 64          /* a chain of more pieces is made flat for its write */
#define LTAP_TXRING 64             /* frames handed to the transmit thread at a time */
#define LTAP_TX_INLINE_MAX 256     /* frames this small go inline while the thread is idle */

struct ltap_softc {
    struct device sc_dev;          /* first: the private area begins with the device record */
    struct etherif sc_ec;          /* the interface; its softc points back here */
    struct ifmedia sc_media;
    struct korvan_self *sc_self;
    struct ltap_config sc_cfg;
    /* Read by the receive work; changed only with the other threads quiesced. */
    struct ltap_filter sc_filter;
    int sc_fd;                     /* the TAP device */
    int sc_irq;                    /* its descriptor source */
    int sc_wait_chid;              /* the channel the source waits with (0: the interrupt
                                      thread's); moved by the enable operation only */
    struct ient sc_ient;
    /* The receive work's: the buffers the next read fills, in order (a slot that could not be
     * refilled is null and ends the read's room), and whether Linux may hand over frames with
     * checksums left to us and segments joined (off while promiscuous: see ltap_rx.cpp). */
    struct mbuf *sc_rx_piece[LTAP_RX_PIECES];
    int sc_rx_offload;
    void *sc_sdhook;
    int sc_stopped;                /* set by the shutdown hook: nothing more moves */
    int sc_attached;               /* the interface is attached */
    int sc_gone;                   /* the Linux device went away (its namespace was removed):
                                      reads fail for good, so the descriptor stays masked */

    /* Under the interface's send-queue lock: a thread is writing (one at a time). */
    int sc_tx_busy;
    int sc_oactive;                /* the device was full: waiting for it to be writable */
    int sc_watch_write;            /* the descriptor source watches writability too */
    struct mbuf *sc_tx_held;       /* the frame a full device did not take: the next one written */
    char *sc_txbuf;                /* a frame made flat for the write (owned by the writer) */

    /* The transmit thread (unless the option txinline) and its ring. The start routine (in a
     * tracked thread, so that capture sees each frame there) moves frames from the send queue
     * into the ring, one start at a time (sc_tx_busy), and the thread writes them from it,
     * so that Linux's receive inside each write runs beside the stack context instead of in
     * it. Written frames stay in the ring until a start routine frees them (with its thread's
 * caches). A full ring leaves the rest on the send queue with sc_oactive set; the thread then
     * has the receive work restart the start routine as it makes room. The thread sleeps on
     * sc_txt_seq (bumped by every push) while sc_txt_sleeping says so; sc_txt_quit ends it. */
    int sc_txt_on;
    struct mbuf *sc_txr[LTAP_TXRING];
    uint32_t sc_txr_put;           /* pushes so far (the start routine's) */
    uint32_t sc_txr_took;          /* pops so far (the thread's) */
    uint32_t sc_txr_done;          /* frames the thread finished with (written or failed) */
    uint32_t sc_txr_freed;         /* finished frames freed (by a start routine, which has the
                                      thread caches the transmit thread lacks, or by the thread
                                      once it idled) */
    uint32_t sc_txt_seq;
    uint32_t sc_txt_sleeping;
    uint32_t sc_txt_quit;
    uint32_t sc_txt_failed;        /* writes that failed, not yet in the interface's count */
    unsigned long sc_txt_thread;   /* its pthread_t */

    struct evcnt sc_ev_rx, sc_ev_rxerr, sc_ev_rxfilt, sc_ev_tx, sc_ev_txerr;
    struct evcnt sc_ev_rxjoined;   /* frames of several TCP segments taken as one */
    struct evcnt sc_ev_rxfinished; /* checksums completed in software on receive */
    struct evcnt sc_ev_txflat;     /* chains made flat for their write */
};

static inline struct ifnet *ltap_ifp(struct ltap_softc *sc) { return &sc->sc_ec.ec_if; }

/* Receive side (ltap_rx.cpp). */
const struct plat_event *ltap_isr(void *area, int id);
int ltap_rx_process(void *arg, struct work_thread *wtp);
int ltap_rx_enable(void *arg);

/* Frees the clusters the receive work keeps for its next read. */
void ltap_rx_release(struct ltap_softc *sc);

/* Send side (ltap_tx.cpp): the interface's start routine (the start contract), and a restart
 * from the receive work once the device is writable again. */
void ltap_start(struct ifnet *ifp);
void ltap_restart(struct ltap_softc *sc, struct work_thread *wtp);

/* The transmit thread (ltap_txthread.cpp): started at attach (0, or an error: the start
 * routine then writes inline), stopped and joined before the descriptor closes (what its ring
 * still holds is freed). ltap_txthread_push hands it one frame (the start routine's, one at a
 * time); false when the ring is full (the frame stays the caller's). */
int ltap_txthread_start(struct ltap_softc *sc);
void ltap_txthread_stop(struct ltap_softc *sc);

/* Control (ltap_ctl.cpp): ioctl, init, stop, media, and the address filter programmed from
 * the interface's flags and multicast ranges. */
int ltap_ioctl(struct ifnet *ifp, unsigned long cmd, void *data);
int ltap_init(struct ifnet *ifp);
void ltap_stop(struct ifnet *ifp, int disable);
int ltap_media_change(struct ifnet *ifp);
void ltap_media_status(struct ifnet *ifp, struct ifmediareq *req);
void ltap_program_filter(struct ltap_softc *sc);

/* The softc of an attached ltap device, by external name, or null. */
struct ltap_softc *ltap_lookup(const char *xname);

static inline void ltap_count(struct evcnt *ev) { __atomic_fetch_add(&ev->ev_count, 1, __ATOMIC_RELAXED); }

#ifdef __cplusplus
}

/* One frame written (the virtio header first while offload is on): written whole, refused by
 * a full device, or failed (the frame is dropped). */
enum ltap_write_result { LTAP_WRITTEN, LTAP_FULL, LTAP_FAILED };
ltap_write_result ltap_write_frame(struct ltap_softc *sc, struct mbuf *m);
bool ltap_txthread_push(struct ltap_softc *sc, struct mbuf *m);
bool ltap_txthread_full(const struct ltap_softc *sc);
/* The thread finished every frame it was given (for the start routine, one at a time). */
bool ltap_txthread_idle(const struct ltap_softc *sc);
/* Frees the frames the thread finished with (any thread; wtp: the caller's record or null). */
void ltap_txthread_reclaim(struct ltap_softc *sc, struct work_thread *wtp);
#endif

#endif
