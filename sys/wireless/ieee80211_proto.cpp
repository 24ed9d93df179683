// The protocol side of an instance: defaults, the state machine and the frames each
// transition sends, the authenticator and access-control registries, 11g ERP, WME parameter
// sets, beacon misses, rate-set negotiation and the debug printers.
#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <cstring>

#include "sys/kern/log.h"
#include "sys/kern/printf.h"
#include "sys/kern/work_thread.h"
#include "sys/netif/if_ether.h"
#include "sys/wireless/ieee80211_var.h"

extern "C" {
// Indexed by the state values, so the order has to follow enum ieee80211_state; ieee80211_newstate
// prints both the old and the new state from it.
const char *const ieee80211_state_name[IEEE80211_S_MAX] = {"INIT", "SCAN", "AUTH", "ASSOC", "RUN"};
const char *const ieee80211_wme_acnames[5] = {"WME_AC_BE", "WME_AC_BK", "WME_AC_VI", "WME_AC_VO", "WME_UPSD"};
}

namespace {

// Slots are indexed by authentication type and stay null until something registers.
// ieee80211_authenticator_get fills the internal ones on its first call and tries a module for any
// other empty slot. The table keeps bare pointers, so a registered record must outlive its
// registration.
const struct ieee80211_authenticator *authenticators[IEEE80211_AUTH_MAX];
// There is a single slot, so a second registration replaces the first policy.
const struct ieee80211_aclator *acl_policy;
// Module to load when the slot of the same index in authenticators is empty.
const char *const auth_modnames[IEEE80211_AUTH_MAX] = {"wlan_internal", "wlan_internal", "wlan_internal",
                                                       "wlan_xauth",    "wlan_internal", "wlan_xauth"};
// Neither this record nor auth_external has hooks, which is why callers test ia_attach and
// ia_detach for null before calling them.
const struct ieee80211_authenticator auth_internal = {"wlan_internal", nullptr, nullptr, nullptr, nullptr};
const struct ieee80211_authenticator auth_external = {"external", nullptr, nullptr, nullptr, nullptr};

// WME defaults: per row a mode group (0: 11a, 11g and auto; 1: 11b and FH; 2: turbo).
struct wme_row {
    // Window sizes are exponents: logcwmin 4 means a window of 2^4 - 1 = 15 slots. txop counts
    // units of 32 microseconds, so 94 is 3008 microseconds and 0 allows one frame per access.
    uint8_t aifsn, logcwmin, logcwmax, txop;
};
// Values an access point uses for its own transmissions. Its BE window stops growing at a lower
// exponent than the one in kAdvertised (6 against 10 in group 0), which favours the access point's
// own traffic.
constexpr wme_row kOwn[WME_NUM_AC][3] = {
    {{3, 4, 6, 0}, {3, 5, 7, 0}, {2, 3, 5, 0}},         // BE
    {{7, 4, 10, 0}, {7, 5, 10, 0}, {7, 3, 10, 0}},      // BK
    {{1, 3, 4, 94}, {1, 4, 5, 188}, {1, 2, 3, 94}},     // VI
    {{1, 2, 3, 47}, {1, 3, 4, 102}, {1, 2, 2, 47}},     // VO
};
constexpr wme_row kAdvertised[WME_NUM_AC][3] = {
    {{3, 4, 10, 0}, {3, 5, 10, 0}, {2, 3, 10, 0}},
    {{7, 4, 10, 0}, {7, 5, 10, 0}, {7, 3, 10, 0}},
    {{2, 3, 4, 94}, {2, 4, 5, 188}, {2, 2, 3, 94}},
    {{2, 2, 3, 47}, {2, 3, 4, 102}, {1, 2, 2, 47}},
};
// Replaces the BE row in ieee80211_wme_updateparams_locked when aggressive mode does not apply.
// The txop of 64 is used only if the device can burst.
constexpr wme_row kNonAggressiveBE[3] = {{2, 4, 10, 64}, {2, 5, 10, 64}, {1, 3, 10, 64}};
// Indexed directly by phy mode, not by mode_group; used for BE when an access point has fewer than
// two stations.
constexpr uint8_t kLogCwMin[IEEE80211_MODE_MAX] = {3, 3, 4, 3, 4, 3, 3};

// Turns a phy mode into the column index of the tables above; a mode not named here falls into
// group 0.
int mode_group(int mode)
{
    switch (mode) {
    case IEEE80211_MODE_11B:
    case IEEE80211_MODE_FH:
        return 1;
    case IEEE80211_MODE_TURBO_A:
    case IEEE80211_MODE_TURBO_G:
        return 2;
    default:
        return 0;
    }
}

// Admission control is cleared as well, so a default set never asks stations for admission before
// they use a category.
void set_params(struct wmeParams *p, const wme_row &r)
{
    p->wmep_acm = 0;
    p->wmep_aifsn = r.aifsn;
    p->wmep_logcwmin = r.logcwmin;
    p->wmep_logcwmax = r.logcwmax;
    p->wmep_txopLimit = r.txop;
}

void note_params(struct ieee80211com *ic, const char *func, const char *which, int ac, const struct wmeParams *p)
{
    if (ieee80211_debug_on(ic, IEEE80211_MSG_WME))
        ieee80211_note(ic, "%s: %s %s [acm %u aifsn %u log2(cwmin) %u log2(cwmax) %u txpoLimit %u]\n", func,
                       ieee80211_wme_acnames[ac], which, p->wmep_acm, p->wmep_aifsn, p->wmep_logcwmin,
                       p->wmep_logcwmax, p->wmep_txopLimit);
}

// 11g basic rates by phy mode (index 5 as the design gives it).
struct basic_row {
    // Zero means the mode has no row of basic rates, and ieee80211_set11gbasicrates then leaves
    // the rate set untouched.
    uint8_t n;
    uint8_t rates[7];
};
// Rates are in units of 500 kb/s: 12, 24, 48 are 6, 12 and 24 Mb/s, and 11 is 5.5 Mb/s.
constexpr basic_row kBasic[IEEE80211_MODE_MAX] = {
    {0, {}}, {3, {12, 24, 48}}, {2, {2, 4}}, {4, {2, 4, 11, 22}}, {0, {}}, {7, {2, 4, 11, 22, 12, 24, 48}}, {0, {}},
};
constexpr uint8_t kErpRates[] = {2, 4, 11, 22, 12, 24, 48};

// Goes through the ic_send_mgmt hook rather than calling ieee80211_send_mgmt, so a driver that
// replaces the hook sees the frames of each transition.
int send(struct ieee80211com *ic, struct ieee80211_node *ni, int subtype, int arg)
{
    return ic->ic_send_mgmt(ic, ni, subtype, arg);
}

// A line of text built piece by piece.
struct line_buf {
    char buf[512];
    int n = 0;
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        // vsnprintf returns the length it wanted to write, so after a truncated piece n can exceed
        // the buffer. From then on further pieces are dropped; without the test, buf + n would
        // point past the end and the size would wrap to a huge value.
        if (n >= static_cast<int>(sizeof buf))
            return;
        va_list ap;
        va_start(ap, fmt);
        int w = std::vsnprintf(buf + n, sizeof buf - static_cast<size_t>(n), fmt, ap);
        va_end(ap);
        if (w > 0)
            n += w;
    }
};

