// Frame output: Ethernet frames from the send queue made 802.11 data frames, management
// frames built and queued on the management queue, probe requests and null data, the
// power-save queue of sleeping stations, WME classification, and the elements frames carry.
#include <cerrno>
#include <cstring>

#include "sys/kern/log.h"
#include "sys/kern/printf.h"
#include "sys/mem/m_tag.h"
#include "sys/netif/if_ether.h"
#include "sys/wireless/ieee80211_output.h"
#include "sys/netif/ifq.h"
#include "sys/wireless/ieee80211_var.h"

namespace {

constexpr int kMgtTimeout = 5;   // seconds a frame that expects an answer waits for it

// Returns the position after the two bytes, so the builders below can chain their writes through
// one cursor.
uint8_t *put_le16_at(uint8_t *frm, uint16_t v)
{
    put_le16(frm, 0, v);
    return frm + 2;
}

// The management queue takes a frame within its bound, arms the management timer for frames
// that expect an answer, and starts the driver.
void mgmt_enqueue(struct ieee80211com *ic, struct mbuf *m, int timer)
{
    struct ifnet *ifp = ic->ic_ifp;
    struct work_thread *wtp = nw_thread_istracked_fast();
    // The node is read out of the frame before the queue takes it, so the failure path can drop
    // the reference without touching the frame again.
    struct ieee80211_node *ni = ieee80211_mgt_node(m);
    if_snd_enter(ifp, wtp);
    if (ifq_put(&ic->ic_mgtq, m, nullptr) != 0) {
        // Only the refused frame leaves the send section here; on success if_start is called while
        // still inside it.
        if_snd_leave(ifp, wtp);
        ieee80211_free_node(ni);
        IEEE80211_STAT(ic, IEEE80211_STAT_TX_NOBUF);
        return;
    }
    // A zero timer leaves a countdown already running untouched. Setting if_timer to 1 makes the
    // interface watchdog fire within a second, which starts the counting of ic_mgt_timer.
    if (timer != 0) {
        ic->ic_mgt_timer = timer;
        ifp->if_timer = 1;
    }
    ifp->if_start(ifp);
}

// The 24-byte header of a frame this layer builds (management frames: no direction).
void send_setup(struct ieee80211com *ic, struct ieee80211_node *ni, uint8_t *wh, int type, const uint8_t *sa,
                const uint8_t *da, const uint8_t *bssid)
{
    wh[0] = static_cast<uint8_t>(IEEE80211_FC0_VERSION_0 | type);
    uint8_t *a1 = wh + IEEE80211_ADDR1_OFF, *a2 = wh + IEEE80211_ADDR2_OFF, *a3 = wh + IEEE80211_ADDR3_OFF;
    // The meaning of the three addresses follows the direction bits. A station sends to its access
    // point, so address 1 is the BSSID and the final destination moves to address 3; an access
    // point puts the original source there instead.
    if ((type & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_DATA) {
        switch (ic->ic_opmode) {
        case IEEE80211_M_STA:
            wh[1] = IEEE80211_FC1_DIR_TODS;
            IEEE80211_ADDR_COPY(a1, bssid);
            IEEE80211_ADDR_COPY(a2, sa);
            IEEE80211_ADDR_COPY(a3, da);
            break;
        case IEEE80211_M_HOSTAP:
            wh[1] = IEEE80211_FC1_DIR_FROMDS;
            IEEE80211_ADDR_COPY(a1, da);
            IEEE80211_ADDR_COPY(a2, bssid);
            IEEE80211_ADDR_COPY(a3, sa);
            break;
        default:
            wh[1] = IEEE80211_FC1_DIR_NODS;
            IEEE80211_ADDR_COPY(a1, da);
            IEEE80211_ADDR_COPY(a2, sa);
            IEEE80211_ADDR_COPY(a3, bssid);
            break;
        }
    } else {
        wh[1] = IEEE80211_FC1_DIR_NODS;
        IEEE80211_ADDR_COPY(a1, da);
        IEEE80211_ADDR_COPY(a2, sa);
        IEEE80211_ADDR_COPY(a3, bssid);
    }
    put_le16(wh, IEEE80211_DUR_OFF, 0);
    // The counter sits above the four fragment bits: 5 is stored as 0x0050, and the cast drops the
    // high bits, so 4096 wraps to 0. Slot 0 is shared with the non-QoS and TID 0 frames of
    // ieee80211_encap, so the counter has to advance once per frame.
    ieee80211_put_seq(wh, static_cast<uint16_t>(ni->ni_txseqs[0] << IEEE80211_SEQ_SEQ_SHIFT));
    ni->ni_txseqs[0]++;
}

// The 802.11 header put in front of a body built by getmgtframe (whose room is reserved).
struct mbuf *prepend_header(struct mbuf *m)
{
    // The usual case, as ieee80211_getmgtframe leaves exactly this gap before the body. Otherwise
    // m_prepend adds an mbuf, and on failure it frees the chain, so callers then have only the
    // node reference to release.
    if (m_leadingspace(m) >= IEEE80211_HDR_LEN) {
        m->m_data -= IEEE80211_HDR_LEN;
        m->m_len += IEEE80211_HDR_LEN;
        m->m_pkthdr.len += IEEE80211_HDR_LEN;
        return m;
    }
    return m_prepend(m, IEEE80211_HDR_LEN, M_DONTWAIT);
}

// The length is the distance the cursor has moved from the start of the data, so the size
// requested earlier may be a generous bound. Call this before prepend_header, which moves that
// start back.
void finish_body(struct mbuf *m, const uint8_t *frm)
{
    m->m_len = static_cast<int32_t>(frm - mtod(m, uint8_t *));
    m->m_pkthdr.len = m->m_len;
}

// Consumes both the frame and the caller's node reference on each path: a failed prepend releases
// the reference here, otherwise it travels with the frame. A return of 0 means the frame reached
// mgmt_enqueue, not that the queue accepted it.
int mgmt_output(struct ieee80211com *ic, struct ieee80211_node *ni, struct mbuf *m, int subtype, int timer)
{
    m = prepend_header(m);
    if (m == nullptr) {
        IEEE80211_STAT(ic, IEEE80211_STAT_TX_NOBUF);
        ieee80211_free_node(ni);
        return ENOMEM;
    }
    // rcvif has no use as a receiving interface on output, so it carries the node pointer. It must
    // be set before mgmt_enqueue, which gets the node back from the frame.
    m->m_pkthdr.rcvif = reinterpret_cast<struct ifnet *>(ni);
    uint8_t *wh = mtod(m, uint8_t *);
    send_setup(ic, ni, wh, IEEE80211_FC0_TYPE_MGT | subtype, ic->ic_myaddr, ni->ni_macaddr, ni->ni_bssid);
    // The flag comes from build_auth for the third shared-key step. Only the Protected bit is set
    // here; the body stays as it is, and the flag is cleared below so that it doesn't follow the
    // frame into the queue.
    if ((m->m_flags & M_LINK0_ENCRYPT) && ni->ni_challenge != nullptr) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_AUTH))
            ieee80211_note_mac(ic, ni->ni_macaddr, "encrypting frame (%s)\n", __func__);
        wh[1] |= IEEE80211_FC1_PROTECTED;
    }
    m->m_flags &= ~M_LINK0_ENCRYPT;
    if (ieee80211_debug_on(ic, IEEE80211_MSG_DUMPPKTS) ||
        (ieee80211_debug_on(ic, IEEE80211_MSG_DEBUG) &&
         (subtype != IEEE80211_FC0_SUBTYPE_PROBE_RESP || ic->ic_opmode == IEEE80211_M_IBSS)))
        ieee80211_note_mac(ic, ni->ni_macaddr, "send %s on channel %u\n", ieee80211_mgt_subtype_name(subtype),
                           ieee80211_chan2ieee(ic, ic->ic_curchan));
    ni->ni_stats.ns_tx_mgmt++;
    mgmt_enqueue(ic, m, timer);
    return 0;
}

