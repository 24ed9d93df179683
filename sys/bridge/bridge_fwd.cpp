// Bridge frame paths: input from Ethernet input on a member, forwarding, output of frames the
// stack sends on a member, and queueing a frame on a member's send queue.
//
// Receive threads read only their own slot's private view (member list and table): a member
// another slot has not yet let go of is never freed under them. Ports that run the spanning
// tree relay frames only in the forwarding state; a learning port learns and drops.
#include <cerrno>
#include <cstring>

#include "sys/bridge/bpdu_wire.h"
#include "sys/bridge/bridge.h"
#include "sys/kern/log.h"
#include "sys/kern/thread.h"
#include "sys/mem/mbuf.h"
#include "sys/netif/if_ether.h"

namespace {

void count(uint64_t *c, uint64_t n = 1) { __atomic_fetch_add(c, n, __ATOMIC_RELAXED); }

bool running(const struct ifnet *ifp) { return (__atomic_load_n(&ifp->if_flags, __ATOMIC_RELAXED) & IFF_RUNNING) != 0; }

int view_index(const struct bridge_softc *sc, const struct bridge_thread_view *v)
{
    return static_cast<int>(v - sc->sc_views);
}

// A port that runs the spanning tree and is in one of these states passes no frames.
bool stp_discards(const struct bridge_member *bif, uint32_t flags)
{
    if (!(flags & IFBIF_STP))
        return false;
    uint8_t s = bif_state_get(bif);
    return s == BSTP_IFSTATE_DISABLED || s == BSTP_IFSTATE_LISTENING || s == BSTP_IFSTATE_BLOCKING;
}

// Frames go out on a spanning-tree port only while it forwards.
bool stp_relays(const struct bridge_member *bif)
{
    return !(bif_flags_get(bif) & IFBIF_STP) || bif_state_get(bif) == BSTP_IFSTATE_FORWARDING;
}

bool learnable(const uint8_t *src)
{
    static const uint8_t zero[ETHER_ADDR_LEN] = {};
    return !ether_is_multicast(src) && std::memcmp(src, zero, ETHER_ADDR_LEN) != 0;
}

bool is_group(const uint8_t *dst) { return ether_is_multicast(dst) != 0; }

// Floods m over a member list: each qualifying member but the last gets a copy, the last
// gets m itself; with none, m is freed. next(bif) walks the list.
template <class Next, class Qualifies>
void flood(struct bridge_softc *sc, struct bridge_member *first, Next next, Qualifies qualifies, struct mbuf *m,
           int runfilt)
{
    struct ifnet *prev = nullptr;
    for (struct bridge_member *bif = first; bif != nullptr; bif = next(bif)) {
        if (!qualifies(bif))
            continue;
        if (prev != nullptr) {
            if (struct mbuf *mc = m_copym(m, 0, M_COPYALL, M_DONTWAIT))
                bridge_enqueue(sc, prev, mc, runfilt);
            else
                count(&sc->sc_if.if_oerrors);
        }
        prev = bif->bif_ifp;
    }
    if (prev != nullptr)
        bridge_enqueue(sc, prev, m, runfilt);
    else
        m_freem(m);
}

}  // namespace

extern "C" {

void bridge_enqueue(struct bridge_softc *sc, struct ifnet *dst, struct mbuf *m, int runfilt)
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    // Whatever offload the frame asked for is not done by a member (its offload is hidden
    // while bridged), and must not follow a forwarded frame.
    m->m_pkthdr.csum_flags = 0;
    if (runfilt && !pfil_head_is_empty_dir(&sc->sc_if.if_pfil, PFIL_OUT)) {
        if (pfil_run_hooks(&sc->sc_if.if_pfil, &m, dst, PFIL_OUT) != 0) {
            if (m != nullptr)
                m_freem_wtp(m, wtp);
            return;
        }
        if (m == nullptr)
            return;
    }
    struct altq_pktattr pa;
    struct ifq *q = &dst->if_snd;
    altq_etherclassify(q, m, &pa);
    int len = m->m_pkthdr.len;
    bool mcast = m->m_len >= ETHER_HDR_LEN && is_group(ether_dhost(mtod(m, const uint8_t *)));
    m->m_flags |= M_BRIDGED;
    if_snd_enter(dst, wtp);
    if (ifq_put(q, m, &pa) != 0) {
        count(&sc->sc_if.if_oerrors);
    } else {
        count(&sc->sc_if.if_opackets);
        count(&sc->sc_if.if_obytes, static_cast<uint64_t>(len));
        dst->if_obytes += static_cast<uint64_t>(len);
        if (mcast) {
            count(&sc->sc_if.if_omcasts);
            dst->if_omcasts++;
        }
    }
    if (dst->if_flags2 & IFF2_NOSTART)
        if_snd_leave(dst, wtp);
    else
        dst->if_start(dst);
}

