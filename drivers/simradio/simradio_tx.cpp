// The simulated radio's send side: the start routine (management frames first, then the
// interface's send queue: power-save queueing, classification, encapsulation, encryption),
// rate choice and transmit status, beacons, and frames onto the medium with their radiotap
// header.
#include "drivers/simradio/simradio.h"
#include "drivers/simradio/simradio_host.h"

#include <cstring>

#include "drivers/simradio/radiotap_wire.h"
#include "sys/kern/clock.h"
#include "sys/kern/work_thread.h"
#include "sys/netif/bpf.h"

namespace {

// Beacons and probe responses carry the timer, as the hardware fills it in on the air.
void stamp_tsf(const struct simradio_softc *sc, uint8_t *f, size_t len)
{
    if (len < IEEE80211_HDR_LEN + 8 || ieee80211_fc_type(f) != IEEE80211_FC0_TYPE_MGT)
        return;
    uint8_t sub = ieee80211_fc_subtype(f);
    if (sub != IEEE80211_FC0_SUBTYPE_BEACON && sub != IEEE80211_FC0_SUBTYPE_PROBE_RESP)
        return;
    uint64_t tsf = simradio_tsf(sc);
    for (int i = 0; i < 8; i++)
        f[IEEE80211_HDR_LEN + i] = static_cast<uint8_t>(tsf >> (8 * i));
}

// The weakest signal each rate gets through at the first try (dBm), as receivers' sensitivity
// goes: what the medium's verdict on a unicast frame follows.
struct rate_floor {
    int rate;
    int dbm;
};
constexpr rate_floor kFloors[] = {{2, -94},  {4, -91},  {11, -87}, {22, -82}, {12, -85}, {18, -84},
                                  {24, -82}, {36, -80}, {48, -77}, {72, -73}, {96, -69}, {108, -68}};

struct simradio_node *snode(struct ieee80211_node *ni)
{
    return reinterpret_cast<struct simradio_node *>(ni);
}

// The rate index a frame to ni goes at.
int choose_rate(struct simradio_softc *sc, struct ieee80211_node *ni, struct mbuf *m)
{
    struct ieee80211com *ic = &sc->sc_ic;
    const struct ieee80211_rateset *rs = &ni->ni_rates;
    if (rs->rs_nrates == 0)
        return -1;
    const uint8_t *wh = mtod(m, const uint8_t *);
    if (ieee80211_fc_type(wh) != IEEE80211_FC0_TYPE_DATA || ieee80211_is_multicast(wh + IEEE80211_ADDR1_OFF))
        return 0;
    if (sc->sc_cfg.ratectl == SIMRADIO_RSSADAPT)
        return ieee80211_rssadapt_choose(&snode(ni)->sn_rssadapt, rs, wh, static_cast<unsigned>(m->m_pkthdr.len),
                                         ic->ic_fixed_rate, nullptr, 0);
    return ni->ni_txrate >= 0 && ni->ni_txrate < rs->rs_nrates ? ni->ni_txrate : 0;
}

// The transmit status of a unicast frame, to the rate control.
void report_status(struct simradio_softc *sc, struct ieee80211_node *ni, struct mbuf *m, int rateidx, bool ok)
{
    struct ieee80211com *ic = &sc->sc_ic;
    struct simradio_node *sn = snode(ni);
    if (ok)
        sn->sn_tx_ok++;
    else {
        sn->sn_tx_retried++;
        simradio_count(&sc->sc_ev_txretry);
    }
    if (sc->sc_cfg.ratectl == SIMRADIO_AMRR) {
        sn->sn_amn.amn_txcnt++;
        if (!ok)
            sn->sn_amn.amn_retrycnt += 4;  // the retries a radio makes before a lower rate gets it through
        return;
    }
    struct ieee80211_rssdesc id = {static_cast<unsigned>(m->m_pkthdr.len), rateidx, ni,
                                   static_cast<uint8_t>(ic->ic_node_getrssi(ni))};
    if (ok)
        ieee80211_rssadapt_raise_rate(ic, &sn->sn_rssadapt, &id);
    else
        ieee80211_rssadapt_lower_rate(ic, ni, &sn->sn_rssadapt, &id);
}

// A data frame off the send queue, made an 802.11 frame and sent (or held for a sleeping
// station).
void send_data(struct simradio_softc *sc, struct mbuf *m)
{
    struct ieee80211com *ic = &sc->sc_ic;
    struct ifnet *ifp = simradio_ifp(sc);
    if (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr) {
        ifp->if_oerrors++;
        return;
    }
    struct ieee80211_node *ni = ieee80211_find_txnode(ic, mtod(m, const uint8_t *) + ETHER_DHOST_OFF);
    if (ni == nullptr) {
        m_freem(m);
        ifp->if_oerrors++;
        return;
    }
    if (ic->ic_opmode == IEEE80211_M_HOSTAP && (ni->ni_flags & IEEE80211_NODE_PWR_MGT) && !(m->m_flags & M_PWR_SAV)) {
        ieee80211_pwrsave(ic, ni, m);
        ieee80211_free_node(ni);
        return;
    }
    if (!(m->m_flags & M_PWR_SAV) && simradio_ps_hold_group(sc, m)) {
        ieee80211_free_node(ni);
        return;
    }
    m->m_flags &= ~M_PWR_SAV;
    simradio_ps_traffic(sc);
    bpf_callout(BPF_TAP_MBUF, &ifp->if_bpf, m);
    if (ieee80211_classify(ic, m, ni) != 0) {
        m_freem(m);
        ifp->if_oerrors++;
        ieee80211_free_node(ni);
        return;
    }
    m = ieee80211_encap(ic, m, ni);
    if (m == nullptr) {
        ifp->if_oerrors++;
        ieee80211_free_node(ni);
        return;
    }
    int rate = choose_rate(sc, ni, m);
    simradio_transmit(sc, m, ni, rate);
    ifp->if_opackets++;
    ieee80211_free_node(ni);
}

}  // namespace

