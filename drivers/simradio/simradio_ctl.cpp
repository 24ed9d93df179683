// The simulated radio's control side: ioctls (the 802.11 layer's, with a restart when it asks
// for one), init and stop, the state changes the radio follows (channel, scan dwell, beacons),
// the watchdog, its node records and the rate-control tick.
#include "drivers/simradio/simradio.h"

#include <cerrno>
#include <cstring>

#include "sys/kern/clock.h"
#include "sys/mem/malloc.h"
#include "sys/netif/if_ioctl.h"

namespace {

// Carries the radio through its 802.11 states and keeps the periodic work of each state running.
// Init, stop and restarts asked for by an ioctl go through ic_newstate to simradio_newstate, which
// retunes, calls the layer's own handler and then starts what running needs: beacons, power save
// or the rate tick. Scanning is paced by a one-shot dwell callout. Rate control keeps its state in
// the node records allocated here, which extend the layer's own.
constexpr int kRateTickMs = 250;

// The division rounds down, and the result is held to at least one tick: with hz at 100, 60 ms is
// 6 ticks, and 5 ms would be 0 but becomes 1.
int ms_to_ticks(int ms)
{
    int t = ms * hz / 1000;
    return t > 0 ? t : 1;
}

// Tests the state again because the radio may have left scanning by the time the callout runs. It
// does not rearm itself; simradio_newstate arms the next dwell when SCAN is entered again.
void scan_next(void *arg)
{
    auto *sc = static_cast<struct simradio_softc *>(arg);
    struct ieee80211com *ic = &sc->sc_ic;
    if (ic->ic_state == IEEE80211_S_SCAN)
        ieee80211_next_scan(ic);
}

void start_beacons(struct simradio_softc *sc)
{
    struct ieee80211com *ic = &sc->sc_ic;
    if (sc->sc_beacon != nullptr)
        m_freem(sc->sc_beacon);
    // Built anew on each entry to RUN, so the beacon matches the current BSS. If the allocation
    // fails, the callout is not armed and no beacons go out.
    sc->sc_beacon = ieee80211_beacon_alloc(ic, ic->ic_bss, &sc->sc_bo);
    if (sc->sc_beacon != nullptr)
        callout_reset(&sc->sc_beacon_ch, 1, simradio_beacon, sc);
}

// The callout is stopped before the beacon it works on is freed. Clearing the pointer lets this
// run twice in a row, as it does when simradio_stop follows its own state change.
void stop_beacons(struct simradio_softc *sc)
{
    callout_stop(&sc->sc_beacon_ch);
    ifq_purge(&sc->sc_groupq);
    if (sc->sc_beacon != nullptr)
        m_freem(sc->sc_beacon);
    sc->sc_beacon = nullptr;
}

void rate_node(void *arg, struct ieee80211_node *ni)
{
    auto *sc = static_cast<struct simradio_softc *>(arg);
    // On an access point, a station without an association ID is passed over; the BSS node has
    // none either but is let through. In the other modes the ID is not looked at.
    if (ni->ni_associd == 0 && ni != sc->sc_ic.ic_bss && sc->sc_ic.ic_opmode == IEEE80211_M_HOSTAP)
        return;
    ieee80211_amrr_choose(&sc->sc_amrr, ni, &reinterpret_cast<struct simradio_node *>(ni)->sn_amn);
}

}  // namespace

// Allocates the larger simradio_node, which is what makes the casts from ieee80211_node in this
// code valid. It does not sleep, so it can return null.
struct ieee80211_node *simradio_node_alloc(struct ieee80211_node_table *)
{
    return static_cast<struct ieee80211_node *>(
        malloc_bsd(sizeof(struct simradio_node), M_80211_NODE, M_NOWAIT | M_ZERO));
}

// A new peer starts at a middling rate that rate control moves from: the highest up to 24 Mbit/s.
void simradio_newassoc(struct ieee80211_node *ni, int)
{
    struct simradio_softc *sc = simradio_sc(ni->ni_ic->ic_ifp);
    auto *sn = reinterpret_cast<struct simradio_node *>(ni);
    ieee80211_amrr_node_init(&sc->sc_amrr, &sn->sn_amn);
    std::memset(&sn->sn_rssadapt, 0, sizeof sn->sn_rssadapt);
    ieee80211_rssadapt_updatestats(&sn->sn_rssadapt);
    int start = 0;
    // Keeps the last index whose rate is at most 48 (24 Mbit/s, without the basic bit). For 2, 4,
    // 11, 22, 12, 18, 24, 36, 48, 72, 96, 108 that is index 8; if none qualifies it stays 0.
    // ni_txrate holds the index, not the rate.
    for (int i = 0; i < ni->ni_rates.rs_nrates; i++)
        if ((ni->ni_rates.rs_rates[i] & IEEE80211_RATE_VAL) <= 48)
            start = i;
    ni->ni_txrate = start;
}

