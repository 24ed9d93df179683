// Scanning and joining: the walk over the channel list, scan entries from beacons and probe
// responses, the choice of the network to join (or of a quiet channel for an access point),
// joining, creating an own BSS or IBSS, IBSS merges and ad-hoc neighbours. The dwell time on a
// channel is the driver's: it calls ieee80211_next_scan when it wants to move on.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sys/kern/printf.h"
#include "sys/mem/malloc.h"
#include "sys/netif/if_ether.h"
#include "sys/wireless/ieee80211_var.h"

namespace {

// Candidate failure bits.
constexpr int kFailChan = 0x01, kFailCaps = 0x02, kFailPrivacy = 0x04, kFailRate = 0x08, kFailSsid = 0x10,
              kFailBssid = 0x20, kFailFails = 0x40;

// Loads the node with the full supported rate set of the channel's mode. Without a concrete
// channel there is no mode to look up, and the old rates stay.
void set_node_chan(struct ieee80211com *ic, struct ieee80211_node *ni, struct ieee80211_channel *chan)
{
    ni->ni_chan = chan;
    if (chan != IEEE80211_CHAN_ANYC)
        ni->ni_rates = ic->ic_sup_rates[ieee80211_chan2mode(ic, chan)];
}

// Refills ic_chan_scan, the working set that ieee80211_next_scan empties bit by bit.
// ic_chan_active is only copied, so it survives for the next pass.
void reset_scan(struct ieee80211com *ic)
{
    if (ic->ic_des_chan == IEEE80211_CHAN_ANYC)
        std::memcpy(ic->ic_chan_scan, ic->ic_chan_active, sizeof ic->ic_chan_scan);
    else {
        // A desired channel narrows the pass to that single channel, whether or not the active
        // list contains it.
        std::memset(ic->ic_chan_scan, 0, sizeof ic->ic_chan_scan);
        ieee80211_chan_set(ic->ic_chan_scan, ieee80211_chan2ieee(ic, ic->ic_des_chan));
    }
    if (ieee80211_debug_on(ic, IEEE80211_MSG_SCAN)) {
        printf("%s: scan set:", __func__);
        for (unsigned i = 0; i <= IEEE80211_CHAN_MAX; i++)
            if (ieee80211_chan_isset(ic->ic_chan_scan, i))
                printf(" %u", i);
        printf(" start chan %u\n", ieee80211_chan2ieee(ic, ic->ic_curchan));
    }
}

// Lets ieee80211_end_scan stop when there is nothing to visit.
bool scan_set_empty(const struct ieee80211com *ic)
{
    for (uint8_t b : ic->ic_chan_scan)
        if (b != 0)
            return false;
    return true;
}

// Reads the last entry, so it depends on the rates being sorted in ascending order, which
// ieee80211_add_scan requests with IEEE80211_F_DOSORT. An empty set counts as 0.
int max_rate(const struct ieee80211_node *ni)
{
    return ni->ni_rates.rs_nrates > 0 ? ni->ni_rates.rs_rates[ni->ni_rates.rs_nrates - 1] & IEEE80211_RATE_VAL : 0;
}

bool on_5ghz(const struct ieee80211_node *ni)
{
    return ni->ni_chan != IEEE80211_CHAN_ANYC && ieee80211_is_chan_5ghz(ni->ni_chan);
}

// Positive when a is the better candidate, negative when b is, 0 when they are alike.
int compare_candidates(struct ieee80211com *ic, const struct ieee80211_node *a, const struct ieee80211_node *b)
{
    bool pa = (a->ni_capinfo & IEEE80211_CAPINFO_PRIVACY) != 0, pb = (b->ni_capinfo & IEEE80211_CAPINFO_PRIVACY) != 0;
    if (pa != pb)
        return pa ? 1 : -1;
    // A difference of one failed attempt is ignored; 0 against 2 decides.
    if (std::abs(a->ni_fails - b->ni_fails) > 1)
        return a->ni_fails < b->ni_fails ? 1 : -1;
    int ra = ic->ic_node_getrssi(a), rb = ic->ic_node_getrssi(b);
    // Signals less than 5 apart count as equal for now, so the better top rate can decide. With 40
    // against 37 the weaker network wins if it is faster; with 40 against 35 the stronger one wins
    // outright.
    if (std::abs(ra - rb) >= 5)
        return ra > rb ? 1 : -1;
    int ma = max_rate(a), mb = max_rate(b);
    if (ma != mb)
        return ma > mb ? 1 : -1;
    if (on_5ghz(a) != on_5ghz(b))
        return on_5ghz(a) ? 1 : -1;
    // Only when all else is equal does a small signal difference count.
    return ra > rb ? 1 : (ra < rb ? -1 : 0);
}

void print_candidate(struct ieee80211com *ic, struct ieee80211_node *ni, int fail)
{
    char mac[18], bssid[18];
    // Both addresses appear in one printf, so each needs its own buffer; 18 bytes hold the 17
    // characters and the terminator.
    ether_snprintf(mac, sizeof mac, ni->ni_macaddr);
    ether_snprintf(bssid, sizeof bssid, ni->ni_bssid);
    int rate = max_rate(ni);
    const char *kind = (ni->ni_capinfo & IEEE80211_CAPINFO_ESS)    ? "ess"
                       : (ni->ni_capinfo & IEEE80211_CAPINFO_IBSS) ? "ibss"
                                                                   : "????";
    // The leading sign is + for a usable entry, = for one with too many failures and - for other
    // mismatches. An exclamation mark follows each column that caused a rejection.
    printf(" %c %s %s%c %3d%c %+4d %2dM%c %4s%c %3s%c ", fail == 0 ? '+' : (fail & kFailFails) ? '=' : '-', mac, bssid,
           (fail & kFailBssid) ? '!' : ' ', ieee80211_chan2ieee(ic, ni->ni_chan), (fail & kFailChan) ? '!' : ' ',
           ic->ic_node_getrssi(ni), rate / 2, (fail & kFailRate) ? '!' : ' ', kind, (fail & kFailCaps) ? '!' : ' ',
           (ni->ni_capinfo & IEEE80211_CAPINFO_PRIVACY) ? "wep" : "no", (fail & kFailPrivacy) ? '!' : ' ');
    ieee80211_print_essid(ni->ni_essid, ni->ni_esslen);
    printf("%s\n", (fail & kFailSsid) ? "!" : "");
}

// A host AP's channel: the first active channel nobody was heard on, else the one whose
// strongest signal is weakest. Null when no channel is active.
struct ieee80211_channel *quiet_channel(struct ieee80211com *ic)
{
    int maxrssi[IEEE80211_CHAN_MAX] = {};
    // Kept apart from the signal because 0 may be a real reading, and a channel heard at 0 must
    // not pass for a silent one.
    bool heard[IEEE80211_CHAN_MAX] = {};
    struct ieee80211_node *ni;
    IEEE80211_NODE_FOREACH(ni, &ic->ic_scan)
    {
        if (ni->ni_chan == IEEE80211_CHAN_ANYC)
            continue;
        unsigned c = ieee80211_chan2ieee(ic, ni->ni_chan);
        if (c >= IEEE80211_CHAN_MAX)
            continue;
        int r = ic->ic_node_getrssi(ni);
        if (!heard[c] || r > maxrssi[c])
            maxrssi[c] = r;
        heard[c] = true;
    }
    int best = -1;
    for (unsigned c = 0; c < IEEE80211_CHAN_MAX; c++) {
        if (!ieee80211_chan_isset(ic->ic_chan_active, c))
            continue;
        // Channels are tried in ascending order, so the lowest silent one is returned at once,
        // whatever the others measured.
        if (!heard[c])
            return &ic->ic_channels[c];
        // With 30 on channel 1, 12 on 6 and 20 on 11, channel 6 is chosen; on a tie the lower
        // number stays.
        if (best < 0 || maxrssi[c] < maxrssi[best])
            best = static_cast<int>(c);
    }
    return best >= 0 ? &ic->ic_channels[best] : nullptr;
}

// Carries the local settings over to a node that is to become, or may later become, the current
// BSS.
void copy_security(struct ieee80211_node *to, const struct ieee80211_node *from)
{
    to->ni_authmode = from->ni_authmode;
    to->ni_txpower = from->ni_txpower;
    to->ni_vlan = from->ni_vlan;
    to->ni_rsn = from->ni_rsn;
}

// Makes the slot match the latest frame: an element that is gone is freed and its pointer cleared,
// so that no stale copy is used or freed twice.
void save_or_drop(uint8_t **slot, const uint8_t *ie)
{
    if (ie != nullptr)
        ieee80211_saveie(slot, ie);
    else if (*slot != nullptr) {
        free_bsd(*slot, M_DEVBUF);
        *slot = nullptr;
    }
}

}  // namespace

