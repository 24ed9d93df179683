// The simulated radio's receive side: the interrupt handler on the platform's interrupt thread,
// the receive work on a receive thread (datagrams off the medium, the radio's channel filter,
// acknowledgements consumed), and the input of each frame to the 802.11 layer in the stack
// context.
#include "drivers/simradio/simradio.h"
#include "drivers/simradio/simradio_host.h"

#include <cerrno>
#include <cstring>

#include "drivers/simradio/radiotap_wire.h"
#include "plat/irq.h"
#include "sys/kern/clock.h"
#include "sys/kern/korvan_self.h"
#include "sys/mem/mbuf.h"

namespace {

// A signal in dBm as the layer's unsigned signal level (higher is stronger).
int rssi_of(const struct radiotap_info &ri)
{
    int v = ri.has_signal ? ri.signal_dbm + 100 : 0;
    return v < 0 ? 0 : (v > 127 ? 127 : v);
}

// Control frames the radio answers or consumes itself, as hardware does: acknowledgements and
// RTS/CTS never reach the layer.
bool consumed_by_radio(struct simradio_softc *sc, const uint8_t *f, size_t len)
{
    if (len < 2 || ieee80211_fc_type(f) != IEEE80211_FC0_TYPE_CTL)
        return false;
    uint8_t sub = ieee80211_fc_subtype(f);
    if (sub == IEEE80211_FC0_SUBTYPE_PS_POLL)
        return false;
    if (sub == IEEE80211_FC0_SUBTYPE_ACK && len >= IEEE80211_ACK_LEN &&
        IEEE80211_ADDR_EQ(f + IEEE80211_ADDR1_OFF, sc->sc_cfg.mac))
        simradio_count(&sc->sc_ev_rxack);
    return true;
}

// One datagram; 1 when one was read (taken or dropped), 0 when the medium is empty.
int read_datagram(struct simradio_softc *sc, struct work_thread *wtp)
{
    long n = simradio_recv(sc->sc_fd, sc->sc_rxbuf, SIMRADIO_FRAME_MAX);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : (simradio_count(&sc->sc_ev_rxerr), 0);
    struct ifnet *ifp = simradio_ifp(sc);
    struct radiotap_info ri;
    if (n > SIMRADIO_FRAME_MAX || radiotap_parse(sc->sc_rxbuf, static_cast<size_t>(n), &ri) != 0) {
        simradio_count(&sc->sc_ev_rxerr);
        ifp->if_ierrors++;
        return 1;
    }
    if (!(if_flags_get(ifp) & IFF_RUNNING))
        return 1;
    uint32_t freq = __atomic_load_n(&sc->sc_freq, __ATOMIC_ACQUIRE);
    if (ri.freq != 0 && ri.freq != freq) {
        simradio_count(&sc->sc_ev_rxoff);
        return 1;
    }
    const uint8_t *f = sc->sc_rxbuf + ri.len;
    size_t flen = static_cast<size_t>(n) - ri.len;
    if (consumed_by_radio(sc, f, flen))
        return 1;
    simradio_pcap_write(sc->sc_pcap, sc->sc_rxbuf, static_cast<size_t>(n));
    struct mbuf *m =
        m_devget(reinterpret_cast<char *>(const_cast<uint8_t *>(f)), static_cast<int>(flen), 0, ifp, nullptr);
    if (m == nullptr) {
        ifp->if_iqdrops++;
        return 1;
    }
    if (ri.flags & RADIOTAP_FLAG_FCS)
        m->m_flags |= M_HASFCS;
    // The signal level travels with the frame to the stack context.
    m->m_pkthdr.csum_data = static_cast<uint32_t>(rssi_of(ri));
    simradio_count(&sc->sc_ev_rx);
    if (intrq_enqueue(&sc->sc_rxq, m, wtp) != 0)
        ifp->if_iqdrops++;
    return 1;
}

// An IBSS beacon of another BSSID whose timer runs ahead of ours: that IBSS is the older one,
// which stations merge into (the hardware's merge event). The beacon's timer, or 0.
uint64_t older_ibss(struct simradio_softc *sc, struct mbuf *m)
{
    struct ieee80211com *ic = &sc->sc_ic;
    if (ic->ic_opmode != IEEE80211_M_IBSS || ic->ic_state != IEEE80211_S_RUN || m->m_len < IEEE80211_HDR_LEN + 8)
        return 0;
    const uint8_t *wh = mtod(m, const uint8_t *);
    if (ieee80211_fc_type(wh) != IEEE80211_FC0_TYPE_MGT || ieee80211_fc_subtype(wh) != IEEE80211_FC0_SUBTYPE_BEACON ||
        IEEE80211_ADDR_EQ(wh + IEEE80211_ADDR3_OFF, ic->ic_bss->ni_bssid))
        return 0;
    uint64_t tsf = 0;
    for (int i = 7; i >= 0; i--)
        tsf = tsf << 8 | wh[IEEE80211_HDR_LEN + i];
    return tsf > simradio_tsf(sc) ? tsf : 0;
}

// Merges into the IBSS of the beacon's sender (a neighbour of ours by now) when it is the
// network we want; our timer follows its.
void merge_ibss(struct simradio_softc *sc, const uint8_t *sender, uint64_t tsf)
{
    struct ieee80211com *ic = &sc->sc_ic;
    struct ieee80211_node *ni = ieee80211_find_node(&ic->ic_sta, sender);
    if (ni == nullptr)
        return;
    bool wanted = ic->ic_des_esslen == 0 ||
                  (ni->ni_esslen == ic->ic_des_esslen &&
                   std::memcmp(ni->ni_essid, ic->ic_des_essid, static_cast<size_t>(ic->ic_des_esslen)) == 0);
    if (wanted && ieee80211_ibss_merge(ni))
        sc->sc_tsf_offset += static_cast<int64_t>(tsf - simradio_tsf(sc));
    ieee80211_free_node(ni);
}

}  // namespace

