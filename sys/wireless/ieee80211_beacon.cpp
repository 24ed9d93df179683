// Beacons for access-point and IBSS drivers (built once, refreshed before each transmission:
// capability, WME parameters and aggressive mode, the TIM and the DTIM count), and the frame
// durations of 802.11b rates.
#include <cstring>

#include "sys/kern/printf.h"
#include "sys/wireless/ieee80211_output.h"
#include "sys/wireless/ieee80211_var.h"

namespace {

constexpr int kTimFixed = 2 + IEEE80211_TIM_FIXED_LEN;   // id, length, count, period, bitmap control

// Judges the high-priority traffic counted since the last beacon refresh and then restarts the
// counter. Traffic above the threshold switches aggressive mode off, and traffic at or below it
// switches the mode on. The caller, ieee80211_beacon_update, holds the beacon lock throughout.
void wme_aggressive(struct ieee80211com *ic)
{
    struct ieee80211_wme_state *wme = &ic->ic_wme;
    if (wme->wme_flags & WME_F_AGGRMODE) {
        if (wme->wme_hipri_traffic > wme->wme_hipri_switch_thresh) {
            if (ieee80211_debug_on(ic, IEEE80211_MSG_WME))
                ieee80211_note(ic, "%s: traffic %u, disable aggressive mode\n", __func__, wme->wme_hipri_traffic);
            wme->wme_flags &= ~WME_F_AGGRMODE;
            ieee80211_wme_updateparams_locked(ic);
            // Starting from the hysteresis value gives the next interval a head start, so the mode
            // does not flip back at the first small dip. With a threshold of 10 and a hysteresis
            // of 5, six more counts reach 11 and keep it off.
            wme->wme_hipri_traffic = wme->wme_hipri_switch_hysteresis;
        } else
            wme->wme_hipri_traffic = 0;
    } else {
        if (wme->wme_hipri_traffic <= wme->wme_hipri_switch_thresh) {
            if (ieee80211_debug_on(ic, IEEE80211_MSG_WME))
                ieee80211_note(ic, "%s: traffic %u, enable aggressive mode\n", __func__, wme->wme_hipri_traffic);
            wme->wme_flags |= WME_F_AGGRMODE;
            ieee80211_wme_updateparams_locked(ic);
            wme->wme_hipri_traffic = 0;
        } else
            wme->wme_hipri_traffic = wme->wme_hipri_switch_hysteresis;
    }
}

// The TIM's partial bitmap rewritten from the association-id bitmap; 1 when its length changed.
int update_tim(struct ieee80211com *ic, struct ieee80211_beacon_offsets *bo, struct mbuf *m)
{
    uint8_t *tie = bo->bo_tim;
    // With nothing pending the element still carries one bitmap byte, at offset 0 and zero.
    unsigned timoff = 0, timlen = 1;
    if (ic->ic_ps_pending != 0 && ic->ic_tim_bitmap != nullptr) {
        unsigned first = 0, last = 0;
        bool any = false;
        for (unsigned i = 0; i < ic->ic_tim_len; i++)
            if (ic->ic_tim_bitmap[i] != 0) {
                if (!any)
                    first = i;
                last = i;
                any = true;
            }
        if (any) {
            // The offset is rounded down to an even byte because bit 0 of the bitmap control byte
            // is the multicast flag. If the first and last non-zero bytes are 5 and 8, the offset
            // is 4 and the length 5, covering bytes 4 to 8.
            timoff = first & ~1u;
            timlen = last + 1 - timoff;
        }
    }
    int changed = 0;
    if (timlen != bo->bo_tim_len) {
        uint8_t *trailer = tie + kTimFixed + timlen;
        long delta = trailer - bo->bo_trailer;
        // The trailer has to move before the bitmap is written, or a longer bitmap would overwrite
        // its start. Old and new places can overlap, hence memmove; the room for growth was
        // reserved by ieee80211_beacon_alloc.
        std::memmove(trailer, bo->bo_trailer, bo->bo_trailer_len);
        bo->bo_trailer = trailer;
        // The WME element lies inside the trailer, so its saved position shifts by the same
        // distance, which is negative when the bitmap shrinks.
        if (bo->bo_wme != nullptr)
            bo->bo_wme += delta;
        m->m_len += static_cast<int32_t>(delta);
        m->m_pkthdr.len += static_cast<int32_t>(delta);
        bo->bo_tim_len = static_cast<uint16_t>(timlen);
        // The element length leaves out the id and length bytes: a 5-byte bitmap gives 3 + 5 = 8.
        tie[1] = static_cast<uint8_t>(IEEE80211_TIM_FIXED_LEN + timlen);
        changed = 1;
    }
    // This also clears the multicast bit, as the offset is even; ieee80211_beacon_update settles
    // that bit after this call.
    tie[4] = static_cast<uint8_t>(timoff);
    if (ic->ic_tim_bitmap != nullptr && ic->ic_ps_pending != 0)
        std::memcpy(tie + kTimFixed, ic->ic_tim_bitmap + timoff, timlen);
    else
        std::memset(tie + kTimFixed, 0, timlen);
    ic->ic_flags &= ~IEEE80211_F_TIMUPDATE;
    if (ieee80211_debug_on(ic, IEEE80211_MSG_POWER))
        ieee80211_note(ic, "%s: TIM updated, pending %u, off %u, len %u\n", __func__, ic->ic_ps_pending, timoff, timlen);
    return changed;
}

// One duration record: RTS, data (ACK) and PLCP times of len bytes at rate.
int compute_one(int len, bool ack, uint32_t icflags, size_t rate, struct ieee80211_duration *d)
{
    // The fixed time charged to each frame in the exchange: 106 with the short preamble, 202 with
    // the long one.
    int pre = (icflags & IEEE80211_F_SHPREAMBLE) ? 10 + 72 + 24 : 10 + 144 + 48;
    int ctsrate;
    // Rates are in units of 500 kbit/s, so 11 is 5.5 Mbit/s. The answering control frames are
    // timed at 1 Mbit/s for the two slowest rates and at 2 Mbit/s for the others listed; another
    // rate returns -1 and leaves the record untouched.
    switch (rate) {
    case 2:
    case 4:
        ctsrate = 2;
        break;
    case 11:
    case 22:
    case 44:
        ctsrate = 4;
        break;
    default:
        return -1;
    }
    int r = static_cast<int>(rate);
    // Counting in half bits matches the rate unit, so dividing by the rate gives microseconds,
    // rounded up. 102 bytes at rate 22 are 1632 half bits, which take 75 microseconds with a
    // remainder of 4.
    int bits2 = len * 8 * 2;
    int data = (bits2 + r - 1) / r;
    int remainder = bits2 % r;
    int ack_us = ack ? pre + 224 / ctsrate : 0;
    // Covers the CTS, the data frame and, if expected, the ACK. For 102 bytes at rate 22 with the
    // long preamble and an ACK this is 404 + 56 + 75 + 258 = 793.
    d->d_rts_dur = static_cast<uint16_t>(2 * pre + 224 / ctsrate + data + ack_us);
    d->d_data_dur = static_cast<uint16_t>(ack_us);
    d->d_plcp_len = static_cast<uint16_t>(data);
    // Rounding the time up can make it span whole extra bytes of 16 half bits each, and this
    // records how many. In the 102-byte case (22 - 4) / 16 gives 1.
    d->d_residue = static_cast<uint8_t>(remainder != 0 ? (r - remainder) / 16 : 0);
    return 0;
}

}  // namespace