extern "C" {

void ieee80211_begin_scan(struct ieee80211com *ic, int reset)
{
    // Entries heard from now on are stamped with this number by ieee80211_add_scan, which tells
    // them from leftovers of earlier scans.
    ic->ic_scan.nt_scangen++;
    if (ic->ic_opmode == IEEE80211_M_HOSTAP) {
        ic->ic_flags &= ~IEEE80211_F_ASCAN;
        IEEE80211_STAT(ic, IEEE80211_STAT_PASSIVE_SCANS);
    } else {
        ic->ic_flags |= IEEE80211_F_ASCAN;
        IEEE80211_STAT(ic, IEEE80211_STAT_ACTIVE_SCANS);
    }
    if (ieee80211_debug_on(ic, IEEE80211_MSG_SCAN))
        ieee80211_note(ic, "begin %s scan in %s mode, scangen %u\n",
                       (ic->ic_flags & IEEE80211_F_ASCAN) ? "active" : "passive",
                       ieee80211_phymode_name[ic->ic_curmode], ic->ic_scan.nt_scangen);
    // The channel set must be full before ieee80211_next_scan runs, since an empty one would end
    // the scan immediately.
    reset_scan(ic);
    if (reset)
        ieee80211_node_table_reset(&ic->ic_scan);
    ic->ic_flags |= IEEE80211_F_SCAN;
    ieee80211_next_scan(ic);
}

// Moves to the next channel still in the set and returns 1. When none is left it ends the scan and
// returns 0, even though ieee80211_end_scan may already have started another pass.
int ieee80211_next_scan(struct ieee80211com *ic)
{
    ic->ic_mgt_timer = 0;
    // A probe put off on the previous channel must not be sent on the next one.
    ic->ic_flags_ext &= ~IEEE80211_FEXT_PROBECHAN;
    unsigned cur = ic->ic_curchan != nullptr ? ieee80211_chan2ieee(ic, ic->ic_curchan) : 0;
    if (cur > IEEE80211_CHAN_MAX)
        cur = 0;
    // Starts just after the current channel and wraps round, so the current channel itself comes
    // last, at step IEEE80211_CHAN_MAX + 1. From channel 6 with 1, 6 and 11 set, the order is 11,
    // 1, 6.
    for (unsigned step = 1; step <= IEEE80211_CHAN_MAX + 1; step++) {
        unsigned c = (cur + step) % (IEEE80211_CHAN_MAX + 1);
        if (!ieee80211_chan_isset(ic->ic_chan_scan, c))
            continue;
        // Cleared before the visit, so each channel is used once per pass and the walk comes to an
        // end.
        ieee80211_chan_clr(ic->ic_chan_scan, c);
        if (ieee80211_debug_on(ic, IEEE80211_MSG_SCAN))
            ieee80211_note(ic, "%s: chan %d->%d\n", __func__, cur, c);
        ic->ic_curchan = &ic->ic_channels[c];
        // Probe requests go out through ic_bss, so its rates have to suit the new channel before
        // the state change.
        ic->ic_bss->ni_rates = ic->ic_sup_rates[ieee80211_chan2mode(ic, ic->ic_curchan)];
        ic->ic_newstate(ic, IEEE80211_S_SCAN, -1);
        return 1;
    }
    ieee80211_end_scan(ic);
    return 0;
}

// Clears only the flags; the entries found and the channels not yet visited stay as they are.
void ieee80211_cancel_scan(struct ieee80211com *ic)
{
    if (ieee80211_debug_on(ic, IEEE80211_MSG_SCAN))
        ieee80211_note(ic, "%s: end %s scan\n", __func__, (ic->ic_flags & IEEE80211_F_ASCAN) ? "active" : "passive");
    ic->ic_flags &= ~(IEEE80211_F_SCAN | IEEE80211_F_ASCAN);
    ic->ic_flags_ext &= ~IEEE80211_FEXT_PROBECHAN;
}

// Decides what follows a finished pass. An access point starts its own BSS on a quiet channel;
// others join the best match, create an IBSS if allowed, or scan again. With manual roaming the
// decision is left to whoever receives the notification.
void ieee80211_end_scan(struct ieee80211com *ic)
{
    // The scan flags are cleared before listeners are told and before any join changes the state.
    ieee80211_cancel_scan(ic);
    ieee80211_notify_scan_done(ic);
    if (ic->ic_opmode == IEEE80211_M_HOSTAP) {
        if (struct ieee80211_channel *chan = quiet_channel(ic)) {
            ieee80211_create_ibss(ic, chan);
            return;
        }
    }
    if (ic->ic_roaming == IEEE80211_ROAMING_MANUAL)
        return;
    struct ieee80211_node_table *nt = &ic->ic_scan;
    struct ieee80211_node *selbs = nullptr;
    if (nt->nt_node_first == nullptr) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_SCAN))
            ieee80211_note(ic, "%s: no scan candidate\n", __func__);
    } else {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_SCAN))
            printf("\t%s\n", "macaddr          bssid         chan  rssi rate flag  wep  essid");
        struct ieee80211_node *ni;
        IEEE80211_NODE_FOREACH(ni, nt)
        {
            // Runs the match on each entry even after a good one was found, which also gives the
            // debug output a complete table.
            if (ieee80211_match_bss(ic, ni) != 0)
                continue;
            // Replaced only by a strictly better entry, so the first of two equals is kept.
            if (selbs == nullptr || compare_candidates(ic, ni, selbs) > 0)
                selbs = ni;
        }
        if (selbs != nullptr) {
            // This reference passes to ieee80211_sta_join, which stores the node in ic_bss.
            ieee80211_ref_node(selbs);
            if (ieee80211_sta_join(ic, selbs))
                return;
            ieee80211_free_node(selbs);
        }
    }
    // An IBSS is created only with a configured network name; without one the search goes on.
    if (ic->ic_opmode == IEEE80211_M_IBSS && (ic->ic_flags & IEEE80211_F_IBSSON) && ic->ic_des_esslen != 0) {
        ieee80211_create_ibss(ic, ic->ic_ibss_chan);
        return;
    }
    struct ieee80211_node *ni;
    // Each fruitless pass forgives one failure. ieee80211_match_bss rejects counts of 2 and more,
    // so a network at 3 is refused in this pass and the next, and can be chosen in the third.
    IEEE80211_NODE_FOREACH(ni, nt)
    if (ni->ni_fails != 0)
        ni->ni_fails--;
    reset_scan(ic);
    // With an empty set ieee80211_next_scan would call back here straight away, and the two would
    // recurse without end.
    if (scan_set_empty(ic))
        return;
    ic->ic_flags |= IEEE80211_F_SCAN;
    ieee80211_next_scan(ic);
}