// Node iterator callback for leaving ASSOC as an access point. Unlike sta_disassoc it does not
// look at ni_associd, so each node in the table gets the frame.
void sta_deauth(void *arg, struct ieee80211_node *ni)
{
    auto *ic = static_cast<struct ieee80211com *>(arg);
    send(ic, ni, IEEE80211_FC0_SUBTYPE_DEAUTH, IEEE80211_REASON_ASSOC_LEAVE);
}

void sta_disassoc(void *arg, struct ieee80211_node *ni)
{
    auto *ic = static_cast<struct ieee80211com *>(arg);
    // Association id 0 marks a node that never completed association, so there is nothing to end.
    if (ni->ni_associd == 0)
        return;
    send(ic, ni, IEEE80211_FC0_SUBTYPE_DISASSOC, IEEE80211_REASON_ASSOC_LEAVE);
    ieee80211_node_leave(ic, ni);
}

// Empties the management queue and drops the node reference that goes with each frame. The send
// lock is held only around the dequeue, so frames and nodes are freed outside it.
void drain_mgtq(struct ieee80211com *ic)
{
    struct ifnet *ifp = ic->ic_ifp;
    struct work_thread *wtp = nw_thread_istracked_fast();
    for (;;) {
        if_snd_enter(ifp, wtp);
        struct mbuf *m = ifq_get(&ic->ic_mgtq);
        if_snd_leave(ifp, wtp);
        if (m == nullptr)
            break;
        // The node has to be read out of the mbuf before m_freem; afterwards the pointer would be
        // lost and its reference never released.
        struct ieee80211_node *ni = ieee80211_mgt_node(m);
        m->m_pkthdr.rcvif = nullptr;
        m_freem(m);
        ieee80211_free_node(ni);
    }
}

void proto_reset(struct ieee80211com *ic)
{
    ic->ic_mgt_timer = 0;
    drain_mgtq(ic);
    ieee80211_reset_bss(ic);
}

void start_output(struct ieee80211com *ic)
{
    struct ifnet *ifp = ic->ic_ifp;
    if_snd_enter(ifp, nw_thread_istracked_fast());
    ifp->if_start(ifp);
}

// The farewell frames are addressed through ic_bss and the station table, so they must be sent
// before proto_reset resets the BSS. INIT to INIT returns early and resets nothing.
void enter_init(struct ieee80211com *ic, int ostate)
{
    switch (ostate) {
    case IEEE80211_S_INIT:
        return;
    case IEEE80211_S_SCAN:
        ieee80211_cancel_scan(ic);
        break;
    case IEEE80211_S_ASSOC:
        if (ic->ic_opmode == IEEE80211_M_STA)
            send(ic, ic->ic_bss, IEEE80211_FC0_SUBTYPE_DEAUTH, IEEE80211_REASON_AUTH_LEAVE);
        else if (ic->ic_opmode == IEEE80211_M_HOSTAP)
            ieee80211_iterate_nodes(&ic->ic_sta, sta_deauth, ic);
        break;
    case IEEE80211_S_RUN:
        if (ic->ic_opmode == IEEE80211_M_STA) {
            send(ic, ic->ic_bss, IEEE80211_FC0_SUBTYPE_DISASSOC, IEEE80211_REASON_ASSOC_LEAVE);
            ieee80211_sta_leave(ic, ic->ic_bss);
        } else if (ic->ic_opmode == IEEE80211_M_HOSTAP)
            ieee80211_iterate_nodes(&ic->ic_sta, sta_disassoc, ic);
        break;
    default:
        break;
    }
    proto_reset(ic);
}

// Charges a failure to the scan table entry of the BSS just lost. ic_bss is not that entry, hence
// the lookup by address and the release of the reference it returns. Without automatic roaming no
// scan starts, and the state simply stays SCAN.
void rescan_after_failure(struct ieee80211com *ic, int arg)
{
    struct ieee80211_node *ni = ieee80211_find_node(&ic->ic_scan, ic->ic_bss->ni_macaddr);
    if (ni != nullptr) {
        ni->ni_fails++;
        ieee80211_free_node(ni);
    }
    if (ic->ic_roaming == IEEE80211_ROAMING_AUTO)
        ieee80211_begin_scan(ic, arg);
}