void bridge_forward(struct bridge_softc *sc, struct mbuf *m)
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    count(&sc->sc_if.if_ipackets);
    count(&sc->sc_if.if_ibytes, static_cast<uint64_t>(m->m_pkthdr.len));
    struct ifnet *rcv = m->m_pkthdr.rcvif;
    struct bridge_thread_view *v = bridge_view_of(sc, wtp);
    struct bridge_member *bif = v != nullptr ? _bridge_lookup_member_if_self(sc, rcv, wtp) : nullptr;
    if (bif == nullptr)
        return m_freem_wtp(m, wtp);
    uint32_t flags = bif_flags_get(bif);
    if (stp_discards(bif, flags))
        return m_freem_wtp(m, wtp);
    uint8_t dst[ETHER_ADDR_LEN], src[ETHER_ADDR_LEN];
    std::memcpy(dst, ether_dhost(mtod(m, const uint8_t *)), ETHER_ADDR_LEN);
    std::memcpy(src, ether_shost(mtod(m, const uint8_t *)), ETHER_ADDR_LEN);
    if ((flags & IFBIF_LEARNING) && learnable(src))
        _bridge_rtupdate_self(sc, src, rcv, 0, IFBAF_DYNAMIC, wtp);
    if ((flags & IFBIF_STP) && bif_state_get(bif) == BSTP_IFSTATE_LEARNING)
        return m_freem_wtp(m, wtp);
    struct ifnet *dst_if = nullptr;
    bool unicast = !is_group(dst);
    if (unicast) {
        dst_if = _bridge_rtlookup_self(sc, dst, wtp);
        if (dst_if == rcv)
            return m_freem_wtp(m, wtp);
    } else {
        count(&sc->sc_if.if_imcasts);
    }
    if (!pfil_head_is_empty_dir(&sc->sc_if.if_pfil, PFIL_IN)) {
        if (pfil_run_hooks(&sc->sc_if.if_pfil, &m, rcv, PFIL_IN) != 0) {
            if (m != nullptr)
                m_freem_wtp(m, wtp);
            return;
        }
        if (m == nullptr)
            return;
    }
    if (dst_if != nullptr) {
        struct bridge_member *dbif = _bridge_lookup_member_if_self(sc, dst_if, wtp);
        if (!running(dst_if) || dbif == nullptr || !stp_relays(dbif))
            return m_freem_wtp(m, wtp);
        bridge_enqueue(sc, dst_if, m, 1);
        return;
    }
    int i = view_index(sc, v);
    flood(
        sc, v->priv_members, [i](struct bridge_member *b) { return b->bif_links[i].priv.next; },
        [rcv, unicast](struct bridge_member *b) {
            struct ifnet *dif = b->bif_ifp;
            if (dif == rcv || !stp_relays(b) || !running(dif))
                return false;
            return !unicast || (bif_flags_get(b) & IFBIF_DISCOVER) != 0;
        },
        m, 1);
}