void ieee80211_probe_curchan(struct ieee80211com *ic, int force)
{
    // Nothing is sent unasked on a passive channel; the flag records that a probe is still due. A
    // caller passing force overrides this.
    if (ic->ic_curchan != nullptr && ieee80211_is_chan_passive(ic->ic_curchan) && !force) {
        ic->ic_flags_ext |= IEEE80211_FEXT_PROBECHAN;
        return;
    }
    const uint8_t *bcast = ic->ic_ifp->if_broadcastaddr;
    ieee80211_send_probereq(ic->ic_bss, ic->ic_myaddr, bcast, bcast, ic->ic_des_essid,
                            static_cast<size_t>(ic->ic_des_esslen), ic->ic_opt_ie, ic->ic_opt_ie_len);
}

// Returns 0 for a network that may be joined, otherwise the set of reasons. All tests run instead
// of stopping at the first failure, so that print_candidate can mark every one.
int ieee80211_match_bss(struct ieee80211com *ic, struct ieee80211_node *ni)
{
    int fail = 0;
    // The test for an unset channel comes first, because such a node has no channel number to look
    // up.
    if (ni->ni_chan == IEEE80211_CHAN_ANYC ||
        !ieee80211_chan_isset(ic->ic_chan_active, ieee80211_chan2ieee(ic, ni->ni_chan)))
        fail |= kFailChan;
    if (ic->ic_des_chan != IEEE80211_CHAN_ANYC && ni->ni_chan != ic->ic_des_chan)
        fail |= kFailChan;
    if (ic->ic_opmode == IEEE80211_M_IBSS) {
        if (!(ni->ni_capinfo & IEEE80211_CAPINFO_IBSS))
            fail |= kFailCaps;
    } else if (!(ni->ni_capinfo & IEEE80211_CAPINFO_ESS))
        fail |= kFailCaps;
    // Both directions count: an open network is refused when privacy is on, and a protected one
    // when it is off.
    bool privacy = (ni->ni_capinfo & IEEE80211_CAPINFO_PRIVACY) != 0;
    if (privacy != ((ic->ic_flags & IEEE80211_F_PRIVACY) != 0))
        fail |= kFailPrivacy;
    // The basic flag in the result of ieee80211_fix_rate signals that the rates do not fit. The
    // test is skipped when the channel has already failed, as the node may not have one.
    if (!(fail & kFailChan) && (ieee80211_fix_rate(ni, IEEE80211_F_DONEGO | IEEE80211_F_DOFRATE) & IEEE80211_RATE_BASIC))
        fail |= kFailRate;
    // An empty desired name accepts any network. Lengths are compared first, so memcmp never runs
    // over names of different size.
    if (ic->ic_des_esslen != 0 &&
        (ni->ni_esslen != ic->ic_des_esslen ||
         std::memcmp(ni->ni_essid, ic->ic_des_essid, static_cast<size_t>(ic->ic_des_esslen)) != 0))
        fail |= kFailSsid;
    if ((ic->ic_flags & IEEE80211_F_DESBSSID) && !IEEE80211_ADDR_EQ(ic->ic_des_bssid, ni->ni_bssid))
        fail |= kFailBssid;
    if (ni->ni_fails >= 2)
        fail |= kFailFails;
    if (ieee80211_debug_on(ic, IEEE80211_MSG_SCAN))
        print_candidate(ic, ni, fail);
    return fail;
}