void enter_scan(struct ieee80211com *ic, int ostate, int arg)
{
    switch (ostate) {
    case IEEE80211_S_INIT:
        // A mode that can start its own network and has a fixed channel needs no scan and creates
        // the BSS at once. With no channel chosen, or in station mode, a scan comes first.
        if ((ic->ic_opmode == IEEE80211_M_HOSTAP || ic->ic_opmode == IEEE80211_M_IBSS ||
             ic->ic_opmode == IEEE80211_M_AHDEMO) &&
            ic->ic_des_chan != IEEE80211_CHAN_ANYC)
            ieee80211_create_ibss(ic, ic->ic_des_chan);
        else
            ieee80211_begin_scan(ic, arg);
        break;
    case IEEE80211_S_SCAN:
        // Already scanning: probe the current channel only when the scan is active; a passive scan
        // just listens.
        if (ic->ic_flags & IEEE80211_F_ASCAN)
            ieee80211_probe_curchan(ic, 0);
        break;
    case IEEE80211_S_RUN:
        if (ieee80211_debug_on(ic, IEEE80211_MSG_STATE))
            ieee80211_note(ic, "no recent beacons from %s; rescanning\n", ether_sprintf(ic->ic_bss->ni_bssid));
        // Leave the BSS before the rescan, so that the old association is gone when a new
        // candidate is chosen.
        ieee80211_sta_leave(ic, ic->ic_bss);
        ic->ic_flags &= ~IEEE80211_F_SIBSS;
        rescan_after_failure(ic, arg);
        break;
    case IEEE80211_S_AUTH:
    case IEEE80211_S_ASSOC:
        rescan_after_failure(ic, arg);
        break;
    default:
        break;
    }
}

// arg is the subtype of the frame that caused the transition. The last argument to send is the
// authentication sequence number: 1 opens an exchange, 2 answers one that the peer opened.
void enter_auth(struct ieee80211com *ic, int ostate, int arg)
{
    struct ieee80211_node *bss = ic->ic_bss;
    switch (ostate) {
    case IEEE80211_S_INIT:
    case IEEE80211_S_SCAN:
        send(ic, bss, IEEE80211_FC0_SUBTYPE_AUTH, 1);
        break;
    case IEEE80211_S_AUTH:
    case IEEE80211_S_ASSOC:
        if (arg == IEEE80211_FC0_SUBTYPE_AUTH)
            send(ic, bss, IEEE80211_FC0_SUBTYPE_AUTH, 2);
        break;
    case IEEE80211_S_RUN:
        if (arg == IEEE80211_FC0_SUBTYPE_AUTH) {
            send(ic, bss, IEEE80211_FC0_SUBTYPE_AUTH, 2);
            // ieee80211_newstate has already stored AUTH. A peer authenticating to us does not end
            // our association, so the state goes back to RUN.
            ic->ic_state = ostate;
        } else if (arg == IEEE80211_FC0_SUBTYPE_DEAUTH) {
            // The peer has dropped us: end the association first and, if roaming is automatic,
            // open a new authentication with sequence 1.
            ieee80211_sta_leave(ic, bss);
            if (ic->ic_roaming == IEEE80211_ROAMING_AUTO)
                send(ic, bss, IEEE80211_FC0_SUBTYPE_AUTH, 1);
        }
        break;
    default:
        break;
    }
}

void invalid_transition(struct ieee80211com *ic)
{
    if (ieee80211_debug_on(ic, IEEE80211_MSG_ANY))
        ieee80211_note(ic, "%s: invalid transition\n", __func__);
}

// From AUTH this is a first association; from RUN the old one is left and a reassociation is
// requested, but only with automatic roaming. Another old state is merely logged: ic_state already
// holds ASSOC and is not put back.
void enter_assoc(struct ieee80211com *ic, int ostate)
{
    switch (ostate) {
    case IEEE80211_S_AUTH:
        send(ic, ic->ic_bss, IEEE80211_FC0_SUBTYPE_ASSOC_REQ, 0);
        break;
    case IEEE80211_S_RUN:
        ieee80211_sta_leave(ic, ic->ic_bss);
        if (ic->ic_roaming == IEEE80211_ROAMING_AUTO)
            send(ic, ic->ic_bss, IEEE80211_FC0_SUBTYPE_REASSOC_REQ, 0);
        break;
    default:
        invalid_transition(ic);
        break;
    }
}

