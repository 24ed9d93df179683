/*
 * The simulated radio (nmod-simradio.so, interfaces wsim0, wsim1 ...): an 802.11 device with
 * no hardware. Its medium is UDP: each frame it sends goes, behind a radiotap header (rate,
 * channel, signal), to every peer named in its options (another simulated radio of this or
 * another manager, a test harness, the relay to the Linux peer machine's radios), and each
 * datagram that arrives is a frame heard. Like a radio it hears only its current channel,
 * consumes acknowledgements itself and reports transmit status to its rate control; unlike one,
 * a frame the channel would lose at its rate is still delivered, counted as retried.
 *
 * The datagram socket is the device's "interrupt": its receive work runs on a receive thread,
 * reads frames into mbufs and queues them on the device's input queue; the stack-context holder
 * hands them to the 802.11 layer (which runs only there). The start routine runs in the stack
 * context too (it is moved there when called elsewhere). Every frame sent and heard can be
 * written to a pcap file (radiotap link type) for tshark.
 */
#ifndef DRIVERS_SIMRADIO_SIMRADIO_H
#define DRIVERS_SIMRADIO_SIMRADIO_H

#include <stddef.h>
#include <stdint.h>

#include "drivers/simradio/simradio_options.h"
#include "sys/device/device.h"
#include "sys/device/evcnt.h"
#include "sys/kern/callout.h"
#include "sys/kern/interrupt.h"
#include "sys/kern/intrq.h"
#include "sys/netif/if_ether.h"
#include "sys/wireless/ieee80211_ratectl.h"
#include "sys/wireless/ieee80211_var.h"

struct korvan_self;
struct work_thread;

#define SIMRADIO_RXQ_MAX    256
#define SIMRADIO_FRAME_MAX  4096 /* the largest datagram taken off the medium */
#define SIMRADIO_GROUPQ_MAX 64   /* group frames held while stations sleep */

/* The node record, with the rate-control state of the node. */
struct simradio_node {
    struct ieee80211_node sn_node; /* first: the layer's record */
    struct ieee80211_amrr_node sn_amn;
    struct ieee80211_rssadapt sn_rssadapt;
    uint32_t sn_tx_ok;
    uint32_t sn_tx_retried;
};

struct simradio_softc {
    struct device sc_dev; /* first: the private area begins with the device record */
    struct etherif sc_ec; /* the interface; its softc points back here */
    struct ieee80211com sc_ic;
    struct korvan_self *sc_self;
    struct simradio_config sc_cfg;
    int sc_fd;   /* the medium's datagram socket */
    int sc_pcap; /* the capture file, -1 when none */
    int sc_irq;
    struct ient sc_ient;
    struct intrq sc_rxq; /* frames heard, for the stack context */
    void *sc_sdhook;
    int sc_attached;
    int sc_stopped;
    /* The current channel as the receive work reads it (set in the stack context). */
    uint32_t sc_freq;
    int (*sc_newstate)(struct ieee80211com *ic, enum ieee80211_state nstate, int arg);
    struct callout sc_scan_ch;   /* dwell on a scanned channel */
    struct callout sc_beacon_ch; /* beacons of an access point or IBSS */
    struct callout sc_rate_ch;   /* rate control */
    struct callout sc_ps_ch;     /* a station's doze after idle traffic */
    int sc_dozing;               /* a station in power save, asleep between beacons */
    uint32_t sc_group_until;     /* a dozing station hears group frames until this tick */
    struct ifq sc_groupq;        /* an access point's group frames while stations sleep */
    struct mbuf *sc_beacon;
    struct ieee80211_beacon_offsets sc_bo;
    struct ieee80211_amrr sc_amrr;
    uint16_t sc_beacon_seq;
    int64_t sc_tsf_offset; /* the timer's offset from the host clock (IBSS merges) */
    uint8_t *sc_rxbuf;     /* the receive work's datagram buffer */
    uint8_t *sc_txbuf;     /* the start routine's */
    struct evcnt sc_ev_rx, sc_ev_rxoff, sc_ev_rxerr, sc_ev_rxack, sc_ev_tx, sc_ev_txerr, sc_ev_txretry, sc_ev_beacon,
        sc_ev_doze, sc_ev_rxdoze;
};

static inline struct ifnet *simradio_ifp(struct simradio_softc *sc)
{
    return &sc->sc_ec.ec_if;
}
static inline struct simradio_softc *simradio_sc(struct ifnet *ifp)
{
    return static_cast<struct simradio_softc *>(ifp->if_softc);
}
static inline void simradio_count(struct evcnt *ev)
{
    __atomic_fetch_add(&ev->ev_count, 1, __ATOMIC_RELAXED);
}

/* Receive side (simradio_rx.cpp). */
const struct plat_event *simradio_isr(void *area, int id);
int simradio_rx_process(void *arg, struct work_thread *wtp);
int simradio_rx_enable(void *arg);
void simradio_rx_input(struct mbuf *m);

/* Send side (simradio_tx.cpp): the start routine, a frame onto the medium, beacons. */
void simradio_start(struct ifnet *ifp);
void simradio_transmit(struct simradio_softc *sc, struct mbuf *m, struct ieee80211_node *ni, int rate);
void simradio_beacon(void *arg);
/* The medium's verdict on a unicast frame at a rate: 1 when it got through at the first try. */
int simradio_channel_ok(const struct simradio_softc *sc, int rate);

/* A station's power save (simradio_ps.cpp): begun on association, ended on leaving; traffic
 * sent wakes the radio or keeps it awake; simradio_ps_heard is 1 when a dozing radio did not
 * hear the frame (freed). */
void simradio_ps_begin(struct simradio_softc *sc);
void simradio_ps_end(struct simradio_softc *sc);
void simradio_ps_traffic(struct simradio_softc *sc);
int simradio_ps_heard(struct simradio_softc *sc, struct mbuf *m);
/* An access point's group frames while stations sleep: held (1) until a beacon announces them,
 * then sent after it. */
int simradio_ps_hold_group(struct simradio_softc *sc, struct mbuf *m);
void simradio_ps_release_group(struct simradio_softc *sc);

/* Control (simradio_ctl.cpp). */
int simradio_ioctl(struct ifnet *ifp, unsigned long cmd, void *data);
int simradio_init(struct ifnet *ifp);
void simradio_stop(struct ifnet *ifp, int disable);
void simradio_watchdog(struct ifnet *ifp);
int simradio_newstate(struct ieee80211com *ic, enum ieee80211_state nstate, int arg);
struct ieee80211_node *simradio_node_alloc(struct ieee80211_node_table *nt);
void simradio_newassoc(struct ieee80211_node *ni, int isnew);
void simradio_rate_tick(void *arg);
void simradio_set_freq(struct simradio_softc *sc);
/* The radio's time-synchronisation timer (microseconds), stamped on beacons and probe
 * responses; an IBSS that merges into an older one takes over its timer. */
uint64_t simradio_tsf(const struct simradio_softc *sc);

#endif
