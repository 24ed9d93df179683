// The 802.11 get request: one value per request type in `val` or `len`, or a record, a list
// or bytes copied out to the request's data (never more than the caller's length).
#include <algorithm>
#include <cstring>
#include <memory>

#include "sys/mem/malloc.h"
#include "sys/wireless/ieee80211_ioctl_impl.h"
#include "sys/wireless/ieee80211_proto.h"

namespace ieee80211_ioc {

namespace {

// Gives the client's buffer size from the signed 16-bit i_len. Zero and negative lengths both mean
// no room, so a negative value never turns into a huge size_t. The largest possible result is
// 32767.
size_t room_of(const struct ieee80211req *req)
{
    return req->i_len > 0 ? static_cast<size_t>(req->i_len) : 0;
}

// Bytes to the request's data, as many as the caller has room for; `len` becomes n.
int reply_bytes(struct ieee80211req *req, const void *src, size_t n)
{
    // The room is read before the next line overwrites i_len, the field it comes from. With 32
    // bytes to send and room for 10, ten bytes are copied and i_len reports 32, which tells the
    // client that its buffer was too short.
    size_t m = std::min(n, room_of(req));
    req->i_len = static_cast<int16_t>(n);
    return copy_out(src, req->i_data, m);
}

// Searches the station table ic_sta, not the scan table. A non-null result carries a reference
// that the caller must give back with ieee80211_free_node.
struct ieee80211_node *station(struct ieee80211com *ic, const uint8_t *mac)
{
    return ieee80211_find_node(&ic->ic_sta, mac);
}

// The station a record names by its first six bytes (a reference), or null.
int read_station(struct ieee80211com *ic, const struct ieee80211req *req, size_t min_len, struct ieee80211_node **ni)
{
    // Each caller sets the smallest length it accepts, but just the six address bytes are read
    // here. The length check comes first, so a short request fails before its data is touched.
    if (room_of(req) < min_len)
        return EINVAL;
    uint8_t mac[IEEE80211_ADDR_LEN];
    if (int err = copy_in(req->i_data, mac, sizeof mac))
        return err;
    *ni = station(ic, mac);
    // An unknown station is reported as EINVAL. On 0 the caller owns the reference in *ni; on any
    // error there is nothing to release.
    return *ni != nullptr ? 0 : EINVAL;
}

// Returns one of the shared WEP keys, chosen by i_val. A client without superuser rights still
// gets success and the key's length, but the bytes are zeros.
int get_wepkey(struct ieee80211com *ic, struct ieee80211req *req)
{
    // i_val is signed and indexes ic_nw_keys, so both ends of the range are checked.
    if (req->i_val < 0 || req->i_val >= IEEE80211_WEP_NKID)
        return EINVAL;
    const struct ieee80211_key *k = &ic->ic_nw_keys[req->i_val];
    uint8_t bytes[IEEE80211_KEYBUF_SIZE] = {};
    size_t len = std::min<size_t>(k->wk_keylen, sizeof bytes);
    if (is_superuser())
        std::memcpy(bytes, k->wk_key, len);
    int err = reply_bytes(req, bytes, len);
    // Wipes the key copy from the stack. explicit_bzero is used because a plain memset of a buffer
    // that is about to die may be optimised away.
    explicit_bzero(bytes, sizeof bytes);
    return err;
}

// The client's record is both question and answer: ik_keyix and ik_macaddr select the key, then
// the same record is filled in and copied back. Cipher, length and flags go to any client, while
// the counters and key bytes depend on may_read_keys.
int get_key(struct ieee80211com *ic, struct ieee80211req *req)
{
    // The size must match exactly, since the whole 64-byte record is read and then written back.
    if (req->i_len != sizeof(struct ieee80211req_key))
        return EINVAL;
    struct ieee80211req_key ik;
    if (int err = copy_in(req->i_data, &ik, sizeof ik))
        return err;
    // Stays null for a shared key, so the release further down applies to the pairwise case alone.
    struct ieee80211_node *ni = nullptr;
    const struct ieee80211_key *wk;
    uint16_t kid = ik.ik_keyix;
    if (kid == IEEE80211_KEYIX_PAIRWISE) {
        ni = station(ic, ik.ik_macaddr);
        if (ni == nullptr)
            return EINVAL;
        // This points into the node, so the node's reference has to be held until the last read
        // through wk.
        wk = &ni->ni_ucastkey;
    } else if (kid < IEEE80211_WEP_NKID) {
        wk = &ic->ic_nw_keys[kid];
        // A shared key belongs to no single station, so the address the client sent is replaced by
        // that of the BSS node.
        IEEE80211_ADDR_COPY(ik.ik_macaddr, ic->ic_bss->ni_macaddr);
    } else
        return EINVAL;
    const struct ieee80211_cipher *cip = wk->wk_cipher;
    ik.ik_type = static_cast<uint8_t>(cip->ic_cipher);
    ik.ik_keylen = wk->wk_keylen;
    // Only the transmit and receive bits are passed on; other bits in wk_flags are masked out.
    ik.ik_flags = static_cast<uint8_t>(wk->wk_flags & (IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV));
    if (kid == ic->ic_def_txkey)
        ik.ik_flags |= IEEE80211_KEY_DEFAULT;
    // The record still holds what the client sent. Clearing the key data and counters means a
    // client that may not read keys gets zeros rather than its own bytes back.
    std::memset(ik.ik_keydata, 0, sizeof ik.ik_keydata);
    ik.ik_keyrsc = ik.ik_keytsc = 0;
    if (may_read_keys(ic)) {
        ik.ik_keyrsc = wk->wk_keyrsc[0];
        ik.ik_keytsc = wk->wk_keytsc;
        std::memcpy(ik.ik_keydata, wk->wk_key, wk->wk_keylen);
        // A TKIP key keeps its MIC bytes at a fixed offset, behind the full key buffer. The client
        // gets them packed directly after the key, and ik_keylen grows to cover both: a 16-byte
        // key leaves 16 of the 32 bytes in ik_keydata for them.
        if (cip->ic_cipher == IEEE80211_CIPHER_TKIP) {
            std::memcpy(ik.ik_keydata + wk->wk_keylen, wk->wk_key + IEEE80211_KEYBUF_SIZE, IEEE80211_MICBUF_SIZE);
            ik.ik_keylen = static_cast<uint8_t>(ik.ik_keylen + IEEE80211_MICBUF_SIZE);
        }
    }
    // Released only now, after the last use of wk, and before copy_out so that no error path there
    // has to free it.
    if (ni != nullptr)
        ieee80211_free_node(ni);
    int err = copy_out(&ik, req->i_data, sizeof ik);
    explicit_bzero(&ik, sizeof ik);
    return err;
}

int get_wpaie(struct ieee80211com *ic, struct ieee80211req *req)
{
    struct ieee80211_node *ni;
    if (int err = read_station(ic, req, IEEE80211_ADDR_LEN, &ni))
        return err;
    // Zero-filled, so a station with no saved element yields its address followed by zeros, and
    // the space behind a short element is zero too.
    struct ieee80211req_wpaie wpaie {};
    IEEE80211_ADDR_COPY(wpaie.wpa_macaddr, ni->ni_macaddr);
    // A saved element is up to 257 bytes (its header and 255): the record holds 256.
    if (const uint8_t *ie = ni->ni_wpa_ie)
        std::memcpy(wpaie.wpa_ie, ie, std::min<size_t>(2u + ie[1], sizeof wpaie.wpa_ie));
    ieee80211_free_node(ni);
    // A client with less than 262 bytes of room gets the front part of the record. i_len is left
    // as it was sent.
    return copy_out(&wpaie, req->i_data, std::min(room_of(req), sizeof wpaie));
}

int get_sta_stats(struct ieee80211com *ic, struct ieee80211req *req)
{
    struct ieee80211_node *ni;
    // Eight is the offset of is_stats in the reply, so the request must at least reach the start
    // of the counters.
    if (int err = read_station(ic, req, 8, &ni))
        return err;
    struct ieee80211req_sta_stats st {};
    IEEE80211_ADDR_COPY(st.is_macaddr, ni->ni_macaddr);
    // The counters are copied by value, so the node can be released before the reply is sent.
    st.is_stats = ni->ni_stats;
    ieee80211_free_node(ni);
    return copy_out(&st, req->i_data, std::min(room_of(req), sizeof st));
}

// Uses the same record both ways: the address comes in, and it_txpow is filled in before the seven
// bytes go back.
int get_sta_txpow(struct ieee80211com *ic, struct ieee80211req *req)
{
    if (req->i_len != sizeof(struct ieee80211req_sta_txpow))
        return EINVAL;
    struct ieee80211req_sta_txpow tp;
    if (int err = copy_in(req->i_data, &tp, sizeof tp))
        return err;
    struct ieee80211_node *ni = station(ic, tp.it_macaddr);
    if (ni == nullptr)
        return EINVAL;
    tp.it_txpow = static_cast<uint8_t>(ni->ni_txpower);
    ieee80211_free_node(ni);
    return copy_out(&tp, req->i_data, sizeof tp);
}

// Builds a count followed by a dense list of the available channels in rising channel number. The
// table is 1028 bytes (4 + 256 * 4), so it is taken from the heap, and M_ZERO starts the count at
// 0.
int get_chaninfo(struct ieee80211com *ic, struct ieee80211req *req)
{
    struct list {
        uint32_t count;
        struct ieee80211_chaninfo_entry chans[IEEE80211_CHANINFO_MAX + 1];
    };
    auto *l = static_cast<struct list *>(malloc_bsd(sizeof(struct list), M_TEMP, M_ZERO));
    if (l == nullptr)
        return ENOMEM;
    // For the direct-sequence PHY type the walk starts at channel 1, so index 0 is not listed.
    unsigned first = ic->ic_phytype == IEEE80211_T_DS ? 1 : 0;
    for (unsigned c = first; c <= IEEE80211_CHAN_MAX; c++)
        if (ieee80211_chan_isset(ic->ic_chan_avail, c))
            l->chans[l->count++] = {ic->ic_channels[c].ic_freq, ic->ic_channels[c].ic_flags};
    // Four bytes for the count and four per channel: three channels make 16. If the client has
    // room for only 8, it gets a count of 3 and a single entry, so the count may exceed the
    // entries delivered.
    size_t n = 4 + 4 * static_cast<size_t>(l->count);
    int err = copy_out(l, req->i_data, std::min(room_of(req), n));
    req->i_len = static_cast<int16_t>(std::min(room_of(req), n));
    free_bsd(l, M_TEMP);
    return err;
}

// The saved WPA/RSN and WME elements of a node, and their total length.
size_t saved_elements(const struct ieee80211_node *ni, uint8_t *out)
{
    // Works in two passes: with a null `out` it only measures, otherwise it also writes. The
    // second byte of an element counts its body without the two header bytes, so bodies of 22 and
    // 7 bytes give 24 + 9 = 33. The WPA/RSN element comes first.
    size_t n = 0;
    for (const uint8_t *ie : {ni->ni_wpa_ie, ni->ni_wme_ie})
        if (ie != nullptr) {
            if (out != nullptr)
                std::memcpy(out + n, ie, 2u + ie[1]);
            n += 2u + ie[1];
        }
    return n;
}

// Upper limit for one scan entry. scan_entry returns the length of a longer one without writing
// it, and get_scan_results leaves it out.
constexpr size_t kScanEntryMax = 584;

// Called twice per node: with a null buffer to learn the length, then with a real one to fill it.
// The node must have a real channel, because its frequency and flags are read through ni_chan.
size_t scan_entry(struct ieee80211com *ic, const struct ieee80211_node *ni, uint8_t *buf)
{
    size_t ielen = saved_elements(ni, nullptr);
    // isr_ie_len is a single byte, so 256 or more bytes of elements cannot be described. Such an
    // entry is sent without elements instead of being dropped.
    if (ielen >= 256)
        ielen = 0;
    // Rounds up to a multiple of 4 so that the next entry starts aligned: 40 + 5 for the SSID + 24
    // for elements is 69, which becomes 72.
    size_t len = (sizeof(struct ieee80211req_scan_result) + ni->ni_esslen + ielen + 3) & ~size_t{3};
    if (buf == nullptr || len > kScanEntryMax)
        return len;
    struct ieee80211req_scan_result sr {};
    sr.isr_len = static_cast<uint16_t>(len);
    sr.isr_freq = ni->ni_chan->ic_freq;
    sr.isr_flags = ni->ni_chan->ic_flags;
    sr.isr_rssi = ic->ic_node_getrssi(ni);
    sr.isr_intval = static_cast<uint8_t>(ni->ni_intval);
    sr.isr_capinfo = static_cast<uint8_t>(ni->ni_capinfo);
    sr.isr_erp = ni->ni_erp;
    IEEE80211_ADDR_COPY(sr.isr_bssid, ni->ni_bssid);
    // The record has space for 15 rates; further ones are cut off.
    sr.isr_nrates = static_cast<uint8_t>(std::min<int>(ni->ni_rates.rs_nrates, IEEE80211_SR_RATES));
    std::memcpy(sr.isr_rates, ni->ni_rates.rs_rates, sr.isr_nrates);
    sr.isr_ssid_len = ni->ni_esslen;
    sr.isr_ie_len = static_cast<uint8_t>(ielen);
    // Clears the whole entry first, so the alignment bytes at its end reach the client as zeros
    // and not as old stack contents.
    std::memset(buf, 0, len);
    std::memcpy(buf, &sr, sizeof sr);
    std::memcpy(buf + sizeof sr, ni->ni_essid, ni->ni_esslen);
    if (ielen != 0)
        saved_elements(ni, buf + sizeof sr + ni->ni_esslen);
    return len;
}

// Packs whole entries one after another into a buffer as large as the client's room, then copies
// out the used part. With no room nothing is allocated, the first entry that would be added ends
// the loop, and the reported length is 0.
int get_scan_results(struct ieee80211com *ic, struct ieee80211req *req)
{
    size_t room = room_of(req);
    uint8_t *buf = room != 0 ? static_cast<uint8_t *>(malloc_bsd(room, M_TEMP, M_ZERO)) : nullptr;
    if (room != 0 && buf == nullptr)
        return ENOMEM;
    size_t used = 0;
    uint8_t entry[kScanEntryMax + 512];
    struct ieee80211_node *ni;
    IEEE80211_NODE_FOREACH(ni, &ic->ic_scan)
    {
        // A node without a specific channel has no frequency to report, and scan_entry would read
        // through the placeholder pointer.
        if (ni->ni_chan == IEEE80211_CHAN_ANYC)
            continue;
        size_t len = scan_entry(ic, ni, nullptr);
        if (len > kScanEntryMax)
            continue;
        // Stops at the first entry that does not fit, even if a later one is shorter. With room
        // for 200 bytes and entries of 72, two are returned and i_len becomes 144.
        if (used + len > room)
            break;
        scan_entry(ic, ni, entry);
        std::memcpy(buf + used, entry, len);
        used += len;
    }
    req->i_len = static_cast<int16_t>(used);
    int err = copy_out(buf, req->i_data, used);
    free_bsd(buf, M_TEMP);
    return err;
}

uint16_t inactive_seconds(struct ieee80211com *ic, const struct ieee80211_node *ni)
{
    // Picks the starting value that fits the node's state: authorized, merely associated, or
    // neither. The idle time is how far ni_inact lies below it, in steps of IEEE80211_INACT_WAIT:
    // a start of 20 and a counter at 12 give 8 steps.
    int reload = ieee80211_node_is_authorized(ni) ? ic->ic_inact_run
                 : ni->ni_associd != 0            ? ic->ic_inact_auth
                                                  : ic->ic_inact_init;
    return static_cast<uint16_t>((reload - ni->ni_inact) * IEEE80211_INACT_WAIT);
}

size_t sta_entry(struct ieee80211com *ic, const struct ieee80211_node *ni, uint8_t *buf)
{
    size_t ielen = saved_elements(ni, nullptr);
    // The fixed part is 114 bytes, so even an entry without elements is padded, to 116. No limit
    // on the elements is needed as in scan_entry, because isi_ie_len has 16 bits.
    size_t len = (sizeof(struct ieee80211req_sta_info) + ielen + 3) & ~size_t{3};
    if (buf == nullptr)
        return len;
    struct ieee80211req_sta_info si {};
    si.isi_len = static_cast<uint16_t>(len);
    si.isi_freq = ni->ni_chan->ic_freq;
    si.isi_flags = ni->ni_chan->ic_flags;
    si.isi_state = ni->ni_flags;
    si.isi_authmode = ni->ni_authmode;
    si.isi_rssi = ic->ic_node_getrssi(ni);
    si.isi_capinfo = static_cast<uint8_t>(ni->ni_capinfo);
    si.isi_erp = ni->ni_erp;
    IEEE80211_ADDR_COPY(si.isi_macaddr, ni->ni_macaddr);
    si.isi_nrates = static_cast<uint8_t>(std::min<int>(ni->ni_rates.rs_nrates, IEEE80211_SR_RATES));
    std::memcpy(si.isi_rates, ni->ni_rates.rs_rates, si.isi_nrates);
    si.isi_txrate = static_cast<uint8_t>(ni->ni_txrate);
    si.isi_ie_len = static_cast<uint16_t>(ielen);
    si.isi_associd = ni->ni_associd;
    si.isi_txpower = ni->ni_txpower;
    si.isi_vlan = ni->ni_vlan;
    // A QoS node has separate sequence numbers in all 17 slots. Other nodes use slot 0 only, and
    // the remaining slots stay zero from the initialisation of si.
    if (ni->ni_flags & IEEE80211_NODE_QOS) {
        std::memcpy(si.isi_txseqs, ni->ni_txseqs, sizeof si.isi_txseqs);
        std::memcpy(si.isi_rxseqs, ni->ni_rxseqs, sizeof si.isi_rxseqs);
    } else {
        si.isi_txseqs[0] = ni->ni_txseqs[0];
        si.isi_rxseqs[0] = ni->ni_rxseqs[0];
    }
    si.isi_inact = inactive_seconds(ic, ni);
    std::memset(buf, 0, len);
    std::memcpy(buf, &si, sizeof si);
    // The elements start right at offset 114, with no gap; the padding comes after them.
    saved_elements(ni, buf + sizeof si);
    return len;
}

int get_sta_info(struct ieee80211com *ic, struct ieee80211req *req)
{
    size_t room = room_of(req);
    // Too little room is answered with EFAULT here, not with EINVAL as in the other requests that
    // check a length.
    if (room < 12)
        return EFAULT;
    auto *buf = static_cast<uint8_t *>(malloc_bsd(room, M_TEMP, M_ZERO));
    if (buf == nullptr)
        return ENOMEM;
    size_t used = 0;
    // Holds the largest entry: two elements of 257 bytes behind the 114-byte part make 628 bytes,
    // and the array has 634.
    uint8_t entry[sizeof(struct ieee80211req_sta_info) + 2 * 260];
    struct ieee80211_node *ni;
    IEEE80211_NODE_FOREACH(ni, &ic->ic_sta)
    {
        if (ni->ni_chan == IEEE80211_CHAN_ANYC)
            continue;
        // On an access point the table can hold stations that have not associated; those are not
        // listed.
        if (ic->ic_opmode == IEEE80211_M_HOSTAP && ni->ni_associd == 0)
            continue;
        size_t len = sta_entry(ic, ni, nullptr);
        // As with the scan list, only whole entries are returned, and the list ends at the first
        // that does not fit.
        if (used + len > room)
            break;
        sta_entry(ic, ni, entry);
        std::memcpy(buf + used, entry, len);
        used += len;
    }
    req->i_len = static_cast<int16_t>(used);
    int err = copy_out(buf, req->i_data, used);
    free_bsd(buf, M_TEMP);
    return err;
}

int get_wme(struct ieee80211com *ic, struct ieee80211req *req)
{
    if (!(ic->ic_caps & IEEE80211_C_WME))
        return EINVAL;
    // i_len is a selector here, not a size. The top bit picks the advertised set and the low 15
    // bits the access category: 0x8002 means category 2 of the advertised set. The cast to
    // unsigned keeps the top bit from acting as a sign.
    auto sel = static_cast<uint16_t>(req->i_len);
    unsigned ac = sel & IEEE80211_WMEPARAM_VAL;
    // A category out of range falls back to best effort instead of failing, which also keeps the
    // array index valid.
    if (ac >= WME_NUM_AC)
        ac = WME_AC_BE;
    const struct chanAccParams *set =
        (sel & IEEE80211_WMEPARAM_BSS) ? &ic->ic_wme.wme_wmeBssChanParams : &ic->ic_wme.wme_wmeChanParams;
    const struct wmeParams *p = &set->cap_wmeParams[ac];
    switch (req->i_type) {
    case IEEE80211_IOC_WME_CWMIN:
        req->i_val = p->wmep_logcwmin;
        break;
    case IEEE80211_IOC_WME_CWMAX:
        req->i_val = p->wmep_logcwmax;
        break;
    case IEEE80211_IOC_WME_AIFS:
        req->i_val = p->wmep_aifsn;
        break;
    case IEEE80211_IOC_WME_TXOPLIMIT:
        req->i_val = p->wmep_txopLimit;
        break;
    case IEEE80211_IOC_WME_ACM:
        // Read from the advertised set whichever set the client selected.
        req->i_val = ic->ic_wme.wme_wmeBssChanParams.cap_wmeParams[ac].wmep_acm;
        break;
    default:  // acknowledgement policy
        // The stored field says "no acknowledgement", while the request reports whether frames are
        // acknowledged, so the value is inverted.
        req->i_val = p->wmep_noackPolicy ? 0 : 1;
        break;
    }
    return 0;
}

// Reduces a flag to 0 or 1. Returning the masked bit itself would lose flags above bit 15 when
// narrowed to 16 bits.
int16_t flag_val(const struct ieee80211com *ic, uint32_t flag)
{
    return (ic->ic_flags & flag) ? 1 : 0;
}

}  // namespace

// Returns 0 or an errno value. Simple answers are left in i_val or i_len of `req`, which the
// caller has to hand back to the client; larger ones are written to the client's data by the
// helpers.
int get80211(struct ieee80211com *ic, struct ieee80211req *req)
{
    struct ieee80211_node *bss = ic->ic_bss;
    switch (req->i_type) {
    case IEEE80211_IOC_SSID: {
        const uint8_t *ssid;
        int len;
        current_ssid(ic, &ssid, &len);
        return reply_bytes(req, ssid, static_cast<size_t>(len));
    }
    case IEEE80211_IOC_NUMSSIDS:
        req->i_val = 1;
        return 0;
    case IEEE80211_IOC_WEP:
        // Privacy is tested first, so the drop flag alone still reads as off. Privacy with
        // dropping gives 1, privacy without it gives 2.
        req->i_val = !(ic->ic_flags & IEEE80211_F_PRIVACY)    ? IEEE80211_WEP_OFF
                     : (ic->ic_flags & IEEE80211_F_DROPUNENC) ? IEEE80211_WEP_ON
                                                              : IEEE80211_WEP_MIXED;
        return 0;
    case IEEE80211_IOC_WEPKEY:
        return get_wepkey(ic, req);
    case IEEE80211_IOC_NUMWEPKEYS:
        req->i_val = IEEE80211_WEP_NKID;
        return 0;
    case IEEE80211_IOC_WEPTXKEY:
        req->i_val = static_cast<int16_t>(ic->ic_def_txkey);
        return 0;
    case IEEE80211_IOC_AUTHMODE:
        // The WPA flag takes precedence over the mode stored in the BSS node.
        req->i_val = (ic->ic_flags & IEEE80211_F_WPA) ? IEEE80211_AUTH_WPA : bss->ni_authmode;
        return 0;
    case IEEE80211_IOC_CHANNEL:
        req->i_val = static_cast<int16_t>(ieee80211_chan2ieee(ic, ic->ic_curchan));
        return 0;
    case IEEE80211_IOC_POWERSAVE:
        req->i_val = flag_val(ic, IEEE80211_F_PMGTON);
        return 0;
    case IEEE80211_IOC_POWERSAVESLEEP:
        req->i_val = static_cast<int16_t>(ic->ic_lintval);
        return 0;
    case IEEE80211_IOC_RTSTHRESHOLD:
        req->i_val = static_cast<int16_t>(ic->ic_rtsthreshold);
        return 0;
    case IEEE80211_IOC_PROTMODE:
        req->i_val = static_cast<int16_t>(ic->ic_protmode);
        return 0;
    case IEEE80211_IOC_TXPOWER:
        if (!(ic->ic_caps & IEEE80211_C_TXPMGT))
            return EINVAL;
        req->i_val = static_cast<int16_t>(ic->ic_txpowlimit);
        return 0;
    case IEEE80211_IOC_BSSID:
        if (req->i_len != IEEE80211_ADDR_LEN)
            return EINVAL;
        // While running, this is the BSSID actually in use; in any other state it is the one that
        // was asked for.
        return copy_out(ic->ic_state == IEEE80211_S_RUN ? bss->ni_bssid : ic->ic_des_bssid, req->i_data,
                        IEEE80211_ADDR_LEN);
    case IEEE80211_IOC_ROAMING:
        req->i_val = static_cast<int16_t>(ic->ic_roaming);
        return 0;
    case IEEE80211_IOC_PRIVACY:
        req->i_val = flag_val(ic, IEEE80211_F_PRIVACY);
        return 0;
    case IEEE80211_IOC_DROPUNENCRYPTED:
        req->i_val = flag_val(ic, IEEE80211_F_DROPUNENC);
        return 0;
    case IEEE80211_IOC_WPAKEY:
        return get_key(ic, req);
    case IEEE80211_IOC_OPTIE:
        if (ic->ic_opt_ie == nullptr)
            return EINVAL;
        // The length is limited before the call, so i_len ends up as the number of bytes copied,
        // not the full element length that the SSID request would report.
        return reply_bytes(req, ic->ic_opt_ie, std::min<size_t>(ic->ic_opt_ie_len, room_of(req)));
    case IEEE80211_IOC_SCAN_RESULTS:
        return get_scan_results(ic, req);
    case IEEE80211_IOC_COUNTERMEASURES:
        req->i_val = flag_val(ic, IEEE80211_F_COUNTERM);
        return 0;
    case IEEE80211_IOC_WPA:
        // A bit mask: 1 for WPA1, 2 for WPA2, 3 when both are on.
        req->i_val = static_cast<int16_t>(((ic->ic_flags & IEEE80211_F_WPA1) ? 1 : 0) |
                                          ((ic->ic_flags & IEEE80211_F_WPA2) ? 2 : 0));
        return 0;
    case IEEE80211_IOC_CHANLIST:
        // Copies the bitmap of active channels, cut to the client's room, and leaves i_len
        // unchanged.
        return copy_out(ic->ic_chan_active, req->i_data, std::min<size_t>(room_of(req), sizeof ic->ic_chan_active));
    case IEEE80211_IOC_WME:
        req->i_val = flag_val(ic, IEEE80211_F_WME);
        return 0;
    case IEEE80211_IOC_HIDESSID:
        req->i_val = flag_val(ic, IEEE80211_F_HIDESSID);
        return 0;
    case IEEE80211_IOC_APBRIDGE:
        // The flag means that bridging is off, so the answer is inverted.
        req->i_val = (ic->ic_flags & IEEE80211_F_NOBRIDGE) ? 0 : 1;
        return 0;
    case IEEE80211_IOC_MCASTCIPHER:
        req->i_val = bss->ni_rsn.rsn_mcastcipher;
        return 0;
    case IEEE80211_IOC_MCASTKEYLEN:
        req->i_val = bss->ni_rsn.rsn_mcastkeylen;
        return 0;
    case IEEE80211_IOC_UCASTCIPHERS:
        req->i_val = bss->ni_rsn.rsn_ucastcipherset;
        return 0;
    case IEEE80211_IOC_UCASTCIPHER:
        req->i_val = bss->ni_rsn.rsn_ucastcipher;
        return 0;
    case IEEE80211_IOC_UCASTKEYLEN:
        req->i_val = bss->ni_rsn.rsn_ucastkeylen;
        return 0;
    case IEEE80211_IOC_DRIVER_CAPS:
        // The 32 capability bits do not fit one field: the upper half goes into i_val and the
        // lower into i_len. 0x00120034 gives 0x12 and 0x34, and the client joins them again as
        // unsigned halves.
        req->i_val = static_cast<int16_t>(ic->ic_caps >> 16);
        req->i_len = static_cast<int16_t>(ic->ic_caps & 0xffff);
        return 0;
    case IEEE80211_IOC_KEYMGTALGS:
        req->i_val = bss->ni_rsn.rsn_keymgmtset;
        return 0;
    case IEEE80211_IOC_RSNCAPS:
        req->i_val = static_cast<int16_t>(bss->ni_rsn.rsn_caps);
        return 0;
    case IEEE80211_IOC_WPAIE:
        return get_wpaie(ic, req);
    case IEEE80211_IOC_STA_STATS:
        return get_sta_stats(ic, req);
    case IEEE80211_IOC_MACCMD:
        // Without an access-control module attached there is nothing to ask. Otherwise the module
        // answers the request itself and its result is returned as is.
        if (ic->ic_acl == nullptr)
            return EINVAL;
        return ic->ic_acl->iac_getioctl(ic, req);
    case IEEE80211_IOC_CHANINFO:
        return get_chaninfo(ic, req);
    case IEEE80211_IOC_TXPOWMAX:
        req->i_val = static_cast<int16_t>(bss->ni_txpower);
        return 0;
    case IEEE80211_IOC_STA_TXPOW:
        return get_sta_txpow(ic, req);
    case IEEE80211_IOC_STA_INFO:
        return get_sta_info(ic, req);
    case IEEE80211_IOC_WME_CWMIN:
    case IEEE80211_IOC_WME_CWMAX:
    case IEEE80211_IOC_WME_AIFS:
    case IEEE80211_IOC_WME_TXOPLIMIT:
    case IEEE80211_IOC_WME_ACM:
    case IEEE80211_IOC_WME_ACKPOLICY:
        return get_wme(ic, req);
    case IEEE80211_IOC_DTIM_PERIOD:
        req->i_val = ic->ic_dtim_period;
        return 0;
    case IEEE80211_IOC_BEACON_INTERVAL:
        req->i_val = static_cast<int16_t>(bss->ni_intval);
        return 0;
    case IEEE80211_IOC_PUREG:
        req->i_val = flag_val(ic, IEEE80211_F_PUREG);
        return 0;
    case IEEE80211_IOC_MCAST_RATE:
        req->i_val = static_cast<int16_t>(ic->ic_mcast_rate);
        return 0;
    case IEEE80211_IOC_FRAGTHRESHOLD:
        req->i_val = static_cast<int16_t>(ic->ic_fragthreshold);
        return 0;
    default:
        // Also reached by types that have a number but no value to read, such as key deletion,
        // MLME and scan requests.
        return EINVAL;
    }
}

}  // namespace ieee80211_ioc
