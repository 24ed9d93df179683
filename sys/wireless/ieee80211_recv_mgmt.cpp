// Management frame input: beacons and probe responses (scan entries, tracking the own access
// point, ad-hoc neighbours), probe requests, authentication (open system and shared key),
// association with its WPA/RSN element checks, association responses, disassociation and
// deauthentication. Every element is read only where it lies wholly inside the frame.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sys/kern/printf.h"
#include "sys/mem/malloc.h"
#include "sys/netif/if_ether.h"
#include "sys/wireless/ieee80211_var.h"

namespace {

// Debug class for discards caused by a bad or missing element. The authentication, ACL and cipher
// refusals further down pass their own classes, so each group can be switched on separately.
constexpr uint32_t kElemBits = IEEE80211_MSG_ELEMID;

// One received management frame, flat: the header, the body, its end.
struct mgt_frame {
    // These pointers refer either to the mbuf's data or to the flat copy on the stack of
    // ieee80211_recv_mgmt. They are good only for the duration of that call, so whatever must
    // outlive it has to be copied.
    const uint8_t *wh;
    const uint8_t *body;
    const uint8_t *end;
    int subtype;
    // Taken from the mbuf's M_DECRYPTED flag. Only the shared key response check reads it, as
    // proof that the sender encrypted its answer.
    bool decrypted;
    const uint8_t *a1() const { return wh + IEEE80211_ADDR1_OFF; }
    const uint8_t *a2() const { return wh + IEEE80211_ADDR2_OFF; }
    const uint8_t *a3() const { return wh + IEEE80211_ADDR3_OFF; }
    // The subtraction cannot go negative, because ieee80211_recv_mgmt drops frames shorter than
    // the header before it builds this record.
    size_t body_len() const { return static_cast<size_t>(end - body); }
};

// Everything a handler needs about one frame, passed by reference down the call chain. The frame
// is held by reference too, so the mgt_frame must outlive this record; both live on the stack of
// ieee80211_recv_mgmt. The node may be ic_bss itself, which the handlers take to mean that the
// sender has no node of its own.
struct recv_ctx {
    struct ieee80211com *ic;
    struct ieee80211_node *ni;
    const mgt_frame &f;
    int rssi;
    uint32_t rstamp;
};

const char *name_of(int subtype) { return ieee80211_mgt_subtype_name(subtype); }

// Checks that the body holds the fixed fields before any get_le16 reads them. A body of exactly
// the needed size passes, since elements are optional at this point. On failure the frame is
// already logged and counted, so the caller just returns.
bool fixed_ok(recv_ctx &c, size_t need)
{
    if (c.f.body_len() >= need)
        return true;
    ieee80211_discard_frame(c.ic, kElemBits, c.f.wh, name_of(c.f.subtype), "%s", "ie too short");
    IEEE80211_STAT(c.ic, IEEE80211_STAT_RX_ELEM_TOOSMALL);
    return false;
}

// The elements of a body from p on; false (counted) when one runs past the frame's end.
template <typename F>
bool walk_elements(recv_ctx &c, const uint8_t *p, F &&each)
{
    // A body that ends exactly at the last element leaves p equal to end and the walk succeeds; an
    // empty element area succeeds as well without calling back.
    while (p < c.f.end) {
        const uint8_t *e = ieee80211_ie_at(p, c.f.end);
        if (e == nullptr) {
            // Here p[0] can be read because p is below the end, but the length byte may be missing
            // when a single byte is left over; the message then shows -1 in its place.
            ieee80211_discard_frame(c.ic, kElemBits, c.f.wh, name_of(c.f.subtype), "ie %d/%d too long", p[0],
                                    c.f.end - p >= 2 ? p[1] : -1);
            IEEE80211_STAT(c.ic, IEEE80211_STAT_RX_ELEM_TOOSMALL);
            return false;
        }
        // The callback runs while the walk is still under way, so the elements before a truncated
        // one have already been delivered when false is returned. Callers must drop the whole
        // frame then and not use the pointers gathered so far.
        each(e);
        // Moves past the header and the payload whose length is in e[1]. A zero-length element
        // still advances by the header, so the loop ends.
        p = e + IEEE80211_IE_HDR_LEN + e[1];
    }
    return true;
}

// A required element present and within its limit.
bool verify_element(recv_ctx &c, const uint8_t *ie, unsigned maxlen, const char *what)
{
    // This test must come before the length test, which reads through the pointer. Only the upper
    // limit is checked here: a length of zero passes.
    if (ie == nullptr) {
        ieee80211_discard_frame(c.ic, kElemBits, c.f.wh, name_of(c.f.subtype), "no %s", what);
        IEEE80211_STAT(c.ic, IEEE80211_STAT_RX_ELEM_MISSING);
        return false;
    }
    if (ie[1] > maxlen) {
        ieee80211_discard_frame(c.ic, kElemBits, c.f.wh, name_of(c.f.subtype), "bad %s len %d", what, ie[1]);
        IEEE80211_STAT(c.ic, IEEE80211_STAT_RX_ELEM_TOOBIG);
        return false;
    }
    return true;
}

// An empty SSID, or the BSS's own.
bool verify_ssid_match(recv_ctx &c, const uint8_t *ssid)
{
    const struct ieee80211_node *bss = c.ic->ic_bss;
    // The element must have passed verify_element first, as it is read without a null check.
    // Lengths are compared before contents, so an SSID that is merely a prefix of the BSS's own
    // does not match.
    if (ssid[1] == 0 || (ssid[1] == bss->ni_esslen && std::memcmp(ssid + 2, bss->ni_essid, ssid[1]) == 0))
        return true;
    // The SSID is printed by ieee80211_print_essid with an explicit length, because the element's
    // bytes carry no terminator.
    if (ieee80211_debug_on(c.ic, kElemBits)) {
        printf("[%s] discard %s frame, ssid mismatch: ", ether_sprintf(c.f.a2()), name_of(c.f.subtype));
        ieee80211_print_essid(ssid + 2, ssid[1]);
        printf("\n");
    }
    IEEE80211_STAT(c.ic, IEEE80211_STAT_RX_SSIDMISMATCH);
    return false;
}

// A message formatted once, for the refusal helpers below.
struct reason_text {
    // vsnprintf cuts longer text to 95 characters and a terminator. The helpers print this buffer
    // through "%s", so a percent sign in the finished text is not read as a format again.
    char buf[96];
    // The attribute counts the implicit this as argument 1, hence 2 for the format and 3 for the
    // first variable argument. A temporary passed to a refusal helper lives until that call's full
    // expression ends, so the buffer is still valid while it is logged.
    reason_text(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
    }
};

// ---- Beacons and probe responses --------------------------------------------------------

bool parse_beacon(recv_ctx &c, struct ieee80211_scanparams *sp)
{
    struct ieee80211com *ic = c.ic;
    // Clearing the record makes an absent element show up as a null pointer and an absent ERP
    // element as 0; the checks below and track_own_ap depend on this. The pointers stored in it
    // lead into the frame and do not outlive it.
    std::memset(sp, 0, sizeof *sp);
    if (!fixed_ok(c, IEEE80211_BEACON_FIXED_LEN))
        return false;
    const uint8_t *frm = c.f.body;
    sp->tstamp = frm;
    sp->bintval = get_le16(frm, 8);
    sp->capinfo = get_le16(frm, 10);
    // Without a channel element the frame is taken to belong to the channel now tuned. bchan keeps
    // that tuned channel, while chan may be replaced by what the sender announces.
    unsigned cur = ieee80211_chan2ieee(ic, ic->ic_curchan);
    unsigned chan = cur;
    sp->bchan = static_cast<uint8_t>(cur);
    bool bad = false;
    // The callback only records where things are; limits on lengths are checked after the walk.
    // When SSID, rates or extended rates occur twice, the last one wins.
    bool ok = walk_elements(c, frm + IEEE80211_BEACON_FIXED_LEN, [&](const uint8_t *e) {
        unsigned len = e[1];
        switch (e[0]) {
        case IEEE80211_ELEMID_SSID:
            sp->ssid = e;
            break;
        case IEEE80211_ELEMID_RATES:
            sp->rates = e;
            break;
        case IEEE80211_ELEMID_COUNTRY:
            sp->country = e;
            break;
        case IEEE80211_ELEMID_FHPARMS:
            // A length of at least 5 keeps the reads up to e[6] inside the element. The two
            // channel bytes are folded into one number: e[4] = 2 and e[5] = 5 give (2 - 1) * 80 +
            // 5 = 85.
            if (ic->ic_phytype == IEEE80211_T_FH && len >= 5) {
                sp->fhdwell = get_le16(e, 2);
                chan = (e[4] - 1u) * 80u + e[5];
                sp->fhindex = e[6];
            }
            break;
        case IEEE80211_ELEMID_DSPARMS:
            // Ignored on frequency-hopping hardware, where the channel comes from the element
            // handled above. The length test guards the read of e[2].
            if (ic->ic_phytype != IEEE80211_T_FH && len >= 1)
                chan = e[2];
            break;
        case IEEE80211_ELEMID_TIM:
            // Four bytes are the least that lets track_own_ap read the count and period. A shorter
            // TIM is counted and skipped, and the rest of the frame is still used. timoff is
            // measured from the start of the header, not of the body.
            if (len >= 4) {
                sp->tim = e;
                sp->timoff = static_cast<uint16_t>(e - c.f.wh);
            } else {
                ieee80211_discard_ie(ic, kElemBits, c.f.wh, "TIM", "bad len %u", len);
                IEEE80211_STAT(ic, IEEE80211_STAT_RX_ELEM_TOOSMALL);
            }
            break;
        case IEEE80211_ELEMID_IBSSPARMS:
            break;
        case IEEE80211_ELEMID_XRATES:
            sp->xrates = e;
            break;
        case IEEE80211_ELEMID_ERP:
            // A wrong length costs only this element: sp->erp keeps 0 and the walk goes on.
            if (len != 1) {
                ieee80211_discard_ie(ic, kElemBits, c.f.wh, "ERP", "bad len %u", len);
                IEEE80211_STAT(ic, IEEE80211_STAT_RX_ELEM_TOOBIG);
                break;
            }
            sp->erp = e[2];
            break;
        case IEEE80211_ELEMID_RSN:
            // Assigned without a test, whereas a WPA vendor element is taken only when nothing is
            // stored yet. RSN therefore wins whichever of the two comes first.
            sp->wpa = e;
            break;
        case IEEE80211_ELEMID_VENDOR:
            if (ieee80211_is_wpa_ie(e)) {
                if (sp->wpa == nullptr)
                    sp->wpa = e;
            } else if (ieee80211_is_wme_ie(e) && len > 5 && e[6] == WME_PARAM_OUI_SUBTYPE)
                sp->wme = e;
            break;
        default:
            ieee80211_discard_ie(ic, kElemBits, c.f.wh, "unhandled", "id %u, len %u", e[0], len);
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_ELEM_UNKNOWN);
            break;
        }
    });
    if (!ok || bad)
        return false;
    // Rates and SSID are mandatory, so after this line both pointers are non-null and within their
    // limits, and callers can use sp.ssid unchecked.
    if (!verify_element(c, sp->rates, IEEE80211_RATE_MAXSIZE, "scan.rates") ||
        !verify_element(c, sp->ssid, IEEE80211_NWID_LEN, "scan.ssid"))
        return false;
    if (sp->xrates != nullptr && sp->xrates[1] > IEEE80211_RATE_MAXSIZE) {
        ieee80211_discard_frame(ic, kElemBits, c.f.wh, name_of(c.f.subtype), "bad xrates len %d", sp->xrates[1]);
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_ELEM_TOOBIG);
        return false;
    }
    // The limit is tested first, on the full unsigned value, because it also bounds the lookup in
    // the channel bitmap. Testing after the cast to uint8_t below would turn 300 into 44 and hide
    // the error.
    if (chan > IEEE80211_CHAN_MAX || !ieee80211_chan_isset(ic->ic_chan_avail, chan)) {
        ieee80211_discard_frame(ic, IEEE80211_MSG_ELEMID | IEEE80211_MSG_INPUT, c.f.wh, name_of(c.f.subtype),
                                "invalid channel %u", chan);
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_BADCHAN);
        return false;
    }
    // A receiver can pick up a frame sent on a neighbouring channel. Such a frame is dropped so
    // that its sender is not recorded with the wrong channel; frequency hopping is exempt.
    if (chan != cur && ic->ic_phytype != IEEE80211_T_FH) {
        ieee80211_discard_frame(ic, IEEE80211_MSG_ELEMID | IEEE80211_MSG_INPUT, c.f.wh, name_of(c.f.subtype),
                                "for off-channel %u", chan);
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_CHANMISMATCH);
        return false;
    }
    // Both limits are inclusive: 25 and 1000 pass, 24 and 1001 are refused.
    if (sp->bintval < 25 || sp->bintval > 1000) {
        ieee80211_discard_frame(ic, IEEE80211_MSG_ELEMID | IEEE80211_MSG_INPUT, c.f.wh, name_of(c.f.subtype), "%s",
                                "bogus beacon interval");
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_BADBINTVAL);
        return false;
    }
    sp->chan = static_cast<uint8_t>(chan);
    return true;
}

