// Frame input: header checks, the BSSID filter, duplicates, power-save state changes and
// PS-Poll in host-AP mode, decryption, reassembly, decapsulation into Ethernet frames (or
// bridging inside the BSS) and the hand-over of management frames; and the helpers input code
// shares (header space, notes and discard messages, saved elements, rate sets, WME parameters,
// cipher-suite selectors).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sys/kern/clock.h"
#include "sys/kern/log.h"
#include "sys/kern/printf.h"
#include "sys/mem/m_tag.h"
#include "sys/mem/malloc.h"
#include "sys/netif/bpf.h"
#include "sys/netif/if_ether.h"
#include "sys/wireless/ieee80211_var.h"

namespace {

// Takes received 802.11 frames one at a time and turns each into a packet for the network stack, a
// call to the management handler, or a discard. ieee80211_input trims and checks the frame,
// filter_frame settles its sender and sequence number, and input_data or input_mgmt finishes it,
// with a verdict that decides whether an input error is counted. The chain is passed by reference
// because pullups, decryption and reassembly can replace or consume it; a null m tells the exit
// path that nothing is left to free. The node carries the state between frames: last sequence
// numbers, a pending fragment and the power-save queue.
constexpr int kNoteLen = 128;

// Chooses the address that log messages name. In station mode this is the transmitter; in other
// modes it is address 1 for frames with a DS direction and for PS-Poll, and address 3 for the
// rest. The result points into the frame, so it is valid only while that header stays in place.
const uint8_t *frame_bssid(const struct ieee80211com *ic, const uint8_t *wh)
{
    if (ic->ic_opmode == IEEE80211_M_STA)
        return wh + IEEE80211_ADDR2_OFF;
    if (ieee80211_fc_dir(wh) != IEEE80211_FC1_DIR_NODS)
        return wh + IEEE80211_ADDR1_OFF;
    if (ieee80211_fc_subtype(wh) == IEEE80211_FC0_SUBTYPE_PS_POLL)
        return wh + IEEE80211_ADDR1_OFF;
    return wh + IEEE80211_ADDR3_OFF;
}

// Common end of the three discard functions, which test the debug bits first so that nothing is
// formatted for a disabled class. A reason longer than kNoteLen - 1 characters is cut. The caller
// keeps ap and ends it.
void vdiscard(struct ieee80211com *ic, const uint8_t *who, const char *what, const char *kind, const char *fmt,
              va_list ap)
{
    char reason[kNoteLen];
    std::vsnprintf(reason, sizeof reason, fmt, ap);
    // Six two-digit bytes, five colons and the terminating null make 18.
    char who_text[18];
    ether_snprintf(who_text, sizeof who_text, who);
    if (kind != nullptr)
        printf("[%s:%s] discard %s %s, %s\n", ic->ic_ifp->if_xname, who_text, kind, what, reason);
    else
        printf("[%s:%s] discard %s, %s\n", ic->ic_ifp->if_xname, who_text, what, reason);
}

// Retried frames are duplicates unless their sequence control is newer than the last one taken,
// in the modulo-4096 sense of sequence numbers (half the space ahead is new), so that the wrap
// from 4095 to 0 is never taken for an old frame.
bool is_duplicate(uint16_t seq, uint16_t last)
{
    // The mask makes the difference wrap: last 4095 and new 0 give 1, which is new, while last 0
    // and new 4095 give 4095, which is in the older half and so a duplicate.
    unsigned delta = ((seq >> IEEE80211_SEQ_SEQ_SHIFT) - (last >> IEEE80211_SEQ_SEQ_SHIFT)) & (IEEE80211_SEQ_RANGE - 1);
    // Same sequence number: a higher fragment number is the next fragment of the frame, while an
    // equal or lower one has been seen.
    if (delta == 0)
        return (seq & IEEE80211_SEQ_FRAG_MASK) <= (last & IEEE80211_SEQ_FRAG_MASK);
    return delta >= IEEE80211_SEQ_RANGE / 2;
}

// Appends a frame to the interface's send queue, within its bound (a full queue drops and
// counts it), and starts output.
void to_send_queue(struct ifnet *ifp, struct mbuf *m)
{
    ifq_enqueue_wtp(ifp, m, nullptr, nw_thread_istracked_fast());
}

// Called when a station's power-management bit differs from the node flag; calling it without a
// change would count the station twice. Leaving power save releases everything that was queued for
// it.
void node_pwrsave(struct ieee80211com *ic, struct ieee80211_node *ni, bool enable)
{
    if (enable) {
        ic->ic_ps_sta++;
        ni->ni_flags |= IEEE80211_NODE_PWR_MGT;
        if (ieee80211_debug_on(ic, IEEE80211_MSG_POWER))
            ieee80211_note_mac(ic, ni->ni_macaddr, "power save mode on, %u sta's in ps mode\n", ic->ic_ps_sta);
    } else {
        // Guards the counter against wrapping below zero.
        if (ic->ic_ps_sta > 0)
            ic->ic_ps_sta--;
        ni->ni_flags &= ~IEEE80211_NODE_PWR_MGT;
        if (ieee80211_debug_on(ic, IEEE80211_MSG_POWER))
            ieee80211_note_mac(ic, ni->ni_macaddr, "power save mode off, %u sta's in ps mode\n", ic->ic_ps_sta);
        int queued = ni->ni_savedq.ifq_len;
        if (queued != 0 && ieee80211_debug_on(ic, IEEE80211_MSG_POWER))
            ieee80211_note_mac(ic, ni->ni_macaddr, "flush ps queue, %u packets queued\n", static_cast<unsigned>(queued));
        // Each released frame except the last carries the more-data mark: the length is tested
        // after the dequeue, so it tells how many are still to come.
        while (struct mbuf *m = ieee80211_node_psq_get(ni)) {
            if (ni->ni_savedq.ifq_len != 0)
                m->m_flags |= M_MORE_DATA;
            to_send_queue(ic->ic_ifp, m);
        }
    }
    // Cleared in both directions: after waking the queue has just been emptied. The hook is
    // optional, hence the null check.
    if (ic->ic_set_tim != nullptr)
        ic->ic_set_tim(ni, 0);
}

// Reassembly, one frame per node: only the fragments of one sequence number, in order, and no
// more bytes than the largest MSDU with its header. The whole frame, or null (held or dropped).
struct mbuf *defrag(struct ieee80211com *, struct ieee80211_node *ni, struct mbuf *m, int hdrspace)
{
    const uint8_t *wh = mtod(m, const uint8_t *);
    uint16_t seq = ieee80211_get_seq(wh);
    unsigned fragno = seq & IEEE80211_SEQ_FRAG_MASK;
    bool more = (wh[1] & IEEE80211_FC1_MORE_FRAG) != 0;
    // The common case, an unfragmented frame with nothing pending, skips all the fragment
    // handling.
    if (!more && fragno == 0 && ni->ni_rxfrag[0] == nullptr)
        return m;
    // A node that belongs to no table does not get to hold a fragment, so the frame is dropped.
    if (ni->ni_table == nullptr) {
        m_freem(m);
        return nullptr;
    }
    struct mbuf *mfrag = ni->ni_rxfrag[0];
    // The pending chain is taken off the node first, so no path below can leave the node pointing
    // at a chain that was freed or handed on.
    ni->ni_rxfrag[0] = nullptr;
    if (mfrag != nullptr) {
        const uint8_t *lwh = mtod(mfrag, const uint8_t *);
        uint16_t last = ieee80211_get_seq(lwh);
        // The new fragment must have the same sequence number and the next fragment number: after
        // fragment 2 only fragment 3 is accepted, and a gap or a repeat ends the reassembly.
        bool in_order = (seq & IEEE80211_SEQ_SEQ_MASK) == (last & IEEE80211_SEQ_SEQ_MASK) &&
                        fragno == (last & IEEE80211_SEQ_FRAG_MASK) + 1u;
        bool same_peer = IEEE80211_ADDR_EQ(wh + IEEE80211_ADDR1_OFF, lwh + IEEE80211_ADDR1_OFF) &&
                         IEEE80211_ADDR_EQ(wh + IEEE80211_ADDR2_OFF, lwh + IEEE80211_ADDR2_OFF);
        // Only the body of the new fragment counts, because its header is cut off before joining.
        bool fits = mfrag->m_pkthdr.len + (m->m_pkthdr.len - hdrspace) <= IEEE80211_FRAG_MAX_BYTES;
        if (!in_order || !same_peer || !fits) {
            m_freem(mfrag);
            mfrag = nullptr;
        }
    }
    // Either nothing was pending or the old chain was just dropped. Only fragment 0 can start a
    // new frame; a later fragment without its predecessors is useless.
    if (mfrag == nullptr) {
        if (fragno != 0) {
            ni->ni_stats.ns_rx_defrag++;
            m_freem(m);
            return nullptr;
        }
        mfrag = m;
    } else {
        m_adj(m, hdrspace);
        // The length is read before m_cat, which may free the mbuf, and it does not update the
        // packet length of the first chain.
        int add = m->m_pkthdr.len;
        m_cat(mfrag, m);
        mfrag->m_pkthdr.len += add;
        uint8_t seqbuf[2];
        // The kept header takes over the newest sequence control, so that the next fragment is
        // compared with this one and not with fragment 0.
        put_le16(seqbuf, 0, seq);
        m_copyback(mfrag, IEEE80211_SEQ_OFF, 2, seqbuf);
    }
    if (more) {
        ni->ni_rxfrag[0] = mfrag;
        // Records when the last fragment came in, so the age of an unfinished frame can be told.
        ni->ni_rxfragstamp = hardclock_ticks;
        return nullptr;
    }
    return mfrag;
}

// The 802.11 header and LLC replaced by an Ethernet header; null when memory is short.
struct mbuf *decap(struct mbuf *m, int hdrspace)
{
    // The header and LLC bytes must be contiguous for the reads below. m_pullup frees the chain
    // when it fails, so the caller gets null and has nothing to free; this is also what happens to
    // a frame too short to hold an LLC header.
    if (m->m_len < hdrspace + LLC_SNAP_LEN && (m = m_pullup(m, hdrspace + LLC_SNAP_LEN)) == nullptr)
        return nullptr;
    // The header is copied out because the Ethernet header is written over its end. The buffer
    // fits the largest header, four addresses plus QoS, and padding beyond that is not needed.
    uint8_t wh[IEEE80211_HDR4_LEN + IEEE80211_QOS_LEN];
    std::memcpy(wh, mtod(m, uint8_t *), sizeof wh < static_cast<size_t>(hdrspace) ? sizeof wh : static_cast<size_t>(hdrspace));
    const uint8_t *llc = mtod(m, uint8_t *) + hdrspace;
    bool snap = llc_is_rfc1042(llc);
    // With SNAP, 6 bytes of the old header and the 8 LLC bytes make up the 14-byte Ethernet
    // header, and the SNAP type already sits in the type field. With hdrspace 24, 18 bytes go, and
    // the type at offset 30 lands at offset 12. Without SNAP the LLC bytes stay as payload, so the
    // Ethernet header takes the last 14 bytes of the old header.
    m_adj(m, snap ? hdrspace - 6 : hdrspace - ETHER_HDR_LEN);
    if (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr)
        return nullptr;
    uint8_t *eh = mtod(m, uint8_t *);
    const uint8_t *a1 = wh + IEEE80211_ADDR1_OFF, *a2 = wh + IEEE80211_ADDR2_OFF, *a3 = wh + IEEE80211_ADDR3_OFF;
    const uint8_t *dst = a1, *src = a2;
    // The direction bits decide which address fields hold the final destination and the original
    // source; without a DS direction they are simply addresses 1 and 2.
    switch (ieee80211_fc_dir(wh)) {
    case IEEE80211_FC1_DIR_TODS:
        dst = a3;
        break;
    case IEEE80211_FC1_DIR_FROMDS:
        src = a3;
        break;
    case IEEE80211_FC1_DIR_DSTODS:
        dst = a3;
        src = wh + IEEE80211_ADDR4_OFF;
        break;
    default:
        break;
    }
    std::memmove(eh + ETHER_DHOST_OFF, dst, ETHER_ADDR_LEN);
    std::memmove(eh + ETHER_SHOST_OFF, src, ETHER_ADDR_LEN);
    // A frame without SNAP has no Ethernet type, so the field holds the length of what follows, as
    // in 802.3.
    if (!snap)
        put_be16(eh, ETHER_TYPE_OFF, static_cast<uint16_t>(m->m_pkthdr.len - ETHER_HDR_LEN));
    return m;
}

// Privacy is on and a key would protect frames from this node: cleartext data is refused even
// when the drop-unencrypted flag was left off (EAPOL stays the exception).
bool cleartext_refused(const struct ieee80211com *ic, const struct ieee80211_node *ni)
{
    if (ic->ic_flags & IEEE80211_F_DROPUNENC)
        return true;
    if (!(ic->ic_flags & IEEE80211_F_PRIVACY))
        return false;
    if (!ieee80211_key_is_none(&ni->ni_ucastkey))
        return true;
    // Group keys count as well: a node without a key of its own is still held to encryption once
    // any shared key is set.
    for (const auto &k : ic->ic_nw_keys)
        if (!ieee80211_key_is_none(&k))
            return true;
    return false;
}

// Data frames within the BSS: bridged back out, copied (group frames) or taken (a unicast
// frame for another authorized station). What still goes up, or null.
struct mbuf *bridge_in_bss(struct ieee80211com *ic, struct mbuf *m)
{
    struct ifnet *ifp = ic->ic_ifp;
    const uint8_t *eh = mtod(m, const uint8_t *);
    struct mbuf *out = nullptr;
    if (ieee80211_is_multicast(eh + ETHER_DHOST_OFF)) {
        // A group frame goes both ways, the copy to the air and the original up. When the copy
        // fails only the relay is lost.
        out = m_copypacket(m, M_DONTWAIT);
        if (out == nullptr)
            ifp->if_oerrors++;
        else
            out->m_flags |= M_MCAST;
    } else {
        struct ieee80211_node *sta = ieee80211_find_node(&ic->ic_sta, eh + ETHER_DHOST_OFF);
        if (sta != nullptr) {
            // The lookup can return the access point's own node, whose frames are for the local
            // stack and must not be sent back out.
            if (sta != ic->ic_bss) {
                if (ieee80211_node_is_authorized(sta)) {
                    // Ownership moves to the send queue, and a null m tells the caller there is
                    // nothing to deliver.
                    out = m;
                    m = nullptr;
                } else {
                    IEEE80211_STAT(ic, IEEE80211_STAT_RX_UNAUTH);
                    sta->ni_stats.ns_rx_unauth++;
                }
            }
            // Releases the reference that the lookup took, whichever way the frame went.
            ieee80211_free_node(sta);
        }
    }
    if (out != nullptr) {
        // The relayed frame leaves through this interface and should no longer look like one
        // received on it.
        out->m_pkthdr.rcvif = nullptr;
        to_send_queue(ifp, out);
    }
    return m;
}

// Up to the interface's input routine, with the node's VLAN tag when it has one.
void deliver_up(struct ieee80211com *ic, struct ieee80211_node *ni, struct mbuf *m)
{
    struct ifnet *ifp = ic->ic_ifp;
    bpf_callout(BPF_TAP_MBUF, &ifp->if_bpf, m);
    if (ni->ni_vlan != 0) {
        // The tag carries the VLAN id as 32 bits, hence the copy into a local of that width before
        // it goes into the tag.
        struct m_tag *t = m_tag_get(PACKET_TAG_VLAN, sizeof(uint32_t), M_DONTWAIT);
        if (t == nullptr) {
            ifp->if_ierrors++;
            printf("%s: unable to allocate VLAN tag\n", ifp->if_xname);
            // The chain is consumed on this path as well, so the caller must not touch m after the
            // call, whatever happened.
            m_freem(m);
            return;
        }
        uint32_t id = ni->ni_vlan;
        std::memcpy(m_tag_data(t), &id, sizeof id);
        m_tag_prepend(m, t);
    }
    m->m_pkthdr.rcvif = ifp;
    ifp->if_input(ifp, m);
}

// Answers one poll with at most one queued frame. The polling frame itself stays with the caller,
// which frees it.
void recv_pspoll(struct ieee80211com *ic, struct ieee80211_node *ni, const uint8_t *wh)
{
    if (ni->ni_associd == 0) {
        ieee80211_discard_frame(ic, IEEE80211_MSG_POWER | IEEE80211_MSG_DEBUG, wh, "ps-poll", "%s",
                                "unassociated station");
        IEEE80211_STAT(ic, IEEE80211_STAT_PS_UNASSOC);
        ieee80211_send_error(ic, ni, wh + IEEE80211_ADDR2_OFF, IEEE80211_FC0_SUBTYPE_DEAUTH,
                             IEEE80211_REASON_NOT_ASSOCED);
        return;
    }
    // In a PS-Poll the duration field carries the station's association id, so it must match the
    // one stored in the node.
    uint16_t aid = get_le16(wh, IEEE80211_DUR_OFF);
    if (aid != ni->ni_associd) {
        ieee80211_discard_frame(ic, IEEE80211_MSG_POWER | IEEE80211_MSG_DEBUG, wh, "ps-poll",
                                "aid mismatch: sta aid 0x%x poll aid 0x%x", ni->ni_associd, aid);
        IEEE80211_STAT(ic, IEEE80211_STAT_PS_BADAID);
        ieee80211_send_error(ic, ni, wh + IEEE80211_ADDR2_OFF, IEEE80211_FC0_SUBTYPE_DEAUTH,
                             IEEE80211_REASON_NOT_ASSOCED);
        return;
    }
    struct mbuf *m = ieee80211_node_psq_get(ni);
    if (m == nullptr) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_POWER))
            ieee80211_note_mac(ic, wh + IEEE80211_ADDR2_OFF, "recv ps-poll, but queue empty\n");
        // The poll is answered even with nothing to send, so that the station does not stay awake
        // waiting. A node reference is taken for the call.
        ieee80211_send_nulldata(ieee80211_ref_node(ni));
        IEEE80211_STAT(ic, IEEE80211_STAT_PS_QEMPTY);
        if (ic->ic_set_tim != nullptr)
            ic->ic_set_tim(ni, 0);
        return;
    }
    // Tested after the dequeue: with frames left the station is told to poll again, otherwise its
    // TIM bit is cleared.
    if (ni->ni_savedq.ifq_len != 0) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_POWER))
            ieee80211_note_mac(ic, ni->ni_macaddr, "recv ps-poll, send packet, %u still queued\n",
                               static_cast<unsigned>(ni->ni_savedq.ifq_len));
        m->m_flags |= M_MORE_DATA;
    } else {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_POWER))
            ieee80211_note_mac(ic, ni->ni_macaddr, "recv ps-poll, send packet, queue empty\n");
        if (ic->ic_set_tim != nullptr)
            ic->ic_set_tim(ni, 0);
    }
    // Marks the frame as one released by a poll, which sets it apart from ordinary traffic to a
    // sleeping station.
    m->m_flags |= M_PWR_SAV;
    to_send_queue(ic->ic_ifp, m);
}

