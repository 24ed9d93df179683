// The simulated radio's module entry, attach (the 802.11 instance filled the way hardware
// would fill it: channels, rates, capabilities), detach and shutdown hook.
#include "drivers/simradio/simradio.h"
#include "drivers/simradio/simradio_host.h"

#include <cerrno>
#include <initializer_list>
#include <cstdio>
#include <cstring>

#include "plat/irq.h"
#include "sys/kern/clock.h"
#include "sys/kern/hooks.h"
#include "sys/kern/korvan_self.h"
#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/module/module_load.h"
#include "sys/wireless/ieee80211_media.h"

namespace {

// Registers the simulated radio with the module loader and builds up or takes down one instance of
// it. Loading stores the module handle, then dev_attach reaches simradio_attach through
// simradio_ca. Attach goes from options to buffers, sockets, counters and event delivery, and
// brings up the network interface and the 802.11 layer after those. A failure past option parsing
// goes to release, which detach shares and which reads the softc's fields to see what there is to
// undo.
struct korvan_self *self;

int simradio_attach(struct device *, struct device *dev, void *);
int simradio_detach(struct device *dev, int flags);

// The size is that of the whole softc, because attach and detach cast the device pointer they are
// given straight to it.
struct cfattach simradio_ca = {"wsim",  nullptr,         nullptr,         sizeof(struct simradio_softc),
                               nullptr, simradio_attach, simradio_detach, nullptr};

// Raises a flag and tears nothing down. The release store makes the writes done before it visible
// to a thread that reads the flag with acquire order.
void simradio_shutdown(void *arg)
{
    auto *sc = static_cast<struct simradio_softc *>(arg);
    __atomic_store_n(&sc->sc_stopped, 1, __ATOMIC_RELEASE);
}

// Rates count in units of 500 kbit/s: 2 is 1 Mbit/s, 11 is 5.5 and 108 is 54.
constexpr uint8_t kRates11b[] = {2, 4, 11, 22};
constexpr uint8_t kRates11g[] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};
// The basic flag is the top bit of the rate byte, so the first entry is stored as 0x8c, not 12.
// Code that compares rates has to mask it off, as simradio_newassoc does.
constexpr uint8_t kRates11a[] = {
    12 | IEEE80211_RATE_BASIC, 18, 24 | IEEE80211_RATE_BASIC, 36, 48 | IEEE80211_RATE_BASIC, 72, 96, 108};

// N comes from the array's type, so the count and the copy cannot disagree. A longer table must
// still fit rs_rates; the longest here has 12 entries.
template <size_t N>
void set_rates(struct ieee80211_rateset *rs, const uint8_t (&rates)[N])
{
    rs->rs_nrates = static_cast<uint8_t>(N);
    std::memcpy(rs->rs_rates, rates, N);
}

// The channel table: 2.4 GHz channels 1 to 14 (14 11b only, 12 to 14 scanned passively) and
// 5 GHz channels 36 to 48.
void fill_channels(struct simradio_softc *sc)
{
    struct ieee80211com *ic = &sc->sc_ic;
    if (sc->sc_cfg.band_bg) {
        for (unsigned c = 1; c <= 14; c++) {
            uint16_t flags = c == 14 ? IEEE80211_CHAN_B : (IEEE80211_CHAN_B | IEEE80211_CHAN_G);
            if (c >= 12)
                flags |= IEEE80211_CHAN_PASSIVE;
            // The table is indexed by channel number, which lets setup_instance turn cfg->channel
            // into an entry directly. Channel 1 becomes 2412 MHz and 13 becomes 2472, while 14
            // sits apart at 2484.
            ic->ic_channels[c].ic_freq = static_cast<uint16_t>(ieee80211_ieee2mhz(c, IEEE80211_CHAN_2GHZ));
            ic->ic_channels[c].ic_flags = flags;
        }
        set_rates(&ic->ic_sup_rates[IEEE80211_MODE_11B], kRates11b);
        set_rates(&ic->ic_sup_rates[IEEE80211_MODE_11G], kRates11g);
    }
    if (sc->sc_cfg.band_a) {
        // Steps of four give 36, 40, 44 and 48 (5180 to 5240 MHz). The option parser accepts the
        // same four, so a change here has to be made there too.
        for (unsigned c = 36; c <= 48; c += 4) {
            ic->ic_channels[c].ic_freq = static_cast<uint16_t>(ieee80211_ieee2mhz(c, IEEE80211_CHAN_5GHZ));
            ic->ic_channels[c].ic_flags = IEEE80211_CHAN_A;
        }
        set_rates(&ic->ic_sup_rates[IEEE80211_MODE_11A], kRates11a);
    }
}