// Neither the "any" marker nor null names a real channel, so the current channel stands in for
// both.
int channel_number(struct ieee80211com *ic, const struct ieee80211_channel *c)
{
    if (c == IEEE80211_CHAN_ANYC || c == nullptr)
        c = ic->ic_curchan;
    return static_cast<int>(ieee80211_chan2ieee(ic, c));
}

// Everything in the body describes the BSS through ic_bss; the node asking only matters later,
// when mgmt_output addresses the frame.
struct mbuf *build_probe_resp(struct ieee80211com *ic, struct ieee80211_node *ni)
{
    struct ieee80211_node *bss = ic->ic_bss;
    uint8_t *frm;
    // The size must cover the largest set of elements appended below, because the element writers
    // check no bound. With WPA on, 200 bytes more are reserved for its elements.
    struct mbuf *m = ieee80211_getmgtframe(&frm, (ic->ic_flags & IEEE80211_F_WPA) ? 307 : 107);
    if (m == nullptr)
        return nullptr;
    // The eight timestamp bytes that open a probe response are left zero at this point.
    std::memset(frm, 0, 8);
    frm += 8;
    frm = put_le16_at(frm, bss->ni_intval);
    frm = put_le16_at(frm, ieee80211_capinfo(ic, bss->ni_chan));
    frm = ieee80211_add_ssid(frm, bss->ni_essid, bss->ni_esslen);
    frm = ieee80211_add_rates(frm, &bss->ni_rates);
    int chan = channel_number(ic, bss->ni_chan);
    // A frequency-hopping PHY packs hop set and pattern into the channel number: 165 gives set 165
    // / 80 + 1 = 3 and pattern 165 % 80 = 5. Other PHYs send the plain number.
    if (ic->ic_phytype == IEEE80211_T_FH) {
        *frm++ = IEEE80211_ELEMID_FHPARMS;
        *frm++ = 5;
        frm = put_le16_at(frm, bss->ni_fhdwell);
        *frm++ = static_cast<uint8_t>(chan / 80 + 1);
        *frm++ = static_cast<uint8_t>(chan % 80);
        *frm++ = bss->ni_fhindex;
    } else {
        *frm++ = IEEE80211_ELEMID_DSPARMS;
        *frm++ = 1;
        *frm++ = static_cast<uint8_t>(chan);
    }
    if (ic->ic_opmode == IEEE80211_M_IBSS) {
        *frm++ = IEEE80211_ELEMID_IBSSPARMS;
        *frm++ = 2;
        *frm++ = 0;
        *frm++ = 0;
    }
    if (ic->ic_flags & IEEE80211_F_WPA)
        frm = ieee80211_add_wpa(frm, ic);
    if (ic->ic_curmode == IEEE80211_MODE_11G)
        frm = ieee80211_add_erp(frm, ic);
    frm = ieee80211_add_xrates(frm, &bss->ni_rates);
    if (ic->ic_flags & IEEE80211_F_WME)
        frm = ieee80211_add_wme_param(frm, &ic->ic_wme);
    (void)ni;
    finish_body(m, frm);
    return m;
}

struct mbuf *build_auth(struct ieee80211com *ic, struct ieee80211_node *ni, int arg, int *timer)
{
    // One int carries two values: the transaction number in the low 16 bits and the status in the
    // high 16. So 0x000d0002 means step 2 with status 13.
    unsigned seq = static_cast<unsigned>(arg) & 0xffff, status = static_cast<unsigned>(arg) >> 16;
    // Step 2 occurs in both open and shared-key exchanges; a challenge stored on the node is what
    // tells them apart.
    bool has_challenge = (seq == IEEE80211_AUTH_SHARED_CHALLENGE || seq == IEEE80211_AUTH_SHARED_RESPONSE) &&
                         ni->ni_challenge != nullptr;
    uint8_t *frm;
    // Three 16-bit fields take 6 bytes; the challenge element adds its two-byte head and the text.
    // The condition has to match the one that writes the element below.
    struct mbuf *m = ieee80211_getmgtframe(&frm, 3 * 2 + (has_challenge && status == 0 ? 2 + IEEE80211_CHALLENGE_LEN : 0));
    if (m == nullptr)
        return nullptr;
    // The algorithm is inferred, not passed in. Step 2 or 3 with a challenge is shared key, step 2
    // without one is open, step 3 and above is shared key, and step 1 follows the authentication
    // mode of the BSS.
    uint16_t alg;
    if (has_challenge)
        alg = IEEE80211_AUTH_ALG_SHARED;
    else if (seq == IEEE80211_AUTH_OPEN_RESPONSE)
        alg = IEEE80211_AUTH_ALG_OPEN;
    else if (seq >= IEEE80211_AUTH_SHARED_RESPONSE)
        alg = IEEE80211_AUTH_ALG_SHARED;
    else
        alg = ic->ic_bss->ni_authmode == IEEE80211_AUTH_SHARED ? IEEE80211_AUTH_ALG_SHARED : IEEE80211_AUTH_ALG_OPEN;
    frm = put_le16_at(frm, alg);
    frm = put_le16_at(frm, static_cast<uint16_t>(seq));
    frm = put_le16_at(frm, static_cast<uint16_t>(status));
    if (has_challenge && status == 0) {
        *frm++ = IEEE80211_ELEMID_CHALLENGE;
        *frm++ = IEEE80211_CHALLENGE_LEN;
        std::memcpy(frm, ni->ni_challenge, IEEE80211_CHALLENGE_LEN);
        frm += IEEE80211_CHALLENGE_LEN;
    }
    // Asks mgmt_output to mark this frame protected, which it does only if the node still holds a
    // challenge.
    if (seq == IEEE80211_AUTH_SHARED_RESPONSE) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_AUTH))
            ieee80211_note_mac(ic, ni->ni_macaddr, "request encrypt frame (%s)\n", __func__);
        m->m_flags |= M_LINK0_ENCRYPT;
    }
    if (status == 0)
        ni->ni_stats.ns_tx_auth++;
    else
        ni->ni_stats.ns_tx_auth_fail++;
    // Only a station waits for the peer's next step, so in other modes the timer stays 0 and
    // mgmt_enqueue arms nothing.
    if (ic->ic_opmode == IEEE80211_M_STA)
        *timer = kMgtTimeout;
    finish_body(m, frm);
    return m;
}