// What to do with a frame after a step: keep means go on, or that it has been fully dealt with;
// out ends it quietly; err ends it and also counts an input error.
enum class verdict { keep, out, err };

// The BSSID filter and the duplicate check of management and data frames; ni may become an
// ad-hoc neighbour made up for the sender.
verdict filter_frame(struct ieee80211com *ic, struct mbuf *&m, struct ieee80211_node *&ni, int rssi, uint32_t rstamp)
{
    const uint8_t *wh = mtod(m, const uint8_t *);
    uint8_t type = ieee80211_fc_type(wh);
    uint8_t dir = ieee80211_fc_dir(wh);
    struct ifnet *ifp = ic->ic_ifp;
    switch (ic->ic_opmode) {
    case IEEE80211_M_STA:
        if (!IEEE80211_ADDR_EQ(wh + IEEE80211_ADDR2_OFF, ni->ni_bssid)) {
            ieee80211_discard_frame(ic, IEEE80211_MSG_INPUT, wh, nullptr, "%s", "not to bss");
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_WRONGBSS);
            return verdict::out;
        }
        break;
    case IEEE80211_M_IBSS:
    case IEEE80211_M_AHDEMO:
    case IEEE80211_M_HOSTAP: {
        const uint8_t *bssid;
        if (dir != IEEE80211_FC1_DIR_NODS || type == IEEE80211_FC0_TYPE_CTL)
            bssid = wh + IEEE80211_ADDR1_OFF;
        else {
            // Frames down to the minimum length get this far, so the length has to be checked
            // before address 3 is read.
            if (m->m_pkthdr.len < IEEE80211_HDR_LEN) {
                ieee80211_discard_frame(ic, IEEE80211_MSG_ANY, wh, nullptr, "too short (2): len %u",
                                        static_cast<unsigned>(m->m_pkthdr.len));
                IEEE80211_STAT(ic, IEEE80211_STAT_RX_TOOSHORT);
                return verdict::out;
            }
            bssid = wh + IEEE80211_ADDR3_OFF;
        }
        // Only data frames are held to the BSSID here; management and control frames from other
        // networks pass on to their handlers.
        if (type != IEEE80211_FC0_TYPE_DATA)
            break;
        if (!IEEE80211_ADDR_EQ(bssid, ic->ic_bss->ni_bssid) && !IEEE80211_ADDR_EQ(bssid, ifp->if_broadcastaddr)) {
            ieee80211_discard_frame(ic, IEEE80211_MSG_INPUT, wh, nullptr, "%s", "not to bss");
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_WRONGBSS);
            return verdict::out;
        }
        // In ad-hoc modes an unknown sender arrives with the BSS node, so a node is made for it.
        // As ni is a reference, the caller goes on with the new node, and the signal and sequence
        // state below is stored there.
        if (ic->ic_opmode != IEEE80211_M_HOSTAP && ni == ic->ic_bss &&
            !IEEE80211_ADDR_EQ(wh + IEEE80211_ADDR2_OFF, ni->ni_macaddr)) {
            struct ieee80211_node *nn = ieee80211_fakeup_adhoc_node(&ic->ic_sta, wh + IEEE80211_ADDR2_OFF);
            if (nn == nullptr)
                return verdict::err;
            ni = nn;
        }
        break;
    }
    default:
        break;
    }
    ni->ni_rssi = static_cast<uint8_t>(rssi);
    ni->ni_rstamp = rstamp;
    if (type != IEEE80211_FC0_TYPE_MGT && type != IEEE80211_FC0_TYPE_DATA)
        return verdict::keep;
    int tid = 0;
    if (ieee80211_is_qosdata(wh)) {
        int need = ieee80211_hdrsize_of(wh);
        if (m->m_pkthdr.len < need) {
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_TOOSHORT);
            return verdict::out;
        }
        // QoS headers are longer than the part the caller made contiguous, and the TID lies at
        // their end. The pullup may move the data, so wh is taken again afterwards.
        if (m->m_len < need && (m = m_pullup(m, need)) == nullptr)
            return verdict::out;
        wh = mtod(m, const uint8_t *);
        int qtid = ieee80211_qos_tid(wh);
        if (qtid >= 4 && qtid <= 7)
            ic->ic_wme.wme_hipri_traffic++;
        // Slot 0 is for frames without QoS and slots 1 and up for the TIDs, as each TID numbers
        // its frames on its own. TID 5, for example, uses slot 6.
        tid = qtid + 1;
    }
    uint16_t seq = ieee80211_get_seq(wh);
    // Only frames with the retry bit can be duplicates; a first transmission is accepted whatever
    // its number, which also lets a sender restart its numbering.
    if ((wh[1] & IEEE80211_FC1_RETRY) && is_duplicate(seq, ni->ni_rxseqs[tid])) {
        ieee80211_discard_frame(ic, IEEE80211_MSG_INPUT, wh, "duplicate", "seqno <%u,%u> fragno <%u,%u> tid %u",
                                seq >> IEEE80211_SEQ_SEQ_SHIFT, ni->ni_rxseqs[tid] >> IEEE80211_SEQ_SEQ_SHIFT,
                                seq & IEEE80211_SEQ_FRAG_MASK, ni->ni_rxseqs[tid] & IEEE80211_SEQ_FRAG_MASK,
                                static_cast<unsigned>(tid));
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_DUP);
        ni->ni_stats.ns_rx_dup++;
        return verdict::out;
    }
    // Stored only for accepted frames, so a late retry cannot move the reference backwards.
    ni->ni_rxseqs[tid] = seq;
    return verdict::keep;
}