struct mbuf *bridge_input(struct ifnet *ifp, struct mbuf *m)
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    auto *sc = static_cast<struct bridge_softc *>(__atomic_load_n(&ifp->if_bridge_rx, __ATOMIC_RELAXED));
    if (sc == nullptr)
        return m;
    struct bridge_thread_view *v = bridge_view_fresh(sc, wtp);
    if (v == nullptr) {
        nw_thread_log_noflow(wtp);
        return m;
    }
    if (!running(&sc->sc_if))
        return m;
    struct bridge_member *bif = _bridge_lookup_member_if_self(sc, ifp, wtp);
    if (bif == nullptr)
        return m;
    uint32_t flags = bif_flags_get(bif);
    const uint8_t *eh = mtod(m, const uint8_t *);
    if (m->m_flags & (M_BCAST | M_MCAST)) {
        if (bpdu_is_group_addr(eh))
            return bstp_input(ifp, m);
        if (stp_discards(bif, flags))
            return m;
        if (struct mbuf *mc = m_dup(m, 0, M_COPYALL, M_DONTWAIT)) {
            mc->m_pkthdr.rcvif = ifp;
            bridge_forward(sc, mc);
        }
        return m;
    }
    if (stp_discards(bif, flags))
        return m;
    int i = view_index(sc, v);
    for (struct bridge_member *mb = v->priv_members; mb != nullptr; mb = mb->bif_links[i].priv.next) {
        const uint8_t *own = if_lladdr_bytes(mb->bif_ifp);
        if (own == nullptr)
            continue;
        if (std::memcmp(ether_dhost(eh), own, ETHER_ADDR_LEN) == 0) {
            // For this host, on whichever member it arrived. Whether the source is learned is
            // the receiving port's setting.
            if ((flags & IFBIF_LEARNING) && learnable(ether_shost(eh)))
                _bridge_rtupdate_self(sc, ether_shost(eh), ifp, 0, IFBAF_DYNAMIC, wtp);
            m->m_pkthdr.rcvif = mb->bif_ifp;
            return m;
        }
        if (std::memcmp(ether_shost(eh), own, ETHER_ADDR_LEN) == 0) {
            // A frame this host sent, come back on another port.
            m_freem_wtp(m, wtp);
            return nullptr;
        }
    }
    m->m_pkthdr.rcvif = ifp;
    bridge_forward(sc, m);
    return nullptr;
}

int bridge_output(struct ifnet *ifp, struct mbuf *m, const struct sockaddr *, struct rtentry *)
{
    struct work_thread *wtp = nw_thread_istracked_fast();
    auto *sc = static_cast<struct bridge_softc *>(__atomic_load_n(&ifp->if_bridge, __ATOMIC_RELAXED));
    if (sc == nullptr) {
        // Routed to the bridge interface itself (or to a member that has just left): the
        // bridge sends only what a member hands it.
        ifp->if_oerrors++;
        m_freem_wtp(m, wtp);
        return 0;
    }
    struct bridge_thread_view *v = bridge_view_of(sc, wtp);
    if (v == nullptr) {
        nw_thread_log_noflow(wtp);
        m_freem_wtp(m, wtp);
        return 0;
    }
    if (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr)
        return 0;
    bool in_stack = wtp_in_stack(wtp);
    if (!in_stack)
        v = bridge_view_fresh(sc, wtp);
    struct ifnet *dst_if = nullptr;
    if (!running(&sc->sc_if)) {
        dst_if = ifp;
    } else {
        const uint8_t *dst = ether_dhost(mtod(m, const uint8_t *));
        if (!is_group(dst)) {
            if (in_stack) {
                struct bridge_rtnode *brt = bridge_rtnode_lookup(sc, dst);
                dst_if = brt != nullptr ? brt->brt_ifp : nullptr;
            } else {
                dst_if = _bridge_rtlookup_self(sc, dst, wtp);
            }
        }
    }
    if (dst_if != nullptr) {
        if (running(dst_if))
            bridge_enqueue(sc, dst_if, m, 0);
        else
            m_freem_wtp(m, wtp);
        return 0;
    }
    auto qualifies = [ifp](struct bridge_member *b) {
        return running(b->bif_ifp) && (b->bif_ifp == ifp || stp_relays(b));
    };
    if (in_stack) {
        flood(sc, sc->sc_iflist, [](struct bridge_member *b) { return b->bif_next.next; }, qualifies, m, 0);
    } else {
        int i = view_index(sc, v);
        flood(sc, v->priv_members, [i](struct bridge_member *b) { return b->bif_links[i].priv.next; }, qualifies, m, 0);
    }
    return 0;
}

}  // extern "C"