void simradio_rate_tick(void *arg)
{
    auto *sc = static_cast<struct simradio_softc *>(arg);
    struct ieee80211com *ic = &sc->sc_ic;
    // Outside RUN the tick ends by not rearming itself; simradio_newstate starts it again on the
    // next entry to RUN.
    if (ic->ic_state != IEEE80211_S_RUN)
        return;
    if (sc->sc_cfg.ratectl == SIMRADIO_AMRR) {
        // A station has one peer to adapt to, its access point, which is the BSS node.
        if (ic->ic_opmode == IEEE80211_M_STA)
            rate_node(sc, ic->ic_bss);
        else
            ieee80211_iterate_nodes(&ic->ic_sta, rate_node, sc);
    } else {
        struct ieee80211_node *ni;
        IEEE80211_NODE_FOREACH(ni, &ic->ic_sta)
        ieee80211_rssadapt_updatestats(&reinterpret_cast<struct simradio_node *>(ni)->sn_rssadapt);
        if (ic->ic_opmode == IEEE80211_M_STA)
            ieee80211_rssadapt_updatestats(&reinterpret_cast<struct simradio_node *>(ic->ic_bss)->sn_rssadapt);
    }
    callout_reset(&sc->sc_rate_ch, ms_to_ticks(kRateTickMs), simradio_rate_tick, sc);
}

// Stops the old state's work, lets the layer's handler make the change, then starts the new
// state's work. The order matters, since beacons and power save rely on the BSS the handler leaves
// behind.
int simradio_newstate(struct ieee80211com *ic, enum ieee80211_state nstate, int arg)
{
    struct simradio_softc *sc = simradio_sc(ic->ic_ifp);
    callout_stop(&sc->sc_scan_ch);
    simradio_ps_end(sc);
    if (nstate != IEEE80211_S_RUN)
        stop_beacons(sc);
    simradio_set_freq(sc);
    if (nstate == IEEE80211_S_SCAN)
        callout_reset(&sc->sc_scan_ch, ms_to_ticks(sc->sc_cfg.dwell_ms), scan_next, sc);
    int r = sc->sc_newstate(ic, nstate, arg);
    // Tuned a second time because the layer's handler may have changed the current channel.
    simradio_set_freq(sc);
    // The state is read back as well, so nothing is started if the handler did not end up in RUN.
    if (ic->ic_state == IEEE80211_S_RUN && nstate == IEEE80211_S_RUN) {
        if (ic->ic_opmode == IEEE80211_M_HOSTAP || ic->ic_opmode == IEEE80211_M_IBSS)
            start_beacons(sc);
        if (ic->ic_opmode == IEEE80211_M_STA) {
            simradio_newassoc(ic->ic_bss, 1);
            simradio_ps_begin(sc);
        }
        callout_reset(&sc->sc_rate_ch, ms_to_ticks(kRateTickMs), simradio_rate_tick, sc);
    }
    return r;
}

int simradio_init(struct ifnet *ifp)
{
    struct simradio_softc *sc = simradio_sc(ifp);
    struct ieee80211com *ic = &sc->sc_ic;
    // A restart passes through INIT first, so that the work of the old state is stopped before the
    // new settings are used.
    if (ifp->if_flags & IFF_RUNNING)
        ic->ic_newstate(ic, IEEE80211_S_INIT, -1);
    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);
    simradio_set_freq(sc);
    // A monitor has no network to look for, so it skips the scan and listens at once.
    if (ic->ic_opmode == IEEE80211_M_MONITOR)
        ic->ic_newstate(ic, IEEE80211_S_RUN, -1);
    else
        ic->ic_newstate(ic, IEEE80211_S_SCAN, -1);
    return 0;
}

void simradio_stop(struct ifnet *ifp, int)
{
    struct simradio_softc *sc = simradio_sc(ifp);
    struct ieee80211com *ic = &sc->sc_ic;
    ic->ic_newstate(ic, IEEE80211_S_INIT, -1);
    callout_stop(&sc->sc_scan_ch);
    callout_stop(&sc->sc_rate_ch);
    simradio_ps_end(sc);
    stop_beacons(sc);
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
    // A zero timer keeps the watchdog from firing on a stopped interface.
    ifp->if_timer = 0;
}

void simradio_watchdog(struct ifnet *ifp)
{
    ieee80211_watchdog(&simradio_sc(ifp)->sc_ic);
}

int simradio_ioctl(struct ifnet *ifp, unsigned long cmd, void *data)
{
    struct simradio_softc *sc = simradio_sc(ifp);
    int err;
    // Only the low 32 bits are compared, so a command code that was sign-extended on its way here
    // still matches.
    switch (static_cast<uint32_t>(cmd)) {
    case SIOCSIFFLAGS:
        err = ether_ioctl(ifp, cmd, data);
        break;
    default:
        err = ieee80211_ioctl(&sc->sc_ic, cmd, data);
        break;
    }
    // ENETRESET is a request, not a failure, so the caller gets 0. If the interface is not both up
    // and running, the new settings wait for the next init.
    if (err == ENETRESET) {
        // The layer asks for a restart: a running radio starts over with the new settings.
        if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING))
            simradio_init(ifp);
        err = 0;
    }
    return err;
}