// Creates or refreshes the entry for the frame's sender, which is looked up by address 2. A failed
// allocation drops the frame silently; the next beacon gets another chance.
void ieee80211_add_scan(struct ieee80211com *ic, const struct ieee80211_scanparams *sp, const void *frame, int subtype,
                        int rssi, uint32_t rstamp)
{
    const uint8_t *wh = static_cast<const uint8_t *>(frame);
    struct ieee80211_node_table *nt = &ic->ic_scan;
    struct ieee80211_node *ni = ieee80211_find_node(nt, wh + IEEE80211_ADDR2_OFF);
    bool newent = false;
    if (ni == nullptr) {
        ni = ieee80211_alloc_node(nt, wh + IEEE80211_ADDR2_OFF);
        if (ni == nullptr)
            return;
        copy_security(ni, ic->ic_bss);
        // Gives the new node a channel and rate set to start from; both are replaced below by what
        // the frame reports.
        set_node_chan(ic, ni, ic->ic_curchan);
        newent = true;
    }
    if (ieee80211_debug_on(ic, IEEE80211_MSG_SCAN) && (ic->ic_flags & IEEE80211_F_SCAN)) {
        ieee80211_note_mac(ic, wh + IEEE80211_ADDR2_OFF, "%s%s on chan %u (bss chan %u) ", newent ? "new " : "",
                           ieee80211_mgt_subtype_name(subtype), sp->chan, sp->bchan);
        ieee80211_print_essid(sp->ssid + 2, sp->ssid[1]);
        printf("\n");
        if (newent)
            ieee80211_note_mac(ic, wh + IEEE80211_ADDR2_OFF, "caps 0x%x bintval %u erp 0x%x%s\n", sp->capinfo,
                               sp->bintval, sp->erp, sp->country != nullptr ? " country info" : "");
    }
    unsigned ssidlen = sp->ssid[1];
    // A hidden network sends beacons with an empty name, which must not erase a known one. A
    // beacon therefore only fills in a missing name, while a probe response with a name replaces
    // the stored one.
    if (ssidlen != 0 && (subtype == IEEE80211_FC0_SUBTYPE_PROBE_RESP || ni->ni_esslen == 0)) {
        if (ssidlen > IEEE80211_NWID_LEN)
            ssidlen = IEEE80211_NWID_LEN;
        ni->ni_esslen = static_cast<uint8_t>(ssidlen);
        // Wipes the remainder of a longer earlier name.
        std::memset(ni->ni_essid, 0, sizeof ni->ni_essid);
        std::memcpy(ni->ni_essid, sp->ssid + 2, ssidlen);
    }
    ni->ni_scangen = nt->nt_scangen;
    IEEE80211_ADDR_COPY(ni->ni_bssid, wh + IEEE80211_ADDR3_OFF);
    ni->ni_rssi = static_cast<uint8_t>(rssi);
    ni->ni_rstamp = rstamp;
    std::memcpy(ni->ni_tstamp, sp->tstamp, sizeof ni->ni_tstamp);
    ni->ni_intval = sp->bintval;
    ni->ni_capinfo = sp->capinfo;
    ni->ni_chan = &ic->ic_channels[sp->chan];
    ni->ni_fhdwell = sp->fhdwell;
    ni->ni_fhindex = sp->fhindex;
    ni->ni_erp = sp->erp;
    // The count and period follow the two header bytes of the element. A frame without it leaves
    // the earlier values in place.
    if (sp->tim != nullptr) {
        ni->ni_dtim_count = sp->tim[2];
        ni->ni_dtim_period = sp->tim[3];
    }
    ni->ni_timoff = sp->timoff;
    save_or_drop(&ni->ni_wpa_ie, sp->wpa);
    save_or_drop(&ni->ni_wme_ie, sp->wme);
    // Rates are only sorted here; fitting them to our own is left to the match and the join, so
    // the entry keeps showing what the network offers.
    ieee80211_setup_rates(ni, sp->rates, sp->xrates, IEEE80211_F_DOSORT);
    // Gives back the reference taken by the lookup. A newly allocated node keeps its own, which
    // holds the entry in the table.
    if (!newent)
        ieee80211_free_node(ni);
}