// The direction of a data frame by mode, and in host-AP mode the sender's standing.
verdict check_data_sender(struct ieee80211com *ic, struct ieee80211_node *ni, const uint8_t *wh)
{
    uint8_t dir = ieee80211_fc_dir(wh);
    auto wrong_dir = [&]() {
        ieee80211_discard_frame(ic, IEEE80211_MSG_INPUT, wh, "data", "unknown dir 0x%x", dir);
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_WRONGDIR);
        return verdict::out;
    };
    switch (ic->ic_opmode) {
    case IEEE80211_M_STA:
        if (dir != IEEE80211_FC1_DIR_FROMDS)
            return wrong_dir();
        // The access point sends a station's group frames out again to the whole BSS. Address 3 is
        // the original source in this direction, so our own address there means our own frame came
        // back.
        if ((ic->ic_ifp->if_flags & IFF_SIMPLEX) && ieee80211_is_multicast(wh + IEEE80211_ADDR1_OFF) &&
            IEEE80211_ADDR_EQ(wh + IEEE80211_ADDR3_OFF, ic->ic_myaddr)) {
            ieee80211_discard_frame(ic, IEEE80211_MSG_INPUT, wh, nullptr, "%s", "multicast echo");
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_MCASTECHO);
            return verdict::out;
        }
        return verdict::keep;
    case IEEE80211_M_IBSS:
    case IEEE80211_M_AHDEMO:
        return dir == IEEE80211_FC1_DIR_NODS ? verdict::keep : wrong_dir();
    case IEEE80211_M_HOSTAP:
        if (dir != IEEE80211_FC1_DIR_TODS)
            return wrong_dir();
        // The BSS node stands for a sender without a node of its own. It is told to authenticate
        // again by a deauthentication sent to its address.
        if (ni == ic->ic_bss) {
            ieee80211_discard_frame(ic, IEEE80211_MSG_INPUT, wh, "data", "%s", "unknown src");
            ieee80211_send_error(ic, ni, wh + IEEE80211_ADDR2_OFF, IEEE80211_FC0_SUBTYPE_DEAUTH,
                                 IEEE80211_REASON_NOT_AUTHED);
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_NOTASSOC);
            return verdict::err;
        }
        if (ni->ni_associd == 0) {
            ieee80211_discard_frame(ic, IEEE80211_MSG_INPUT, wh, "data", "%s", "unassoc src");
            ic->ic_send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_DISASSOC, IEEE80211_REASON_NOT_ASSOCED);
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_NOTASSOC);
            return verdict::err;
        }
        // Every accepted data frame shows the station's current power-save state, and only a
        // change is acted on.
        if (((wh[1] & IEEE80211_FC1_PWR_MGT) != 0) != ((ni->ni_flags & IEEE80211_NODE_PWR_MGT) != 0))
            node_pwrsave(ic, ni, (wh[1] & IEEE80211_FC1_PWR_MGT) != 0);
        return verdict::keep;
    default:
        return verdict::out;
    }
}