extern "C" {

// Lays out the fixed fields, the elements up to the TIM, and then a trailer that can slide when
// the TIM changes size. The positions left in bo point into the returned mbuf, so both must be
// kept together for ieee80211_beacon_update. Returns null, with a statistic counted, when no
// buffer is available.
struct mbuf *ieee80211_beacon_alloc(struct ieee80211com *ic, struct ieee80211_node *ni,
                                    struct ieee80211_beacon_offsets *bo)
{
    // Space is taken for the whole association bitmap, though the first TIM carries one byte of
    // it, so that later refreshes can lengthen the TIM in place.
    unsigned room = 45u + ni->ni_esslen + ic->ic_tim_len + ((ic->ic_caps & IEEE80211_C_WME) ? 26u : 0u) +
                    ((ic->ic_caps & (IEEE80211_C_WPA1 | IEEE80211_C_WPA2)) ? 200u : 0u);
    uint8_t *frm;
    struct mbuf *m = ieee80211_getmgtframe(&frm, room);
    if (m == nullptr) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_ANY))
            ieee80211_note(ic, "%s: cannot get buf; size %u\n", __func__, room);
        IEEE80211_STAT(ic, IEEE80211_STAT_TX_NOBUF);
        return nullptr;
    }
    // An 802.11 beacon body opens with an eight-byte timestamp, left zero here.
    std::memset(frm, 0, 8);
    frm += 8;
    put_le16(frm, 0, ni->ni_intval);
    frm += 2;
    bo->bo_caps = frm;
    put_le16(frm, 0, ieee80211_capinfo(ic, ni->ni_chan));
    frm += 2;
    if (ic->ic_flags & IEEE80211_F_HIDESSID)
        frm = ieee80211_add_ssid(frm, ni->ni_essid, 0);
    else
        frm = ieee80211_add_ssid(frm, ni->ni_essid, ni->ni_esslen);
    frm = ieee80211_add_rates(frm, &ni->ni_rates);
    if (ic->ic_curmode != IEEE80211_MODE_FH) {
        *frm++ = IEEE80211_ELEMID_DSPARMS;
        *frm++ = 1;
        *frm++ = static_cast<uint8_t>(ieee80211_chan2ieee(ic, ni->ni_chan != IEEE80211_CHAN_ANYC ? ni->ni_chan : ic->ic_curchan));
    }
    bo->bo_tim = frm;
    if (ic->ic_opmode == IEEE80211_M_IBSS) {
        *frm++ = IEEE80211_ELEMID_IBSSPARMS;
        *frm++ = 2;
        *frm++ = 0;
        *frm++ = 0;
        // An IBSS beacon has no TIM; bo_tim then marks the IBSS element, which
        // ieee80211_beacon_update leaves alone because it edits the TIM in access-point mode only.
        bo->bo_tim_len = 0;
    } else {
        *frm++ = IEEE80211_ELEMID_TIM;
        *frm++ = 4;
        *frm++ = 0;
        *frm++ = ic->ic_dtim_period;
        *frm++ = 0;
        *frm++ = 0;
        // Matches the one bitmap byte just written, so a first refresh with nothing pending moves
        // no data.
        bo->bo_tim_len = 1;
    }
    bo->bo_trailer = frm;
    bo->bo_wme = nullptr;
    if (ic->ic_flags & IEEE80211_F_WME) {
        bo->bo_wme = frm;
        frm = ieee80211_add_wme_param(frm, &ic->ic_wme);
        // The element just written holds the current parameters, so an update requested earlier is
        // already served.
        ic->ic_flags &= ~IEEE80211_F_WMEUPDATE;
    }
    if (ic->ic_flags & IEEE80211_F_WPA)
        frm = ieee80211_add_wpa(frm, ic);
    if (ic->ic_curmode == IEEE80211_MODE_11G)
        frm = ieee80211_add_erp(frm, ic);
    frm = ieee80211_add_xrates(frm, &ni->ni_rates);
    // Taken after the last element, since update_tim moves exactly this many bytes.
    bo->bo_trailer_len = static_cast<uint16_t>(frm - bo->bo_trailer);
    m->m_len = m->m_pkthdr.len = static_cast<int32_t>(frm - mtod(m, uint8_t *));
    // The body was written first; stepping back now exposes the space for the 802.11 header, which
    // the buffer must have in front of its data.
    m->m_data -= IEEE80211_HDR_LEN;
    m->m_len += IEEE80211_HDR_LEN;
    m->m_pkthdr.len += IEEE80211_HDR_LEN;
    uint8_t *wh = mtod(m, uint8_t *);
    wh[0] = IEEE80211_FC0_VERSION_0 | IEEE80211_FC0_TYPE_MGT | IEEE80211_FC0_SUBTYPE_BEACON;
    wh[1] = IEEE80211_FC1_DIR_NODS;
    put_le16(wh, IEEE80211_DUR_OFF, 0);
    IEEE80211_ADDR_COPY(wh + IEEE80211_ADDR1_OFF, ic->ic_ifp->if_broadcastaddr);
    IEEE80211_ADDR_COPY(wh + IEEE80211_ADDR2_OFF, ic->ic_myaddr);
    IEEE80211_ADDR_COPY(wh + IEEE80211_ADDR3_OFF, ni->ni_bssid);
    ieee80211_put_seq(wh, 0);
    return m;
}