// The own access point's beacon: protection, slot time, WME, DTIM, beacon misses.
void track_own_ap(recv_ctx &c, struct ieee80211_node *ni, const struct ieee80211_scanparams *sp)
{
    struct ieee80211com *ic = c.ic;
    std::memcpy(ni->ni_tstamp, sp->tstamp, sizeof ni->ni_tstamp);
    // The protection flag is worked out again only when the ERP byte changes. Since a beacon
    // without an ERP element gives 0, an access point that stops sending it also ends protection
    // here. Outside 11g the flag is cleared whatever the byte says.
    if (ni->ni_erp != sp->erp) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_ASSOC))
            ieee80211_note_mac(ic, c.f.a2(), "erp change: was 0x%x, now 0x%x\n", ni->ni_erp, sp->erp);
        if (ic->ic_curmode == IEEE80211_MODE_11G && (sp->erp & IEEE80211_ERP_USE_PROTECTION))
            ic->ic_flags |= IEEE80211_F_USEPROT;
        else
            ic->ic_flags &= ~IEEE80211_F_USEPROT;
        ni->ni_erp = sp->erp;
    }
    // The exclusive or leaves just the bits that differ, and the mask narrows them to the
    // slot-time bit. A change in other capability bits alone neither touches the slot time nor
    // updates the stored ni_capinfo.
    if ((ni->ni_capinfo ^ sp->capinfo) & IEEE80211_CAPINFO_SHORT_SLOTTIME) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_ASSOC))
            ieee80211_note_mac(ic, c.f.a2(), "capabilities change: before 0x%x, now 0x%x\n", ni->ni_capinfo,
                               sp->capinfo);
        // 11a uses the short slot whatever the beacon's bit says; in the other modes the bit
        // decides.
        ieee80211_set_shortslottime(ic, ic->ic_curmode == IEEE80211_MODE_11A ||
                                            (sp->capinfo & IEEE80211_CAPINFO_SHORT_SLOTTIME));
        ni->ni_capinfo = sp->capinfo;
    }
    // Only a parse result above zero leads to an update, so a beacon that brings nothing new does
    // not reprogram the WME parameters each time it arrives.
    if ((ni->ni_flags & IEEE80211_NODE_QOS) && sp->wme != nullptr && ieee80211_parse_wmeparams(ic, sp->wme, c.f.wh) > 0)
        ieee80211_wme_updateparams(ic);
    if (sp->tim != nullptr) {
        ni->ni_dtim_count = sp->tim[2];
        ni->ni_dtim_period = sp->tim[3];
    }
    // recv_beacon returns straight after this function, so during a scan the own access point's
    // entry has to be added here or it would be missing from the results.
    if (ic->ic_flags & IEEE80211_F_SCAN)
        ieee80211_add_scan(ic, sp, c.f.wh, c.f.subtype, c.rssi, c.rstamp);
    // Hearing the own access point proves that the link is alive. Probe responses from it come
    // through here as well and reset the count too.
    ic->ic_bmiss_count = 0;
}