// Runs a data frame through its steps in a fixed order: sender check, decryption, reassembly, MIC,
// decapsulation, port and cleartext rules, delivery. On a keep verdict m is null, because the
// chain was delivered, is held as a fragment, or was used up.
verdict input_data(struct ieee80211com *ic, struct mbuf *&m, struct ieee80211_node *ni)
{
    int hdrspace = ieee80211_hdrspace(ic, mtod(m, const uint8_t *));
    // The pullup comes last in the test, so m is null only when it failed; the frame is then gone,
    // and just the counter is left to update.
    if (m->m_pkthdr.len < hdrspace || (m->m_len < hdrspace && (m = m_pullup(m, hdrspace)) == nullptr)) {
        if (m != nullptr)
            ieee80211_discard_frame(ic, IEEE80211_MSG_ANY, mtod(m, const uint8_t *), "data",
                                    "data too short: expecting %u", static_cast<unsigned>(hdrspace));
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_TOOSHORT);
        return verdict::out;
    }
    const uint8_t *wh = mtod(m, const uint8_t *);
    verdict v = check_data_sender(ic, ni, wh);
    if (v != verdict::keep)
        return v;
    struct ieee80211_key *key = nullptr;
    if (wh[1] & IEEE80211_FC1_PROTECTED) {
        if (!(ic->ic_flags & IEEE80211_F_PRIVACY)) {
            ieee80211_discard_frame(ic, IEEE80211_MSG_INPUT, wh, "WEP", "%s", "PRIVACY off");
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_NOPRIVACY);
            ni->ni_stats.ns_rx_noprivacy++;
            return verdict::out;
        }
        key = ieee80211_crypto_decap(ic, ni, &m, hdrspace);
        if (key == nullptr) {
            ni->ni_stats.ns_rx_wepfail++;
            return verdict::out;
        }
        // The body is now plaintext, so later readers of the header must not see it marked as
        // encrypted. The pointer is taken anew because decryption may have moved the header or
        // replaced the chain.
        mtod(m, uint8_t *)[1] &= static_cast<uint8_t>(~IEEE80211_FC1_PROTECTED);
        wh = mtod(m, const uint8_t *);
    }
    if (!ieee80211_is_multicast(wh + IEEE80211_ADDR1_OFF)) {
        // Fragments are encrypted one by one, so they are joined only after decryption. Group
        // frames skip this step.
        m = defrag(ic, ni, m, hdrspace);
        if (m == nullptr)
            return verdict::keep;
        wh = mtod(m, const uint8_t *);
    }
    // The MIC covers the whole reassembled frame, not each fragment, so the check must come after
    // defrag and before the header is replaced.
    if (key != nullptr && key->wk_cipher->ic_miclen != 0 && !key->wk_cipher->ic_demic(key, m, 0)) {
        ieee80211_discard_frame(ic, IEEE80211_MSG_INPUT, wh, "data", "%s", "demic error");
        ni->ni_stats.ns_rx_demicfail++;
        return verdict::out;
    }
    bpf_callout(BPF_TAP_MBUF, &ic->ic_rawbpf, m);
    // Read now, because decap destroys the header this bit comes from.
    bool nodata = (ieee80211_fc_subtype(wh) & IEEE80211_FC0_SUBTYPE_NODATA) != 0;
    m = decap(m, hdrspace);
    if (m == nullptr) {
        // A null-data frame has no LLC header, so decap is expected to fail on it; that is not an
        // error. Its work, such as a power-save change, is already done.
        if (nodata)
            return verdict::keep;
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_DECAP);
        ni->ni_stats.ns_rx_decap++;
        return verdict::err;
    }
    uint16_t etype = ether_get_type(mtod(m, const uint8_t *));
    if (!ieee80211_node_is_authorized(ni)) {
        // Until the port is authorized only EAPOL frames get through, since they are what leads to
        // authorization.
        if (etype != ETHERTYPE_PAE) {
            ieee80211_discard_mac(ic, IEEE80211_MSG_INPUT, mtod(m, const uint8_t *) + ETHER_SHOST_OFF, nullptr,
                                  "unauthorized port: ether type 0x%x len %u", etype,
                                  static_cast<unsigned>(m->m_pkthdr.len));
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_UNAUTH);
            ni->ni_stats.ns_rx_unauth++;
            return verdict::err;
        }
    } else if (key == nullptr && etype != ETHERTYPE_PAE && cleartext_refused(ic, ni)) {
        // An authorized sender still may not send cleartext once keys are in use; a null key means
        // the frame arrived without protection.
        ieee80211_discard_mac(ic, IEEE80211_MSG_INPUT, mtod(m, const uint8_t *) + ETHER_SHOST_OFF, nullptr,
                              "unencrypted frame, ether type 0x%x", etype);
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_UNENCRYPTED);
        ni->ni_stats.ns_rx_unencrypted++;
        return verdict::out;
    }
    struct ifnet *ifp = ic->ic_ifp;
    ifp->if_ipackets++;
    ni->ni_stats.ns_rx_data++;
    ni->ni_stats.ns_rx_bytes += static_cast<uint64_t>(m->m_pkthdr.len);
    if (ieee80211_is_multicast(mtod(m, const uint8_t *)))
        ni->ni_stats.ns_rx_mcast++;
    else
        ni->ni_stats.ns_rx_ucast++;
    // Relaying stations' frames to each other is the access point's job, so it happens only in
    // host-AP mode and can be switched off by flag.
    if (ic->ic_opmode == IEEE80211_M_HOSTAP && !(ic->ic_flags & IEEE80211_F_NOBRIDGE))
        m = bridge_in_bss(ic, m);
    if (m != nullptr)
        deliver_up(ic, ni, m);
    // The chain now belongs to the stack or the send queue, so the exit path must not free it
    // again.
    m = nullptr;
    return verdict::keep;
}

