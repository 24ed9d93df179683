// The simulated radio's power save as a station: with power save on and associated, the radio
// dozes once its traffic has been idle a while (a null data frame with the power-management bit
// tells the access point, which holds frames for it from then on). A dozing radio hears only
// its access point's beacons; when a beacon's TIM shows frames held for its association id, or
// when it has a frame to send, it wakes (its next frame, a null data frame when it has nothing
// else, has the bit clear, and the access point sends what it held). After a beacon that
// announces group frames it listens a moment for them. As an access point, the radio holds
// group frames while any station sleeps and sends them right after the next beacon, which
// announces them.
#include "drivers/simradio/simradio.h"

#include "sys/kern/clock.h"
#include "sys/kern/work_thread.h"

namespace {

// Idle traffic this long puts the radio to sleep.
constexpr int kIdleMs = 300;
// How long a dozing station listens after a beacon announced group frames.
constexpr int kGroupListenMs = 100;

bool saves_power(const struct simradio_softc *sc)
{
    const struct ieee80211com *ic = &sc->sc_ic;
    return ic->ic_opmode == IEEE80211_M_STA && ic->ic_state == IEEE80211_S_RUN && (ic->ic_flags & IEEE80211_F_PMGTON);
}

int idle_ticks()
{
    int t = kIdleMs * hz / 1000;
    return t > 0 ? t : 1;
}

// The null data frame that tells the access point the radio's state (the bit follows the BSS
// node's power-save flag).
void announce(struct simradio_softc *sc)
{
    struct ieee80211com *ic = &sc->sc_ic;
    ieee80211_send_nulldata(ieee80211_ref_node(ic->ic_bss));
}

void doze(void *arg)
{
    auto *sc = static_cast<struct simradio_softc *>(arg);
    if (!saves_power(sc) || sc->sc_dozing)
        return;
    sc->sc_ic.ic_bss->ni_flags |= IEEE80211_NODE_PWR_MGT;
    announce(sc);
    sc->sc_dozing = 1;
    simradio_count(&sc->sc_ev_doze);
}

void wake(struct simradio_softc *sc, bool tell)
{
    sc->sc_dozing = 0;
    sc->sc_ic.ic_bss->ni_flags &= ~IEEE80211_NODE_PWR_MGT;
    if (tell)
        announce(sc);
    callout_reset(&sc->sc_ps_ch, idle_ticks(), doze, sc);
}

}  // namespace

void simradio_ps_begin(struct simradio_softc *sc)
{
    sc->sc_dozing = 0;
    if (saves_power(sc))
        callout_reset(&sc->sc_ps_ch, idle_ticks(), doze, sc);
}

void simradio_ps_end(struct simradio_softc *sc)
{
    callout_stop(&sc->sc_ps_ch);
    sc->sc_dozing = 0;
    if (sc->sc_ic.ic_opmode == IEEE80211_M_STA && sc->sc_ic.ic_bss != nullptr)
        sc->sc_ic.ic_bss->ni_flags &= ~IEEE80211_NODE_PWR_MGT;
}

void simradio_ps_traffic(struct simradio_softc *sc)
{
    if (!saves_power(sc))
        return;
    if (sc->sc_dozing)
        wake(sc, false);  // the data frame itself has the bit clear
    else
        callout_reset(&sc->sc_ps_ch, idle_ticks(), doze, sc);
}

int simradio_ps_heard(struct simradio_softc *sc, struct mbuf *m)
{
    const uint8_t *wh = mtod(m, const uint8_t *);
    if (!sc->sc_dozing) {
        if (m->m_len >= IEEE80211_HDR_LEN && ieee80211_fc_type(wh) == IEEE80211_FC0_TYPE_DATA && saves_power(sc))
            callout_reset(&sc->sc_ps_ch, idle_ticks(), doze, sc);
        return 0;
    }
    if (!saves_power(sc)) {
        sc->sc_dozing = 0;
        return 0;
    }
    struct ieee80211com *ic = &sc->sc_ic;
    bool beacon = m->m_len >= IEEE80211_HDR_LEN && ieee80211_fc_type(wh) == IEEE80211_FC0_TYPE_MGT &&
                  ieee80211_fc_subtype(wh) == IEEE80211_FC0_SUBTYPE_BEACON &&
                  IEEE80211_ADDR_EQ(wh + IEEE80211_ADDR3_OFF, ic->ic_bss->ni_bssid);
    bool group = m->m_len >= IEEE80211_HDR_LEN && ieee80211_fc_type(wh) == IEEE80211_FC0_TYPE_DATA &&
                 ieee80211_is_multicast(wh + IEEE80211_ADDR1_OFF);
    if (group && static_cast<int32_t>(sc->sc_group_until - hardclock_ticks) > 0)
        return 0;  // listening after a beacon that announced group frames
    if (!beacon) {
        simradio_count(&sc->sc_ev_rxdoze);
        m_freem(m);
        return 1;
    }
    const uint8_t *tim = ieee80211_beacon_tim(wh, static_cast<size_t>(m->m_len));
    if (tim != nullptr && ieee80211_tim_has_aid(tim, ic->ic_bss->ni_associd))
        wake(sc, true);
    else if (tim != nullptr && tim[1] >= IEEE80211_TIM_FIXED_LEN && (tim[4] & IEEE80211_TIM_BITCTL_MCAST))
        sc->sc_group_until = hardclock_ticks + static_cast<uint32_t>(kGroupListenMs * hz / 1000 + 1);
    return 0;
}

int simradio_ps_hold_group(struct simradio_softc *sc, struct mbuf *m)
{
    struct ieee80211com *ic = &sc->sc_ic;
    if (ic->ic_opmode != IEEE80211_M_HOSTAP || ic->ic_ps_sta == 0 ||
        !(mtod(m, const uint8_t *)[ETHER_DHOST_OFF] & 0x01))
        return 0;
    if (ifq_put(&sc->sc_groupq, m, nullptr) != 0)  // full: freed, counted as the queue's drop
        simradio_ifp(sc)->if_oerrors++;
    return 1;
}

void simradio_ps_release_group(struct simradio_softc *sc)
{
    struct ifnet *ifp = simradio_ifp(sc);
    while (struct mbuf *m = ifq_get(&sc->sc_groupq)) {
        m->m_flags |= M_PWR_SAV;
        if (ifq_poll(&sc->sc_groupq) != nullptr)
            m->m_flags |= M_MORE_DATA;
        ifq_enqueue_wtp(ifp, m, nullptr, nw_thread_istracked_fast());
    }
}