// Takes beacons and probe responses alike. After parsing, a frame goes one of three ways: to
// track_own_ap for the access point this station is associated with, to the scan entries during a
// scan, or to the neighbour handling in ad-hoc mode.
void recv_beacon(recv_ctx &c)
{
    struct ieee80211com *ic = c.ic;
    bool associated = ic->ic_opmode == IEEE80211_M_STA && c.ni->ni_associd != 0;
    // There are three reasons to look at the frame: a scan is running, this is an associated
    // station, or the mode is ad-hoc. Anything else is counted and dropped before the cost of
    // parsing.
    if (!(ic->ic_flags & IEEE80211_F_SCAN) && !associated && ic->ic_opmode != IEEE80211_M_IBSS) {
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_MGTDISCARD);
        return;
    }
    struct ieee80211_scanparams sp;
    if (!parse_beacon(c, &sp))
        return;
    struct ieee80211_node *ni = c.ni;
    if (ni != ic->ic_bss)
        ni = ieee80211_refine_node_for_beacon(ic, ni, &ic->ic_channels[sp.chan], sp.ssid);
    if (c.f.subtype == IEEE80211_FC0_SUBTYPE_BEACON) {
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_BEACON);
        ni->ni_stats.ns_rx_beacons++;
    } else
        ni->ni_stats.ns_rx_proberesp++;
    // While scanning, an associated station also hears other access points. A frame whose sender
    // is not ni_bssid must not alter the protection, slot time or miss count of the current link,
    // so it falls through to the scan branch.
    if (ic->ic_opmode == IEEE80211_M_STA && ni->ni_associd != 0 &&
        !((ic->ic_flags & IEEE80211_F_SCAN) && !IEEE80211_ADDR_EQ(c.f.a2(), ni->ni_bssid))) {
        track_own_ap(c, ni, &sp);
        return;
    }
    if (ic->ic_flags & IEEE80211_F_SCAN) {
        // The first frame heard shows that the channel is in use, and the pending probe goes out
        // now. Clearing the flag keeps later frames from causing another probe until the flag is
        // set again.
        if (ic->ic_flags_ext & IEEE80211_FEXT_PROBECHAN) {
            ieee80211_probe_curchan(ic, 1);
            ic->ic_flags_ext &= ~IEEE80211_FEXT_PROBECHAN;
        }
        ieee80211_add_scan(ic, &sp, c.f.wh, c.f.subtype, c.rssi, c.rstamp);
        return;
    }
    // What is left is ad-hoc operation outside a scan. Beacons without the IBSS bit come from
    // infrastructure networks and do not make a neighbour.
    if (ic->ic_opmode != IEEE80211_M_IBSS || !(sp.capinfo & IEEE80211_CAPINFO_IBSS))
        return;
    // A sender address that differs from the node's means this peer has no record of its own yet,
    // so one is created. A known peer is either filled in, when its capability field is still 0,
    // or just has its timestamp refreshed. Zero can serve as the mark for "not filled", as frames
    // that get here carry at least the IBSS bit.
    if (!IEEE80211_ADDR_EQ(c.f.a2(), ni->ni_macaddr)) {
        ni = ieee80211_add_neighbor(ic, c.f.wh, &sp);
        if (ni == nullptr)
            return;
    } else if (ni->ni_capinfo == 0)
        ieee80211_init_neighbor(ic, ni, c.f.wh, &sp, 0);
    else
        std::memcpy(ni->ni_tstamp, sp.tstamp, sizeof ni->ni_tstamp);
    ni->ni_rssi = static_cast<uint8_t>(c.rssi);
    ni->ni_rstamp = c.rstamp;
    // The peer now uses another BSSID. The node follows it, but only a change on the BSS node
    // affects the interface: with a configured BSSID it goes back to scanning, otherwise it enters
    // RUN again under the new one.
    if (!IEEE80211_ADDR_EQ(c.f.a3(), ni->ni_bssid)) {
        IEEE80211_ADDR_COPY(ni->ni_bssid, c.f.a3());
        if (ni == ic->ic_bss)
            ic->ic_newstate(ic, (ic->ic_flags & IEEE80211_F_DESBSSID) ? IEEE80211_S_SCAN : IEEE80211_S_RUN, -1);
    }
}

// ---- Probe requests ---------------------------------------------------------------------

void recv_probe_req(recv_ctx &c)
{
    struct ieee80211com *ic = c.ic;
    // A station never answers probes, and the other modes answer only once their network is up.
    if (ic->ic_opmode == IEEE80211_M_STA || ic->ic_state != IEEE80211_S_RUN) {
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_MGTDISCARD);
        return;
    }
    // The sender's address becomes the destination of the response and may get a node, so a group
    // address is refused here.
    if (ieee80211_is_multicast(c.f.a2())) {
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_MGTDISCARD);
        return;
    }
    const uint8_t *ssid = nullptr, *rates = nullptr, *xrates = nullptr;
    if (!walk_elements(c, c.f.body, [&](const uint8_t *e) {
            if (e[0] == IEEE80211_ELEMID_SSID)
                ssid = e;
            else if (e[0] == IEEE80211_ELEMID_RATES)
                rates = e;
            else if (e[0] == IEEE80211_ELEMID_XRATES)
                xrates = e;
        }))
        return;
    // The order matters: verify_ssid_match reads the SSID through its pointer, so the presence and
    // length checks have to succeed first.
    if (!verify_element(c, rates, IEEE80211_RATE_MAXSIZE, "rates") ||
        !verify_element(c, ssid, IEEE80211_NWID_LEN, "ssid") || !verify_ssid_match(c, ssid))
        return;
    if (xrates != nullptr && xrates[1] > IEEE80211_RATE_MAXSIZE) {
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_ELEM_TOOBIG);
        return;
    }
    // verify_ssid_match lets an empty SSID pass. With a hidden SSID, answering such a request
    // would give the name away, so the sender must already know it.
    if ((ic->ic_flags & IEEE80211_F_HIDESSID) && ssid[1] == 0) {
        ieee80211_discard_frame(ic, kElemBits, c.f.wh, name_of(c.f.subtype), "%s",
                                "no ssid with ssid suppression enabled");
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_SSIDMISMATCH);
        return;
    }
    struct ieee80211_node *ni = c.ni;
    bool temporary = false;
    // The BSS node stands for an unknown sender. An access point needs a node only to send one
    // response and takes a temporary one; an ad-hoc member creates a lasting entry in the station
    // table. A sender that already has a node keeps it.
    if (ni == ic->ic_bss) {
        if (ic->ic_opmode != IEEE80211_M_IBSS) {
            ni = ieee80211_tmp_node(ic, c.f.a2());
            temporary = true;
        } else if (!IEEE80211_ADDR_EQ(c.f.a2(), ni->ni_macaddr))
            ni = ieee80211_fakeup_adhoc_node(&ic->ic_sta, c.f.a2());
        if (ni == nullptr)
            return;
    }
    if (ieee80211_debug_on(ic, IEEE80211_MSG_INPUT))
        ieee80211_note_mac(ic, c.f.a2(), "recv probe req\n");
    ni->ni_rssi = static_cast<uint8_t>(c.rssi);
    ni->ni_rstamp = c.rstamp;
    int rate = ieee80211_setup_rates(ni, rates, xrates,
                                     IEEE80211_F_DOSORT | IEEE80211_F_DOFRATE | IEEE80211_F_DONEGO | IEEE80211_F_DODEL);
    // The basic bit in the returned rate signals that no usable common rate set was found, so no
    // response is sent.
    if (rate & IEEE80211_RATE_BASIC)
        ieee80211_discard_frame(ic, IEEE80211_MSG_XRATE, c.f.wh, name_of(c.f.subtype), "%s", "recv'd rate set invalid");
    else
        ic->ic_send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_PROBE_RESP, 0);
    // Reached on both the answered and the refused path, so the temporary node is not leaked. Any
    // early return added between its creation and here would have to free it too.
    if (temporary)
        ieee80211_free_node(ni);
}

// ---- Authentication ---------------------------------------------------------------------

int auth_arg(unsigned seq, unsigned status) { return static_cast<int>(seq | status << 16); }

bool is_hostap(const struct ieee80211com *ic) { return ic->ic_opmode == IEEE80211_M_HOSTAP; }

// Ad-hoc, ad-hoc demo and monitor modes have no authentication exchange. Both algorithm handlers
// test this before they look at the sequence number.
bool auth_mode_unusable(const struct ieee80211com *ic)
{
    return ic->ic_opmode == IEEE80211_M_IBSS || ic->ic_opmode == IEEE80211_M_AHDEMO ||
           ic->ic_opmode == IEEE80211_M_MONITOR;
}