// Checks a management frame, decrypts it if it is a protected authentication frame, and passes it
// to the handler. The handler only borrows the chain: it is freed here right after the call.
verdict input_mgmt(struct ieee80211com *ic, struct mbuf *&m, struct ieee80211_node *ni, int rssi, uint32_t rstamp)
{
    ni->ni_stats.ns_rx_mgmt++;
    uint8_t *wh = mtod(m, uint8_t *);
    if (ieee80211_fc_dir(wh) != IEEE80211_FC1_DIR_NODS) {
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_WRONGDIR);
        return verdict::err;
    }
    if (m->m_pkthdr.len < IEEE80211_HDR_LEN) {
        ieee80211_discard_frame(ic, IEEE80211_MSG_ANY, wh, "mgt", "too short: len %u",
                                static_cast<unsigned>(m->m_pkthdr.len));
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_TOOSHORT);
        return verdict::out;
    }
    int subtype = ieee80211_fc_subtype(wh);
    // Packet dumping logs everything. Plain debugging leaves out beacons outside a scan and probe
    // requests outside ad-hoc mode, which would otherwise flood the log.
    if (ieee80211_debug_on(ic, IEEE80211_MSG_DUMPPKTS) ||
        (ieee80211_debug_on(ic, IEEE80211_MSG_DEBUG) &&
         !((subtype == IEEE80211_FC0_SUBTYPE_BEACON && !(ic->ic_flags & IEEE80211_F_SCAN)) ||
           (subtype == IEEE80211_FC0_SUBTYPE_PROBE_REQ && ic->ic_opmode != IEEE80211_M_IBSS))))
        if_printf(ic->ic_ifp, "received %s from %s rssi %d\n", ieee80211_mgt_subtype_name(subtype),
                  ether_sprintf(wh + IEEE80211_ADDR2_OFF), rssi);
    if (wh[1] & IEEE80211_FC1_PROTECTED) {
        // Authentication is the one subtype accepted with the protected bit, because shared-key
        // authentication sends its third frame encrypted.
        if (subtype != IEEE80211_FC0_SUBTYPE_AUTH) {
            ieee80211_discard_frame(ic, IEEE80211_MSG_ANY, wh, nullptr, "%s", "WEP set but not permitted");
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_MGTDISCARD);
            return verdict::out;
        }
        if (!(ic->ic_flags & IEEE80211_F_PRIVACY)) {
            ieee80211_discard_frame(ic, IEEE80211_MSG_INPUT, wh, nullptr, "%s", "WEP set but PRIVACY off");
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_NOPRIVACY);
            return verdict::out;
        }
        int hdrspace = ieee80211_hdrspace(ic, wh);
        if (ieee80211_crypto_decap(ic, ni, &m, hdrspace) == nullptr)
            return verdict::out;
        // Decryption may have replaced the chain, so the header is located again before its bit is
        // cleared.
        wh = mtod(m, uint8_t *);
        wh[1] &= static_cast<uint8_t>(~IEEE80211_FC1_PROTECTED);
        // Shared-key authentication checks that its third frame came protected.
        m->m_flags |= M_DECRYPTED;
    }
    bpf_callout(BPF_TAP_MBUF, &ic->ic_rawbpf, m);
    ic->ic_recv_mgmt(ic, m, ni, subtype, rssi, rstamp);
    m_freem(m);
    m = nullptr;
    return verdict::keep;
}

}  // namespace