// Makes selbs the current BSS. The caller must hand over a reference, which ic_bss keeps; the one
// on the previous BSS is released here.
int ieee80211_sta_join(struct ieee80211com *ic, struct ieee80211_node *selbs)
{
    if (ic->ic_opmode == IEEE80211_M_IBSS) {
        // In ad-hoc mode no association follows in which rates could be agreed, so those we do not
        // share are removed now.
        ieee80211_fix_rate(selbs, IEEE80211_F_DONEGO | IEEE80211_F_DODEL);
        ic->ic_sta.nt_name = "neighbor";
        ic->ic_sta.nt_inact_init = ic->ic_inact_run;
    }
    struct ieee80211_node *obss = ic->ic_bss;
    ic->ic_bss = selbs;
    if (obss != nullptr) {
        // Has to precede the release, which may destroy the old node.
        copy_security(selbs, obss);
        ieee80211_free_node(obss);
    }
    // Mode and channel must be in place before the resets below and the state change, which work
    // from the new settings.
    ic->ic_curmode = static_cast<uint16_t>(ieee80211_chan2mode(ic, selbs->ni_chan));
    ic->ic_curchan = selbs->ni_chan;
    ieee80211_reset_erp(ic);
    ieee80211_wme_initparams(ic);
    // A station still has to authenticate; an access point or ad-hoc node is running at once.
    if (ic->ic_opmode == IEEE80211_M_STA)
        ic->ic_newstate(ic, IEEE80211_S_AUTH, -1);
    else
        ic->ic_newstate(ic, IEEE80211_S_RUN, -1);
    return 1;
}