// A node in the station table for a station that starts authenticating.
struct ieee80211_node *auth_node(recv_ctx &c)
{
    struct ieee80211com *ic = c.ic;
    struct ieee80211_node *ni = c.ni;
    // The BSS node is shared by all unknown senders, so per-station state must not be written to
    // it. A station new to the table gets its own copy under its address. The flag below is set on
    // a reused node as well, and null means that no node could be made.
    if (ni == ic->ic_bss) {
        ni = ieee80211_dup_bss(&ic->ic_sta, c.f.a2());
        if (ni == nullptr)
            return nullptr;
    }
    ni->ni_flags |= IEEE80211_NODE_AREF;
    return ni;
}

// Open authentication is one request and one response. As access point it creates or reuses the
// node, answers and may authorize it; as station it takes the response and moves on to
// association, or back to scanning.
void auth_open(recv_ctx &c, unsigned seq, unsigned status)
{
    struct ieee80211com *ic = c.ic;
    struct ieee80211_node *ni = c.ni;
    // A node set to shared key only must not get in through the open algorithm. The access point
    // tells the sender so; a station just drops the frame.
    if (ni->ni_authmode == IEEE80211_AUTH_SHARED) {
        ieee80211_discard_mac(ic, IEEE80211_MSG_AUTH, c.f.a2(), "open auth", "bad sta auth mode %u", ni->ni_authmode);
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_BADAUTH);
        if (is_hostap(ic))
            ieee80211_send_error(ic, ni, c.f.a2(), IEEE80211_FC0_SUBTYPE_AUTH,
                                 auth_arg(seq + 1, IEEE80211_STATUS_ALG));
        return;
    }
    if (auth_mode_unusable(ic)) {
        ieee80211_discard_mac(ic, IEEE80211_MSG_AUTH, c.f.a2(), "open auth", "bad operating mode %u",
                              static_cast<unsigned>(ic->ic_opmode));
        return;
    }
    if (is_hostap(ic)) {
        if (ic->ic_state != IEEE80211_S_RUN || seq != IEEE80211_AUTH_OPEN_REQUEST) {
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_BADAUTH);
            return;
        }
        ni = auth_node(c);
        if (ni == nullptr)
            return;
        ic->ic_send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_AUTH, static_cast<int>(seq + 1));
        if (ieee80211_debug_on(ic, IEEE80211_MSG_DEBUG | IEEE80211_MSG_AUTH))
            ieee80211_note_mac(ic, ni->ni_macaddr, "station authenticated (open)\n");
        // For 802.1X the open exchange is only a preliminary step, so such a node is left
        // unauthorized here.
        if (ni->ni_authmode != IEEE80211_AUTH_8021X)
            ieee80211_node_authorize(ni);
        return;
    }
    if (ic->ic_opmode == IEEE80211_M_STA) {
        // A response is accepted only while one is awaited; a late or repeated one must not pull a
        // station out of a later state.
        if (ic->ic_state != IEEE80211_S_AUTH || seq != IEEE80211_AUTH_OPEN_RESPONSE) {
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_BADAUTH);
            return;
        }
        if (status != 0) {
            if (ieee80211_debug_on(ic, IEEE80211_MSG_DEBUG | IEEE80211_MSG_AUTH))
                ieee80211_note_mac(ic, ni->ni_macaddr, "open auth failed (reason %d)\n", static_cast<int>(status));
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_AUTH_FAIL);
            ic->ic_newstate(ic, IEEE80211_S_SCAN, 0);
        } else
            ic->ic_newstate(ic, IEEE80211_S_ASSOC, IEEE80211_FC0_SUBTYPE_AUTH);
    }
}

// The common ending of a refused shared key frame. An access point reports the status with the
// next sequence number; a station returns to scanning, but only if it is still authenticating, so
// a stray bad frame cannot disturb an established link. Other modes do nothing.
void auth_shared_bad(recv_ctx &c, struct ieee80211_node *ni, unsigned seq, unsigned estatus)
{
    struct ieee80211com *ic = c.ic;
    if (is_hostap(ic))
        ieee80211_send_error(ic, ni, c.f.a2(), IEEE80211_FC0_SUBTYPE_AUTH, auth_arg(seq + 1, estatus));
    else if (ic->ic_opmode == IEEE80211_M_STA && ic->ic_state == IEEE80211_S_AUTH)
        ic->ic_newstate(ic, IEEE80211_S_SCAN, 0);
}