int simradio_channel_ok(const struct simradio_softc *sc, int rate)
{
    for (const auto &f : kFloors)
        if (f.rate == (rate & IEEE80211_RATE_VAL))
            return sc->sc_cfg.signal >= f.dbm;
    return 1;
}

uint64_t simradio_tsf(const struct simradio_softc *sc)
{
    return simradio_now_us() + static_cast<uint64_t>(sc->sc_tsf_offset);
}

void simradio_set_freq(struct simradio_softc *sc)
{
    struct ieee80211_channel *c = sc->sc_ic.ic_curchan;
    uint32_t freq = c != nullptr && c != IEEE80211_CHAN_ANYC ? c->ic_freq : 0;
    __atomic_store_n(&sc->sc_freq, freq, __ATOMIC_RELEASE);
}

// One frame onto the medium: protected when marked, tapped, its radiotap header in front, to
// every peer and the capture. Consumes m.
void simradio_transmit(struct simradio_softc *sc, struct mbuf *m, struct ieee80211_node *ni, int rateidx)
{
    struct ieee80211com *ic = &sc->sc_ic;
    struct ifnet *ifp = simradio_ifp(sc);
    const uint8_t *wh = mtod(m, const uint8_t *);
    if ((wh[1] & IEEE80211_FC1_PROTECTED) && ieee80211_crypto_encap(ic, ni, m) == nullptr) {
        m_freem(m);
        simradio_count(&sc->sc_ev_txerr);
        ifp->if_oerrors++;
        return;
    }
    bpf_callout(BPF_TAP_MBUF, &ic->ic_rawbpf, m);
    int len = m->m_pkthdr.len;
    if (len + RADIOTAP_SIM_LEN > SIMRADIO_FRAME_MAX) {
        m_freem(m);
        simradio_count(&sc->sc_ev_txerr);
        ifp->if_oerrors++;
        return;
    }
    int rate = 2;
    if (ni != nullptr && rateidx >= 0 && rateidx < ni->ni_rates.rs_nrates)
        rate = ni->ni_rates.rs_rates[rateidx] & IEEE80211_RATE_VAL;
    wh = mtod(m, const uint8_t *);
    bool unicast = !ieee80211_is_multicast(wh + IEEE80211_ADDR1_OFF) && ieee80211_fc_type(wh) != IEEE80211_FC0_TYPE_CTL;
    if (unicast && ni != nullptr && ieee80211_fc_type(wh) == IEEE80211_FC0_TYPE_DATA)
        report_status(sc, ni, m, rateidx, simradio_channel_ok(sc, rate) != 0);
    struct ieee80211_channel *c = ic->ic_curchan;
    uint16_t freq = c != nullptr && c != IEEE80211_CHAN_ANYC ? c->ic_freq : 0;
    uint16_t cflags = c != nullptr && c != IEEE80211_CHAN_ANYC ? c->ic_flags : 0;
    radiotap_put_sim(sc->sc_txbuf, static_cast<uint8_t>(rate), freq, cflags, static_cast<int8_t>(sc->sc_cfg.signal));
    m_copydata(m, 0, len, sc->sc_txbuf + RADIOTAP_SIM_LEN);
    m_freem(m);
    stamp_tsf(sc, sc->sc_txbuf + RADIOTAP_SIM_LEN, static_cast<size_t>(len));
    size_t total = static_cast<size_t>(len) + RADIOTAP_SIM_LEN;
    simradio_pcap_write(sc->sc_pcap, sc->sc_txbuf, total);
    simradio_send(sc->sc_fd, &sc->sc_cfg, sc->sc_txbuf, total);
    simradio_count(&sc->sc_ev_tx);
}

