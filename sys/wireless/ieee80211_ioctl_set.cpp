// The 802.11 set request: one setting per request type, its value checked, with the result
// telling the driver when the device must be re-initialised (ENETRESET).
#include <algorithm>
#include <cstring>

#include "sys/mem/malloc.h"
#include "sys/wireless/ieee80211_ioctl_impl.h"
#include "sys/wireless/ieee80211_proto.h"

namespace ieee80211_ioc {

namespace {

// Tests F_WPA as a mask over the version bits F_WPA1 and F_WPA2 that the WPA request sets, so
// either version alone counts as on.
bool wpa_on(const struct ieee80211com *ic)
{
    return (ic->ic_flags & IEEE80211_F_WPA) != 0;
}
// For settings of the BSS node's RSN record, which are stored even while WPA is off. With WPA off
// the result is 0, since the WPA request that turns it on asks for its own restart.
int restart_with_wpa(struct ieee80211com *ic)
{
    return wpa_on(ic) ? restart_if_up(ic) : 0;
}

void set_flag(struct ieee80211com *ic, uint32_t flag, bool on)
{
    if (on)
        ic->ic_flags |= flag;
    else
        ic->ic_flags &= ~flag;
}

// A record of exactly `len` bytes in the request's data.
template <typename T>
int read_record(const struct ieee80211req *req, T *rec)
{
    // The size must match exactly, so the copy fills the whole record and the caller never reads
    // an unset field. A negative i_len fails the same test.
    if (req->i_len != static_cast<int16_t>(sizeof(T)))
        return EINVAL;
    return copy_in(req->i_data, rec, sizeof(T));
}

int set_ssid(struct ieee80211com *ic, const struct ieee80211req *req)
{
    // The sign is checked before the length is cast to size_t, where a negative value would become
    // a huge one. Length 0 passes and leaves an empty desired SSID.
    if (req->i_val != 0 || req->i_len < 0 || req->i_len > IEEE80211_NWID_LEN)
        return EINVAL;
    // Zero-filled because the whole array is copied below: going from a 12-byte SSID to a 3-byte
    // one also clears bytes 3 to 11 of the old name. Reading into a local first keeps the old SSID
    // if the copy fails.
    uint8_t ssid[IEEE80211_NWID_LEN] = {};
    if (int err = copy_in(req->i_data, ssid, static_cast<size_t>(req->i_len)))
        return err;
    std::memcpy(ic->ic_des_essid, ssid, sizeof ssid);
    ic->ic_des_esslen = req->i_len;
    return restart_if_up(ic);
}

// Three modes are coded in two flags: off clears both, on sets both, and mixed sets PRIVACY but
// clears DROPUNENC, so that unencrypted frames are still accepted.
int set_wep(struct ieee80211com *ic, const struct ieee80211req *req)
{
    switch (req->i_val) {
    case IEEE80211_WEP_OFF:
        ic->ic_flags &= ~(IEEE80211_F_PRIVACY | IEEE80211_F_DROPUNENC);
        break;
    case IEEE80211_WEP_ON:
        ic->ic_flags |= IEEE80211_F_PRIVACY | IEEE80211_F_DROPUNENC;
        break;
    case IEEE80211_WEP_MIXED:
        ic->ic_flags = (ic->ic_flags | IEEE80211_F_PRIVACY) & ~IEEE80211_F_DROPUNENC;
        break;
    default:
        return EINVAL;
    }
    return restart_if_up(ic);
}

int set_wepkey(struct ieee80211com *ic, const struct ieee80211req *req)
{
    int kid = req->i_val;
    if (kid < 0 || kid >= IEEE80211_WEP_NKID || req->i_len < 0 || req->i_len > IEEE80211_KEYBUF_SIZE)
        return EINVAL;
    // An empty key means delete the slot; this path asks for no restart.
    if (req->i_len == 0) {
        ieee80211_crypto_delkey(ic, &ic->ic_nw_keys[kid]);
        return 0;
    }
    uint8_t key[IEEE80211_KEYBUF_SIZE];
    if (int err = copy_in(req->i_data, key, static_cast<size_t>(req->i_len)))
        return err;
    // The update bracket must be closed on failure too, so the result of load_wep_key is held in
    // err and returned only after the end call and the wipe.
    ic->ic_crypto_key_update_begin(ic);
    int err = load_wep_key(ic, kid, key, req->i_len);
    ic->ic_crypto_key_update_end(ic);
    // A plain memset of an array about to go out of scope could be optimised away, leaving the key
    // on the stack.
    explicit_bzero(key, sizeof key);
    return err != 0 ? err : restart_if_up(ic);
}

int set_authmode(struct ieee80211com *ic, int mode)
{
    if (mode < IEEE80211_AUTH_OPEN || mode > IEEE80211_AUTH_WPA)
        return EINVAL;
    // Looked up before any flag changes, so an unregistered mode leaves the state untouched, and
    // before the switch rewrites mode, so WPA keeps the authenticator registered for WPA.
    const struct ieee80211_authenticator *auth = ieee80211_authenticator_get(mode);
    if (auth == nullptr)
        return EINVAL;
    switch (mode) {
    case IEEE80211_AUTH_OPEN:
        ic->ic_flags &= ~(IEEE80211_F_WPA | IEEE80211_F_PRIVACY);
        break;
    case IEEE80211_AUTH_SHARED:
    case IEEE80211_AUTH_8021X:
        ic->ic_flags = (ic->ic_flags & ~IEEE80211_F_WPA) | IEEE80211_F_PRIVACY;
        break;
    // PRIVACY stays as it was here, unlike in the other modes, which set or clear it.
    case IEEE80211_AUTH_AUTO:
        ic->ic_flags &= ~IEEE80211_F_WPA;
        break;
    // The node is given 802.1X as its mode while ic_auth holds the WPA authenticator. F_WPA is not
    // set here: the version bits come from the WPA request.
    case IEEE80211_AUTH_WPA:
        ic->ic_flags |= IEEE80211_F_PRIVACY;
        mode = IEEE80211_AUTH_8021X;
        break;
    }
    ic->ic_bss->ni_authmode = static_cast<uint8_t>(mode);
    ic->ic_auth = auth;
    return restart_if_up(ic);
}

int set_chan(struct ieee80211com *ic, unsigned chan)
{
    struct ieee80211_channel *c;
    // Channel 0 is another way to say any: it becomes the any value before the lookup. Nothing has
    // been stored yet, so a channel that is refused changes nothing.
    if (int err = pick_channel(ic, chan == 0 ? IEEE80211_CHAN_ANY_IOC : chan, &c))
        return err;
    ic->ic_des_chan = c;
    if (c != IEEE80211_CHAN_ANYC)
        ic->ic_ibss_chan = c;
    // Decides whether the new choice needs action now. Before a BSS is joined it does; later it
    // does only for a specific channel other than the current one with no scan under way. Running
    // on channel 6, a request for 11 goes on to the restart, while 6 or any is just remembered and
    // returns 0.
    bool idle = ic->ic_state == IEEE80211_S_INIT || ic->ic_state == IEEE80211_S_SCAN;
    bool elsewhere = c != IEEE80211_CHAN_ANYC && c != ic->ic_curchan && !(ic->ic_flags & IEEE80211_F_SCAN);
    if (!idle && !elsewhere)
        return 0;
    // Monitor mode retunes through a device reset instead of ENETRESET. The current channel is
    // changed first, so it is already the new one when ic_reset runs.
    if (ic->ic_opmode == IEEE80211_M_MONITOR) {
        if (c != IEEE80211_CHAN_ANYC)
            ic->ic_curchan = c;
        return reset_if_up(ic);
    }
    return restart_if_up(ic);
}

int set_powersave(struct ieee80211com *ic, int val)
{
    if (val != 0 && val != 1)
        return EINVAL;
    // The capability is needed only to turn power save on; turning it off is accepted on any
    // device.
    if (val == 1 && !(ic->ic_caps & IEEE80211_C_PMGT))
        return EINVAL;
    // No change means no restart, so repeating a request does not disturb a running interface.
    if ((val == 1) == ((ic->ic_flags & IEEE80211_F_PMGTON) != 0))
        return 0;
    set_flag(ic, IEEE80211_F_PMGTON, val == 1);
    return restart_if_up(ic);
}

// The node a key request addresses: in station mode the access point (the MAC must be its
// BSSID), otherwise a station of the table. A reference.
int keyed_node(struct ieee80211com *ic, const uint8_t *mac, struct ieee80211_node **out)
{
    // The BSS node gets a reference of its own, so a caller releases the result the same way in
    // either mode. On an error no reference is held.
    if (ic->ic_opmode == IEEE80211_M_STA) {
        if (!IEEE80211_ADDR_EQ(mac, ic->ic_bss->ni_bssid))
            return EADDRNOTAVAIL;
        *out = ieee80211_ref_node(ic->ic_bss);
        return 0;
    }
    *out = ieee80211_find_node(&ic->ic_sta, mac);
    return *out != nullptr ? 0 : ENOENT;
}

// Installs a pairwise key in a node or a group key in a global slot. After the record is read,
// failures are collected in error instead of returned, so that every later outcome reaches the
// release of the node and the wipe of the key material at the end.
int set_key(struct ieee80211com *ic, const struct ieee80211req *req)
{
    struct ieee80211req_key ik;
    if (int err = read_record(req, &ik))
        return err;
    int error = 0;
    if (ik.ik_keylen > sizeof ik.ik_keydata)
        error = E2BIG;
    struct ieee80211_node *ni = nullptr;
    struct ieee80211_key *wk = nullptr;
    // A pairwise key must carry exactly the transmit and receive flags; adding the default flag is
    // refused too. The key then lives in the node, whose reference is held until the install is
    // done.
    if (error == 0 && ik.ik_keyix == IEEE80211_KEYIX_PAIRWISE) {
        if (ik.ik_flags != (IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV))
            error = EINVAL;
        else if ((error = keyed_node(ic, ik.ik_macaddr, &ni)) == 0)
            wk = &ni->ni_ucastkey;
    } else if (error == 0) {
        if (ik.ik_keyix >= IEEE80211_WEP_NKID)
            error = EINVAL;
        else
            wk = &ic->ic_nw_keys[ik.ik_keyix];
    }
    if (error == 0) {
        // The order matters: newkey prepares the slot for the cipher, the contents are filled in,
        // and setkey then installs the finished key. The bracket covers all three steps and is
        // closed on failure as well.
        ic->ic_crypto_key_update_begin(ic);
        if (!ieee80211_crypto_newkey(ic, ik.ik_type, ik.ik_flags, wk))
            error = ENXIO;
        else {
            // A longer length is cut to KEYBUF_SIZE, but the memcpy below takes sizeof wk_key
            // bytes whatever the length says, so what follows the key proper is copied too.
            wk->wk_keylen = static_cast<uint8_t>(std::min<int>(ik.ik_keylen, IEEE80211_KEYBUF_SIZE));
            // The request carries one receive counter, which seeds every entry of the array; the
            // transmit counter restarts at 0.
            for (auto &rsc : wk->wk_keyrsc)
                rsc = ik.ik_keyrsc;
            wk->wk_keytsc = 0;
            std::memcpy(wk->wk_key, ik.ik_keydata, sizeof wk->wk_key);
            // A pairwise key is installed under its node's address, a group key under the address
            // in the request. The default transmit key moves only after a successful install, and
            // only to a global slot.
            if (!ieee80211_crypto_setkey(ic, wk, ni != nullptr ? ni->ni_macaddr : ik.ik_macaddr))
                error = EIO;
            else if ((ik.ik_flags & IEEE80211_KEY_DEFAULT) && ni == nullptr)
                ic->ic_def_txkey = ik.ik_keyix;
        }
        ic->ic_crypto_key_update_end(ic);
    }
    if (ni != nullptr)
        ieee80211_free_node(ni);
    explicit_bzero(&ik, sizeof ik);
    return error;
}

int delete_key(struct ieee80211com *ic, const struct ieee80211req *req)
{
    struct ieee80211req_del_key dk;
    if (int err = read_record(req, &dk))
        return err;
    // Index 0xff selects the pairwise key of the node named by the MAC; other values must be a
    // global slot. The node's reference is dropped once its key is gone.
    if (dk.idk_keyix == 0xff) {
        struct ieee80211_node *ni;
        if (int err = keyed_node(ic, dk.idk_macaddr, &ni))
            return err;
        ieee80211_node_delucastkey(ni);
        ieee80211_free_node(ni);
        return 0;
    }
    if (dk.idk_keyix >= IEEE80211_WEP_NKID)
        return EINVAL;
    ieee80211_crypto_delkey(ic, &ic->ic_nw_keys[dk.idk_keyix]);
    return 0;
}

// What station_leaves needs from the request, passed through the single void pointer of the node
// iterator. It lives on the stack of mlme.
struct mlme_leave {
    int op;
    int reason;
};

void station_leaves(void *arg, struct ieee80211_node *ni)
{
    const auto *ml = static_cast<const mlme_leave *>(arg);
    struct ieee80211com *ic = ni->ni_ic;
    // The access point's own node is skipped, so a leave for all stations does not remove the BSS
    // itself.
    if (ni == ic->ic_bss)
        return;
    // The frame is sent before ieee80211_node_leave, while the station still has its association.
    // A station without an association ID gets no frame but is removed all the same.
    if (ni->ni_associd != 0)
        ic->ic_send_mgmt(
            ic, ni, ml->op == IEEE80211_MLME_DEAUTH ? IEEE80211_FC0_SUBTYPE_DEAUTH : IEEE80211_FC0_SUBTYPE_DISASSOC,
            ml->reason);
    ieee80211_node_leave(ic, ni);
}

// Station management by operation. Association applies to station mode and authorisation to an
// access point; a leave works in both, but by different means.
int mlme(struct ieee80211com *ic, const struct ieee80211req *req)
{
    struct ieee80211req_mlme m;
    if (int err = read_record(req, &m))
        return err;
    static const uint8_t bcast[IEEE80211_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    switch (m.im_op) {
    case IEEE80211_MLME_ASSOC: {
        if (ic->ic_opmode != IEEE80211_M_STA || m.im_ssid_len > IEEE80211_NWID_LEN)
            return EINVAL;
        // Without an SSID the scan table is searched by address alone; with one, both must match,
        // which tells apart networks that share an address.
        struct ieee80211_node *ni =
            m.im_ssid_len == 0 ? ieee80211_find_node(&ic->ic_scan, m.im_macaddr)
                               : ieee80211_find_node_with_ssid(&ic->ic_scan, m.im_macaddr, m.im_ssid_len, m.im_ssid);
        if (ni == nullptr)
            return EINVAL;
        // The reference from the lookup is released here only when the join fails; on success it
        // stays with the join.
        if (!ieee80211_sta_join(ic, ni)) {
            ieee80211_free_node(ni);
            return EINVAL;
        }
        return 0;
    }
    case IEEE80211_MLME_DISASSOC:
    case IEEE80211_MLME_DEAUTH: {
        // A station has one association to end, so leaving is a change of state to INIT with the
        // reason; the address in the request is not looked at.
        if (ic->ic_opmode == IEEE80211_M_STA) {
            ic->ic_newstate(ic, IEEE80211_S_INIT, m.im_reason);
            return 0;
        }
        if (ic->ic_opmode != IEEE80211_M_HOSTAP)
            return EINVAL;
        mlme_leave ml = {m.im_op, m.im_reason};
        // The broadcast address applies the leave to the whole table. A single station goes
        // through the same callback, with its reference held across the call.
        if (IEEE80211_ADDR_EQ(m.im_macaddr, bcast)) {
            ieee80211_iterate_nodes(&ic->ic_sta, station_leaves, &ml);
            return 0;
        }
        struct ieee80211_node *ni = ieee80211_find_node(&ic->ic_sta, m.im_macaddr);
        if (ni == nullptr)
            return EINVAL;
        station_leaves(&ml, ni);
        ieee80211_free_node(ni);
        return 0;
    }
    case IEEE80211_MLME_AUTHORIZE:
    case IEEE80211_MLME_UNAUTHORIZE: {
        if (ic->ic_opmode != IEEE80211_M_HOSTAP)
            return EINVAL;
        struct ieee80211_node *ni = ieee80211_find_node(&ic->ic_sta, m.im_macaddr);
        if (ni == nullptr)
            return EINVAL;
        if (m.im_op == IEEE80211_MLME_AUTHORIZE)
            ieee80211_node_authorize(ni);
        else
            ieee80211_node_unauthorize(ni);
        ieee80211_free_node(ni);
        return 0;
    }
    default:
        return EINVAL;
    }
}

// Replaces the optional information element. The new buffer is filled before the old one is freed,
// so a failed allocation or copy keeps the old element. Length 0 stores a null pointer and length
// 0, which removes it.
int set_optie(struct ieee80211com *ic, const struct ieee80211req *req)
{
    if (ic->ic_opmode != IEEE80211_M_STA || req->i_len < 0 || req->i_len > 256)
        return EINVAL;
    uint8_t *ie = nullptr;
    if (req->i_len > 0) {
        ie = static_cast<uint8_t *>(malloc_bsd(static_cast<size_t>(req->i_len), M_DEVBUF, 0));
        if (ie == nullptr)
            return ENOMEM;
        if (int err = copy_in(req->i_data, ie, static_cast<size_t>(req->i_len))) {
            free_bsd(ie, M_DEVBUF);
            return err;
        }
    }
    if (ic->ic_opt_ie != nullptr)
        free_bsd(ic->ic_opt_ie, M_DEVBUF);
    ic->ic_opt_ie = ie;
    ic->ic_opt_ie_len = static_cast<uint16_t>(req->i_len);
    return 0;
}

int set_chanlist(struct ieee80211com *ic, const struct ieee80211req *req)
{
    if (req->i_len != IEEE80211_CHAN_BYTES)
        return EINVAL;
    uint8_t asked[IEEE80211_CHAN_BYTES];
    if (int err = copy_in(req->i_data, asked, sizeof asked))
        return err;
    uint8_t active[IEEE80211_CHAN_BYTES] = {};
    // On a DS PHY bit 0 of the request stands for channel 1, so bits 0, 5 and 10 select channels
    // 1, 6 and 11. The loop bound includes the shift, which keeps c within CHAN_MAX.
    unsigned shift = ic->ic_phytype == IEEE80211_T_DS ? 1 : 0;
    int lowest = -1;
    for (unsigned bit = 0; bit + shift <= IEEE80211_CHAN_MAX; bit++) {
        unsigned c = bit + shift;
        // Channels the device lacks are dropped silently, so a client may ask for everything and
        // get what is available.
        if (ieee80211_chan_isset(asked, bit) && ieee80211_chan_isset(ic->ic_chan_avail, c)) {
            ieee80211_chan_set(active, c);
            if (lowest < 0)
                lowest = static_cast<int>(c);
        }
    }
    // Checked before anything is stored: a list with no usable channel leaves the active set as it
    // was.
    if (lowest < 0)
        return EINVAL;
    std::memcpy(ic->ic_chan_active, active, sizeof active);
    // The IBSS channel must stay within the active set. If channels 1, 6 and 11 remain and it was
    // 3, it moves to 1, the lowest. The range test comes first because the number is used as an
    // index into the bitmap.
    unsigned ibss = ieee80211_chan2ieee(ic, ic->ic_ibss_chan);
    if (ibss > IEEE80211_CHAN_MAX || !ieee80211_chan_isset(active, ibss))
        ic->ic_ibss_chan = &ic->ic_channels[lowest];
    return restart_if_up(ic);
}

// A cipher is usable if the device has the capability bit of the same number or the crypto code
// offers it. The range test must come first, as it keeps the shift valid.
bool cipher_usable(const struct ieee80211com *ic, int cipher)
{
    return cipher >= 0 && cipher < IEEE80211_CIPHER_MAX &&
           ((ic->ic_caps & (1u << cipher)) || ieee80211_crypto_available(static_cast<unsigned>(cipher)));
}

int set_ucastciphers(struct ieee80211com *ic, int val)
{
    unsigned set = 0;
    // Unusable ciphers are dropped rather than refused, and cipher 0 is not considered. Asking for
    // 0x0b (0, 1 and 3) when 1 is not usable stores 0x08; EINVAL comes only when nothing is left.
    for (int c = 1; c < IEEE80211_CIPHER_MAX; c++)
        if ((static_cast<unsigned>(val) & (1u << c)) && cipher_usable(ic, c))
            set |= 1u << c;
    if (set == 0)
        return EINVAL;
    ic->ic_bss->ni_rsn.rsn_ucastcipherset = static_cast<uint8_t>(set);
    return restart_with_wpa(ic);
}

// The MAC policy, attached on first use.
int acl_attached(struct ieee80211com *ic)
{
    if (ic->ic_acl != nullptr)
        return 0;
    const struct ieee80211_aclator *acl = ieee80211_aclator_get("mac");
    if (acl == nullptr || !acl->iac_attach(ic))
        return EINVAL;
    // Set only after a successful attach, so a non-null ic_acl means the policy is ready for use.
    ic->ic_acl = acl;
    return 0;
}

// Commands 0 to 2 set a policy and attach the module if needed; 3 and 4 succeed with nothing to do
// when none is attached. Other values go to the attached module, or fail without one.
int maccmd(struct ieee80211com *ic, struct ieee80211req *req)
{
    switch (req->i_val) {
    case 0:
    case 1:
    case 2:
        if (int err = acl_attached(ic))
            return err;
        return ic->ic_acl->iac_setpolicy(ic, req->i_val);
    case 3:
        if (ic->ic_acl != nullptr)
            ic->ic_acl->iac_flush(ic);
        return 0;
    case 4:
        if (ic->ic_acl != nullptr) {
            const struct ieee80211_aclator *acl = ic->ic_acl;
            // Cleared before the detach, so ic_acl does not point at a policy being torn down. A
            // later policy or address request attaches it again.
            ic->ic_acl = nullptr;
            acl->iac_detach(ic);
        }
        return 0;
    default:
        if (ic->ic_acl == nullptr)
            return EINVAL;
        return ic->ic_acl->iac_setioctl(ic, req);
    }
}

int acl_mac(struct ieee80211com *ic, const struct ieee80211req *req, bool add)
{
    if (req->i_len != IEEE80211_ADDR_LEN)
        return EINVAL;
    uint8_t mac[IEEE80211_ADDR_LEN];
    if (int err = copy_in(req->i_data, mac, sizeof mac))
        return err;
    // A removal attaches the policy as well, so the call below has a module to go through.
    if (int err = acl_attached(ic))
        return err;
    return add ? ic->ic_acl->iac_add(ic, mac) : ic->ic_acl->iac_remove(ic, mac);
}

int set_sta_txpow(struct ieee80211com *ic, const struct ieee80211req *req)
{
    struct ieee80211req_sta_txpow tp;
    if (int err = read_record(req, &tp))
        return err;
    struct ieee80211_node *ni = ieee80211_find_node(&ic->ic_sta, tp.it_macaddr);
    if (ni == nullptr)
        return EINVAL;
    ni->ni_txpower = tp.it_txpow;
    ieee80211_free_node(ni);
    return 0;
}

int set_wme(struct ieee80211com *ic, const struct ieee80211req *req)
{
    if (!(ic->ic_caps & IEEE80211_C_WME))
        return EINVAL;
    // The new value occupies i_val, so i_len carries the selector: the access category in its low
    // bits and a flag for the BSS parameters. An unknown category falls back to best effort.
    auto sel = static_cast<uint16_t>(req->i_len);
    unsigned ac = sel & IEEE80211_WMEPARAM_VAL;
    if (ac >= WME_NUM_AC)
        ac = WME_AC_BE;
    int val = req->i_val;
    int max = req->i_type == IEEE80211_IOC_WME_TXOPLIMIT ? 255 : 15;
    if (val < 0 || val > max)
        return EINVAL;
    struct ieee80211_wme_state *wme = &ic->ic_wme;
    // Admission control goes to the BSS set even without the flag.
    bool bss = (sel & IEEE80211_WMEPARAM_BSS) != 0 || req->i_type == IEEE80211_IOC_WME_ACM;
    struct wmeParams *cfg =
        bss ? &wme->wme_wmeBssChanParams.cap_wmeParams[ac] : &wme->wme_wmeChanParams.cap_wmeParams[ac];
    // The configured value is always written; the live copy too, except for BSS parameters in
    // aggressive mode, where live is null and ieee80211_wme_updateparams is left to settle what is
    // in force.
    struct wmeParams *live =
        bss ? ((wme->wme_flags & WME_F_AGGRMODE) ? nullptr : &wme->wme_bssChanParams.cap_wmeParams[ac])
            : &wme->wme_chanParams.cap_wmeParams[ac];
    auto v = static_cast<uint8_t>(val);
    for (struct wmeParams *p : {cfg, live}) {
        if (p == nullptr)
            continue;
        switch (req->i_type) {
        case IEEE80211_IOC_WME_CWMIN:
            p->wmep_logcwmin = v;
            break;
        case IEEE80211_IOC_WME_CWMAX:
            p->wmep_logcwmax = v;
            break;
        case IEEE80211_IOC_WME_AIFS:
            p->wmep_aifsn = v;
            break;
        case IEEE80211_IOC_WME_TXOPLIMIT:
            p->wmep_txopLimit = v;
            break;
        case IEEE80211_IOC_WME_ACM:
            p->wmep_acm = v != 0;
            break;
        default:
            // The remaining type is the ack policy, stored inverted: a request value of 0 sets the
            // no-ack field to 1.
            p->wmep_noackPolicy = v == 0;
            break;
        }
    }
    ieee80211_wme_updateparams(ic);
    return 0;
}

bool beaconing(const struct ieee80211com *ic)
{
    return ic->ic_opmode == IEEE80211_M_HOSTAP || ic->ic_opmode == IEEE80211_M_IBSS;
}

int in_range(int v, int lo, int hi)
{
    return v >= lo && v <= hi;
}

}  // namespace

// Dispatches on the request type. A setting ends in one of three ways: 0 when storing it is
// enough, reset_if_up when a device reset applies it, or restart_if_up when the driver must
// re-initialise.
int set80211(struct ieee80211com *ic, struct ieee80211req *req)
{
    int val = req->i_val;
    struct ieee80211_node *bss = ic->ic_bss;
    switch (req->i_type) {
    case IEEE80211_IOC_SSID:
        return set_ssid(ic, req);
    case IEEE80211_IOC_WEP:
        return set_wep(ic, req);
    case IEEE80211_IOC_WEPKEY:
        return set_wepkey(ic, req);
    case IEEE80211_IOC_WEPTXKEY:
        // -1 means no default key and is stored as 65535 after the cast to 16 bits.
        if (!in_range(val, 0, IEEE80211_WEP_NKID - 1) && val != -1)
            return EINVAL;
        ic->ic_def_txkey = static_cast<uint16_t>(val);
        return restart_if_up(ic);
    case IEEE80211_IOC_AUTHMODE:
        return set_authmode(ic, val);
    case IEEE80211_IOC_CHANNEL:
        // The cast turns a value of -1 into 0xffff, the any channel, instead of a huge unsigned
        // number.
        return set_chan(ic, static_cast<uint16_t>(val));
    case IEEE80211_IOC_POWERSAVE:
        return set_powersave(ic, val);
    case IEEE80211_IOC_POWERSAVESLEEP:
        if (val < 0)
            return EINVAL;
        ic->ic_lintval = static_cast<uint16_t>(val);
        return reset_if_up(ic);
    case IEEE80211_IOC_RTSTHRESHOLD:
        if (!in_range(val, IEEE80211_RTS_MIN, IEEE80211_RTS_MAX))
            return EINVAL;
        ic->ic_rtsthreshold = static_cast<uint16_t>(val);
        return reset_if_up(ic);
    case IEEE80211_IOC_PROTMODE:
        if (!in_range(val, 0, 2))
            return EINVAL;
        ic->ic_protmode = val;
        // Protection matters in 11g operation, so in other modes the value is stored without a
        // reset.
        return ic->ic_curmode == IEEE80211_MODE_11G ? reset_if_up(ic) : 0;
    case IEEE80211_IOC_TXPOWER:
        if (!(ic->ic_caps & IEEE80211_C_TXPMGT) || !in_range(val, IEEE80211_TXPOWER_MIN, IEEE80211_TXPOWER_MAX))
            return EINVAL;
        ic->ic_txpowlimit = static_cast<uint16_t>(val);
        return reset_if_up(ic);
    case IEEE80211_IOC_BSSID: {
        if (ic->ic_opmode != IEEE80211_M_STA || req->i_len != IEEE80211_ADDR_LEN)
            return EINVAL;
        uint8_t mac[IEEE80211_ADDR_LEN];
        if (int err = copy_in(req->i_data, mac, sizeof mac))
            return err;
        static const uint8_t zero[IEEE80211_ADDR_LEN] = {};
        IEEE80211_ADDR_COPY(ic->ic_des_bssid, mac);
        // An all-zero address drops the wish for a particular BSSID; any other turns it on.
        set_flag(ic, IEEE80211_F_DESBSSID, !IEEE80211_ADDR_EQ(mac, zero));
        return restart_if_up(ic);
    }
    case IEEE80211_IOC_ROAMING:
        if (!in_range(val, IEEE80211_ROAMING_DEVICE, IEEE80211_ROAMING_MANUAL))
            return EINVAL;
        // This also affects later requests: unless roaming is automatic, restart_if_up returns 0
        // and their settings are stored without a restart.
        ic->ic_roaming = val;
        return 0;
    case IEEE80211_IOC_PRIVACY:
        set_flag(ic, IEEE80211_F_PRIVACY, val != 0);
        return 0;
    case IEEE80211_IOC_DROPUNENCRYPTED:
        set_flag(ic, IEEE80211_F_DROPUNENC, val != 0);
        return 0;
    case IEEE80211_IOC_WPAKEY:
        return set_key(ic, req);
    case IEEE80211_IOC_DELKEY:
        return delete_key(ic, req);
    case IEEE80211_IOC_MLME:
        return mlme(ic, req);
    case IEEE80211_IOC_OPTIE:
        return set_optie(ic, req);
    case IEEE80211_IOC_SCAN_REQ:
        // An access point accepts the request but does not scan.
        if (ic->ic_opmode == IEEE80211_M_HOSTAP)
            return 0;
        if (int err = ieee80211_setupscan(ic, ic->ic_chan_avail))
            return err;
        ic->ic_newstate(ic, IEEE80211_S_SCAN, -1);
        return 0;
    case IEEE80211_IOC_COUNTERMEASURES:
        if (val != 0 && !wpa_on(ic))
            return EINVAL;
        set_flag(ic, IEEE80211_F_COUNTERM, val != 0);
        return 0;
    case IEEE80211_IOC_WPA:
        if (!in_range(val, 0, 3))
            return EINVAL;
        // Both version bits are cleared first, so the value replaces the old choice: 0 turns WPA
        // off, 2 leaves only WPA2, 3 enables both.
        ic->ic_flags =
            (ic->ic_flags & ~IEEE80211_F_WPA) | ((val & 1) ? IEEE80211_F_WPA1 : 0) | ((val & 2) ? IEEE80211_F_WPA2 : 0);
        return restart_if_up(ic);
    case IEEE80211_IOC_CHANLIST:
        return set_chanlist(ic, req);
    case IEEE80211_IOC_WME:
        if (val != 0 && !(ic->ic_caps & IEEE80211_C_WME))
            return EINVAL;
        set_flag(ic, IEEE80211_F_WME, val != 0);
        return restart_if_up(ic);
    case IEEE80211_IOC_HIDESSID:
        set_flag(ic, IEEE80211_F_HIDESSID, val != 0);
        return restart_if_up(ic);
    case IEEE80211_IOC_APBRIDGE:
        // The flag has the opposite sense: it forbids bridging, so a value of 0 sets it.
        set_flag(ic, IEEE80211_F_NOBRIDGE, val == 0);
        return 0;
    case IEEE80211_IOC_MCASTCIPHER:
        if (!cipher_usable(ic, val))
            return EINVAL;
        bss->ni_rsn.rsn_mcastcipher = static_cast<uint8_t>(val);
        return restart_with_wpa(ic);
    case IEEE80211_IOC_MCASTKEYLEN:
        if (!in_range(val, 1, IEEE80211_KEYBUF_SIZE - 1))
            return EINVAL;
        bss->ni_rsn.rsn_mcastkeylen = static_cast<uint8_t>(val);
        return restart_with_wpa(ic);
    case IEEE80211_IOC_UCASTCIPHERS:
        return set_ucastciphers(ic, val);
    case IEEE80211_IOC_UCASTCIPHER:
        // The chosen cipher must already be in the set stored by the UCASTCIPHERS request, so that
        // one comes first. The range test keeps the shift valid.
        if (!in_range(val, 0, IEEE80211_CIPHER_MAX - 1) || !(bss->ni_rsn.rsn_ucastcipherset & (1u << val)))
            return EINVAL;
        bss->ni_rsn.rsn_ucastcipher = static_cast<uint8_t>(val);
        return 0;
    case IEEE80211_IOC_UCASTKEYLEN:
        if (!in_range(val, 1, IEEE80211_KEYBUF_SIZE - 1))
            return EINVAL;
        bss->ni_rsn.rsn_ucastkeylen = static_cast<uint8_t>(val);
        return 0;
    case IEEE80211_IOC_DRIVER_CAPS:
        // The 32-bit capability word arrives in two halves, i_val high and i_len low: 0x0012 and
        // 0x8000 give 0x00128000. The 16-bit casts stop a negative half from spilling sign bits
        // into the other.
        ic->ic_caps = static_cast<uint32_t>(static_cast<uint16_t>(val)) << 16 | static_cast<uint16_t>(req->i_len);
        return 0;
    case IEEE80211_IOC_KEYMGTALGS:
        bss->ni_rsn.rsn_keymgmtset = static_cast<uint8_t>(val);
        return restart_with_wpa(ic);
    case IEEE80211_IOC_RSNCAPS:
        bss->ni_rsn.rsn_caps = static_cast<uint16_t>(val);
        return restart_with_wpa(ic);
    case IEEE80211_IOC_MACCMD:
        return maccmd(ic, req);
    case IEEE80211_IOC_STA_TXPOW:
        return set_sta_txpow(ic, req);
    case IEEE80211_IOC_WME_CWMIN:
    case IEEE80211_IOC_WME_CWMAX:
    case IEEE80211_IOC_WME_AIFS:
    case IEEE80211_IOC_WME_TXOPLIMIT:
    case IEEE80211_IOC_WME_ACM:
    case IEEE80211_IOC_WME_ACKPOLICY:
        return set_wme(ic, req);
    case IEEE80211_IOC_DTIM_PERIOD:
        // The DTIM period and beacon interval are refused unless this interface sends beacons, as
        // an access point or in an IBSS.
        if (!beaconing(ic) || !in_range(val, 1, 15))
            return EINVAL;
        ic->ic_dtim_period = static_cast<uint8_t>(val);
        return restart_if_up(ic);
    case IEEE80211_IOC_BEACON_INTERVAL:
        if (!beaconing(ic) || !in_range(val, 25, 1000))
            return EINVAL;
        ic->ic_bintval = static_cast<uint16_t>(val);
        return restart_if_up(ic);
    case IEEE80211_IOC_ADDMAC:
    case IEEE80211_IOC_DELMAC:
        return acl_mac(ic, req, req->i_type == IEEE80211_IOC_ADDMAC);
    case IEEE80211_IOC_PUREG:
        set_flag(ic, IEEE80211_F_PUREG, val != 0);
        return ic->ic_curmode == IEEE80211_MODE_11G ? restart_if_up(ic) : 0;
    case IEEE80211_IOC_MCAST_RATE:
        ic->ic_mcast_rate = val & IEEE80211_RATE_VAL;
        return 0;
    case IEEE80211_IOC_FRAGTHRESHOLD:
        // A device that cannot fragment accepts just the maximum, so a client may still set the
        // threshold that means no fragmentation.
        if ((ic->ic_caps & IEEE80211_C_TXFRAG) ? !in_range(val, IEEE80211_FRAG_MIN, IEEE80211_FRAG_MAX)
                                               : val != IEEE80211_FRAG_MAX)
            return EINVAL;
        ic->ic_fragthreshold = static_cast<uint16_t>(val);
        return reset_if_up(ic);
    default:
        return EINVAL;
    }
}

}  // namespace ieee80211_ioc