struct mbuf *build_reason(struct ieee80211com *ic, struct ieee80211_node *ni, int subtype, int reason)
{
    bool deauth = subtype == IEEE80211_FC0_SUBTYPE_DEAUTH;
    if (ieee80211_debug_on(ic, IEEE80211_MSG_AUTH | IEEE80211_MSG_ASSOC))
        ieee80211_note_mac(ic, ni->ni_macaddr,
                           deauth ? "send station deauthenticate (reason %d)\n" : "send station disassociate (reason %d)\n",
                           reason);
    uint8_t *frm;
    struct mbuf *m = ieee80211_getmgtframe(&frm, 2);
    if (m == nullptr)
        return nullptr;
    frm = put_le16_at(frm, static_cast<uint16_t>(reason));
    // Deauthentication also withdraws the node's authorization, and does so while the frame is
    // being built, before it is queued. Disassociation leaves the authorization alone. If no mbuf
    // was available, neither the counters nor the node have changed.
    if (deauth) {
        ni->ni_stats.ns_tx_deauth++;
        ni->ni_stats.ns_tx_deauth_code = static_cast<uint32_t>(reason);
        ieee80211_node_unauthorize(ni);
    } else {
        ni->ni_stats.ns_tx_disassoc++;
        ni->ni_stats.ns_tx_disassoc_code = static_cast<uint32_t>(reason);
    }
    finish_body(m, frm);
    return m;
}

struct mbuf *build_assoc_req(struct ieee80211com *ic, struct ieee80211_node *ni, int subtype, int *timer)
{
    uint8_t *frm;
    // 72 is the sum of the largest parts: 4 fixed bytes, 6 for the address of a reassociation, 34
    // for the SSID, 10 for rates, 9 for extended rates and 9 for the WME element. The configured
    // extra elements come on top.
    struct mbuf *m = ieee80211_getmgtframe(&frm, 72u + ic->ic_opt_ie_len);
    if (m == nullptr)
        return nullptr;
    uint16_t capinfo = ic->ic_opmode == IEEE80211_M_IBSS ? IEEE80211_CAPINFO_IBSS : IEEE80211_CAPINFO_ESS;
    if (ic->ic_flags & IEEE80211_F_PRIVACY)
        capinfo |= IEEE80211_CAPINFO_PRIVACY;
    if ((ic->ic_flags & IEEE80211_F_SHPREAMBLE) && ic->ic_curchan != nullptr && ieee80211_is_chan_2ghz(ic->ic_curchan))
        capinfo |= IEEE80211_CAPINFO_SHORT_PREAMBLE;
    // Unlike ieee80211_capinfo, which follows the interface flag, this claims short slot time only
    // if the access point advertised it and the device is capable of it.
    if ((ni->ni_capinfo & IEEE80211_CAPINFO_SHORT_SLOTTIME) && (ic->ic_caps & IEEE80211_C_SHSLOT))
        capinfo |= IEEE80211_CAPINFO_SHORT_SLOTTIME;
    frm = put_le16_at(frm, capinfo);
    frm = put_le16_at(frm, ic->ic_lintval);
    // Only a reassociation names the current access point, and the address belongs between the
    // fixed fields and the first element.
    if (subtype == IEEE80211_FC0_SUBTYPE_REASSOC_REQ) {
        IEEE80211_ADDR_COPY(frm, ic->ic_bss->ni_bssid);
        frm += IEEE80211_ADDR_LEN;
    }
    frm = ieee80211_add_ssid(frm, ni->ni_essid, ni->ni_esslen);
    frm = ieee80211_add_rates(frm, &ni->ni_rates);
    frm = ieee80211_add_xrates(frm, &ni->ni_rates);
    // The WME element is offered only to a node for which a WME element is on record.
    if ((ic->ic_flags & IEEE80211_F_WME) && ni->ni_wme_ie != nullptr)
        frm = ieee80211_add_wme_info(frm);
    if (ic->ic_opt_ie != nullptr) {
        std::memcpy(frm, ic->ic_opt_ie, ic->ic_opt_ie_len);
        frm += ic->ic_opt_ie_len;
    }
    *timer = kMgtTimeout;
    finish_body(m, frm);
    return m;
}

struct mbuf *build_assoc_resp(struct ieee80211com *ic, struct ieee80211_node *ni, int status)
{
    uint8_t *frm;
    // 51 bytes are 6 fixed, 10 for rates, 9 for extended rates and 26 for the WME parameters.
    struct mbuf *m = ieee80211_getmgtframe(&frm, 51);
    if (m == nullptr)
        return nullptr;
    frm = put_le16_at(frm, ieee80211_capinfo(ic, ic->ic_bss->ni_chan));
    frm = put_le16_at(frm, static_cast<uint16_t>(status));
    // A refused station gets association ID 0, whatever ID the node holds.
    frm = put_le16_at(frm, status == IEEE80211_STATUS_SUCCESS ? ni->ni_associd : 0);
    frm = ieee80211_add_rates(frm, &ni->ni_rates);
    frm = ieee80211_add_xrates(frm, &ni->ni_rates);
    if ((ic->ic_flags & IEEE80211_F_WME) && ni->ni_wme_ie != nullptr)
        frm = ieee80211_add_wme_param(frm, &ic->ic_wme);
    if (status == IEEE80211_STATUS_SUCCESS)
        ni->ni_stats.ns_tx_assoc++;
    else
        ni->ni_stats.ns_tx_assoc_fail++;
    finish_body(m, frm);
    return m;
}

// The access category's TID (802.1D priority) of an outgoing QoS frame.
constexpr uint8_t kAcTid[WME_NUM_AC] = {0, 1, 5, 6};

// The default transmit key, when one is set.
struct ieee80211_key *default_txkey(struct ieee80211com *ic)
{
    // The bound check keeps the index inside ic_nw_keys. A valid index may still point at an empty
    // slot, which also yields null, so callers need to test only for null.
    if (ic->ic_def_txkey == IEEE80211_KEYIX_NONE || ic->ic_def_txkey >= IEEE80211_WEP_NKID)
        return nullptr;
    struct ieee80211_key *k = &ic->ic_nw_keys[ic->ic_def_txkey];
    return ieee80211_key_is_none(k) ? nullptr : k;
}

// Room for the header and the cipher's own header in front of the LLC header: a fresh mbuf
// in front when the first lacks it. The chain, or null (freed).
struct mbuf *make_room(struct ieee80211com *ic, struct mbuf *m, int needed)
{
    // Callers may move m_data back by up to the needed amount once this returns, and must go on
    // with the returned pointer, since the head of the chain may have changed.
    if (m_leadingspace(m) >= needed)
        return m;
    struct mbuf *n = m_gethdr(M_DONTWAIT, MT_DATA);
    if (n == nullptr) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_OUTPUT))
            ieee80211_note(ic, "%s: cannot expand storage\n", "ieee80211_mbuf_adjust");
        IEEE80211_STAT(ic, IEEE80211_STAT_TX_NOBUF);
        m_freem(m);
        return nullptr;
    }
    // The packet header has to move as well, because the new mbuf becomes the head of the chain.
    // Aligning its empty data to the end of the buffer turns the whole buffer into leading space.
    m_move_pkthdr(n, m);
    n->m_next = m;
    n->m_len = 0;
    m_align_end(n, 0);
    return n;
}