// Refreshes the beacon in place under the beacon lock. A result of 1 means that the TIM changed
// size and with it the frame length, so a length the driver noted earlier no longer holds.
int ieee80211_beacon_update(struct ieee80211com *ic, struct ieee80211_node *ni, struct ieee80211_beacon_offsets *bo,
                            struct mbuf *m, int mcast)
{
    ieee80211_beacon_lock(ic);
    put_le16(bo->bo_caps, 0, ieee80211_capinfo(ic, ni->ni_chan));
    if (ic->ic_flags & IEEE80211_F_WME) {
        // Runs before the flag test, so that an update it asks for can go into this same beacon.
        wme_aggressive(ic);
        if ((ic->ic_flags & IEEE80211_F_WMEUPDATE) && bo->bo_wme != nullptr) {
            // Overwrites the element without adjusting any length, so it must keep the size it had
            // at allocation.
            ieee80211_add_wme_param(bo->bo_wme, &ic->ic_wme);
            ic->ic_flags &= ~IEEE80211_F_WMEUPDATE;
        }
    }
    int changed = 0;
    if (ic->ic_opmode == IEEE80211_M_HOSTAP) {
        uint8_t *tie = bo->bo_tim;
        if (ic->ic_flags & IEEE80211_F_TIMUPDATE)
            changed = update_tim(ic, bo, m);
        // The count runs down to 0 and restarts at the period minus one: a period of 3 gives 2, 1,
        // 0, 2. The test for a zero period keeps the byte from wrapping to 255.
        if (tie[2] == 0)
            tie[2] = static_cast<uint8_t>(tie[3] != 0 ? tie[3] - 1 : 0);
        else
            tie[2]--;
        if (mcast && (tie[2] == 1 || tie[3] == 1))
            tie[4] |= IEEE80211_TIM_BITCTL_MCAST;
        else
            tie[4] &= static_cast<uint8_t>(~IEEE80211_TIM_BITCTL_MCAST);
        ic->ic_dtim_count = tie[2];
    }
    ieee80211_beacon_unlock(ic);
    return changed;
}