void ieee80211_sta_leave(struct ieee80211com *ic, struct ieee80211_node *ni)
{
    ic->ic_node_cleanup(ni);
    ieee80211_notify_node_leave(ic, ni);
}

// Builds a BSS node of our own and joins it, for an access point as well as an IBSS. Needs an
// existing ic_bss to copy settings from. Returns 0 if no node can be allocated.
int ieee80211_create_ibss(struct ieee80211com *ic, struct ieee80211_channel *chan)
{
    struct ieee80211_node_table *nt = &ic->ic_sta;
    if (ieee80211_debug_on(ic, IEEE80211_MSG_SCAN))
        ieee80211_note(ic, "%s: creating ibss\n", __func__);
    if (ic->ic_opmode == IEEE80211_M_HOSTAP) {
        nt->nt_name = "station";
        nt->nt_inact_init = ic->ic_inact_init;
    } else {
        nt->nt_name = "neighbor";
        nt->nt_inact_init = ic->ic_inact_run;
    }
    struct ieee80211_node *ni = ieee80211_alloc_node(nt, ic->ic_myaddr);
    if (ni == nullptr)
        return 0;
    IEEE80211_ADDR_COPY(ni->ni_bssid, ic->ic_myaddr);
    ni->ni_esslen = static_cast<uint8_t>(ic->ic_des_esslen);
    std::memcpy(ni->ni_essid, ic->ic_des_essid, static_cast<size_t>(ni->ni_esslen));
    copy_security(ni, ic->ic_bss);
    ni->ni_intval = ic->ic_bintval;
    if (ic->ic_flags & IEEE80211_F_PRIVACY)
        ni->ni_capinfo |= IEEE80211_CAPINFO_PRIVACY;
    if (ic->ic_phytype == IEEE80211_T_FH) {
        ni->ni_fhdwell = 200;
        ni->ni_fhindex = 1;
    }
    if (ic->ic_opmode == IEEE80211_M_IBSS) {
        ic->ic_flags |= IEEE80211_F_SIBSS;
        ni->ni_capinfo |= IEEE80211_CAPINFO_IBSS;
        // Without a configured BSSID, one is derived from our own address by setting the locally
        // administered bit, so a first byte of 00 becomes 02.
        if (ic->ic_flags & IEEE80211_F_DESBSSID)
            IEEE80211_ADDR_COPY(ni->ni_bssid, ic->ic_des_bssid);
        else
            ni->ni_bssid[0] |= 0x02;
    }
    // Must come before the basic rates are marked below, because it overwrites the whole rate set.
    set_node_chan(ic, ni, chan);
    ic->ic_curchan = chan;
    ic->ic_curmode = static_cast<uint16_t>(ieee80211_chan2mode(ic, chan));
    if (ic->ic_curmode == IEEE80211_MODE_11G)
        ieee80211_set11gbasicrates(&ni->ni_rates, IEEE80211_MODE_11G);
    else if (ic->ic_curmode == IEEE80211_MODE_11B)
        ieee80211_set11gbasicrates(&ni->ni_rates, IEEE80211_MODE_11B);
    // The extra reference is for ic_bss; the one from the allocation stays with the table.
    return ieee80211_sta_join(ic, ieee80211_ref_node(ni));
}