// The switch does the work specific to the old state; the steps after it run for each old state,
// including those reported as invalid.
void enter_run(struct ieee80211com *ic, int ostate, int arg)
{
    struct ieee80211_node *bss = ic->ic_bss;
    switch (ostate) {
    case IEEE80211_S_SCAN:
    case IEEE80211_S_ASSOC: {
        // ni_txrate indexes rs_rates in the message below and must already be set, normally by
        // ieee80211_fix_rate. An empty rate set panics here too, since no index is below 0 rates.
        if (bss->ni_txrate < 0 || bss->ni_txrate >= bss->ni_rates.rs_nrates)
            panic("%s: bogus xmit rate %u setup", __func__, static_cast<unsigned>(bss->ni_txrate));
        if (ieee80211_debug_on(ic, IEEE80211_MSG_ANY)) {
            ieee80211_note(ic, "%s with %s ssid ", ic->ic_opmode == IEEE80211_M_STA ? "associated" : "synchronized",
                           ether_sprintf(bss->ni_bssid));
            ieee80211_print_essid(bss->ni_essid, bss->ni_esslen);
            // The basic flag is masked off and 500 kb/s units are halved with integer division, so
            // 22 prints as 11Mb and 11 as 5Mb.
            printf(" channel %d start %uMb\n", ieee80211_chan2ieee(ic, ic->ic_curchan),
                   (bss->ni_rates.rs_rates[bss->ni_txrate] & IEEE80211_RATE_VAL) / 2u);
        }
        // The exchange is complete, so the management timeout must not fire any more.
        ic->ic_mgt_timer = 0;
        // The last argument tells a new association from a reassociation; it is true only when an
        // association response brought us here.
        if (ic->ic_opmode == IEEE80211_M_STA)
            ieee80211_notify_node_join(ic, bss, arg == IEEE80211_FC0_SUBTYPE_ASSOC_RESP);
        start_output(ic);
        break;
    }
    case IEEE80211_S_INIT:
        // Only a monitor goes straight from INIT to RUN, since it joins no BSS.
        if (ic->ic_opmode != IEEE80211_M_MONITOR)
            invalid_transition(ic);
        break;
    case IEEE80211_S_AUTH:
        invalid_transition(ic);
        break;
    default:
        break;
    }
    const struct ieee80211_authenticator *auth = ic->ic_auth;
    // Only an access point runs the authenticator; in the other modes it is detached in case an
    // earlier mode left it attached.
    if (ic->ic_opmode == IEEE80211_M_HOSTAP) {
        if (auth != nullptr && auth->ia_attach != nullptr)
            auth->ia_attach(ic);
    } else if (auth != nullptr && auth->ia_detach != nullptr)
        auth->ia_detach(ic);
    // With 802.1X the node is not authorized here, because that has to wait for the authentication
    // exchange.
    if (bss->ni_authmode != IEEE80211_AUTH_8021X)
        ieee80211_node_authorize(bss);
    ic->ic_scan.nt_inact_timer = IEEE80211_INACT_WAIT;
    ic->ic_sta.nt_inact_timer = IEEE80211_INACT_WAIT;
    // Arms the interface watchdog to fire in one second.
    ic->ic_ifp->if_timer = 1;
}

}  // namespace