void auth_shared(recv_ctx &c, unsigned seq, unsigned status)
{
    struct ieee80211com *ic = c.ic;
    struct ieee80211_node *ni = c.ni;
    // Logs, counts and refuses in one step. An index of 0 means that no counter is raised. It
    // captures by reference, so it uses whatever node ni holds at the time of the call.
    auto bad = [&](unsigned estatus, uint32_t stat_index, const reason_text &why) {
        ieee80211_discard_mac(ic, IEEE80211_MSG_AUTH, c.f.a2(), "shared key auth", "%s", why.buf);
        if (stat_index != 0)
            ic->ic_stats[stat_index]++;
        auth_shared_bad(c, ni, seq, estatus);
    };
    if (!(ic->ic_flags & IEEE80211_F_PRIVACY))
        return bad(IEEE80211_STATUS_ALG, 0, reason_text("%s", " PRIVACY is disabled"));
    if (ni->ni_authmode != IEEE80211_AUTH_SHARED && ni->ni_authmode != IEEE80211_AUTH_AUTO)
        return bad(IEEE80211_STATUS_ALG, IEEE80211_STAT_RX_BADAUTH, reason_text("bad sta auth mode %u", ni->ni_authmode));
    const uint8_t *challenge = nullptr;
    const uint8_t *frm = c.f.body + IEEE80211_AUTH_FIXED_LEN;
    // The challenge element is optional at this stage, as the first and last frames of the
    // exchange carry none. Only the first element after the fixed fields is looked at.
    if (frm < c.f.end) {
        const uint8_t *e = ieee80211_ie_at(frm, c.f.end);
        if (e == nullptr)
            return bad(IEEE80211_STATUS_CHALLENGE, IEEE80211_STAT_RX_BADAUTH, reason_text("ie %d/%d too long", frm[0],
                       c.f.end - frm >= 2 ? frm[1] : -1));
        if (e[0] == IEEE80211_ELEMID_CHALLENGE)
            challenge = e;
    }
    // The second and third frames must carry a challenge of exactly the expected length. The copy
    // and the comparison below use that fixed length without checking again, so both tests must
    // stay ahead of them.
    if (seq == IEEE80211_AUTH_SHARED_CHALLENGE || seq == IEEE80211_AUTH_SHARED_RESPONSE) {
        if (challenge == nullptr)
            return bad(IEEE80211_STATUS_CHALLENGE, IEEE80211_STAT_RX_BADAUTH, reason_text("%s", "no challenge"));
        if (challenge[1] != IEEE80211_CHALLENGE_LEN)
            return bad(IEEE80211_STATUS_CHALLENGE, IEEE80211_STAT_RX_BADAUTH, reason_text("bad challenge len %d", challenge[1]));
    }
    if (auth_mode_unusable(ic)) {
        ieee80211_discard_mac(ic, IEEE80211_MSG_AUTH, c.f.a2(), "shared key auth", "bad operating mode %u",
                              static_cast<unsigned>(ic->ic_opmode));
        return;
    }
    if (is_hostap(ic)) {
        if (ic->ic_state != IEEE80211_S_RUN)
            return bad(IEEE80211_STATUS_ALG, 0, reason_text("bad state %u", static_cast<unsigned>(ic->ic_state)));
        switch (seq) {
        case IEEE80211_AUTH_SHARED_REQUEST: {
            ni = auth_node(c);
            if (ni == nullptr)
                return;
            ni->ni_rssi = static_cast<uint8_t>(c.rssi);
            ni->ni_rstamp = c.rstamp;
            bool again = ni->ni_challenge != nullptr;
            // A station that starts over still has a buffer from its earlier attempt. It is reused
            // rather than allocated anew, so repeated requests do not leak memory.
            if (ni->ni_challenge == nullptr) {
                ni->ni_challenge = static_cast<uint8_t *>(malloc_bsd(IEEE80211_CHALLENGE_LEN, M_DEVBUF, M_NOWAIT));
                if (ni->ni_challenge == nullptr)
                    return;
            }
            // Fresh random bytes are drawn for each request, a repeated one included, so an answer
            // to an earlier challenge no longer matches.
            get_random_bytes(ni->ni_challenge, IEEE80211_CHALLENGE_LEN);
            if (ieee80211_debug_on(ic, IEEE80211_MSG_DEBUG | IEEE80211_MSG_AUTH))
                ieee80211_note_mac(ic, ni->ni_macaddr, "shared key %sauth request\n", again ? "re" : "");
            ic->ic_send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_AUTH, static_cast<int>(seq + 1));
            return;
        }
        case IEEE80211_AUTH_SHARED_RESPONSE:
            // The first request gave the station its own node, so arriving here with the BSS node
            // means that no such request was seen.
            if (ni == ic->ic_bss) {
                ieee80211_discard_mac(ic, IEEE80211_MSG_AUTH, c.f.a2(), "shared key response", "%s",
                                      "unknown station");
                return;
            }
            if (ni->ni_challenge == nullptr)
                return bad(IEEE80211_STATUS_CHALLENGE, IEEE80211_STAT_RX_BADAUTH, reason_text("%s", "no challenge recorded"));
            // The challenge went out in clear: only an answer under the shared key proves the key.
            if (!c.f.decrypted)
                return bad(IEEE80211_STATUS_CHALLENGE, IEEE80211_STAT_RX_AUTH_FAIL, reason_text("%s", "response not encrypted"));
            // The challenge pointer is non-null and of full length here, because the checks above
            // already refused any response without them.
            if (std::memcmp(ni->ni_challenge, challenge + 2, IEEE80211_CHALLENGE_LEN) != 0)
                return bad(IEEE80211_STATUS_CHALLENGE, IEEE80211_STAT_RX_AUTH_FAIL, reason_text("%s", "challenge mismatch"));
            if (ieee80211_debug_on(ic, IEEE80211_MSG_DEBUG | IEEE80211_MSG_AUTH))
                ieee80211_note_mac(ic, ni->ni_macaddr, "station authenticated (shared key)\n");
            ieee80211_node_authorize(ni);
            ic->ic_send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_AUTH, static_cast<int>(seq + 1));
            return;
        default:
            return bad(IEEE80211_STATUS_SEQUENCE, IEEE80211_STAT_RX_BADAUTH, reason_text("bad seq %d", static_cast<int>(seq)));
        }
    }
    if (ic->ic_opmode != IEEE80211_M_STA || ic->ic_state != IEEE80211_S_AUTH)
        return;
    switch (seq) {
    case IEEE80211_AUTH_SHARED_CHALLENGE:
        // As a station: the challenge is kept in the node, because the send call below is handed
        // the node and the sequence number but not the received element.
        if (ni->ni_challenge == nullptr) {
            ni->ni_challenge = static_cast<uint8_t *>(malloc_bsd(IEEE80211_CHALLENGE_LEN, M_DEVBUF, M_NOWAIT));
            if (ni->ni_challenge == nullptr)
                return;
        }
        std::memcpy(ni->ni_challenge, challenge + 2, IEEE80211_CHALLENGE_LEN);
        ic->ic_send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_AUTH, static_cast<int>(seq + 1));
        return;
    case IEEE80211_AUTH_SHARED_PASS:
        // The exchange is over whether it passed or failed, so the buffer is released before the
        // status is examined. Setting the pointer to null lets a later exchange allocate again and
        // prevents a second free.
        if (ni->ni_challenge != nullptr) {
            free_bsd(ni->ni_challenge, M_DEVBUF);
            ni->ni_challenge = nullptr;
        }
        if (status != 0) {
            if (ieee80211_debug_on(ic, IEEE80211_MSG_DEBUG | IEEE80211_MSG_AUTH))
                ieee80211_note_mac(ic, ni->ni_macaddr, "shared key auth failed (reason %d)\n", static_cast<int>(status));
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_AUTH_FAIL);
            return;
        }
        ic->ic_newstate(ic, IEEE80211_S_ASSOC, 0);
        return;
    default:
        ieee80211_discard_mac(ic, IEEE80211_MSG_AUTH, c.f.a2(), "shared key auth", "bad seq %d", static_cast<int>(seq));
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_BADAUTH);
        return;
    }
}

// Common entry for both algorithms. The access list and the countermeasures are tested before the
// algorithm is looked at, so neither handler runs for a sender they refuse.
void recv_auth(recv_ctx &c)
{
    struct ieee80211com *ic = c.ic;
    if (!fixed_ok(c, IEEE80211_AUTH_FIXED_LEN))
        return;
    unsigned algo = get_le16(c.f.body, 0), seq = get_le16(c.f.body, 2), status = get_le16(c.f.body, 4);
    if (ieee80211_debug_on(ic, IEEE80211_MSG_AUTH))
        ieee80211_note_mac(ic, c.f.a2(), "recv auth frame with algorithm %d seq %d\n", static_cast<int>(algo),
                           static_cast<int>(seq));
    // With no policy registered, or one without a check function, every address passes. A check
    // result of 0 means refused.
    if (ic->ic_acl != nullptr && ic->ic_acl->iac_check != nullptr && !ic->ic_acl->iac_check(ic, c.f.a2())) {
        ieee80211_discard_mac(ic, IEEE80211_MSG_ACL, c.f.a2(), "auth", "%s", "disallowed by ACL");
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_ACL);
        if (is_hostap(ic))
            ieee80211_send_error(ic, c.ni, c.f.a2(), IEEE80211_FC0_SUBTYPE_AUTH,
                                 auth_arg(seq + 1, IEEE80211_STATUS_UNSPECIFIED));
        return;
    }
    if (ic->ic_flags & IEEE80211_F_COUNTERM) {
        ieee80211_discard_mac(ic, IEEE80211_MSG_AUTH | IEEE80211_MSG_CRYPTO, c.f.a2(), "auth", "%s",
                              "TKIP countermeasures enabled");
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_AUTH_COUNTERMEASURES);
        // The answer is the next sequence number with a failure status: nobody is admitted
        // while the countermeasures last.
        if (is_hostap(ic))
            ieee80211_send_error(ic, c.ni, c.f.a2(), IEEE80211_FC0_SUBTYPE_AUTH,
                                 auth_arg(seq + 1, IEEE80211_STATUS_UNSPECIFIED));
        return;
    }
    if (algo == IEEE80211_AUTH_ALG_OPEN)
        auth_open(c, seq, status);
    else if (algo == IEEE80211_AUTH_ALG_SHARED)
        auth_shared(c, seq, status);
    else {
        ieee80211_discard_mac(ic, IEEE80211_MSG_ANY, c.f.a2(), "auth", "unsupported alg %d", static_cast<int>(algo));
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_AUTH_UNSUPPORTED);
        if (is_hostap(ic))
            ieee80211_send_error(ic, c.ni, c.f.a2(), IEEE80211_FC0_SUBTYPE_AUTH, auth_arg(seq + 1, IEEE80211_STATUS_ALG));
    }
}

// ---- Association ------------------------------------------------------------------------

// The suites of a WPA or RSN element checked against the BSS's security parameters, the
// station's choice written to rsn. 0, or the reason code of the refusal.
struct suite_reader {
    const uint8_t *body;
    size_t len;
    size_t pos;
    // Reads a 16-bit little-endian count and steps over it. When fewer than two bytes are left it
    // returns false and moves nothing, so the caller must test the result before using n.
    bool count(uint16_t *n)
    {
        if (pos + 2 > len)
            return false;
        *n = get_le16(body, pos);
        pos += 2;
        return true;
    }
};

// Bit n of the mask stands for cipher number n. Outside the two preferred ciphers the lowest
// number wins. check_suites calls this with a non-empty mask, so the final fallback is not taken
// from there.
uint8_t prefer_unicast(uint8_t offered)
{
    // The strongest cipher both sides offer: CCMP, then TKIP, then whatever else is left.
    if (offered & (1u << IEEE80211_CIPHER_AES_CCM))
        return IEEE80211_CIPHER_AES_CCM;
    if (offered & (1u << IEEE80211_CIPHER_TKIP))
        return IEEE80211_CIPHER_TKIP;
    for (uint8_t c = 0; c < 8; c++)
        if (offered & (1u << c))
            return c;
    return IEEE80211_CIPHER_NONE;
}