// Returns 1 after switching to the other network, and 0 if it is already ours or does not match.
int ieee80211_ibss_merge(struct ieee80211_node *ni)
{
    struct ieee80211com *ic = ni->ni_ic;
    if (ni == ic->ic_bss || IEEE80211_ADDR_EQ(ni->ni_bssid, ic->ic_bss->ni_bssid))
        return 0;
    if (ieee80211_match_bss(ic, ni) != 0) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_ASSOC))
            ieee80211_note(ic, "%s: merge failed, capabilities mismatch\n", __func__);
        IEEE80211_STAT(ic, IEEE80211_STAT_IBSS_CAPMISMATCH);
        return 0;
    }
    if (ieee80211_debug_on(ic, IEEE80211_MSG_ASSOC))
        ieee80211_note(ic, "%s: new bssid %s: %s preamble, %s slot time%s\n", __func__, ether_sprintf(ni->ni_bssid),
                       (ic->ic_flags & IEEE80211_F_SHPREAMBLE) ? "short" : "long",
                       (ic->ic_flags & IEEE80211_F_SHSLOT) ? "short" : "long",
                       (ic->ic_flags & IEEE80211_F_USEPROT) ? ", protection" : "");
    int r = ieee80211_sta_join(ic, ieee80211_ref_node(ni));
    // Set by ieee80211_create_ibss for a network we started; after the merge we are a member of
    // someone else's.
    ic->ic_flags &= ~IEEE80211_F_SIBSS;
    return r;
}