int tos_to_ac(uint8_t tos)
{
    // The whole byte has to match: 0xb8 gives voice, while 0xb9, with a low bit set, falls through
    // to best effort.
    switch (tos) {
    case 0x08:
    case 0x20:
        return WME_AC_BK;
    case 0x28:
    case 0xa0:
        return WME_AC_VI;
    case 0x30:
    case 0x88:
    case 0xb8:
    case 0xe0:
        return WME_AC_VO;
    default:
        return WME_AC_BE;
    }
}

// Indexed by the three-bit VLAN priority. The order isn't monotonic: 1 and 2 mean background and
// rank below 0, which is best effort.
constexpr uint8_t kPrioToAc[8] = {WME_AC_BE, WME_AC_BK, WME_AC_BK, WME_AC_BE,
                                  WME_AC_VI, WME_AC_VI, WME_AC_VO, WME_AC_VO};

}  // namespace

extern "C" {

uint16_t ieee80211_capinfo(struct ieee80211com *ic, const struct ieee80211_channel *chan)
{
    uint16_t capinfo = ic->ic_opmode == IEEE80211_M_IBSS ? IEEE80211_CAPINFO_IBSS : IEEE80211_CAPINFO_ESS;
    if (ic->ic_flags & IEEE80211_F_PRIVACY)
        capinfo |= IEEE80211_CAPINFO_PRIVACY;
    // Same substitution as in channel_number, but the current channel may itself be null, hence
    // the second test before the band is looked at.
    if (chan == IEEE80211_CHAN_ANYC || chan == nullptr)
        chan = ic->ic_curchan;
    // The preamble length is a choice only in the 2.4 GHz band, so the bit is left out elsewhere
    // even when the flag is on.
    if ((ic->ic_flags & IEEE80211_F_SHPREAMBLE) && chan != nullptr && ieee80211_is_chan_2ghz(chan))
        capinfo |= IEEE80211_CAPINFO_SHORT_PREAMBLE;
    if (ic->ic_flags & IEEE80211_F_SHSLOT)
        capinfo |= IEEE80211_CAPINFO_SHORT_SLOTTIME;
    return capinfo;
}

uint8_t *ieee80211_add_ssid(uint8_t *frm, const uint8_t *ssid, unsigned len)
{
    // An overlong name is cut rather than refused, so the element never takes more than its
    // two-byte head plus IEEE80211_NWID_LEN bytes, which the frame sizes rely on.
    if (len > IEEE80211_NWID_LEN)
        len = IEEE80211_NWID_LEN;
    *frm++ = IEEE80211_ELEMID_SSID;
    *frm++ = static_cast<uint8_t>(len);
    std::memcpy(frm, ssid, len);
    return frm + len;
}

uint8_t *ieee80211_add_rates(uint8_t *frm, const struct ieee80211_rateset *rs)
{
    // This element holds at most eight rates; ieee80211_add_xrates writes the rest. A set of 12
    // gives 8 here and 4 there, so a caller must use both with the same set or lose rates.
    unsigned n = rs->rs_nrates > IEEE80211_RATE_SIZE ? IEEE80211_RATE_SIZE : rs->rs_nrates;
    *frm++ = IEEE80211_ELEMID_RATES;
    *frm++ = static_cast<uint8_t>(n);
    std::memcpy(frm, rs->rs_rates, n);
    return frm + n;
}

uint8_t *ieee80211_add_xrates(uint8_t *frm, const struct ieee80211_rateset *rs)
{
    // With eight rates or fewer nothing is written and the cursor comes back unchanged, so callers
    // can call this unconditionally.
    if (rs->rs_nrates <= IEEE80211_RATE_SIZE)
        return frm;
    unsigned n = rs->rs_nrates - IEEE80211_RATE_SIZE;
    *frm++ = IEEE80211_ELEMID_XRATES;
    *frm++ = static_cast<uint8_t>(n);
    std::memcpy(frm, rs->rs_rates + IEEE80211_RATE_SIZE, n);
    return frm + n;
}

uint8_t *ieee80211_add_erp(uint8_t *frm, struct ieee80211com *ic)
{
    uint8_t erp = 0;
    if (ic->ic_nonerpsta != 0)
        erp |= IEEE80211_ERP_NON_ERP_PRESENT;
    if (ic->ic_flags & IEEE80211_F_USEPROT)
        erp |= IEEE80211_ERP_USE_PROTECTION;
    if (ic->ic_flags & IEEE80211_F_USEBARKER)
        erp |= IEEE80211_ERP_LONG_PREAMBLE;
    *frm++ = IEEE80211_ELEMID_ERP;
    *frm++ = 1;
    *frm++ = erp;
    return frm;
}

uint8_t *ieee80211_add_wme_info(uint8_t *frm)
{
    // The element's length byte doesn't count the ID and length bytes themselves, hence the + 2 in
    // the array size. The final zero is the QoS information byte.
    static const uint8_t info[WME_INFO_LEN + 2] = {IEEE80211_ELEMID_VENDOR, WME_INFO_LEN, WPA_OUI_BYTES, WME_OUI_TYPE,
                                                   WME_INFO_OUI_SUBTYPE,    WME_VERSION,  0};
    std::memcpy(frm, info, sizeof info);
    return frm + sizeof info;
}

uint8_t *ieee80211_add_wme_param(uint8_t *frm, const struct ieee80211_wme_state *wme)
{
    // These are the values announced for the whole BSS. The interface's own transmissions use the
    // separate wme_wmeChanParams set, read by ieee80211_encap and ieee80211_classify.
    const struct chanAccParams *p = &wme->wme_bssChanParams;
    *frm++ = IEEE80211_ELEMID_VENDOR;
    *frm++ = WME_PARAM_LEN;
    static const uint8_t head[] = {WPA_OUI_BYTES, WME_OUI_TYPE, WME_PARAM_OUI_SUBTYPE, WME_VERSION};
    std::memcpy(frm, head, sizeof head);
    frm += sizeof head;
    *frm++ = p->cap_info;
    *frm++ = 0;
    // Each category takes four bytes. Category 2 with AIFSN 2 and no admission control gives 2 |
    // 0x40 = 0x42; logarithmic windows 3 and 4 give 0x43. The transmit limit follows, low byte
    // first with a zero high byte.
    for (int ac = 0; ac < WME_NUM_AC; ac++) {
        const struct wmeParams *w = &p->cap_wmeParams[ac];
        *frm++ = static_cast<uint8_t>((w->wmep_aifsn & 0x0f) | ((w->wmep_acm << 4) & 0x10) | ((ac << 5) & 0x60));
        *frm++ = static_cast<uint8_t>((w->wmep_logcwmin & 0x0f) | (w->wmep_logcwmax << 4));
        *frm++ = w->wmep_txopLimit;
        *frm++ = 0;
    }
    return frm;
}

namespace {
// A cipher's group suite type, and which WEP suite a key length means.
uint8_t group_suite(const struct ieee80211_rsnparms *rsn, bool rsn_element)
{
    switch (rsn->rsn_mcastcipher) {
    case IEEE80211_CIPHER_WEP:
        // The length is in bytes: 13 bytes are the 104 key bits of the longer WEP suite, and
        // anything shorter is announced as WEP40.
        return rsn->rsn_mcastkeylen >= 13 ? RSN_CSE_WEP104 : RSN_CSE_WEP40;
    case IEEE80211_CIPHER_TKIP:
        return RSN_CSE_TKIP;
    case IEEE80211_CIPHER_AES_OCB:
        return rsn_element ? RSN_CSE_WRAP : RSN_CSE_NULL;
    case IEEE80211_CIPHER_AES_CCM:
        return RSN_CSE_CCMP;
    default:
        return RSN_CSE_NULL;   // no group cipher of its own: the pairwise one serves
    }
}

uint8_t *put_suite(uint8_t *frm, const uint8_t oui[3], uint8_t type)
{
    std::memcpy(frm, oui, 3);
    frm[3] = type;
    return frm + IEEE80211_SUITE_LEN;
}

// Writes the group suite, then a counted list of pairwise suites, then a counted list of key
// management suites. CCMP and TKIP with only PSK take 4 + (2 + 8) + (2 + 4) = 20 bytes.
uint8_t *add_suites(uint8_t *frm, const struct ieee80211_rsnparms *rsn, const uint8_t oui[3], bool rsn_element)
{
    frm = put_suite(frm, oui, group_suite(rsn, rsn_element));
    // The place of the count is skipped and filled in once the list is known; an empty set leaves
    // a count of zero.
    uint8_t *count = frm;
    frm += 2;
    uint16_t n = 0;
    if (rsn->rsn_ucastcipherset & (1u << IEEE80211_CIPHER_AES_CCM)) {
        frm = put_suite(frm, oui, RSN_CSE_CCMP);
        n++;
    }
    if (rsn->rsn_ucastcipherset & (1u << IEEE80211_CIPHER_TKIP)) {
        frm = put_suite(frm, oui, RSN_CSE_TKIP);
        n++;
    }
    put_le16(count, 0, n);
    count = frm;
    frm += 2;
    n = 0;
    // Here the mask bit and the suite type written into the frame are the same constant, whereas
    // the cipher set above is indexed by cipher number.
    if (rsn->rsn_keymgmtset & WPA_ASE_8021X) {
        frm = put_suite(frm, oui, WPA_ASE_8021X);
        n++;
    }
    if (rsn->rsn_keymgmtset & WPA_ASE_PSK) {
        frm = put_suite(frm, oui, WPA_ASE_PSK);
        n++;
    }
    put_le16(count, 0, n);
    return frm;
}
}  // namespace

uint8_t *ieee80211_add_wpa(uint8_t *frm, struct ieee80211com *ic)
{
    // Callers must test the WPA flag first, as build_probe_resp does; calling this with WPA off
    // stops the system.
    if (!(ic->ic_flags & IEEE80211_F_WPA))
        panic("%s", "no WPA/RSN!");
    const struct ieee80211_rsnparms *rsn = &ic->ic_bss->ni_rsn;
    // The two elements are independent: if both versions are enabled both are written, RSN first,
    // from the same parameters of the BSS.
    if (ic->ic_flags & IEEE80211_F_WPA2) {
        static const uint8_t oui[3] = {RSN_OUI_BYTES};
        uint8_t *ie = frm;
        frm += 2;
        frm = put_le16_at(frm, RSN_VERSION);
        frm = add_suites(frm, rsn, oui, true);
        frm = put_le16_at(frm, rsn->rsn_caps);
        ie[0] = IEEE80211_ELEMID_RSN;
        // The length is known only at the end, so it is filled in last and leaves out the two head
        // bytes. For the 20 bytes of suites in the example at add_suites it is 2 + 20 + 2 = 24.
        ie[1] = static_cast<uint8_t>(frm - ie - 2);
    }
    if (ic->ic_flags & IEEE80211_F_WPA1) {
        static const uint8_t oui[3] = {WPA_OUI_BYTES};
        uint8_t *ie = frm;
        frm += 2;
        frm = put_suite(frm, oui, WPA_OUI_TYPE);
        frm = put_le16_at(frm, WPA_VERSION);
        frm = add_suites(frm, rsn, oui, false);
        // Here the capabilities are optional and left out for the values 0 and 1, while the RSN
        // element above carries them unconditionally.
        if (rsn->rsn_caps != 0 && rsn->rsn_caps != 1)
            frm = put_le16_at(frm, rsn->rsn_caps);
        // With both ciphers, both key management suites and the capabilities the body is 6 + 24 +
        // 2 = 32 bytes, well under the limit. New suites in add_suites have to be weighed against
        // it.
        size_t body = static_cast<size_t>(frm - ie - 2);
        if (body >= 99)
            panic("WPA IE too big, %u > %u", static_cast<unsigned>(body), 99u);
        ie[0] = IEEE80211_ELEMID_VENDOR;
        ie[1] = static_cast<uint8_t>(body);
    }
    return frm;
}

// Returns an mbuf with the cursor at the body and room for the header in front of it. pktlen is
// the body's upper bound: the data is aligned to the end of the buffer, so at most rounding slack
// lies beyond it. The lengths aren't final until finish_body runs.
struct mbuf *ieee80211_getmgtframe(uint8_t **frm, unsigned pktlen)
{
    // Header and body are rounded up to a multiple of four: a 2-byte body gives (2 + 24 + 3) & ~3
    // = 28. The rounding keeps the start of the frame on a four-byte boundary when it is aligned
    // to the buffer's end.
    unsigned len = (pktlen + IEEE80211_HDR_LEN + 3u) & ~3u;
    if (len > static_cast<unsigned>(mclbytes))
        panic("802.11 mgt frame too large: %u", len);
    struct mbuf *m;
    if (len <= MHLEN)
        m = m_gethdr(M_DONTWAIT, MT_HEADER);
    else
        m = m_getcl(M_DONTWAIT, MT_HEADER, M_PKTHDR);
    if (m == nullptr)
        return nullptr;
    m_align_end(m, static_cast<int>(len));
    if ((reinterpret_cast<uintptr_t>(m->m_data) + IEEE80211_HDR_LEN) % 4 != 0)
        panic("%s", "bad beacon boundary");
    m->m_data += IEEE80211_HDR_LEN;
    *frm = mtod(m, uint8_t *);
    return m;
}

// Returns 1 if all bytes were added and 0 if an mbuf ran out. What was copied until then stays in
// the chain, so a caller seeing 0 holds a partly extended packet.
int m_append(struct mbuf *m0, int len, const void *cpv)
{
    const auto *cp = static_cast<const uint8_t *>(cpv);
    struct mbuf *m = m0;
    while (m->m_next != nullptr)
        m = m->m_next;
    int remainder = len;
    long space = m_trailingspace(m);
    // Only the last mbuf's free tail is used; gaps in earlier ones would put the data in the wrong
    // order.
    if (space > 0) {
        int n = space < remainder ? static_cast<int>(space) : remainder;
        std::memcpy(mtod(m, uint8_t *) + m->m_len, cp, static_cast<size_t>(n));
        cp += n;
        m->m_len += n;
        remainder -= n;
    }
    while (remainder > 0) {
        struct mbuf *n = m_get(M_DONTWAIT, m->m_type);
        if (n == nullptr)
            break;
        int take = remainder < MLEN ? remainder : MLEN;
        std::memcpy(mtod(n, uint8_t *), cp, static_cast<size_t>(take));
        n->m_len = take;
        cp += take;
        remainder -= take;
        m->m_next = n;
        m = n;
    }
    // Counts what was really added. For 100 bytes with 30 fitting in the tail and no further mbuf,
    // remainder is 70, the packet grows by 30 and the result is 0.
    if (m0->m_flags & M_PKTHDR)
        m0->m_pkthdr.len += len - remainder;
    return remainder == 0;
}

// arg depends on the subtype: step and status for authentication, a reason for deauthentication
// and disassociation, a status for association responses. Probe responses and association requests
// ignore it.
int ieee80211_send_mgmt(struct ieee80211com *ic, struct ieee80211_node *ni, int subtype, int arg)
{
    if (ni == nullptr)
        panic("%s", "null node");
    // This reference belongs to the frame and the caller keeps its own. Every error exit below has
    // to release it; after that mgmt_output takes it over.
    ieee80211_ref_node(ni);
    int timer = 0;
    struct mbuf *m;
    switch (subtype) {
    case IEEE80211_FC0_SUBTYPE_PROBE_RESP:
        m = build_probe_resp(ic, ni);
        break;
    case IEEE80211_FC0_SUBTYPE_AUTH:
        m = build_auth(ic, ni, arg, &timer);
        break;
    case IEEE80211_FC0_SUBTYPE_DEAUTH:
    case IEEE80211_FC0_SUBTYPE_DISASSOC:
        m = build_reason(ic, ni, subtype, arg);
        break;
    case IEEE80211_FC0_SUBTYPE_ASSOC_REQ:
    case IEEE80211_FC0_SUBTYPE_REASSOC_REQ:
        m = build_assoc_req(ic, ni, subtype, &timer);
        break;
    case IEEE80211_FC0_SUBTYPE_ASSOC_RESP:
    case IEEE80211_FC0_SUBTYPE_REASSOC_RESP:
        m = build_assoc_resp(ic, ni, arg);
        break;
    default:
        if (ieee80211_debug_on(ic, IEEE80211_MSG_ANY))
            ieee80211_note_mac(ic, ni->ni_macaddr, "invalid mgmt frame type %u\n", static_cast<unsigned>(subtype));
        IEEE80211_STAT(ic, IEEE80211_STAT_TX_UNKNOWNMGT);
        ieee80211_free_node(ni);
        return EINVAL;
    }
    // The builders return null only when no mbuf was available and leave the reference alone, so
    // one cleanup serves them all.
    if (m == nullptr) {
        IEEE80211_STAT(ic, IEEE80211_STAT_TX_NOBUF);
        ieee80211_free_node(ni);
        return ENOMEM;
    }
    return mgmt_output(ic, ni, m, subtype, timer);
}

int ieee80211_send_probereq(struct ieee80211_node *ni, const uint8_t *sa, const uint8_t *da, const uint8_t *bssid,
                            const uint8_t *ssid, size_t ssidlen, const uint8_t *optie, size_t optielen)
{
    struct ieee80211com *ic = ni->ni_ic;
    // As in ieee80211_send_mgmt, the frame gets its own reference, released on each failure before
    // mgmt_enqueue.
    ieee80211_ref_node(ni);
    uint8_t *frm;
    // 53 bytes are 34 for the longest SSID, 10 for rates and 9 for extended rates; the caller's
    // elements are added on top.
    struct mbuf *m = ieee80211_getmgtframe(&frm, static_cast<unsigned>(53 + optielen));
    if (m == nullptr) {
        IEEE80211_STAT(ic, IEEE80211_STAT_TX_NOBUF);
        ieee80211_free_node(ni);
        return ENOMEM;
    }
    frm = ieee80211_add_ssid(frm, ssid, static_cast<unsigned>(ssidlen));
    // The rates are those supported in the mode of the current channel, not the node's negotiated
    // set, because a probe may go out before any peer is known.
    const struct ieee80211_rateset *rs = &ic->ic_sup_rates[ieee80211_chan2mode(ic, ic->ic_curchan)];
    frm = ieee80211_add_rates(frm, rs);
    frm = ieee80211_add_xrates(frm, rs);
    if (optie != nullptr) {
        std::memcpy(frm, optie, optielen);
        frm += optielen;
    }
    finish_body(m, frm);
    m = prepend_header(m);
    if (m == nullptr) {
        IEEE80211_STAT(ic, IEEE80211_STAT_TX_NOBUF);
        ieee80211_free_node(ni);
        return ENOMEM;
    }
    // The field is about to hold the node, so a value already in it would be overwritten
    // unnoticed.
    if (m->m_pkthdr.rcvif != nullptr)
        panic("%s", "rcvif not null");
    m->m_pkthdr.rcvif = reinterpret_cast<struct ifnet *>(ni);
    send_setup(ic, ni, mtod(m, uint8_t *), IEEE80211_FC0_TYPE_MGT | IEEE80211_FC0_SUBTYPE_PROBE_REQ, sa, da, bssid);
    ni->ni_stats.ns_tx_probereq++;
    ni->ni_stats.ns_tx_mgmt++;
    if (ieee80211_debug_on(ic, IEEE80211_MSG_DEBUG | IEEE80211_MSG_DUMPPKTS))
        ieee80211_note_mac(ic, da, "send probe req on channel %u\n", ieee80211_chan2ieee(ic, ic->ic_curchan));
    mgmt_enqueue(ic, m, 0);
    return 0;
}

// Uses up the caller's reference: unlike ieee80211_send_mgmt it takes none of its own, yet it
// frees one on failure and hands one to the frame on success. Callers must therefore take a
// reference first.
int ieee80211_send_nulldata(struct ieee80211_node *ni)
{
    struct ieee80211com *ic = ni->ni_ic;
    struct mbuf *m = m_gethdr(M_DONTWAIT, MT_HEADER);
    if (m == nullptr) {
        IEEE80211_STAT(ic, IEEE80211_STAT_TX_NOBUF);
        ieee80211_free_node(ni);
        return ENOMEM;
    }
    m_align_end(m, IEEE80211_HDR_LEN);
    m->m_len = m->m_pkthdr.len = IEEE80211_HDR_LEN;
    m->m_pkthdr.rcvif = reinterpret_cast<struct ifnet *>(ni);
    uint8_t *wh = mtod(m, uint8_t *);
    send_setup(ic, ni, wh, IEEE80211_FC0_TYPE_DATA | IEEE80211_FC0_SUBTYPE_NODATA, ic->ic_myaddr, ni->ni_macaddr,
               ni->ni_bssid);
    // The bit tells the access point whether this station sleeps, so it has no place in frames
    // sent by an access point itself.
    bool pm = ic->ic_opmode != IEEE80211_M_HOSTAP && (ni->ni_flags & IEEE80211_NODE_PWR_MGT);
    if (pm)
        wh[1] |= IEEE80211_FC1_PWR_MGT;
    ni->ni_stats.ns_tx_data++;
    if (ieee80211_debug_on(ic, IEEE80211_MSG_DEBUG | IEEE80211_MSG_DUMPPKTS))
        ieee80211_note_mac(ic, ni->ni_macaddr, "send null data frame on channel %u, pwr mgt %s\n",
                           ieee80211_chan2ieee(ic, ic->ic_curchan), pm ? "ena" : "dis");
    // Although its type is data, the frame goes through the management queue, with no timer since
    // no answer is expected.
    mgmt_enqueue(ic, m, 0);
    return 0;
}

// Consumes the Ethernet frame: the result is the 802.11 chain, whose head may differ, or null with
// the frame gone. The node reference isn't touched on either outcome.
struct mbuf *ieee80211_encap(struct ieee80211com *ic, struct mbuf *m, struct ieee80211_node *ni)
{
    // m_pullup frees the chain when it fails, so there is nothing left to release.
    if (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr)
        return nullptr;
    if (ic->ic_opmode == IEEE80211_M_MONITOR) {
        m_freem(m);
        return nullptr;
    }
    uint8_t eh[ETHER_HDR_LEN];
    // The header is copied out because m_adj strips it below and the new header may be written
    // over the same bytes.
    std::memcpy(eh, mtod(m, uint8_t *), sizeof eh);
    uint16_t etype = get_be16(eh, ETHER_TYPE_OFF);
    const uint8_t *dst = eh + ETHER_DHOST_OFF, *src = eh + ETHER_SHOST_OFF;
    struct ieee80211_key *key = nullptr;
    if (ic->ic_flags & IEEE80211_F_PRIVACY) {
        // A station sends even its multicast frames to the access point alone, so its pairwise key
        // applies, with the default key as fallback. For group frames in other modes only the
        // default key will do, since many receivers must decrypt them.
        if (ic->ic_opmode == IEEE80211_M_STA || !ieee80211_is_multicast(dst))
            key = !ieee80211_key_is_none(&ni->ni_ucastkey) ? &ni->ni_ucastkey : default_txkey(ic);
        else
            key = default_txkey(ic);
        // Privacy on and no key: only EAPOL may go, in clear (it sets the keys up); any other
        // frame is dropped rather than sent unprotected.
        if (key == nullptr && etype != ETHERTYPE_PAE) {
            if (ieee80211_debug_on(ic, IEEE80211_MSG_CRYPTO))
                ieee80211_note_mac(ic, dst, "no default transmit key (%s) deftxkey %u\n", __func__, ic->ic_def_txkey);
            IEEE80211_STAT(ic, IEEE80211_STAT_TX_NODEFKEY);
            m_freem(m);
            return nullptr;
        }
    }
    // Read before the header may move to a new mbuf (which keeps only the copied flags).
    bool more_data = (m->m_flags & M_MORE_DATA) != 0;
    int ac = static_cast<int>(M_WME_GETAC(m));
    // EAPOL frames go out without a QoS header even to QoS nodes, which also puts them on sequence
    // counter 0.
    bool addqos = (ni->ni_flags & IEEE80211_NODE_QOS) && etype != ETHERTYPE_PAE;
    int hdrsize = addqos ? IEEE80211_HDR_LEN + IEEE80211_QOS_LEN : IEEE80211_HDR_LEN;
    // Some devices want the payload on a four-byte boundary: the 26-byte QoS header grows to 28,
    // while the plain 24 stays.
    if (ic->ic_flags & IEEE80211_F_DATAPAD)
        hdrsize = (hdrsize + 3) & ~3;
    int cipher_header = key != nullptr ? static_cast<int>(key->wk_cipher->ic_header) : 0;
    m_adj(m, ETHER_HDR_LEN);
    // Counts the LLC header as payload, for the byte statistics: a full 1514-byte Ethernet frame
    // gives 1500 + 8 = 1508.
    int payload = m->m_pkthdr.len + LLC_SNAP_LEN;
    // Software encryption changes the data in place, so storage shared with another holder has to
    // be copied first. An empty payload needs no copy.
    if (key != nullptr && (key->wk_flags & IEEE80211_KEY_SWCRYPT) && m->m_pkthdr.len > 0 &&
        m_makewritable(&m, 0, m->m_pkthdr.len, M_DONTWAIT) != 0) {
        IEEE80211_STAT(ic, IEEE80211_STAT_TX_NOBUF);
        m_freem(m);
        return nullptr;
    }
    // The cipher's header is only reserved: m_data moves back by the 802.11 and LLC headers, and
    // the rest stays as leading space. A padded QoS frame with an 8-byte cipher header asks for 28
    // + 8 + 8 = 44 and uses 36.
    m = make_room(ic, m, hdrsize + LLC_SNAP_LEN + cipher_header);
    if (m == nullptr)
        return nullptr;
    m->m_data -= LLC_SNAP_LEN + hdrsize;
    m->m_len += LLC_SNAP_LEN + hdrsize;
    m->m_pkthdr.len += LLC_SNAP_LEN + hdrsize;
    uint8_t *wh = mtod(m, uint8_t *);
    // Clearing the whole length, padding included, also sets the duration to zero and keeps old
    // buffer contents out of the frame.
    std::memset(wh, 0, static_cast<size_t>(hdrsize));
    llc_put_rfc1042(wh + hdrsize, etype);
    uint8_t *a1 = wh + IEEE80211_ADDR1_OFF, *a2 = wh + IEEE80211_ADDR2_OFF, *a3 = wh + IEEE80211_ADDR3_OFF;
    wh[0] = IEEE80211_FC0_VERSION_0 | IEEE80211_FC0_TYPE_DATA;
    switch (ic->ic_opmode) {
    case IEEE80211_M_STA:
        wh[1] = IEEE80211_FC1_DIR_TODS;
        IEEE80211_ADDR_COPY(a1, ni->ni_bssid);
        IEEE80211_ADDR_COPY(a2, src);
        IEEE80211_ADDR_COPY(a3, dst);
        break;
    case IEEE80211_M_HOSTAP:
        wh[1] = IEEE80211_FC1_DIR_FROMDS;
        IEEE80211_ADDR_COPY(a1, dst);
        IEEE80211_ADDR_COPY(a2, ni->ni_bssid);
        IEEE80211_ADDR_COPY(a3, src);
        break;
    default:
        wh[1] = IEEE80211_FC1_DIR_NODS;
        IEEE80211_ADDR_COPY(a1, dst);
        IEEE80211_ADDR_COPY(a2, src);
        IEEE80211_ADDR_COPY(a3, ic->ic_bss->ni_bssid);
        break;
    }
    if (more_data)
        wh[1] |= IEEE80211_FC1_MORE_DATA;
    if (addqos) {
        // Sequence numbers run per TID: voice, category 3, maps to TID 6 and uses ni_txseqs[6].
        // Best effort, TID 0, shares its counter with non-QoS and management frames.
        uint8_t tid = kAcTid[ac];
        uint8_t *qos = wh + IEEE80211_HDR_LEN;
        qos[0] = tid;
        if (ic->ic_wme.wme_wmeChanParams.cap_wmeParams[ac].wmep_noackPolicy)
            qos[0] |= IEEE80211_QOS_NOACK;
        qos[1] = 0;
        wh[0] |= IEEE80211_FC0_SUBTYPE_QOS;
        ieee80211_put_seq(wh, static_cast<uint16_t>(ni->ni_txseqs[tid] << IEEE80211_SEQ_SEQ_SHIFT));
        ni->ni_txseqs[tid]++;
    } else {
        ieee80211_put_seq(wh, static_cast<uint16_t>(ni->ni_txseqs[0] << IEEE80211_SEQ_SEQ_SHIFT));
        ni->ni_txseqs[0]++;
    }
    if (key != nullptr) {
        // On an access point the node's own pairwise key decides, not the key picked above, which
        // may be the default key that the node might not have yet.
        bool key_set = ic->ic_opmode == IEEE80211_M_STA ? !ieee80211_key_is_none(key)
                                                         : !ieee80211_key_is_none(&ni->ni_ucastkey);
        // EAPOL goes in clear until WPA is on and a key is installed, so the first handshake can
        // complete; later exchanges under WPA are protected. Without WPA it goes in clear
        // regardless.
        bool eapol_clear = etype == ETHERTYPE_PAE && !((ic->ic_flags & IEEE80211_F_WPA) && key_set);
        if (!eapol_clear) {
            wh[1] |= IEEE80211_FC1_PROTECTED;
            // Only the Protected bit and the integrity code are added in this function. The code
            // is computed after the header is complete, and a failure discards the frame before it
            // is counted as sent.
            if (key->wk_cipher->ic_miclen != 0 && !key->wk_cipher->ic_enmic(key, m, 0)) {
                if (ieee80211_debug_on(ic, IEEE80211_MSG_CRYPTO))
                    ieee80211_note_mac(ic, dst, "enmic failed, discard frame\n");
                IEEE80211_STAT(ic, IEEE80211_STAT_CRYPTO_ENMICFAIL);
                m_freem(m);
                return nullptr;
            }
        }
    }
    ni->ni_stats.ns_tx_data++;
    ni->ni_stats.ns_tx_bytes += static_cast<uint64_t>(payload);
    if (ieee80211_is_multicast(dst))
        ni->ni_stats.ns_tx_mcast++;
    else
        ni->ni_stats.ns_tx_ucast++;
    return m;
}

void ieee80211_pwrsave(struct ieee80211com *ic, struct ieee80211_node *ni, struct mbuf *m)
{
    struct ifq *q = &ni->ni_savedq;
    if (q->ifq_len >= IEEE80211_PS_MAX_QUEUE && ieee80211_debug_on(ic, IEEE80211_MSG_DUMPPKTS) && m->m_len > 0)
        ieee80211_dump_pkt(mtod(m, const uint8_t *), m->m_len, -1, -1);
    // Four times the product of both intervals, scaled by 1024 and rounded down: 10 and 100 give
    // 4000 / 1024 = 3. A product below 256 gives an age of 0.
    int age = ((ni->ni_intval * ic->ic_bintval) << 2) / 1024;
    m->m_pkthdr.rcvif = nullptr;
    if (!ieee80211_node_psq_put(ni, m, age)) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_ANY))
            ieee80211_note_mac(ic, ni->ni_macaddr, "pwr save q overflow, drops %d (size %d)\n", q->ifq_drops,
                               IEEE80211_PS_MAX_QUEUE);
        return;
    }
    if (ieee80211_debug_on(ic, IEEE80211_MSG_POWER))
        ieee80211_note_mac(ic, ni->ni_macaddr, "save frame with age %d, %u now queued\n", age,
                           static_cast<unsigned>(q->ifq_len));
    // The traffic indication changes only when the queue goes from empty to one frame; later
    // frames find it already set. The hook is optional.
    if (q->ifq_len == 1 && ic->ic_set_tim != nullptr)
        ic->ic_set_tim(ni, 1);
}