// Fills d0 for the first fragment and dn for the last one. len covers the header and any cipher
// bytes but not the CRC, which is added here. Returns -1 for a zero fragment length or an
// unsupported rate.
int ieee80211_compute_duration(const void *frame, const struct ieee80211_key *wk, int len, uint32_t icflags,
                               size_t fraglen, size_t rate, struct ieee80211_duration *d0,
                               struct ieee80211_duration *dn, int *npktp, int debug)
{
    const uint8_t *wh = static_cast<const uint8_t *>(frame);
    bool ctl = ieee80211_fc_type(wh) == IEEE80211_FC0_TYPE_CTL;
    int hdrlen;
    if (ctl) {
        uint8_t sub = ieee80211_fc_subtype(wh);
        hdrlen = (sub == IEEE80211_FC0_SUBTYPE_CTS || sub == IEEE80211_FC0_SUBTYPE_ACK) ? IEEE80211_ACK_LEN : 16;
    } else {
        hdrlen = ieee80211_hdrsize_of(wh);
        // With padding the header is rounded up to four bytes, so 26 becomes 28.
        if (icflags & IEEE80211_F_DATAPAD)
            hdrlen = (hdrlen + 3) & ~3;
    }
    int paylen = len - hdrlen;
    int overlen = IEEE80211_CRC_LEN;
    if (wk != nullptr) {
        // The cipher bytes leave the payload once but are charged to every fragment through
        // overlen, as each fragment is protected separately.
        paylen -= static_cast<int>(wk->wk_cipher->ic_header + wk->wk_cipher->ic_trailer);
        overlen += static_cast<int>(wk->wk_cipher->ic_header + wk->wk_cipher->ic_trailer);
    }
    if (fraglen == 0)
        return -1;
    // A payload of 2500 with fragments of 1000 and an overhead of 4 gives 3 fragments, the first
    // of 1004 and the last of 504. A payload of 2000 gives 2, both of 1004, and an empty payload
    // reports 0 fragments.
    int npkt = paylen / static_cast<int>(fraglen);
    int lastlen0 = paylen % static_cast<int>(fraglen);
    int lastlen;
    if (lastlen0 != 0) {
        lastlen = lastlen0 + overlen;
        npkt++;
    } else if (npkt == 0)
        lastlen = paylen + overlen;
    else
        lastlen = static_cast<int>(fraglen) + overlen;
    int firstlen = npkt > 1 ? static_cast<int>(fraglen) + overlen : paylen + overlen;
    if (npktp != nullptr)
        *npktp = npkt;
    if (debug)
        printf("%s: npkt %d firstlen %d lastlen0 %d lastlen %d fraglen %d overlen %d len %d rate %d icflags %08x\n",
               __func__, npkt, firstlen, lastlen0, lastlen, static_cast<int>(fraglen), overlen, len,
               static_cast<int>(rate), icflags);
    // Multicast and control frames get no ACK, so their data duration is zero.
    bool ack = !ieee80211_is_multicast(wh + IEEE80211_ADDR1_OFF) && !ctl;
    if (compute_one(firstlen + hdrlen, ack, icflags, rate, d0) != 0)
        return -1;
    if (npkt <= 1) {
        *dn = *d0;
        return 0;
    }
    return compute_one(lastlen + hdrlen, ack, icflags, rate, dn);
}

}  // extern "C"