extern "C" {

// Element 0 counts nesting, and element 1 is cleared only on the outermost entry, so a nested
// caller does not disturb it. Each call needs a matching ieee80211_beacon_unlock.
void ieee80211_beacon_lock(struct ieee80211com *ic)
{
    if (ic->ic_beacon_lock[0]++ == 0)
        ic->ic_beacon_lock[1] = 0;
}

void ieee80211_beacon_unlock(struct ieee80211com *ic) { ic->ic_beacon_lock[0]--; }

// Sets defaults and needs ic_ifp to be in place. Both thresholds of 2346 are the 802.11 maximum,
// which in effect turns RTS and fragmentation off. A fixed rate of -1 means none and is tested in
// ieee80211_fix_rate. A multicast rate of 2 is 1 Mb/s.
void ieee80211_proto_attach(struct ieee80211com *ic)
{
    struct ifnet *ifp = ic->ic_ifp;
    ifp->if_hdrlen = 32;
    ic->ic_rtsthreshold = 2346;
    ic->ic_fragthreshold = 2346;
    ic->ic_fixed_rate = -1;
    ic->ic_bmiss_max = 2;
    ic->ic_mcast_rate = 2;
    ic->ic_protmode = 1;
    ic->ic_roaming = IEEE80211_ROAMING_AUTO;
    ic->ic_wme.wme_hipri_switch_hysteresis = 3;
    // Drivers may wrap these hooks after attach. Code in the layer therefore calls through the
    // pointers, as ieee80211_beacon_miss does.
    ic->ic_newstate = ieee80211_newstate;
    ic->ic_recv_mgmt = ieee80211_recv_mgmt;
    ic->ic_send_mgmt = ieee80211_send_mgmt;
    ifq_init(&ic->ic_mgtq, IEEE80211_MGTQ_MAX);
}

// Lets the authenticator go first, then drops queued frames with their node references, and
// detaches access control last. Each hook is optional.
void ieee80211_proto_detach(struct ieee80211com *ic)
{
    if (ic->ic_auth != nullptr && ic->ic_auth->ia_detach != nullptr)
        ic->ic_auth->ia_detach(ic);
    drain_mgtq(ic);
    if (ic->ic_acl != nullptr && ic->ic_acl->iac_detach != nullptr)
        ic->ic_acl->iac_detach(ic);
}

void ieee80211_authenticator_register(int type, const struct ieee80211_authenticator *auth)
{
    if (type >= 0 && type < IEEE80211_AUTH_MAX)
        authenticators[type] = auth;
}

void ieee80211_authenticator_unregister(int type)
{
    if (type >= 0 && type < IEEE80211_AUTH_MAX)
        authenticators[type] = nullptr;
}

const struct ieee80211_authenticator *ieee80211_authenticator_get(int auth)
{
    static bool internal_done;
    // The built-in types are registered on the first lookup, which overwrites whatever was
    // registered earlier for open, shared or auto.
    if (!internal_done) {
        internal_done = true;
        ieee80211_authenticator_register(IEEE80211_AUTH_OPEN, &auth_internal);
        ieee80211_authenticator_register(IEEE80211_AUTH_SHARED, &auth_internal);
        ieee80211_authenticator_register(IEEE80211_AUTH_AUTO, &auth_internal);
    }
    if (auth < 0 || auth >= IEEE80211_AUTH_MAX)
        return nullptr;
    // The module is expected to register itself while loading, so the slot is read again
    // afterwards. It is still null, and so is the result, if that did not happen.
    if (authenticators[auth] == nullptr)
        ieee80211_load_module(auth_modnames[auth]);
    return authenticators[auth];
}

// Fills the 802.1X and WPA slots with a record that has no hooks. A later lookup then finds them
// occupied and does not load wlan_xauth.
void ieee80211_external_auth_setup(void)
{
    ieee80211_authenticator_register(IEEE80211_AUTH_8021X, &auth_external);
    ieee80211_authenticator_register(IEEE80211_AUTH_WPA, &auth_external);
}

void ieee80211_aclator_register(const struct ieee80211_aclator *acl)
{
    printf("wlan: %s acl policy registered\n", acl->iac_name);
    acl_policy = acl;
}

void ieee80211_aclator_unregister(const struct ieee80211_aclator *acl)
{
    // Only the policy in force is cleared, so a late unregister by a replaced policy does not
    // remove its successor.
    if (acl_policy == acl)
        acl_policy = nullptr;
    printf("wlan: %s acl policy unregistered\n", acl->iac_name);
}

// Tries the module once per call while no policy is registered. A registered policy of another
// name yields null rather than a load.
const struct ieee80211_aclator *ieee80211_aclator_get(const char *name)
{
    if (acl_policy == nullptr)
        ieee80211_load_module("wlan_acl");
    return acl_policy != nullptr && std::strcmp(acl_policy->iac_name, name) == 0 ? acl_policy : nullptr;
}

// Default for ic_newstate. The new state is stored before the handlers run, so frames and
// callbacks they trigger already see it, and enter_auth can put the old one back. arg is passed on
// to the handlers that use it. An invalid transition is only logged; the result is 0 in each case.
int ieee80211_newstate(struct ieee80211com *ic, enum ieee80211_state nstate, int arg)
{
    int ostate = ic->ic_state;
    if (ieee80211_debug_on(ic, IEEE80211_MSG_STATE))
        ieee80211_note(ic, "%s: %s -> %s\n", __func__, ieee80211_state_name[ostate], ieee80211_state_name[nstate]);
    ic->ic_state = nstate;
    switch (nstate) {
    case IEEE80211_S_INIT:
        enter_init(ic, ostate);
        // Detached after enter_init, so the authenticator is still attached while stations are
        // being told to leave.
        if (ic->ic_auth != nullptr && ic->ic_auth->ia_detach != nullptr)
            ic->ic_auth->ia_detach(ic);
        break;
    case IEEE80211_S_SCAN:
        enter_scan(ic, ostate, arg);
        break;
    case IEEE80211_S_AUTH:
        enter_auth(ic, ostate, arg);
        break;
    case IEEE80211_S_ASSOC:
        enter_assoc(ic, ostate);
        break;
    case IEEE80211_S_RUN:
        enter_run(ic, ostate, arg);
        break;
    }
    return 0;
}

// Beacons are expected to be missed during a scan, so those are ignored. With the default
// ic_bmiss_max of 2, the first miss makes the count 1 and sends a probe request to the access
// point; the second makes it 2, clears the count and starts a rescan.
void ieee80211_beacon_miss(struct ieee80211com *ic)
{
    if (ic->ic_flags & IEEE80211_F_SCAN)
        return;
    if (ieee80211_debug_on(ic, IEEE80211_MSG_STATE | IEEE80211_MSG_DEBUG))
        ieee80211_note(ic, "%s\n", "beacon miss");
    if (ic->ic_opmode != IEEE80211_M_STA || ic->ic_state != IEEE80211_S_RUN)
        return;
    struct ieee80211_node *bss = ic->ic_bss;
    if (++ic->ic_bmiss_count < ic->ic_bmiss_max) {
        ieee80211_send_probereq(bss, ic->ic_myaddr, bss->ni_bssid, bss->ni_bssid, bss->ni_essid, bss->ni_esslen,
                                ic->ic_opt_ie, ic->ic_opt_ie_len);
        return;
    }
    ic->ic_bmiss_count = 0;
    ic->ic_newstate(ic, IEEE80211_S_SCAN, 0);
}

void ieee80211_set_shortslottime(struct ieee80211com *ic, int onoff)
{
    if (onoff)
        ic->ic_flags |= IEEE80211_F_SHSLOT;
    else
        ic->ic_flags &= ~IEEE80211_F_SHSLOT;
    if (ic->ic_updateslot != nullptr)
        ic->ic_updateslot(ic->ic_ifp);
}

void ieee80211_reset_erp(struct ieee80211com *ic)
{
    ic->ic_flags &= ~IEEE80211_F_USEPROT;
    ic->ic_nonerpsta = 0;
    ic->ic_longslotsta = 0;
    // 11a has only the short slot. In 11g just an access point with the capability starts with it;
    // a station starts with the long slot.
    bool shslot = ic->ic_curmode == IEEE80211_MODE_11A ||
                  (ic->ic_curmode == IEEE80211_MODE_11G && ic->ic_opmode == IEEE80211_M_HOSTAP &&
                   (ic->ic_caps & IEEE80211_C_SHSLOT));
    ieee80211_set_shortslottime(ic, shslot);
    // 11a has no long preamble, so it counts as short whatever the capabilities say. The two flags
    // are kept opposite to each other.
    if (ic->ic_curmode == IEEE80211_MODE_11A || (ic->ic_caps & IEEE80211_C_SHPREAMBLE)) {
        ic->ic_flags |= IEEE80211_F_SHPREAMBLE;
        ic->ic_flags &= ~IEEE80211_F_USEBARKER;
    } else {
        ic->ic_flags &= ~IEEE80211_F_SHPREAMBLE;
        ic->ic_flags |= IEEE80211_F_USEBARKER;
    }
}

// Needs the set in ascending order, ignoring the basic flag: the search for a rate gives up at the
// first larger one. For 2, 4, 11, 12, 18, 24, 36 the search for 22 meets 24 and the result is 0.
// Each wanted rate is searched from the start, so the order of kErpRates does not matter.
int ieee80211_iserp_rateset(struct ieee80211com *, const struct ieee80211_rateset *rs)
{
    if (rs->rs_nrates < sizeof kErpRates)
        return 0;
    for (uint8_t want : kErpRates) {
        bool met = false;
        for (int j = 0; j < rs->rs_nrates && !met; j++) {
            uint8_t r = rs->rs_rates[j] & IEEE80211_RATE_VAL;
            if (r == want)
                met = true;
            else if (r > want)
                return 0;
        }
        if (!met)
            return 0;
    }
    return 1;
}

// Old basic flags are stripped before the row is applied, so the result depends on the mode alone.
// With the row {2, 4}, a set 2, 4, 11, 22 that came in fully flagged keeps the flag only on 2 and
// 4.
void ieee80211_set11gbasicrates(struct ieee80211_rateset *rs, int mode)
{
    if (mode < 0 || mode >= IEEE80211_MODE_MAX || kBasic[mode].n == 0 || rs->rs_nrates == 0)
        return;
    for (int i = 0; i < rs->rs_nrates; i++) {
        rs->rs_rates[i] &= IEEE80211_RATE_VAL;
        for (int j = 0; j < kBasic[mode].n; j++)
            if (rs->rs_rates[i] == kBasic[mode].rates[j]) {
                rs->rs_rates[i] |= IEEE80211_RATE_BASIC;
                break;
            }
    }
}

// Loads the configured parameters from the tables. The channel set steers our own transmissions,
// the BSS set is what stations are told; they differ only on an access point.
void ieee80211_wme_initparams(struct ieee80211com *ic)
{
    if (!(ic->ic_caps & IEEE80211_C_WME))
        return;
    struct ieee80211_wme_state *wme = &ic->ic_wme;
    int g = mode_group(ic->ic_curmode);
    for (int ac = 0; ac < WME_NUM_AC; ac++) {
        const wme_row &own = ac == WME_AC_BK ? kAdvertised[ac][g] : kOwn[ac][g];
        const wme_row &adv = kAdvertised[ac][g];
        struct wmeParams *chan = &wme->wme_wmeChanParams.cap_wmeParams[ac];
        struct wmeParams *bss = &wme->wme_wmeBssChanParams.cap_wmeParams[ac];
        set_params(chan, ic->ic_opmode == IEEE80211_M_HOSTAP ? own : adv);
        set_params(bss, adv);
        note_params(ic, __func__, "chan", ac, chan);
        note_params(ic, __func__, " bss", ac, bss);
    }
    if (ic->ic_bss != nullptr) {
        // A beacon interval of 100 gives a threshold of 10. Before a BSS exists the tables are
        // loaded, but nothing is derived from them or passed to the driver.
        wme->wme_hipri_switch_thresh = ic->ic_bss->ni_intval / 10u;
        ieee80211_wme_updateparams(ic);
    }
}

// Caller holds the beacon lock. The effective sets are rebuilt from the configured ones on each
// call, so the overrides below disappear once their condition no longer holds. The admission bit
// is not copied.
void ieee80211_wme_updateparams_locked(struct ieee80211com *ic)
{
    struct ieee80211_wme_state *wme = &ic->ic_wme;
    for (int ac = 0; ac < WME_NUM_AC; ac++) {
        const struct wmeParams *src = &wme->wme_wmeChanParams.cap_wmeParams[ac];
        struct wmeParams *dst = &wme->wme_chanParams.cap_wmeParams[ac];
        dst->wmep_aifsn = src->wmep_aifsn;
        dst->wmep_logcwmin = src->wmep_logcwmin;
        dst->wmep_logcwmax = src->wmep_logcwmax;
        dst->wmep_txopLimit = src->wmep_txopLimit;
        src = &wme->wme_wmeBssChanParams.cap_wmeParams[ac];
        dst = &wme->wme_bssChanParams.cap_wmeParams[ac];
        dst->wmep_aifsn = src->wmep_aifsn;
        dst->wmep_logcwmin = src->wmep_logcwmin;
        dst->wmep_logcwmax = src->wmep_logcwmax;
        dst->wmep_txopLimit = src->wmep_txopLimit;
    }
    bool aggressive = (wme->wme_flags & WME_F_AGGRMODE) != 0;
    bool hostap = ic->ic_opmode == IEEE80211_M_HOSTAP;
    bool bss_qos = ic->ic_bss != nullptr && (ic->ic_bss->ni_flags & IEEE80211_NODE_QOS);
    // BE gets the non-aggressive row on an access point without aggressive mode, on any other mode
    // whose BSS lacks QoS, and whenever WME is off.
    if ((hostap && !aggressive) || (!hostap && !bss_qos) || !(ic->ic_flags & IEEE80211_F_WME)) {
        const wme_row &r = kNonAggressiveBE[mode_group(ic->ic_curmode)];
        uint8_t txop = (ic->ic_caps & IEEE80211_C_BURST) ? r.txop : 0;
        for (struct wmeParams *p : {&wme->wme_chanParams.cap_wmeParams[WME_AC_BE],
                                    &wme->wme_bssChanParams.cap_wmeParams[WME_AC_BE]}) {
            p->wmep_aifsn = r.aifsn;
            p->wmep_logcwmin = r.logcwmin;
            p->wmep_logcwmax = r.logcwmax;
            p->wmep_txopLimit = txop;
        }
        note_params(ic, __func__, "", WME_AC_BE, &wme->wme_chanParams.cap_wmeParams[WME_AC_BE]);
    }
    if (hostap) {
        // With fewer than two stations there is little contention, so a smaller initial window
        // costs few collisions: exponent 3 is 7 slots against 15 for 4. It must follow the
        // override above, which would otherwise overwrite it.
        if (ic->ic_sta_assoc < 2 && !aggressive) {
            uint8_t cw = kLogCwMin[ic->ic_curmode];
            wme->wme_chanParams.cap_wmeParams[WME_AC_BE].wmep_logcwmin = cw;
            wme->wme_bssChanParams.cap_wmeParams[WME_AC_BE].wmep_logcwmin = cw;
            if (ieee80211_debug_on(ic, IEEE80211_MSG_WME))
                ieee80211_note(ic, "%s: %s log2(cwmin) %u\n", __func__, ieee80211_wme_acnames[WME_AC_BE], cw);
        }
        // Stations compare this count with the last one they saw to notice new parameters, so it
        // changes on each update and wraps under the mask. The flag asks for the beacon's copy to
        // be refreshed.
        wme->wme_bssChanParams.cap_info = static_cast<uint8_t>((wme->wme_bssChanParams.cap_info + 1) & WME_QOSINFO_COUNT);
        ic->ic_flags |= IEEE80211_F_WMEUPDATE;
    }
    // The driver hook comes last so that it reads the final values.
    if (wme->wme_update != nullptr)
        wme->wme_update(ic);
    if (ieee80211_debug_on(ic, IEEE80211_MSG_WME))
        ieee80211_note(ic, "%s: WME params updated, cap_info 0x%x\n", __func__,
                       ic->ic_opmode == IEEE80211_M_STA ? wme->wme_wmeChanParams.cap_info
                                                        : wme->wme_bssChanParams.cap_info);
}

void ieee80211_wme_updateparams(struct ieee80211com *ic)
{
    if (!(ic->ic_caps & IEEE80211_C_WME))
        return;
    ieee80211_beacon_lock(ic);
    ieee80211_wme_updateparams_locked(ic);
    ieee80211_beacon_unlock(ic);
}

// Reconciles a node's rates with ours in one pass that can sort, negotiate and delete, as flags
// ask. Success returns the last supported rate without the basic flag and leaves its index in
// ni_txrate; failure returns the last rate examined with the basic flag set, so callers test that
// bit. With ours 2, 4, 11, 22 and all steps on, a peer's 22, 4, 36 becomes 4, 22, and the result
// is 22 with ni_txrate 1.
int ieee80211_fix_rate(struct ieee80211_node *ni, int flags)
{
    struct ieee80211com *ic = ni->ni_ic;
    const struct ieee80211_rateset *srs =
        &ic->ic_sup_rates[ni->ni_chan != IEEE80211_CHAN_ANYC ? ieee80211_chan2mode(ic, ni->ni_chan) : ic->ic_curmode];
    struct ieee80211_rateset *nrs = &ni->ni_rates;
    if (nrs->rs_nrates > IEEE80211_RATE_MAXSIZE)
        nrs->rs_nrates = IEEE80211_RATE_MAXSIZE;
    int fixed = -1;
    // Without a fixed rate the check is dropped; otherwise -1 would be used as an index below.
    if (ic->ic_fixed_rate == -1)
        flags &= ~IEEE80211_F_DOFRATE;
    else
        fixed = ic->ic_sup_rates[ic->ic_curmode].rs_rates[ic->ic_fixed_rate] & IEEE80211_RATE_VAL;
    bool fixed_seen = false;
    int okrate = 0, badrate = 0, errors = 0;
    int i = 0;
    while (i < nrs->rs_nrates) {
        // One step of a selection sort: the smallest remaining rate moves to position i. Entries
        // before i are final, so an index already saved in ni_txrate stays correct.
        if (flags & IEEE80211_F_DOSORT) {
            int least = i;
            for (int j = i + 1; j < nrs->rs_nrates; j++)
                if ((nrs->rs_rates[j] & IEEE80211_RATE_VAL) < (nrs->rs_rates[least] & IEEE80211_RATE_VAL))
                    least = j;
            uint8_t t = nrs->rs_rates[i];
            nrs->rs_rates[i] = nrs->rs_rates[least];
            nrs->rs_rates[least] = t;
        }
        int r = nrs->rs_rates[i] & IEEE80211_RATE_VAL;
        badrate = r;
        if ((flags & IEEE80211_F_DOFRATE) && r == fixed)
            fixed_seen = true;
        bool unsupported = false;
        if (flags & IEEE80211_F_DONEGO) {
            int j = 0;
            while (j < srs->rs_nrates && (srs->rs_rates[j] & IEEE80211_RATE_VAL) != r)
                j++;
            // Taking our own byte replaces the peer's basic flag with ours.
            if (j < srs->rs_nrates)
                nrs->rs_rates[i] = srs->rs_rates[j];
            else {
                unsupported = true;
                // A rate that a station marks as basic but we lack counts as an error on an access
                // point, and the whole negotiation then fails even if other rates match.
                if (ic->ic_opmode == IEEE80211_M_HOSTAP && (nrs->rs_rates[i] & IEEE80211_RATE_BASIC))
                    errors++;
            }
        }
        if (unsupported && (flags & IEEE80211_F_DODEL)) {
            nrs->rs_nrates--;
            // Closes the gap: deleting index 1 of 4 lowers the count to 3 and moves 2 bytes. The
            // loop continues without advancing i, since the next rate now sits there.
            std::memmove(&nrs->rs_rates[i], &nrs->rs_rates[i + 1], static_cast<size_t>(nrs->rs_nrates - i));
            nrs->rs_rates[nrs->rs_nrates] = 0;
            continue;
        }
        if (!unsupported) {
            okrate = nrs->rs_rates[i];
            ni->ni_txrate = i;
        }
        i++;
    }
    // okrate is still 0 when the set was empty or nothing matched.
    if (okrate == 0 || errors != 0 || ((flags & IEEE80211_F_DOFRATE) && !fixed_seen))
        return badrate | IEEE80211_RATE_BASIC;
    return okrate & IEEE80211_RATE_VAL;
}

// Prints the name in quotes if each byte is printable ASCII, otherwise the whole of it in hex:
// bytes 61 07 give 0x6107. An empty name prints as a pair of quotes.
void ieee80211_print_essid(const uint8_t *essid, int len)
{
    if (len > IEEE80211_NWID_LEN)
        len = IEEE80211_NWID_LEN;
    if (len < 0)
        len = 0;
    bool printable = true;
    for (int i = 0; i < len; i++)
        if (essid[i] < 0x20 || essid[i] > 0x7e)
            printable = false;
    // Sized for the hex form: two digits per byte, the 0x prefix and the terminator.
    char buf[2 * IEEE80211_NWID_LEN + 3];
    if (printable) {
        std::snprintf(buf, sizeof buf, "\"%.*s\"", len, reinterpret_cast<const char *>(essid));
    } else {
        int n = std::snprintf(buf, sizeof buf, "0x");
        for (int i = 0; i < len; i++)
            n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "%02x", essid[i]);
    }
    printf("%s", buf);
}