extern "C" {

const char *ieee80211_mgt_subtype_name(int subtype)
{
    static const char *const names[16] = {"assoc_req", "assoc_resp", "reassoc_req", "reassoc_resp",
                                          "probe_req", "probe_resp", "reserved#6",  "reserved#7",
                                          "beacon",    "atim",       "disassoc",    "auth",
                                          "deauth",    "action",     "reserved#14", "reserved#15"};
    // The argument is the subtype as it stands in the frame control byte, not an index: a beacon's
    // 0x80 shifts to 8. The mask keeps any input inside the 16 names, and the strings are static,
    // so nothing is freed.
    return names[(subtype >> IEEE80211_FC0_SUBTYPE_SHIFT) & 0xf];
}

// The distance from the start of the frame to its body. Control frames are not allowed and cause a
// panic.
int ieee80211_hdrspace(struct ieee80211com *ic, const void *wh)
{
    if (ieee80211_fc_type(wh) == IEEE80211_FC0_TYPE_CTL)
        panic("%s: control frame", "ieee80211_hdrsize");
    int size = ieee80211_hdrsize_of(wh);
    // Padded hardware aligns the body to 4 bytes: a QoS header of 26 bytes takes 28, while 24
    // stays 24.
    if (ic->ic_flags & IEEE80211_F_DATAPAD)
        size = (size + 3) & ~3;
    return size;
}

// Entry point for each received frame. The chain is consumed on all paths, while the node
// reference stays with the caller. Returns the frame's type bits, or -1 when the frame was dropped
// before its type was read.
int ieee80211_input(struct ieee80211com *ic, struct mbuf *m, struct ieee80211_node *ni, int rssi, uint32_t rstamp)
{
    if (ni == nullptr)
        panic("null node");
    struct ifnet *ifp = ic->ic_ifp;
    // Any frame from the sender counts as a sign of life, even if it is discarded later.
    ni->ni_inact = static_cast<int16_t>(ni->ni_inact_reload);
    if (m->m_flags & M_HASFCS) {
        // The checksum must go before any length test, and the flag with it, or the 4 bytes would
        // count as payload and could be cut twice.
        m_adj(m, -IEEE80211_CRC_LEN);
        m->m_flags &= ~M_HASFCS;
    }
    int result = -1;
    // Starting from out sends the early exits, monitor mode among them, to the raw listeners and
    // then frees the frame without counting an error.
    verdict v = verdict::out;
    if (ic->ic_opmode == IEEE80211_M_MONITOR)
        goto out;
    if (m->m_pkthdr.len < IEEE80211_MIN_LEN) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_ANY))
            ieee80211_note(ic, "too short (1): len %u\n", static_cast<unsigned>(m->m_pkthdr.len));
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_TOOSHORT);
        goto out;
    }
    {
        // Only as much is made contiguous as the frame has, since a PS-Poll with its 16 bytes is
        // shorter than the full 24-byte header and a pullup for 24 would fail.
        int want = m->m_pkthdr.len < IEEE80211_HDR_LEN ? m->m_pkthdr.len : IEEE80211_HDR_LEN;
        if (m->m_len < want && (m = m_pullup(m, want)) == nullptr) {
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_TOOSHORT);
            return -1;
        }
    }
    {
        const uint8_t *wh = mtod(m, const uint8_t *);
        if ((wh[0] & IEEE80211_FC0_VERSION_MASK) != IEEE80211_FC0_VERSION_0) {
            ieee80211_discard_frame(ic, IEEE80211_MSG_ANY, wh, nullptr, "wrong version %x", wh[0]);
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_BADVERSION);
            v = verdict::err;
            goto out;
        }
        result = ieee80211_fc_type(wh);
        // While scanning the filter is skipped, as frames from other networks are wanted then; the
        // duplicate check and the node's signal values are skipped with it.
        if (!(ic->ic_flags & IEEE80211_F_SCAN)) {
            // Can replace both m and ni, so the cases below read the header from m again and do
            // not use wh from before the call.
            v = filter_frame(ic, m, ni, rssi, rstamp);
            if (v != verdict::keep)
                goto out;
        }
        switch (result) {
        case IEEE80211_FC0_TYPE_DATA:
            v = input_data(ic, m, ni);
            break;
        case IEEE80211_FC0_TYPE_MGT:
            v = input_mgmt(ic, m, ni, rssi, rstamp);
            break;
        case IEEE80211_FC0_TYPE_CTL:
            ni->ni_stats.ns_rx_ctrl++;
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_CTL);
            if (ic->ic_opmode == IEEE80211_M_HOSTAP &&
                ieee80211_fc_subtype(mtod(m, const uint8_t *)) == IEEE80211_FC0_SUBTYPE_PS_POLL)
                recv_pspoll(ic, ni, mtod(m, const uint8_t *));
            // Control frames end here; out hands them to the raw listeners and frees them without
            // an input error.
            v = verdict::out;
            break;
        default:
            ieee80211_discard_frame(ic, IEEE80211_MSG_ANY, wh, nullptr, "bad frame type 0x%x", result);
            v = verdict::err;
            break;
        }
    }