void simradio_start(struct ifnet *ifp)
{
    struct simradio_softc *sc = simradio_sc(ifp);
    struct ieee80211com *ic = &sc->sc_ic;
    struct work_thread *wtp = nw_thread_istracked_fast();
    // The 802.11 layer runs in the stack context only: elsewhere, start is moved there.
    if (if_ctxt_check(ifp, nullptr) || __atomic_load_n(&sc->sc_stopped, __ATOMIC_ACQUIRE)) {
        if_snd_leave(ifp, wtp);
        return;
    }
    for (;;) {
        struct mbuf *m = ifq_get(&ic->ic_mgtq);
        if (m != nullptr) {
            if_snd_leave(ifp, wtp);
            struct ieee80211_node *ni = ieee80211_mgt_node(m);
            m->m_pkthdr.rcvif = nullptr;
            simradio_transmit(sc, m, ni, 0);
            ieee80211_free_node(ni);
            if_snd_enter(ifp, wtp);
            continue;
        }
        if (ic->ic_state != IEEE80211_S_RUN || !(ifp->if_flags & IFF_RUNNING))
            break;
        m = if_snd_dequeue(ifp);
        if (m == nullptr)
            break;
        if_snd_leave(ifp, wtp);
        send_data(sc, m);
        if_snd_enter(ifp, wtp);
    }
    if_snd_leave(ifp, wtp);
}

// A beacon at each beacon interval while an access point or IBSS runs.
void simradio_beacon(void *arg)
{
    auto *sc = static_cast<struct simradio_softc *>(arg);
    struct ieee80211com *ic = &sc->sc_ic;
    if (ic->ic_state != IEEE80211_S_RUN || sc->sc_beacon == nullptr)
        return;
    ieee80211_beacon_update(ic, ic->ic_bss, &sc->sc_bo, sc->sc_beacon, ifq_poll(&sc->sc_groupq) != nullptr);
    bool announced = sc->sc_bo.bo_tim != nullptr && ic->ic_opmode == IEEE80211_M_HOSTAP &&
                     (sc->sc_bo.bo_tim[4] & IEEE80211_TIM_BITCTL_MCAST);
    struct mbuf *m = m_copypacket(sc->sc_beacon, M_DONTWAIT);
    if (m != nullptr) {
        // A private copy: the sequence number is the radio's to set.
        if (m_makewritable(&m, 0, IEEE80211_HDR_LEN, M_DONTWAIT) == 0) {
            ieee80211_put_seq(mtod(m, uint8_t *),
                              static_cast<uint16_t>(sc->sc_beacon_seq++ << IEEE80211_SEQ_SEQ_SHIFT));
            simradio_transmit(sc, m, ic->ic_bss, 0);
            simradio_count(&sc->sc_ev_beacon);
            if (announced)
                simradio_ps_release_group(sc);
        } else
            m_freem(m);
    }
    int ticks = (ic->ic_bintval * 1024 / 1000) * hz / 1000;
    callout_reset(&sc->sc_beacon_ch, ticks > 0 ? ticks : 1, simradio_beacon, sc);
}