// Prints a summary line, then the bytes in hex. Frames shorter than the basic header are ignored,
// and a negative rate or rssi is left out of the summary.
void ieee80211_dump_pkt(const uint8_t *buf, int len, int rate, int rssi)
{
    if (len < IEEE80211_HDR_LEN)
        return;
    const uint8_t *a1 = buf + IEEE80211_ADDR1_OFF, *a2 = buf + IEEE80211_ADDR2_OFF, *a3 = buf + IEEE80211_ADDR3_OFF;
    line_buf lb;
    // Aliases for the builder's buffer and length, because the hex dump at the end reuses both.
    char (&line)[512] = lb.buf;
    int &n = lb.n;
    auto add = [&lb](const char *text) { lb.add("%s", text); };
    char t1[18], t2[18], t3[18], t4[18];
    ether_snprintf(t1, sizeof t1, a1);
    ether_snprintf(t2, sizeof t2, a2);
    ether_snprintf(t3, sizeof t3, a3);
    // The direction bits decide which address field holds source, destination and BSSID. With both
    // bits set there is a fourth address, read only if the frame is long enough to hold it.
    switch (ieee80211_fc_dir(buf)) {
    case IEEE80211_FC1_DIR_NODS:
        lb.add("NODS %s->%s(%s)", t2, t1, t3);
        break;
    case IEEE80211_FC1_DIR_TODS:
        lb.add("TODS %s->%s(%s)", t2, t3, t1);
        break;
    case IEEE80211_FC1_DIR_FROMDS:
        lb.add("FRDS %s->%s(%s)", t3, t1, t2);
        break;
    default:
        if (len >= IEEE80211_HDR4_LEN) {
            ether_snprintf(t4, sizeof t4, buf + IEEE80211_ADDR4_OFF);
            lb.add("DSDS %s->%s(%s->%s)", t4, t3, t2, t1);
        }
        break;
    }
    static const char *const mgt_names[16] = {"assoc_req", "assoc_resp", "reassoc_req", "reassoc_resp",
                                              "probe_req", "probe_resp", "reserved#6",  "reserved#7",
                                              "beacon",    "atim",       "disassoc",    "auth",
                                              "deauth",    "action",     "reserved#14", "reserved#15"};
    switch (ieee80211_fc_type(buf)) {
    case IEEE80211_FC0_TYPE_MGT:
        // The subtype is the top four bits of the first byte, so the result stays within the 16
        // names; a beacon starts with 0x80 and gives index 8.
        lb.add(" %s", mgt_names[buf[0] >> IEEE80211_FC0_SUBTYPE_SHIFT]);
        break;
    case IEEE80211_FC0_TYPE_DATA:
        add(" data");
        break;
    default:
        lb.add(" type#%d", ieee80211_fc_type(buf));
        break;
    }
    // The IV takes three bytes after the header and the key id sits in the top bits of the fourth,
    // so four more bytes must be present.
    if ((buf[1] & IEEE80211_FC1_PROTECTED) && len >= IEEE80211_HDR_LEN + 4) {
        add(" WEP [IV");
        for (int i = 0; i < 3; i++)
            lb.add(" %.02x", buf[IEEE80211_HDR_LEN + i]);
        lb.add(" KID %u]", buf[IEEE80211_HDR_LEN + 3] >> IEEE80211_KEYID_SHIFT);
    }
    if (rate >= 0)
        lb.add(" %dM", rate / 2);
    if (rssi >= 0)
        lb.add(" +%d", rssi);
    printf("%s\n", line);
    if (len > 0) {
        n = 0;
        // A round writes at most a space, two digits and the terminator, hence the margin of 4.
        // Output is cut after 204 bytes of the frame, when n reaches 509.
        for (int i = 0; i < len && n < static_cast<int>(sizeof line) - 4; i++) {
            if ((i & 1) == 0 && i != 0)
                line[n++] = ' ';
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02x", buf[i]);
        }
        printf("%s\n", line);
    }
}

}  // extern "C"