out:
    if (v == verdict::err)
        ifp->if_ierrors++;
    if (m != nullptr) {
        // Here the frame stopped short of normal handling; those that went through were shown to
        // the raw listeners by input_data or input_mgmt.
        if (v != verdict::keep)
            bpf_callout(BPF_TAP_MBUF, &ic->ic_rawbpf, m);
        m_freem(m);
    }
    return result;
}

void ieee80211_note(struct ieee80211com *ic, const char *fmt, ...)
{
    char buf[kNoteLen];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // The finished text is passed as an argument, not as a format, so a percent sign in it is
    // printed as it is. Text beyond kNoteLen - 1 characters is cut.
    if_printf(ic->ic_ifp, "%s", buf);
}

void ieee80211_note_mac(struct ieee80211com *ic, const uint8_t *mac, const char *fmt, ...)
{
    char buf[kNoteLen];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if_printf(ic->ic_ifp, "[%s] %s", ether_sprintf(mac), buf);
}

void ieee80211_note_frame(struct ieee80211com *ic, const void *wh, const char *fmt, ...)
{
    char buf[kNoteLen];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if_printf(ic->ic_ifp, "[%s] %s", ether_sprintf(frame_bssid(ic, static_cast<const uint8_t *>(wh))), buf);
}

void ieee80211_discard_frame(struct ieee80211com *ic, uint32_t bits, const void *wh, const char *kind,
                             const char *fmt, ...)
{
    // The arguments are formatted only if one of the given debug classes is on, so a discard costs
    // little in normal running.
    if (!ieee80211_debug_on(ic, bits))
        return;
    va_list ap;
    va_start(ap, fmt);
    vdiscard(ic, frame_bssid(ic, static_cast<const uint8_t *>(wh)), "frame", kind, fmt, ap);
    va_end(ap);
}

void ieee80211_discard_mac(struct ieee80211com *ic, uint32_t bits, const uint8_t *mac, const char *kind,
                           const char *fmt, ...)
{
    if (!ieee80211_debug_on(ic, bits))
        return;
    va_list ap;
    va_start(ap, fmt);
    vdiscard(ic, mac, "frame", kind, fmt, ap);
    va_end(ap);
}

void ieee80211_discard_ie(struct ieee80211com *ic, uint32_t bits, const void *wh, const char *name, const char *fmt,
                          ...)
{
    if (!ieee80211_debug_on(ic, bits))
        return;
    va_list ap;
    va_start(ap, fmt);
    vdiscard(ic, frame_bssid(ic, static_cast<const uint8_t *>(wh)), "information element", name, fmt, ap);
    va_end(ap);
}

// Keeps a private copy of an information element in *iep, which must be null or a buffer from an
// earlier call. When memory is short *iep ends up null, so callers have to test it.
void ieee80211_saveie(uint8_t **iep, const uint8_t *ie)
{
    // The length byte does not count the id and length bytes themselves: an element with length 22
    // takes 24 bytes.
    unsigned ielen = ie[1] + 2u;
    // The old buffer is used again when the length is the same; otherwise it is freed before a new
    // one is taken.
    if (*iep == nullptr || (*iep)[1] != ie[1]) {
        if (*iep != nullptr)
            free_bsd(*iep, M_DEVBUF);
        *iep = static_cast<uint8_t *>(malloc_bsd(ielen, M_DEVBUF, M_NOWAIT));
    }
    if (*iep != nullptr)
        std::memcpy(*iep, ie, ielen);
}