// There are no hardware queues to load with WME parameters, so the update just reports success.
int wme_update(struct ieee80211com *)
{
    return 0;
}

void counters_attach(struct simradio_softc *sc)
{
    // The device name is the group, which keeps the counters of several units apart.
    const char *g = sc->sc_dev.dv_xname;
    evcnt_attach_dynamic(&sc->sc_ev_rx, EVCNT_TYPE_MISC, nullptr, g, "rx frames");
    evcnt_attach_dynamic(&sc->sc_ev_rxoff, EVCNT_TYPE_MISC, nullptr, g, "rx off channel");
    evcnt_attach_dynamic(&sc->sc_ev_rxerr, EVCNT_TYPE_MISC, nullptr, g, "rx errors");
    evcnt_attach_dynamic(&sc->sc_ev_rxack, EVCNT_TYPE_MISC, nullptr, g, "rx acks");
    evcnt_attach_dynamic(&sc->sc_ev_tx, EVCNT_TYPE_MISC, nullptr, g, "tx frames");
    evcnt_attach_dynamic(&sc->sc_ev_txerr, EVCNT_TYPE_MISC, nullptr, g, "tx errors");
    evcnt_attach_dynamic(&sc->sc_ev_txretry, EVCNT_TYPE_MISC, nullptr, g, "tx retried");
    evcnt_attach_dynamic(&sc->sc_ev_beacon, EVCNT_TYPE_MISC, nullptr, g, "tx beacons");
    evcnt_attach_dynamic(&sc->sc_ev_doze, EVCNT_TYPE_MISC, nullptr, g, "dozes");
    evcnt_attach_dynamic(&sc->sc_ev_rxdoze, EVCNT_TYPE_MISC, nullptr, g, "rx while dozing");
}

void counters_detach(struct simradio_softc *sc)
{
    // This list has to name the same ten counters that counters_attach registers; one left out
    // would stay registered after its softc is gone.
    for (struct evcnt *ev :
         {&sc->sc_ev_rx, &sc->sc_ev_rxoff, &sc->sc_ev_rxerr, &sc->sc_ev_rxack, &sc->sc_ev_tx, &sc->sc_ev_txerr,
          &sc->sc_ev_txretry, &sc->sc_ev_beacon, &sc->sc_ev_doze, &sc->sc_ev_rxdoze})
        evcnt_detach(ev);
}

// Works around the call to ieee80211_ifattach: what the layer reads while attaching is filled in
// before it, and what replaces the layer's defaults is set after it.
void setup_instance(struct simradio_softc *sc)
{
    struct ieee80211com *ic = &sc->sc_ic;
    struct ifnet *ifp = simradio_ifp(sc);
    const struct simradio_config *cfg = &sc->sc_cfg;
    ic->ic_ifp = ifp;
    std::memcpy(ic->ic_myaddr, cfg->mac, IEEE80211_ADDR_LEN);
    ic->ic_phytype = IEEE80211_T_DS;
    ic->ic_opmode = cfg->opmode;
    ic->ic_caps = IEEE80211_C_IBSS | IEEE80211_C_HOSTAP | IEEE80211_C_AHDEMO | IEEE80211_C_MONITOR | IEEE80211_C_PMGT |
                  IEEE80211_C_TXPMGT | IEEE80211_C_SHSLOT | IEEE80211_C_SHPREAMBLE | IEEE80211_C_WPA1 |
                  IEEE80211_C_WPA2 | IEEE80211_C_TXFRAG;
    if (cfg->wme)
        ic->ic_caps |= IEEE80211_C_WME;
    ic->ic_debug = cfg->debug;
    // The layer works out the available channels and modes from this table as it attaches, so the
    // table has to be filled first.
    fill_channels(sc);
    ieee80211_ifattach(ic);
    // The layer's own handler is saved before it is replaced, and simradio_newstate calls it
    // through sc_newstate. Saved one line later, the pointer would lead simradio_newstate back
    // into itself without end.
    sc->sc_newstate = ic->ic_newstate;
    ic->ic_newstate = simradio_newstate;
    ic->ic_node_alloc = simradio_node_alloc;
    ic->ic_newassoc = simradio_newassoc;
    ic->ic_wme.wme_update = wme_update;
    if (cfg->opmode == IEEE80211_M_IBSS)
        ic->ic_flags |= IEEE80211_F_IBSSON;
    if (cfg->wme)
        ic->ic_flags |= IEEE80211_F_WME;
    ieee80211_media_init(ic, ieee80211_media_change, ieee80211_media_status);
    if (cfg->ssid_len > 0) {
        ic->ic_des_esslen = cfg->ssid_len;
        std::memcpy(ic->ic_des_essid, cfg->ssid, static_cast<size_t>(cfg->ssid_len));
    }
    // 0 means that no channel was asked for. Otherwise the parser has checked it against the
    // enabled bands, so fill_channels has filled its entry: with bands=bg, channel 6 points at
    // 2437 MHz.
    if (cfg->channel != 0) {
        ic->ic_des_chan = &ic->ic_channels[cfg->channel];
        ic->ic_ibss_chan = ic->ic_des_chan;
        ic->ic_curchan = ic->ic_des_chan;
    }
    simradio_set_freq(sc);
    // AMRR wants this many good periods before it tries a higher rate: one at first, and up to 15
    // after raises that failed.
    sc->sc_amrr.amrr_min_success_threshold = 1;
    sc->sc_amrr.amrr_max_success_threshold = 15;
}