// On entry rsn holds a copy of the BSS's parameters, which serve as the policy: group cipher,
// allowed unicast ciphers and allowed key management. The station's choice is written into the
// same record as parsing goes on, so after a refusal it may be half changed and must be thrown
// away.
int check_suites(recv_ctx &c, const uint8_t *ie, bool rsn_element, struct ieee80211_rsnparms *rsn)
{
    struct ieee80211com *ic = c.ic;
    const char *what = rsn_element ? "RSN" : "WPA";
    auto refuse = [&](const reason_text &why) {
        ieee80211_discard_ie(ic, IEEE80211_MSG_ELEMID | IEEE80211_MSG_WPA, c.f.wh, what, "%s", why.buf);
        return IEEE80211_REASON_IE_INVALID;
    };
    const uint8_t *body = ie + 2;
    size_t len = ie[1];
    size_t group_off;
    if (rsn_element) {
        if (!(ic->ic_flags & IEEE80211_F_WPA2))
            return refuse(reason_text("not RSN, flags 0x%x", ic->ic_flags));
        // Ten bytes cover the version (2), the group suite (4) and the two counts (2 each). The
        // WPA form below needs 14, as it starts with four more bytes of OUI and type; this also
        // moves its version to offset 4 and its group suite to 6.
        if (len < 10)
            return refuse(reason_text("too short, len %u", static_cast<unsigned>(len)));
        if (get_le16(body, 0) != RSN_VERSION)
            return refuse(reason_text("bad version %u", get_le16(body, 0)));
        group_off = 2;
    } else {
        if (!(ic->ic_flags & IEEE80211_F_WPA1))
            return refuse(reason_text("not WPA, flags 0x%x", ic->ic_flags));
        if (len < 14)
            return refuse(reason_text("too short, len %u", static_cast<unsigned>(len)));
        if (get_le16(body, 4) != WPA_VERSION)
            return refuse(reason_text("bad version %u", get_le16(body, 4)));
        group_off = 6;
    }
    auto cipher = [&](const uint8_t *sel, uint8_t *keylen) {
        return rsn_element ? ieee80211_rsn_cipher(sel, keylen) : ieee80211_wpa_cipher(sel, keylen);
    };
    int group = cipher(body + group_off, &rsn->rsn_mcastkeylen);
    // The group cipher is not negotiable, since one key serves every station of the BSS. The
    // station must name exactly the configured one.
    if (group != rsn->rsn_mcastcipher)
        return refuse(reason_text("mcast cipher mismatch; got %u, expected %u", static_cast<unsigned>(group), rsn->rsn_mcastcipher));
    // Reading resumes after the group suite. In an RSN element of length 20 with one suite in each
    // list, the position runs 6, 8 after the count, 12 after the suite, then 14 and 18, which
    // leaves two bytes for the capabilities.
    suite_reader r{body, len, group_off + IEEE80211_SUITE_LEN};
    uint16_t n = 0;
    // The whole list is measured against the element before the loop starts, so the loop needs no
    // checks of its own. The product is taken in size_t: even a count of 65535 gives 262140
    // without overflow and is refused as too long.
    if (!r.count(&n) || r.pos + n * size_t{IEEE80211_SUITE_LEN} > len)
        return refuse(reason_text("ucast cipher data too short; len %u, n %u", static_cast<unsigned>(len), n));
    uint8_t offered = 0;
    for (unsigned i = 0; i < n; i++, r.pos += IEEE80211_SUITE_LEN) {
        int cnum = cipher(body + r.pos, &rsn->rsn_ucastkeylen);
        // The mask has eight bits, so larger cipher numbers are left out instead of being shifted
        // beyond it.
        if (cnum < 8)
            offered |= static_cast<uint8_t>(1u << cnum);
    }
    // Keeps what both sides allow. A station that offers only ciphers disabled for this BSS ends
    // up with an empty set and is refused.
    offered &= rsn->rsn_ucastcipherset;
    if (offered == 0)
        return refuse(reason_text("%s", "ucast cipher set empty"));
    rsn->rsn_ucastcipher = prefer_unicast(offered);
    if (!r.count(&n) || r.pos + n * size_t{IEEE80211_SUITE_LEN} > len)
        return refuse(reason_text("key mgmt alg data too short; len %u, n %u", static_cast<unsigned>(len), n));
    static const uint8_t wpa_oui[3] = {WPA_OUI_BYTES}, rsn_oui[3] = {RSN_OUI_BYTES};
    const uint8_t *oui = rsn_element ? rsn_oui : wpa_oui;
    uint8_t keymgmt = 0;
    for (unsigned i = 0; i < n; i++, r.pos += IEEE80211_SUITE_LEN) {
        const uint8_t *s = body + r.pos;
        // Suites of another vendor are skipped, not refused; the element is still good if at least
        // one known suite remains.
        if (std::memcmp(s, oui, 3) != 0)
            continue;
        if (s[3] == WPA_ASE_8021X)
            keymgmt |= WPA_ASE_8021X;
        else if (s[3] == WPA_ASE_PSK)
            keymgmt |= WPA_ASE_PSK;
    }
    keymgmt &= rsn->rsn_keymgmtset;
    if (keymgmt == 0)
        return refuse(reason_text("%s", "no acceptable key mgmt alg"));
    // When both methods are offered and allowed, 802.1X is preferred to the preshared key.
    rsn->rsn_keymgmt = (keymgmt & WPA_ASE_8021X) ? WPA_ASE_8021X : WPA_ASE_PSK;
    // The capabilities are optional at the end of the element. When they are missing, rsn_caps
    // keeps the value copied from the BSS.
    if (r.pos + 2 <= len)
        rsn->rsn_caps = get_le16(body, r.pos);
    return 0;
}

// Sends the refusal while the station's state is still in place, then makes the node leave. The
// caller must already have ruled out the BSS node, as c.ni is the one that leaves.
void refuse_assoc(recv_ctx &c, int resp, unsigned status, uint32_t stat_index, const char *why)
{
    struct ieee80211com *ic = c.ic;
    if (ieee80211_debug_on(ic, IEEE80211_MSG_ANY))
        ieee80211_note_mac(ic, c.f.a2(), "deny %s request, %s\n", resp == IEEE80211_FC0_SUBTYPE_REASSOC_RESP ? "reassoc" : "assoc",
                           why);
    ic->ic_send_mgmt(ic, c.ni, resp, static_cast<int>(status));
    ieee80211_node_leave(ic, c.ni);
    ic->ic_stats[stat_index]++;
}