// Replaces the node's rates with the two rate elements joined in order, either of which may be
// null, and returns what ieee80211_fix_rate makes of the result under the given flags.
int ieee80211_setup_rates(struct ieee80211_node *ni, const uint8_t *rates, const uint8_t *xrates, int flags)
{
    struct ieee80211com *ic = ni->ni_ic;
    struct ieee80211_rateset *rs = &ni->ni_rates;
    std::memset(rs, 0, sizeof *rs);
    unsigned n = rates != nullptr ? rates[1] : 0;
    // The length comes from the frame, so it is limited to the array before the copy.
    if (n > IEEE80211_RATE_MAXSIZE)
        n = IEEE80211_RATE_MAXSIZE;
    rs->rs_nrates = static_cast<uint8_t>(n);
    if (n != 0)
        std::memcpy(rs->rs_rates, rates + 2, n);
    if (xrates != nullptr) {
        unsigned nx = xrates[1];
        if (rs->rs_nrates + nx > IEEE80211_RATE_MAXSIZE) {
            // What is left after the first element. With 8 rates stored and a limit of 15, at most
            // 7 extended rates are taken and the rest ignored.
            unsigned take = IEEE80211_RATE_MAXSIZE - rs->rs_nrates;
            if (ieee80211_debug_on(ic, IEEE80211_MSG_XRATE))
                ieee80211_note_mac(ic, ni->ni_macaddr, "extended rate set too large; only using %u of %u rates\n",
                                   take, nx);
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_RSTOOBIG);
            nx = take;
        }
        std::memcpy(rs->rs_rates + rs->rs_nrates, xrates + 2, nx);
        rs->rs_nrates = static_cast<uint8_t>(rs->rs_nrates + nx);
    }
    return ieee80211_fix_rate(ni, flags);
}

// Reads the access point's WME settings into the channel parameters. Returns -1 for an element
// that is too short, 0 when nothing changed and 1 when new values were stored.
int ieee80211_parse_wmeparams(struct ieee80211com *ic, const uint8_t *frm, const void *wh)
{
    unsigned len = frm[1];
    if (len < WME_PARAM_LEN) {
        ieee80211_discard_ie(ic, IEEE80211_MSG_ELEMID | IEEE80211_MSG_WME, wh, "WME", "too short, len %u", len);
        return -1;
    }
    struct chanAccParams *wme = &ic->ic_wme.wme_wmeChanParams;
    uint8_t count = frm[8] & WME_QOSINFO_COUNT;
    // The access point raises this count when it changes its settings, so an equal count means the
    // values are already here.
    if (count == wme->cap_info)
        return 0;
    // The four-byte records, one per access category, start behind the QoS info byte and a
    // reserved byte.
    const uint8_t *ac = frm + 10;
    for (int i = 0; i < WME_NUM_AC; i++, ac += 4) {
        struct wmeParams *p = &wme->cap_wmeParams[i];
        // One byte holds two values: 0x13 means admission control is required (bit 4) and the
        // AIFSN is 3.
        p->wmep_acm = (ac[0] >> 4) & 1;
        p->wmep_aifsn = ac[0] & 0x0f;
        // The window limits are exponents sharing a byte, minimum in the low half: 0xa4 gives 4
        // and 10.
        p->wmep_logcwmin = ac[1] & 0x0f;
        p->wmep_logcwmax = ac[1] >> 4;
        p->wmep_txopLimit = ac[2];
    }
    wme->cap_info = count;
    return 1;
}

// Maps a 4-byte WPA selector, three OUI bytes and a type, to a cipher number. The key length is
// written only for the two WEP sizes, as they share one cipher number; otherwise *keylen keeps its
// value, and a null keylen is allowed.
int ieee80211_wpa_cipher(const uint8_t *sel, uint8_t *keylen)
{
    static const uint8_t oui[3] = {WPA_OUI_BYTES};
    if (std::memcmp(sel, oui, 3) != 0)
        return IEEE80211_CIPHER_UNKNOWN;
    switch (sel[3]) {
    case WPA_CSE_NULL:
        return IEEE80211_CIPHER_NONE;
    case WPA_CSE_WEP40:
        if (keylen != nullptr)
            *keylen = 40 / 8;
        return IEEE80211_CIPHER_WEP;
    case WPA_CSE_WEP104:
        if (keylen != nullptr)
            *keylen = 104 / 8;
        return IEEE80211_CIPHER_WEP;
    case WPA_CSE_TKIP:
        return IEEE80211_CIPHER_TKIP;
    case WPA_CSE_CCMP:
        return IEEE80211_CIPHER_AES_CCM;
    default:
        return IEEE80211_CIPHER_UNKNOWN;
    }
}

// The same mapping for RSN selectors, which have their own OUI; a WPA selector yields unknown
// here. It also knows the WRAP type, which maps to AES-OCB.
int ieee80211_rsn_cipher(const uint8_t *sel, uint8_t *keylen)
{
    static const uint8_t oui[3] = {RSN_OUI_BYTES};
    if (std::memcmp(sel, oui, 3) != 0)
        return IEEE80211_CIPHER_UNKNOWN;
    switch (sel[3]) {
    case RSN_CSE_NULL:
        return IEEE80211_CIPHER_NONE;
    case RSN_CSE_WEP40:
        if (keylen != nullptr)
            *keylen = 40 / 8;
        return IEEE80211_CIPHER_WEP;
    case RSN_CSE_WEP104:
        if (keylen != nullptr)
            *keylen = 104 / 8;
        return IEEE80211_CIPHER_WEP;
    case RSN_CSE_TKIP:
        return IEEE80211_CIPHER_TKIP;
    case RSN_CSE_WRAP:
        return IEEE80211_CIPHER_AES_OCB;
    case RSN_CSE_CCMP:
        return IEEE80211_CIPHER_AES_CCM;
    default:
        return IEEE80211_CIPHER_UNKNOWN;
    }
}

// Sends a management frame that reports an error, also to a sender that has no node yet.
void ieee80211_send_error(struct ieee80211com *ic, struct ieee80211_node *ni, const uint8_t *mac, int subtype, int arg)
{
    if (ni != ic->ic_bss) {
        ic->ic_send_mgmt(ic, ni, subtype, arg);
        return;
    }
    // The BSS node does not stand for the sender, so a temporary node with its address is made for
    // this one frame. Without memory for it the message is simply not sent.
    struct ieee80211_node *tmp = ieee80211_tmp_node(ic, mac);
    if (tmp == nullptr)
        return;
    ic->ic_send_mgmt(ic, tmp, subtype, arg);
    // Drops the reference held here once the frame has been handed over.
    ieee80211_free_node(tmp);
}

}  // extern "C"