// The handlers go in before if_attach makes the interface known to the rest of the system; the
// 802.11 layer attaches on top of it afterwards.
void attach_interface(struct simradio_softc *sc)
{
    struct ifnet *ifp = simradio_ifp(sc);
    std::snprintf(ifp->if_xname, sizeof ifp->if_xname, "%s", sc->sc_dev.dv_xname);
    ifp->if_softc = sc;
    if_flags_assign(ifp, IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    ifp->if_ioctl = simradio_ioctl;
    ifp->if_init = simradio_init;
    ifp->if_stop = simradio_stop;
    ifp->if_start = simradio_start;
    ifp->if_watchdog = simradio_watchdog;
    ifp->if_snd.ifq_maxlen = 256;
    if_attach(ifp);
    setup_instance(sc);
    // Set last, because release takes down the 802.11 layer and the interface only when it finds
    // this set.
    sc->sc_attached = 1;
}

// Serves detach and the failure paths of attach. Event sources go first, then the 802.11 layer and
// the interface, and last the descriptors and buffers. ient_registered comes from the caller,
// which knows whether interrupt_entry_init succeeded.
void release(struct simradio_softc *sc, bool ient_registered)
{
    if (sc->sc_sdhook != nullptr)
        shutdownhook_disestablish(sc->sc_sdhook);
    sc->sc_sdhook = nullptr;
    // 0 or less means nothing is attached. The watch on sc_fd ends here, before the descriptor is
    // closed below, so it cannot end up on a reused descriptor number.
    if (sc->sc_irq > 0)
        plat_irq_detach(sc->sc_irq);
    sc->sc_irq = 0;
    if (ient_registered)
        interrupt_entry_remove(&sc->sc_ient, nullptr);
    callout_stop(&sc->sc_scan_ch);
    callout_stop(&sc->sc_beacon_ch);
    callout_stop(&sc->sc_rate_ch);
    callout_stop(&sc->sc_ps_ch);
    ifq_purge(&sc->sc_groupq);
    intrq_remove(&sc->sc_rxq);
    if (sc->sc_attached) {
        struct ifnet *ifp = simradio_ifp(sc);
        // The stop goes through ic_newstate, so it has to run while the 802.11 layer is still
        // attached.
        if (ifp->if_flags & IFF_RUNNING)
            simradio_stop(ifp, 1);
        ieee80211_ifdetach(&sc->sc_ic);
        if_detach(ifp);
        sc->sc_attached = 0;
    }
    if (sc->sc_beacon != nullptr)
        m_freem(sc->sc_beacon);
    sc->sc_beacon = nullptr;
    counters_detach(sc);
    simradio_close(sc->sc_fd);
    sc->sc_fd = -1;
    simradio_close(sc->sc_pcap);
    sc->sc_pcap = -1;
    for (uint8_t **buf : {&sc->sc_rxbuf, &sc->sc_txbuf}) {
        if (*buf != nullptr)
            free_bsd(*buf, M_DEVBUF);
        *buf = nullptr;
    }
}

int simradio_attach(struct device *, struct device *dev, void *)
{
    auto *sc = reinterpret_cast<struct simradio_softc *>(dev);
    sc->sc_self = self;
    // Both start at -1 because release closes them on the failure paths below, and 0 would be a
    // real descriptor; simradio_close ignores negative ones.
    sc->sc_fd = sc->sc_pcap = -1;
    callout_init(&sc->sc_scan_ch);
    callout_init(&sc->sc_beacon_ch);
    // The timer counts from the radio's start: an IBSS made earlier shows the later time.
    sc->sc_tsf_offset = -static_cast<int64_t>(simradio_now_us());
    callout_init(&sc->sc_rate_ch);
    callout_init(&sc->sc_ps_ch);
    ifq_init(&sc->sc_groupq, SIMRADIO_GROUPQ_MAX);
    intrq_init(&sc->sc_rxq, simradio_rx_input, SIMRADIO_RXQ_MAX);
    char why[160];
    // Nothing has been acquired yet, so this failure returns without calling release.
    if (simradio_parse_options(dev->dv_options, dev->dv_unit, &sc->sc_cfg, why, sizeof why) != 0) {
        aprint_normal(": %s\n", why);
        return EINVAL;
    }
    sc->sc_rxbuf = static_cast<uint8_t *>(malloc_bsd(SIMRADIO_FRAME_MAX, M_DEVBUF, 0));
    sc->sc_txbuf = static_cast<uint8_t *>(malloc_bsd(SIMRADIO_FRAME_MAX, M_DEVBUF, 0));
    if (sc->sc_rxbuf == nullptr || sc->sc_txbuf == nullptr) {
        aprint_normal(": no memory\n");
        release(sc, false);
        return ENOMEM;
    }
    if (int err = simradio_open_medium(&sc->sc_cfg, &sc->sc_fd)) {
        aprint_normal(": cannot open the medium's socket: %s\n", std::strerror(err));
        release(sc, false);
        return err;
    }
    // With no capture path sc_pcap stays -1, which simradio_pcap_write takes as nothing to record.
    if (sc->sc_cfg.pcap[0] != '\0' && (sc->sc_pcap = simradio_pcap_open(sc->sc_cfg.pcap)) < 0) {
        // errno is copied first, since printing and release can both change it.
        int err = errno;
        aprint_normal(": cannot write %s: %s\n", sc->sc_cfg.pcap, std::strerror(err));
        release(sc, false);
        return err;
    }
    counters_attach(sc);
    sc->sc_ient.process = simradio_rx_process;
    sc->sc_ient.enable = simradio_rx_enable;
    sc->sc_ient.arg = sc;
    if (int err = interrupt_entry_init(&sc->sc_ient, 0, nullptr, -1)) {
        aprint_normal(": no interrupt entry: %s\n", std::strerror(err));
        release(sc, false);
        return err;
    }
    // A readable socket plays the part of the hardware interrupt. The interrupt entry is
    // registered by now, so a failure from here on passes true to release.
    sc->sc_irq = plat_irq_attach_fd(sc->sc_fd, PLAT_IRQ_READ, simradio_isr, sc, 0);
    if (sc->sc_irq < 0) {
        int err = errno;
        sc->sc_irq = 0;
        aprint_normal(": cannot watch the medium: %s\n", std::strerror(err));
        release(sc, true);
        return err;
    }
    attach_interface(sc);
    sc->sc_sdhook = shutdownhook_establish(simradio_shutdown, sc);
    // The port is read back from the socket, because with port 0 the kernel has chosen one that
    // the configuration does not show.
    aprint_normal(": simulated radio, address %s, medium port %u, %d peer%s%s%s\n", ether_sprintf(sc->sc_cfg.mac),
                  simradio_bound_port(sc->sc_fd), sc->sc_cfg.npeers, sc->sc_cfg.npeers == 1 ? "" : "s",
                  sc->sc_cfg.pcap[0] != '\0' ? ", capture " : "", sc->sc_cfg.pcap);
    ieee80211_announce(&sc->sc_ic);
    return 0;
}

int simradio_detach(struct device *dev, int)
{
    release(reinterpret_cast<struct simradio_softc *>(dev), true);
    return 0;
}

int simradio_module_init(void *, struct korvan_self *selfp, char *options)
{
    // Stored before dev_attach, because simradio_attach copies it into the softc during that call.
    self = selfp;
    struct device *dev = nullptr;
    int unit_given = 0;
    return dev_attach("wsim", options, &simradio_ca, nullptr, &unit_given, &dev, nullptr);
}

}  // namespace

extern "C" KORVAN_EXPORT const module_entry korvan_drvr_entry = {MODULE_ENTRY_VERSION, 0, simradio_module_init};