void ieee80211_init_neighbor(struct ieee80211com *ic, struct ieee80211_node *ni, const void *frame,
                             const struct ieee80211_scanparams *sp, int isnew)
{
    const uint8_t *wh = static_cast<const uint8_t *>(frame);
    unsigned ssidlen = sp->ssid[1] > IEEE80211_NWID_LEN ? IEEE80211_NWID_LEN : sp->ssid[1];
    ni->ni_esslen = static_cast<uint8_t>(ssidlen);
    // The rest of the buffer is not cleared, so the name is valid only up to ni_esslen.
    std::memcpy(ni->ni_essid, sp->ssid + 2, ssidlen);
    IEEE80211_ADDR_COPY(ni->ni_bssid, wh + IEEE80211_ADDR3_OFF);
    std::memcpy(ni->ni_tstamp, sp->tstamp, sizeof ni->ni_tstamp);
    ni->ni_intval = sp->bintval;
    ni->ni_capinfo = sp->capinfo;
    // A neighbour shares our network, so its channel is that of the BSS and not the one named in
    // the frame.
    ni->ni_chan = ic->ic_bss->ni_chan;
    ni->ni_fhdwell = sp->fhdwell;
    ni->ni_fhindex = sp->fhindex;
    ni->ni_erp = sp->erp;
    ni->ni_timoff = sp->timoff;
    // Unlike in ieee80211_add_scan, a missing element leaves the saved copy alone.
    if (sp->wme != nullptr)
        ieee80211_saveie(&ni->ni_wme_ie, sp->wme);
    if (sp->wpa != nullptr)
        ieee80211_saveie(&ni->ni_wpa_ie, sp->wpa);
    ieee80211_setup_rates(ni, sp->rates, sp->xrates, IEEE80211_F_DOSORT | IEEE80211_F_DONEGO | IEEE80211_F_DODEL);
    // Called last, so the driver sees the node with its final, negotiated rates.
    if (ic->ic_newassoc != nullptr)
        ic->ic_newassoc(ni, isnew);
}

struct ieee80211_node *ieee80211_add_neighbor(struct ieee80211com *ic, const void *frame,
                                              const struct ieee80211_scanparams *sp)
{
    const uint8_t *wh = static_cast<const uint8_t *>(frame);
    struct ieee80211_node *ni = ieee80211_dup_bss(&ic->ic_sta, wh + IEEE80211_ADDR2_OFF);
    if (ni != nullptr) {
        ieee80211_init_neighbor(ic, ni, wh, sp, 1);
        // Ad-hoc neighbours go through no authentication exchange here, so the node is opened for
        // data at once. Null is returned when no node could be made.
        ieee80211_node_authorize(ni);
    }
    return ni;
}

// Several networks can share one sender address. Starting from ni, this searches the rest of the
// hash chain for a node with the same address on chan whose name fits the beacon better.
struct ieee80211_node *ieee80211_refine_node_for_beacon(struct ieee80211com *ic, struct ieee80211_node *ni,
                                                        struct ieee80211_channel *chan, const uint8_t *ssid)
{
    // A node outside any table has no chain to follow.
    if (ni->ni_table == nullptr)
        return ni;
    unsigned len = ssid[1];
    auto same_ssid = [&](const struct ieee80211_node *n) {
        // The length test also keeps memcmp within the stored name.
        return n->ni_esslen == len && std::memcmp(n->ni_essid, ssid + 2, len) == 0;
    };
    // 2 is an equal name, 1 means either side hides its name, 0 is a different name. For a beacon
    // named guest and a node named home, a nameless node beats the 0, and a later one named guest
    // beats that.
    int score = (len == 0 || ni->ni_esslen == 0) ? 1 : (same_ssid(ni) ? 2 : 0);
    struct ieee80211_node *best = ni;
    for (struct ieee80211_node *n = ni->ni_hash_next; n != nullptr; n = n->ni_hash_next) {
        if (n->ni_ic != ic || !IEEE80211_ADDR_EQ(n->ni_macaddr, ni->ni_macaddr) || n->ni_chan != chan)
            continue;
        if (len != 0 && n->ni_esslen != 0) {
            if (score < 2 && same_ssid(n)) {
                best = n;
                score = 2;
            }
        } else if (score == 0) {
            best = n;
            score = 1;
        }
    }
    return best;
}

// Installs the channel list for later scans and sets the state directly, without running
// ic_newstate. An interface that is not both up and running is refused before anything changes.
int ieee80211_setupscan(struct ieee80211com *ic, const uint8_t chanlist[IEEE80211_CHAN_BYTES])
{
    if ((ic->ic_ifp->if_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING))
        return EINVAL;
    std::memcpy(ic->ic_chan_active, chanlist, IEEE80211_CHAN_BYTES);
    ic->ic_state = IEEE80211_S_INIT;
    return 0;
}

}  // extern "C"