void recv_assoc_req(recv_ctx &c)
{
    struct ieee80211com *ic = c.ic;
    struct ieee80211_node *ni = c.ni;
    bool reassoc = c.f.subtype == IEEE80211_FC0_SUBTYPE_REASSOC_REQ;
    if (ic->ic_opmode != IEEE80211_M_HOSTAP || ic->ic_state != IEEE80211_S_RUN) {
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_MGTDISCARD);
        return;
    }
    // A reassociation request has a longer fixed part, so the elements start later. Using the
    // wrong size would make the walk read fixed fields as elements.
    size_t fixed = reassoc ? IEEE80211_REASSOCREQ_FIXED_LEN : IEEE80211_ASSOCREQ_FIXED_LEN;
    if (!fixed_ok(c, fixed))
        return;
    if (!IEEE80211_ADDR_EQ(c.f.a3(), ic->ic_bss->ni_bssid)) {
        ieee80211_discard_frame(ic, IEEE80211_MSG_ANY, c.f.wh, name_of(c.f.subtype), "%s", "wrong bssid");
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_ASSOC_BSS);
        return;
    }
    uint16_t capinfo = get_le16(c.f.body, 0), lintval = get_le16(c.f.body, 2);
    const uint8_t *ssid = nullptr, *rates = nullptr, *xrates = nullptr, *wpa = nullptr, *wme = nullptr;
    if (!walk_elements(c, c.f.body + fixed, [&](const uint8_t *e) {
            switch (e[0]) {
            case IEEE80211_ELEMID_SSID:
                ssid = e;
                break;
            case IEEE80211_ELEMID_RATES:
                rates = e;
                break;
            case IEEE80211_ELEMID_XRATES:
                xrates = e;
                break;
            case IEEE80211_ELEMID_RSN:
                wpa = e;
                break;
            case IEEE80211_ELEMID_VENDOR:
                if (ieee80211_is_wpa_ie(e)) {
                    // As in beacons, RSN is preferred: it overwrites an earlier WPA element, while
                    // WPA is taken only if nothing was found before.
                    if (wpa == nullptr)
                        wpa = e;
                } else if (ieee80211_is_wme_ie(e) && e[1] > 5 && e[6] == WME_INFO_OUI_SUBTYPE)
                    wme = e;
                break;
            default:
                break;
            }
        }))
        return;
    if (!verify_element(c, rates, IEEE80211_RATE_MAXSIZE, "rates") ||
        !verify_element(c, ssid, IEEE80211_NWID_LEN, "ssid") || !verify_ssid_match(c, ssid))
        return;
    if (xrates != nullptr && xrates[1] > IEEE80211_RATE_MAXSIZE) {
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_ELEM_TOOBIG);
        return;
    }
    // Authentication gives a station its own node, so the BSS node here means that the sender
    // skipped that step. No node may leave in this case, which is why the error is sent directly.
    if (ni == ic->ic_bss) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_ANY))
            ieee80211_note_mac(ic, c.f.a2(), "deny %s request, sta not authenticated\n", reassoc ? "reassoc" : "assoc");
        ieee80211_send_error(ic, ni, c.f.a2(), IEEE80211_FC0_SUBTYPE_DEAUTH, IEEE80211_REASON_ASSOC_NOT_AUTHED);
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_ASSOC_NOTAUTH);
        return;
    }
    // The suites are checked on a copy, so the BSS's own parameters stay untouched. The copy
    // reaches the station's node only after all later checks have passed.
    struct ieee80211_rsnparms rsn = ic->ic_bss->ni_rsn;
    if (wpa != nullptr) {
        int reason = check_suites(c, wpa, wpa[0] == IEEE80211_ELEMID_RSN, &rsn);
        if (reason != 0) {
            ic->ic_send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_DEAUTH, reason);
            ieee80211_node_leave(ic, ni);
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_ASSOC_BADWPAIE);
            return;
        }
        if (ieee80211_debug_on(ic, IEEE80211_MSG_ASSOC | IEEE80211_MSG_WPA))
            ieee80211_note_mac(ic, c.f.a2(), "%s ie: mc %u/%u uc %u/%u key %u caps 0x%x\n",
                               wpa[0] == IEEE80211_ELEMID_RSN ? "RSN" : "WPA", rsn.rsn_mcastcipher,
                               rsn.rsn_mcastkeylen, rsn.rsn_ucastcipher, rsn.rsn_ucastkeylen, rsn.rsn_keymgmt,
                               rsn.rsn_caps);
    } else if (ic->ic_flags & IEEE80211_F_WPA) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_ASSOC | IEEE80211_MSG_WPA))
            ieee80211_note_mac(ic, c.f.a2(), "no WPA/RSN IE in association request\n");
        ic->ic_send_mgmt(ic, ni, IEEE80211_FC0_SUBTYPE_DEAUTH, IEEE80211_REASON_RSN_REQUIRED);
        ieee80211_node_leave(ic, ni);
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_ASSOC_BADWPAIE);
        return;
    }
    // Authentication is finished by now, so a challenge left over from the shared key exchange is
    // released.
    if (ni->ni_challenge != nullptr) {
        free_bsd(ni->ni_challenge, M_DEVBUF);
        ni->ni_challenge = nullptr;
    }
    int resp = reassoc ? IEEE80211_FC0_SUBTYPE_REASSOC_RESP : IEEE80211_FC0_SUBTYPE_ASSOC_RESP;
    if (!(capinfo & IEEE80211_CAPINFO_ESS)) {
        char why[48];
        std::snprintf(why, sizeof why, "capability mismatch 0x%x", capinfo);
        return refuse_assoc(c, resp, IEEE80211_STATUS_CAPINFO, IEEE80211_STAT_RX_ASSOC_CAPMISMATCH, why);
    }
    int rate = ieee80211_setup_rates(ni, rates, xrates,
                                     IEEE80211_F_DOSORT | IEEE80211_F_DOFRATE | IEEE80211_F_DONEGO | IEEE80211_F_DODEL);
    // Two refusals share this line: the basic bit, which marks a failed negotiation, and, with the
    // pure-g flag set, a result under 48. A returned rate of 22 is then refused while 108 passes.
    if ((rate & IEEE80211_RATE_BASIC) || ((ic->ic_flags & IEEE80211_F_PUREG) && rate < 48))
        return refuse_assoc(c, resp, IEEE80211_STATUS_BASIC_RATE, IEEE80211_STAT_RX_ASSOC_NORATE, "rate set mismatch");
    ni->ni_rssi = static_cast<uint8_t>(c.rssi);
    ni->ni_rstamp = c.rstamp;
    ni->ni_intval = lintval;
    ni->ni_capinfo = capinfo;
    ni->ni_chan = ic->ic_bss->ni_chan;
    ni->ni_fhdwell = ic->ic_bss->ni_fhdwell;
    ni->ni_fhindex = ic->ic_bss->ni_fhindex;
    if (wpa != nullptr) {
        ni->ni_rsn = rsn;
        ieee80211_saveie(&ni->ni_wpa_ie, wpa);
    } else if (ni->ni_wpa_ie != nullptr) {
        free_bsd(ni->ni_wpa_ie, M_DEVBUF);
        ni->ni_wpa_ie = nullptr;
    }
    if (wme != nullptr) {
        ieee80211_saveie(&ni->ni_wme_ie, wme);
        ni->ni_flags |= IEEE80211_NODE_QOS;
    } else {
        if (ni->ni_wme_ie != nullptr) {
            free_bsd(ni->ni_wme_ie, M_DEVBUF);
            ni->ni_wme_ie = nullptr;
        }
        ni->ni_flags &= ~IEEE80211_NODE_QOS;
    }
    // The response subtype is passed along so that the join can tell an association from a
    // reassociation.
    ieee80211_node_join(ic, ni, resp);
}