const struct plat_event *simradio_isr(void *area, int)
{
    auto *sc = static_cast<struct simradio_softc *>(area);
    if (__atomic_load_n(&sc->sc_stopped, __ATOMIC_ACQUIRE))
        return nullptr;
    return interrupt_queue(sc->sc_self, &sc->sc_ient);
}

int simradio_rx_process(void *arg, struct work_thread *wtp)
{
    auto *sc = static_cast<struct simradio_softc *>(arg);
    if (__atomic_load_n(&sc->sc_stopped, __ATOMIC_ACQUIRE))
        return 1;
    for (int i = 0; i < sc->sc_cfg.budget; i++)
        if (read_datagram(sc, wtp) == 0)
            return 1;
    return 0;
}

int simradio_rx_enable(void *arg)
{
    auto *sc = static_cast<struct simradio_softc *>(arg);
    if (!__atomic_load_n(&sc->sc_stopped, __ATOMIC_ACQUIRE))
        plat_irq_unmask(sc->sc_irq);
    return 0;
}

// Stack context: one frame heard, to the layer with the node that sent it.
void simradio_rx_input(struct mbuf *m)
{
    struct ifnet *ifp = m->m_pkthdr.rcvif;
    struct simradio_softc *sc = simradio_sc(ifp);
    struct ieee80211com *ic = &sc->sc_ic;
    int rssi = static_cast<int>(m->m_pkthdr.csum_data);
    m->m_pkthdr.csum_data = 0;
    if (m->m_len < IEEE80211_MIN_LEN && m->m_pkthdr.len >= IEEE80211_MIN_LEN &&
        (m = m_pullup(m, IEEE80211_MIN_LEN)) == nullptr)
        return;
    if (simradio_ps_heard(sc, m))
        return;
    struct ieee80211_node *ni = ieee80211_find_rxnode(ic, mtod(m, const uint8_t *), m->m_len);
    if (sc->sc_cfg.ratectl == SIMRADIO_RSSADAPT && ni != ic->ic_bss)
        ieee80211_rssadapt_input(ic, ni, &reinterpret_cast<struct simradio_node *>(ni)->sn_rssadapt, rssi);
    else if (sc->sc_cfg.ratectl == SIMRADIO_RSSADAPT && ic->ic_opmode == IEEE80211_M_STA)
        ieee80211_rssadapt_input(ic, ni, &reinterpret_cast<struct simradio_node *>(ni)->sn_rssadapt, rssi);
    uint64_t merge_tsf = older_ibss(sc, m);
    uint8_t sender[IEEE80211_ADDR_LEN];
    if (merge_tsf != 0)
        IEEE80211_ADDR_COPY(sender, mtod(m, const uint8_t *) + IEEE80211_ADDR2_OFF);
    ieee80211_input(ic, m, ni, rssi, hardclock_ticks);
    ieee80211_free_node(ni);
    if (merge_tsf != 0)
        merge_ibss(sc, sender, merge_tsf);
}
