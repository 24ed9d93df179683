/*
 * The Ethernet driver over a Linux TAP device (nmod-ltap.so, devices ltap0, ltap1 ...): a real
 * link to the Linux kernel's own stack, for example in a network namespace.
 *
 * The device's "interrupt" is its descriptor becoming readable (and writable after a write
 * found it full): the platform's interrupt thread calls ltap_isr, which queues the device's
 * interrupt entry; a receive thread then runs the receive work (ltap_rx_process) and the
 * enable operation, which unmasks the descriptor again. Frames are read straight into mbuf
 * clusters; what passes the address filter goes to the input hook. Frames to send wait on the
 * device's send queue and are written by one thread at a time.
 *
 * The interface layer is not here yet: the interface record (etherif, ifnet) will follow the
 * device record in the softc, its input routine will take the input hook's place, and its
 * start, ioctl, init and stop operations will call ltap_start and the filter.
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

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct korvan_self;
struct work_thread;

/* Where received frames go: called on the receive thread that ran the receive work, which may
 * not hold the stack context; it owns the mbuf. */
typedef void (*ltap_input_fn)(void *arg, struct mbuf *m, struct work_thread *wtp);

#define LTAP_SNDQ_MAX 256          /* frames waiting to be written */
#define LTAP_FRAME_MAX 65550       /* the largest frame a TAP device carries, and some */

struct ltap_softc {
    struct device sc_dev;          /* first: the private area begins with the device record */
    struct korvan_self *sc_self;
    struct ltap_config sc_cfg;
    struct ltap_filter sc_filter;
    int sc_fd;                     /* the TAP device */
    int sc_irq;                    /* its descriptor source */
    struct ient sc_ient;
    void *sc_sdhook;
    int sc_stopped;                /* set by the shutdown hook: nothing more moves */

    /* Receive: where frames go. Changed only with the other threads quiesced. */
    ltap_input_fn sc_input;
    void *sc_input_arg;

    /* Send queue, under sc_snd_ex; sc_tx_busy: a thread is writing (one at a time). */
    ex_lock_t sc_snd_ex;
    struct mbuf *sc_snd_head;
    struct mbuf **sc_snd_tailp;
    int sc_snd_len;
    int sc_tx_busy;
    int sc_oactive;                /* the device was full: waiting for it to be writable */
    int sc_watch_write;            /* the descriptor source watches writability too */
    char *sc_txbuf;                /* a frame made flat for the write (owned by the writer) */

    struct evcnt sc_ev_rx, sc_ev_rxerr, sc_ev_rxfilt, sc_ev_tx, sc_ev_txerr;
};

/* Receive side (ltap_rx.cpp). */
const struct plat_event *ltap_isr(void *area, int id);
int ltap_rx_process(void *arg, struct work_thread *wtp);
int ltap_rx_enable(void *arg);

/* Send side (ltap_tx.cpp): queues one frame (the chain is consumed) and starts the writer. */
int  ltap_enqueue(struct ltap_softc *sc, struct mbuf *m);
/* Writes what is queued until the queue is empty or the device is full. Any tracked thread. */
void ltap_start(struct ltap_softc *sc);
/* Frees what is queued. */
void ltap_snd_purge(struct ltap_softc *sc);

/* The softc of an attached ltap device, by external name, or null. */
struct ltap_softc *ltap_lookup(const char *xname);

static inline void ltap_count(struct evcnt *ev) { __atomic_fetch_add(&ev->ev_count, 1, __ATOMIC_RELAXED); }

#ifdef __cplusplus
}
#endif

#endif