// Works on the Ethernet frame, so it has to run before ieee80211_encap, which reads the category
// stored here. A return of 1 means the frame doesn't belong to the node's VLAN and no category was
// set.
int ieee80211_classify(struct ieee80211com *ic, struct mbuf *m, struct ieee80211_node *ni)
{
    if (!(ni->ni_flags & IEEE80211_NODE_QOS)) {
        M_WME_SETAC(m, WME_AC_BE);
        return 0;
    }
    int v_ac = WME_AC_BE;
    if (ni->ni_vlan != 0) {
        struct m_tag *t = m_tag_find(m, PACKET_TAG_VLAN, nullptr);
        if (t == nullptr) {
            ni->ni_stats.ns_tx_novlantag++;
            return 1;
        }
        uint32_t tag;
        std::memcpy(&tag, m_tag_data(t), sizeof tag);
        // The low 12 bits are the VLAN ID and the top three of 16 the priority. Tag 0xa064 is VLAN
        // 100 with priority 5, which maps to video.
        if ((tag & 0xfff) != (ni->ni_vlan & 0xfffu)) {
            ni->ni_stats.ns_tx_vlanmismatch++;
            return 1;
        }
        v_ac = kPrioToAc[(tag >> 13) & 7];
    }
    int d_ac = WME_AC_BE;
    // Sixteen bytes reach the IP header's second byte, the type of service. m_copydata gathers
    // them even when they're spread over several mbufs; shorter or non-IP frames stay best effort.
    if (m->m_pkthdr.len >= ETHER_HDR_LEN + 2) {
        uint8_t head[ETHER_HDR_LEN + 2];
        m_copydata(m, 0, sizeof head, head);
        if (get_be16(head, ETHER_TYPE_OFF) == ETHERTYPE_IP)
            d_ac = tos_to_ac(head[ETHER_HDR_LEN + 1]);
    }
    // The larger category number of the two: best effort is 0, so without a VLAN the
    // frame's own type of service decides.
    int ac = v_ac > d_ac ? v_ac : d_ac;
    if (ic->ic_opmode == IEEE80211_M_STA) {
        // A station steps down from categories its access point admits only on request (the
        // access point's parameters, parsed from its beacons, are the station's own set).
        static constexpr int kDown[WME_NUM_AC] = {WME_AC_BK, WME_AC_BK, WME_AC_BE, WME_AC_VI};
        // The steps go from voice to video to best effort to background. Background ends the loop
        // even if it is itself marked for admission control, so the loop always finishes.
        while (ac != WME_AC_BK && ic->ic_wme.wme_wmeChanParams.cap_wmeParams[ac].wmep_acm)
            ac = kDown[ac];
    }
    M_WME_SETAC(m, ac);
    return 0;
}

}  // extern "C"