// Completes a station's association: on success the node and interface flags are set from the
// response and the state moves to RUN. A response outside the ASSOC state is dropped, so a
// repeated one cannot reset a running link.
void recv_assoc_resp(recv_ctx &c)
{
    struct ieee80211com *ic = c.ic;
    struct ieee80211_node *ni = c.ni;
    bool reassoc = c.f.subtype == IEEE80211_FC0_SUBTYPE_REASSOC_RESP;
    const char *re = reassoc ? "re" : "";
    if (ic->ic_opmode != IEEE80211_M_STA || ic->ic_state != IEEE80211_S_ASSOC) {
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_MGTDISCARD);
        return;
    }
    if (!fixed_ok(c, IEEE80211_ASSOCRESP_FIXED_LEN))
        return;
    uint16_t capinfo = get_le16(c.f.body, 0), status = get_le16(c.f.body, 2), associd = get_le16(c.f.body, 4);
    if (status != 0) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_ASSOC))
            ieee80211_note_mac(ic, c.f.a2(), "%sassoc failed (reason %d)\n", re, status);
        // A refusal is recorded on the node and the state stays at ASSOC; no transition is started
        // from here.
        ni->ni_fails++;
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_AUTH_FAIL);
        return;
    }
    const uint8_t *rates = nullptr, *xrates = nullptr, *wme = nullptr;
    if (!walk_elements(c, c.f.body + IEEE80211_ASSOCRESP_FIXED_LEN, [&](const uint8_t *e) {
            if (e[0] == IEEE80211_ELEMID_RATES)
                rates = e;
            else if (e[0] == IEEE80211_ELEMID_XRATES)
                xrates = e;
            else if (ieee80211_is_wme_ie(e) && e[1] > 5 && e[6] == WME_PARAM_OUI_SUBTYPE)
                wme = e;
        }))
        return;
    if (!verify_element(c, rates, IEEE80211_RATE_MAXSIZE, "rates"))
        return;
    if (xrates != nullptr && xrates[1] > IEEE80211_RATE_MAXSIZE) {
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_ELEM_TOOBIG);
        return;
    }
    int rate = ieee80211_setup_rates(ni, rates, xrates,
                                     IEEE80211_F_DOSORT | IEEE80211_F_DOFRATE | IEEE80211_F_DONEGO | IEEE80211_F_DODEL);
    if (rate & IEEE80211_RATE_BASIC) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_ASSOC))
            ieee80211_note_mac(ic, c.f.a2(), "%sassoc failed (rate set mismatch)\n", re);
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_ASSOC_NORATE);
        // Without a common rate set this access point cannot be used, so the station looks for
        // another.
        ic->ic_newstate(ic, IEEE80211_S_SCAN, 0);
        return;
    }
    ni->ni_capinfo = capinfo;
    // A non-zero value here is what makes recv_beacon treat this node as the current access point.
    ni->ni_associd = associd;
    // Zero is accepted here, unlike in track_own_ap: on joining, parameters that parse as
    // unchanged still have to be put in force. A missing or unreadable element turns QoS off for
    // the node.
    if (wme != nullptr && ieee80211_parse_wmeparams(ic, wme, c.f.wh) >= 0) {
        ni->ni_flags |= IEEE80211_NODE_QOS;
        ieee80211_wme_updateparams(ic);
    } else
        ni->ni_flags &= ~IEEE80211_NODE_QOS;
    // Short preamble and Barker mode are set as opposites, so both flags are written in each
    // branch; changing just one would leave a mix from the previous access point.
    if (ic->ic_curmode == IEEE80211_MODE_11A || (ni->ni_capinfo & IEEE80211_CAPINFO_SHORT_PREAMBLE)) {
        ic->ic_flags |= IEEE80211_F_SHPREAMBLE;
        ic->ic_flags &= ~IEEE80211_F_USEBARKER;
    } else {
        ic->ic_flags &= ~IEEE80211_F_SHPREAMBLE;
        ic->ic_flags |= IEEE80211_F_USEBARKER;
    }
    ieee80211_set_shortslottime(ic, ic->ic_curmode == IEEE80211_MODE_11A ||
                                        (ni->ni_capinfo & IEEE80211_CAPINFO_SHORT_SLOTTIME));
    // The response supplies no ERP value in this function, so protection follows the one already
    // stored in the node.
    if (ic->ic_curmode == IEEE80211_MODE_11G && (ni->ni_erp & IEEE80211_ERP_USE_PROTECTION))
        ic->ic_flags |= IEEE80211_F_USEPROT;
    else
        ic->ic_flags &= ~IEEE80211_F_USEPROT;
    if (ieee80211_debug_on(ic, IEEE80211_MSG_ASSOC | IEEE80211_MSG_DEBUG))
        ieee80211_note_mac(ic, c.f.a2(), "%sassoc success: %s preamble, %s slot time%s%s\n", re,
                           (ic->ic_flags & IEEE80211_F_SHPREAMBLE) ? "short" : "long",
                           (ic->ic_flags & IEEE80211_F_SHSLOT) ? "short" : "long",
                           (ic->ic_flags & IEEE80211_F_USEPROT) ? ", protection" : "",
                           (ni->ni_flags & IEEE80211_NODE_QOS) ? ", QoS" : "");
    // The transition comes last, so whatever it runs finds the rates, QoS, preamble, slot time and
    // protection already settled.
    ic->ic_newstate(ic, IEEE80211_S_RUN, c.f.subtype);
}

void recv_leave(recv_ctx &c)
{
    struct ieee80211com *ic = c.ic;
    bool deauth = c.f.subtype == IEEE80211_FC0_SUBTYPE_DEAUTH;
    // Deauthentication is accepted in any state but SCAN. Disassociation needs AUTH, ASSOC or RUN,
    // so it is dropped in INIT as well.
    bool allowed = deauth ? ic->ic_state != IEEE80211_S_SCAN
                          : (ic->ic_state == IEEE80211_S_AUTH || ic->ic_state == IEEE80211_S_ASSOC ||
                             ic->ic_state == IEEE80211_S_RUN);
    if (!allowed) {
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_MGTDISCARD);
        return;
    }
    if (c.f.body_len() < IEEE80211_REASON_LEN) {
        ieee80211_discard_frame(ic, kElemBits, c.f.wh, deauth ? "deauth" : "disassoc", "%s", "ie too short");
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_ELEM_TOOSMALL);
        return;
    }
    uint16_t reason = get_le16(c.f.body, 0);
    struct ieee80211_node *ni = c.ni;
    if (deauth) {
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_DEAUTH);
        ni->ni_stats.ns_rx_deauth++;
    } else {
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_DISASSOC);
        ni->ni_stats.ns_rx_disassoc++;
    }
    // The counters above have already been raised, so a frame sent to another address, broadcast
    // included, shows up both there and as a discard, but has no further effect.
    if (!IEEE80211_ADDR_EQ(c.f.a1(), ic->ic_myaddr)) {
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_MGTDISCARD);
        return;
    }
    if (ieee80211_debug_on(ic, IEEE80211_MSG_AUTH | IEEE80211_MSG_ASSOC))
        ieee80211_note_mac(ic, c.f.a2(), deauth ? "recv deauthenticate (reason %d)\n" : "recv disassociate (reason %d)\n",
                           reason);
    switch (ic->ic_opmode) {
    case IEEE80211_M_STA:
        // A station falls back only as far as the frame demands: deauthentication means
        // authenticating again, disassociation only associating again.
        if (deauth)
            ic->ic_newstate(ic, IEEE80211_S_AUTH, IEEE80211_FC0_SUBTYPE_DEAUTH);
        else
            ic->ic_newstate(ic, IEEE80211_S_ASSOC, IEEE80211_FC0_SUBTYPE_DISASSOC);
        break;
    case IEEE80211_M_HOSTAP:
        // The BSS node represents the access point itself, so a frame from a station without its
        // own node must not make it leave.
        if (ni != ic->ic_bss)
            ieee80211_node_leave(ic, ni);
        break;
    default:
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_MGTDISCARD);
        break;
    }
}

}  // namespace

extern "C" {

// Entry point for received management frames. It makes the frame contiguous, builds the frame
// record and context on the stack, and hands them to one handler by subtype. It does not free the
// mbuf.
void ieee80211_recv_mgmt(struct ieee80211com *ic, struct mbuf *m, struct ieee80211_node *ni, int subtype, int rssi,
                         uint32_t rstamp)
{
    // The frame read flat: a chain is copied out first (management frames are short).
    uint8_t flat[IEEE80211_MGT_MAX_LEN];
    const uint8_t *wh = mtod(m, const uint8_t *);
    int len = m->m_pkthdr.len;
    // Shorter frames are dropped without a count; beyond this point the three addresses can be
    // read and the body length is not negative.
    if (len < IEEE80211_HDR_LEN)
        return;
    // The first buffer holds only part of the frame, so the bytes are gathered into the local
    // array. The size test must come before the copy. A frame that is already contiguous is read
    // in place, and the array's size does not limit it.
    if (m->m_len < len) {
        if (len > static_cast<int>(sizeof flat)) {
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_ELEM_TOOBIG);
            return;
        }
        m_copydata(m, 0, len, flat);
        wh = flat;
    }
    mgt_frame f{wh, wh + IEEE80211_HDR_LEN, wh + len, subtype, (m->m_flags & M_DECRYPTED) != 0};
    // The context refers to f, so the two must stay in this order and in the same scope.
    recv_ctx c{ic, ni, f, rssi, rstamp};
    switch (subtype) {
    case IEEE80211_FC0_SUBTYPE_PROBE_RESP:
    case IEEE80211_FC0_SUBTYPE_BEACON:
        recv_beacon(c);
        break;
    case IEEE80211_FC0_SUBTYPE_PROBE_REQ:
        recv_probe_req(c);
        break;
    case IEEE80211_FC0_SUBTYPE_AUTH:
        recv_auth(c);
        break;
    case IEEE80211_FC0_SUBTYPE_ASSOC_REQ:
    case IEEE80211_FC0_SUBTYPE_REASSOC_REQ:
        recv_assoc_req(c);
        break;
    case IEEE80211_FC0_SUBTYPE_ASSOC_RESP:
    case IEEE80211_FC0_SUBTYPE_REASSOC_RESP:
        recv_assoc_resp(c);
        break;
    case IEEE80211_FC0_SUBTYPE_DEAUTH:
    case IEEE80211_FC0_SUBTYPE_DISASSOC:
        recv_leave(c);
        break;
    default:
        ieee80211_discard_frame(ic, IEEE80211_MSG_ANY, wh, "mgt", "subtype 0x%x not handled", subtype);
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_BADSUBTYPE);
        break;
    }
}

}  // extern "C"
