// WaveLAN-style records: the settings and readings of older configuration tools, by record
// id. A record is a length in 16-bit words (counting the id word), the id and the value; the
// whole record travels in and out. A record's stated length is checked before any value is
// read, and the scan list fits the record.
#include <algorithm>
#include <cstring>

#include "sys/kern/hostname.h"
#include "sys/mem/malloc.h"
#include "sys/netif/if_ioctl.h"
#include "sys/wireless/ieee80211_ioctl_impl.h"

namespace ieee80211_ioc {

namespace {

// Byte offset inside struct ifreq at which record_ptr finds the 32-bit user address of the record.
constexpr size_t kIfreqDataOff = 16;
// The null pointer is not followed: sizeof needs the type of wi_val and does not evaluate its
// operand.
constexpr size_t kValueBytes = sizeof(((struct ieee80211_wireq *)nullptr)->wi_val);
constexpr size_t kWiKeyBytes = 14;  // a key's bytes in the WEP-keys record
// Four keys of a 2-byte length and 14 key bytes make 4 * 16 = 64 bytes, the exact size set_wi_keys
// demands.
constexpr size_t kWiKeysLen = IEEE80211_WEP_NKID * (2 + kWiKeyBytes);
// The 4 bytes taken off hold the entry count that scan_list writes first. With a 1024-byte value
// and the 76 bytes that scan_entry writes, (1024 - 4) / 76 leaves room for 13 whole entries.
constexpr int kMaxScanEntries = static_cast<int>((kValueBytes - 4) / IEEE80211_WI_SCAN_ENTRY);

// Record ids.
enum : uint16_t {
    WI_RID_SCAN_REQ = 0x0100,
    WI_RID_SCAN_APS = 0x0600,
    WI_RID_SCAN_RES = 0x0700,
    WI_RID_PORTTYPE = 0xfc00,
    WI_RID_MAC_NODE = 0xfc01,
    WI_RID_DESIRED_SSID = 0xfc02,
    WI_RID_OWN_CHNL = 0xfc03,
    WI_RID_OWN_SSID = 0xfc04,
    WI_RID_CREATE_IBSS = 0xfc06,
    WI_RID_RTS_THRESH0 = 0xfc07,
    WI_RID_PM_ENABLED = 0xfc09,
    WI_RID_MAX_SLEEP = 0xfc0c,
    WI_RID_NODENAME = 0xfc0e,
    WI_RID_ENCRYPTION = 0xfc20,
    WI_RID_PROCFRAME = 0xfc25,
    WI_RID_AUTH_CNTL = 0xfc2a,
    WI_RID_ROAMING_MODE = 0xfc2d,
    WI_RID_MICROWAVE_OVEN = 0xfc46,
    WI_RID_CREATE_IBSS2 = 0xfc81,
    WI_RID_FRAG_THRESH = 0xfc82,
    WI_RID_RTS_THRESH = 0xfc83,
    WI_RID_TX_RATE = 0xfc84,
    WI_RID_PROMISC = 0xfc85,
    WI_RID_DEFLT_CRYPT_KEYS = 0xfcb0,
    WI_RID_TX_CRYPT_KEY = 0xfcb1,
    WI_RID_SCAN_CHANNELS = 0xfce1,
    WI_RID_TX_POWER = 0xfd0a,
    WI_RID_CHANNEL_LIST = 0xfd10,
    WI_RID_STA_IDENTITY = 0xfd20,
    WI_RID_CURRENT_SSID = 0xfd41,
    WI_RID_CURRENT_BSSID = 0xfd42,
    WI_RID_COMMS_QUALITY = 0xfd43,
    WI_RID_CUR_TX_RATE = 0xfd44,
    WI_RID_CUR_BEACON_INT = 0xfd45,
    WI_RID_CUR_CHAN = 0xfdc1,
    WI_RID_DBM_ADJUST = 0xfd4f,
};

// The value area being written: bytes and 16-bit words, the record's length kept.
struct wi_writer {
    // Borrowed from wi_get, which allocates, clears and frees it.
    struct ieee80211_wireq *wr;
    size_t used = 0;  // bytes
    // Appends at used and clips to the room left, so an oversized value is cut short without an
    // error. Since used can't pass kValueBytes, the subtraction does not wrap.
    void bytes(const void *p, size_t n)
    {
        n = std::min(n, kValueBytes - used);
        std::memcpy(reinterpret_cast<uint8_t *>(wr->wi_val) + used, p, n);
        used += n;
    }
    void word(uint16_t v) { bytes(&v, sizeof v); }
    void u32(uint32_t v) { bytes(&v, sizeof v); }
    void pad_to_word()
    {
        // Keeps the next item on a 16-bit boundary: a 5-byte name after its length word brings
        // used to 7, and one more byte makes it 8.
        if (used % 2 != 0)
            bytes("", 1);
    }
    void counted(const uint8_t *p, size_t n)  // a length word, then the bytes
    {
        // The stored length is n without the padding, so a reader can tell a 5-byte name from a
        // 6-byte one although both take up 8 bytes.
        word(static_cast<uint16_t>(n));
        bytes(p, n);
        pad_to_word();
    }
    // Rounds the bytes up to words and adds one for the id word. A 6-byte address gives 1 + 3 = 4,
    // and a record with no value gives 1.
    void finish() { wr->wi_len = static_cast<uint16_t>(1 + (used + 1) / 2); }
};

// Stored rates count 500 kb/s steps with the basic-rate flag in the top bit, so the flag is masked
// off before halving. 22 gives 11, and 11 (5.5 Mb/s) gives 5 because the division drops the half.
uint16_t mbps(int rate)
{
    return static_cast<uint16_t>((rate & IEEE80211_RATE_VAL) / 2);
}

// Turns the layer's channel map into the record's form, the reverse of requested_channels. On a DS
// phy, bit 0 of the record stands for channel 1, so channel 6 lands in bit 5; on other phys the
// bit number is the channel number.
void channel_bitmap(struct ieee80211com *ic, const uint8_t *map, uint8_t out[IEEE80211_CHAN_BYTES])
{
    std::memset(out, 0, IEEE80211_CHAN_BYTES);
    unsigned shift = ic->ic_phytype == IEEE80211_T_DS ? 1 : 0;
    // Starting at shift keeps c - shift from going below zero.
    for (unsigned c = shift; c <= IEEE80211_CHAN_MAX; c++)
        if (ieee80211_chan_isset(map, c))
            ieee80211_chan_set(out, c - shift);
}

// Picks the last flagged rate in table order, which is the highest one if the set is sorted
// upwards. Returns 0 when no rate is flagged as basic.
int last_basic_rate(const struct ieee80211_rateset *rs)
{
    int rate = 0;
    for (int i = 0; i < rs->rs_nrates; i++)
        if (rs->rs_rates[i] & IEEE80211_RATE_BASIC)
            rate = rs->rs_rates[i] & IEEE80211_RATE_VAL;
    return rate;
}

// Writes one entry of fixed size, so a reader can step from entry to entry. In host-AP mode the
// nodes are stations, so an entry carries the station's own address and the SSID this interface is
// set to serve.
void scan_entry(struct ieee80211com *ic, const struct ieee80211_node *ni, wi_writer *w)
{
    bool ap = ic->ic_opmode == IEEE80211_M_HOSTAP;
    // Six address bytes and two zero bytes, which keep the 32-bit fields that follow on a 4-byte
    // boundary.
    uint8_t bssid[8] = {};
    IEEE80211_ADDR_COPY(bssid, ap ? ni->ni_macaddr : ni->ni_bssid);
    w->u32(0);
    w->bytes(bssid, sizeof bssid);
    w->u32(ieee80211_chan2ieee(ic, ni->ni_chan));
    w->u32(ic->ic_node_getrssi(ni) & 0xffu);
    w->u32(0);
    w->u32(0);
    uint8_t ssid[IEEE80211_NWID_LEN] = {};
    // The copy into ssid needs a length of at most IEEE80211_NWID_LEN. The SSID case in apply
    // holds ic_des_esslen to that limit.
    size_t len = ap ? static_cast<size_t>(ic->ic_des_esslen) : ni->ni_esslen;
    std::memcpy(ssid, ap ? ic->ic_des_essid : ni->ni_essid, len);
    w->u32(static_cast<uint32_t>(len));
    // The whole buffer goes out whatever the length, zero-filled after the name, which keeps the
    // entry size constant.
    w->bytes(ssid, sizeof ssid);
    w->u32(ni->ni_capinfo);
    w->u32(ni->ni_intval);
    // Multiplying 500 kb/s steps by 5 gives steps of 100 kb/s: a last basic rate of 4 (2 Mb/s) is
    // written as 20.
    w->u32(static_cast<uint32_t>(5 * last_basic_rate(&ni->ni_rates)));
}

// Writes a 32-bit count and then the entries, from the station table in host-AP mode and the scan
// table otherwise. While a scan is running it gives EINPROGRESS, and wi_get then copies nothing
// out.
int scan_list(struct ieee80211com *ic, wi_writer *w)
{
    if (ic->ic_flags & IEEE80211_F_SCAN)
        return EINPROGRESS;
    struct ieee80211_node_table *nt = ic->ic_opmode == IEEE80211_M_HOSTAP ? &ic->ic_sta : &ic->ic_scan;
    // The count isn't known until the walk ends, so its place is reserved here and filled in
    // afterwards.
    size_t count_at = w->used;
    w->u32(0);
    uint32_t n = 0;
    struct ieee80211_node *ni;
    IEEE80211_NODE_FOREACH(ni, nt)
    {
        // Stops on a whole entry. Without this the writer would clip the last entry while n went
        // on counting entries that did not fit.
        if (n == kMaxScanEntries)
            break;
        scan_entry(ic, ni, w);
        n++;
    }
    std::memcpy(reinterpret_cast<uint8_t *>(w->wr->wi_val) + count_at, &n, sizeof n);
    return 0;
}

// The layout is the same for every caller: one that may not read keys gets zero lengths and zero
// bytes in the same 64 bytes.
void wep_keys(struct ieee80211com *ic, wi_writer *w)
{
    bool show = may_read_keys(ic);
    for (const auto &k : ic->ic_nw_keys) {
        uint8_t bytes[kWiKeyBytes] = {};
        // Keys longer than the record's 14-byte field are clipped, and the clipped length is the
        // one reported.
        size_t len = std::min<size_t>(k.wk_keylen, kWiKeyBytes);
        if (show)
            std::memcpy(bytes, k.wk_key, len);
        w->word(show ? static_cast<uint16_t>(len) : 0);
        w->bytes(bytes, sizeof bytes);
        // A plain memset of a dying buffer may be dropped by the optimizer; explicit_bzero keeps
        // key bytes from staying on the stack.
        explicit_bzero(bytes, sizeof bytes);
    }
}

// Writes the value for one record id through w. A nonzero return makes wi_get skip the copy out,
// so the caller's record is left as it was.
int fill(struct ieee80211com *ic, uint16_t type, wi_writer *w)
{
    struct ieee80211_node *bss = ic->ic_bss;
    bool run = ic->ic_state == IEEE80211_S_RUN;
    auto flag = [&](uint32_t f) { w->word((ic->ic_flags & f) ? 1 : 0); };
    switch (type) {
    // These ids are accepted but carry no value, so finish gives them a length of 1, the id word
    // alone.
    case WI_RID_SCAN_REQ:
    case WI_RID_MICROWAVE_OVEN:
    case WI_RID_TX_POWER:
    case WI_RID_STA_IDENTITY:
        return 0;
    case WI_RID_SCAN_RES:
        return scan_list(ic, w);
    case WI_RID_PORTTYPE:
        w->word(static_cast<uint16_t>(ic->ic_opmode));
        return 0;
    case WI_RID_MAC_NODE:
        w->bytes(ic->ic_myaddr, IEEE80211_ADDR_LEN);
        return 0;
    case WI_RID_DESIRED_SSID:
    case WI_RID_OWN_SSID:
        w->counted(ic->ic_des_essid, static_cast<size_t>(ic->ic_des_esslen));
        return 0;
    case WI_RID_OWN_CHNL:
        w->word(static_cast<uint16_t>(ieee80211_chan2ieee(ic, ic->ic_ibss_chan)));
        return 0;
    case WI_RID_CREATE_IBSS:
    case WI_RID_AUTH_CNTL:
    case WI_RID_DBM_ADJUST:
        w->word(1);
        return 0;
    // Both ids report ic_fragthreshold, and apply stores both of them in that same field.
    case WI_RID_RTS_THRESH0:
    case WI_RID_FRAG_THRESH:
        w->word(ic->ic_fragthreshold);
        return 0;
    case WI_RID_PM_ENABLED:
        flag(IEEE80211_F_PMGTON);
        return 0;
    case WI_RID_MAX_SLEEP:
        w->word(ic->ic_lintval);
        return 0;
    case WI_RID_NODENAME:
        // The name is limited to what fits after its length word, so the stated length matches the
        // bytes that follow.
        w->counted(reinterpret_cast<const uint8_t *>(hostname),
                   std::min<size_t>(static_cast<size_t>(hostnamelen), kValueBytes - 2));
        return 0;
    case WI_RID_ENCRYPTION:
        flag(IEEE80211_F_PRIVACY);
        return 0;
    case WI_RID_PROCFRAME:
        w->word(0);
        return 0;
    case WI_RID_ROAMING_MODE:
        w->word(static_cast<uint16_t>(ic->ic_roaming));
        return 0;
    case WI_RID_CREATE_IBSS2:
        flag(IEEE80211_F_IBSSON);
        return 0;
    case WI_RID_RTS_THRESH:
        w->word(ic->ic_rtsthreshold);
        return 0;
    case WI_RID_TX_RATE:
        // A negative ic_fixed_rate means no fixed rate and reads as 0, the same value that clears
        // it in set_tx_rate. Otherwise it is an index into the rate set of ic_curmode, so the two
        // fields must be changed together.
        w->word(ic->ic_fixed_rate < 0 ? 0 : mbps(ic->ic_sup_rates[ic->ic_curmode].rs_rates[ic->ic_fixed_rate]));
        return 0;
    case WI_RID_PROMISC:
        w->word((ic->ic_ifp->if_flags & IFF_PROMISC) ? 1 : 0);
        return 0;
    case WI_RID_DEFLT_CRYPT_KEYS:
        wep_keys(ic, w);
        return 0;
    case WI_RID_TX_CRYPT_KEY:
        w->word(ic->ic_def_txkey);
        return 0;
    case WI_RID_CHANNEL_LIST: {
        uint8_t map[IEEE80211_CHAN_BYTES];
        channel_bitmap(ic, ic->ic_chan_active, map);
        w->bytes(map, sizeof map);
        return 0;
    }
    case WI_RID_CURRENT_SSID:
        // Outside the RUN state the SSID is reported with length 0, which leaves just the length
        // word in the value.
        w->counted(bss->ni_essid, run ? bss->ni_esslen : 0u);
        return 0;
    case WI_RID_CURRENT_BSSID: {
        uint8_t zero[IEEE80211_ADDR_LEN] = {};
        w->bytes(run ? bss->ni_bssid : zero, IEEE80211_ADDR_LEN);
        return 0;
    }
    case WI_RID_COMMS_QUALITY:
        // Three words, of which the middle one carries the signal reading; the outer two are fixed
        // at zero.
        w->word(0);
        w->word(ic->ic_node_getrssi(bss));
        w->word(0);
        return 0;
    case WI_RID_CUR_TX_RATE:
        // ni_txrate indexes the BSS node's own rate set, so an empty set has to be caught before
        // the lookup.
        w->word(bss->ni_rates.rs_nrates > 0 ? mbps(bss->ni_rates.rs_rates[bss->ni_txrate]) : 0);
        return 0;
    case WI_RID_CUR_BEACON_INT:
        w->word(bss->ni_intval);
        return 0;
    case WI_RID_CUR_CHAN:
        w->word(static_cast<uint16_t>(ieee80211_chan2ieee(ic, ic->ic_curchan)));
        return 0;
    // Unknown ids end here, and so do the ids that can be set but not read, WI_RID_SCAN_APS and
    // WI_RID_SCAN_CHANNELS.
    default:
        return EINVAL;
    }
}

// ---- Set -------------------------------------------------------------------------------------

struct wi_value {
    // Points at wi_set's kernel copy, so it must not be used after wi_set frees that buffer.
    const struct ieee80211_wireq *wr;
    size_t len;  // bytes of value the record states
    const uint8_t *p() const { return reinterpret_cast<const uint8_t *>(wr->wi_val); }
    // To be tested before word() is trusted: word() reads the first word of the buffer whatever
    // length the record stated.
    bool has_word() const { return len >= 2; }
    uint16_t word() const { return wr->wi_val[0]; }
};

// The channels of a requested bitmap that pass `take`; EPERM when `refuse` says so of one.
template <typename Take, typename Refuse>
int requested_channels(struct ieee80211com *ic, const wi_value &v, uint8_t out[IEEE80211_CHAN_BYTES], Take take,
                       Refuse refuse)
{
    std::memset(out, 0, IEEE80211_CHAN_BYTES);
    unsigned shift = ic->ic_phytype == IEEE80211_T_DS ? 1 : 0;
    // Bits beyond the stated length are ignored. A 2-byte value covers 16 bits: channels 1 to 16
    // on a DS phy, 0 to 15 on others.
    size_t bits = std::min<size_t>(v.len, IEEE80211_CHAN_BYTES) * 8;
    for (unsigned bit = 0; bit < bits && bit + shift <= IEEE80211_CHAN_MAX; bit++) {
        if (!ieee80211_chan_isset(v.p(), bit))
            continue;
        unsigned c = bit + shift;
        // One refused channel ends the walk and leaves out partly filled, so the caller must drop
        // the list on an error.
        if (refuse(c))
            return EPERM;
        if (take(c))
            ieee80211_chan_set(out, c);
    }
    return 0;
}

// Starts a scan over the given channels. An access point doesn't scan here, but the request still
// counts as a success.
int scan_now(struct ieee80211com *ic, const uint8_t *list)
{
    if (ic->ic_opmode == IEEE80211_M_HOSTAP)
        return 0;
    // The channel list has to be in place before the state machine enters SCAN, and a failure
    // leaves the state alone.
    if (int err = ieee80211_setupscan(ic, list))
        return err;
    ic->ic_newstate(ic, IEEE80211_S_SCAN, -1);
    return 0;
}

// Maps the record's port numbers to operating modes, checking the capability that each mode other
// than station needs. Port 3 needs a DS phy as well.
int set_porttype(struct ieee80211com *ic, uint16_t v)
{
    int mode;
    switch (v) {
    case 1:
        mode = IEEE80211_M_STA;
        break;
    case 0:
        if (!(ic->ic_caps & IEEE80211_C_IBSS))
            return EINVAL;
        mode = IEEE80211_M_IBSS;
        break;
    case 3:
        if (ic->ic_phytype != IEEE80211_T_DS || !(ic->ic_caps & IEEE80211_C_AHDEMO))
            return EINVAL;
        mode = IEEE80211_M_AHDEMO;
        break;
    case 6:
        if (!(ic->ic_caps & IEEE80211_C_HOSTAP))
            return EINVAL;
        mode = IEEE80211_M_HOSTAP;
        break;
    default:
        return EINVAL;
    }
    // Asking for the current mode succeeds without resetting a running interface.
    if (mode == ic->ic_opmode)
        return 0;
    ic->ic_opmode = mode;
    return reset_if_up(ic);
}

int set_wi_keys(struct ieee80211com *ic, const wi_value &v)
{
    // The value must be exactly four key slots, so a short record can't change some keys and leave
    // the others in doubt.
    if (v.len != kWiKeysLen)
        return EINVAL;
    struct {
        uint16_t len;
        uint8_t bytes[kWiKeyBytes];
    } keys[IEEE80211_WEP_NKID];
    static_assert(sizeof keys == kWiKeysLen, "four keys of a length word and 14 bytes");
    std::memcpy(keys, v.p(), sizeof keys);
    // Every length is checked before any key is touched. 0 means delete, and 5 to 14 bytes are
    // passed on to load_wep_key.
    for (const auto &k : keys)
        if (k.len != 0 && (k.len < 5 || k.len > kWiKeyBytes))
            return EINVAL;
    int err = 0;
    ic->ic_crypto_key_update_begin(ic);
    // A failed load ends the loop instead of returning, so the update is still closed by
    // ic_crypto_key_update_end. Keys handled before the failure keep their new values.
    for (int i = 0; i < IEEE80211_WEP_NKID && err == 0; i++) {
        if (keys[i].len == 0)
            ieee80211_crypto_delkey(ic, &ic->ic_nw_keys[i]);
        else
            err = load_wep_key(ic, i, keys[i].bytes, keys[i].len);
    }
    ic->ic_crypto_key_update_end(ic);
    explicit_bzero(keys, sizeof keys);
    return err != 0 ? err : restart_if_up(ic);
}

// Fixes the transmit rate, given in whole Mb/s; 0 goes back to automatic choice. The rate is
// stored as an index, so it must be found in a rate set first.
int set_tx_rate(struct ieee80211com *ic, uint16_t rate_mbps)
{
    if (rate_mbps == 0) {
        ic->ic_fixed_rate = -1;
        return reset_if_up(ic);
    }
    // Converts to the 500 kb/s steps of the rate sets: 11 becomes 22 and 54 becomes 108.
    int want = 2 * rate_mbps;
    auto index_in = [&](int mode) {
        const struct ieee80211_rateset *rs = &ic->ic_sup_rates[mode];
        for (int i = 0; i < rs->rs_nrates; i++)
            if ((rs->rs_rates[i] & IEEE80211_RATE_VAL) == want)
                return i;
        return -1;
    };
    int mode = ic->ic_curmode, idx = -1;
    if (mode == IEEE80211_MODE_AUTO) {
        // With the mode on automatic, the supported modes are tried in numeric order from 11A and
        // the first one whose set holds the rate wins.
        for (int m = IEEE80211_MODE_11A; m < IEEE80211_MODE_MAX && idx < 0; m++)
            if ((ic->ic_modecaps & (1u << m)) && (idx = index_in(m)) >= 0)
                mode = m;
    } else
        idx = index_in(mode);
    if (idx < 0)
        return EINVAL;
    // The mode is stored along with the index, because the index has a meaning in that mode's rate
    // set alone.
    ic->ic_curmode = static_cast<uint16_t>(mode);
    ic->ic_fixed_rate = idx;
    return reset_if_up(ic);
}

// Checks and stores one record, then resets or restarts a running interface where the setting
// needs it. The checks in a case come before its stores, so a rejected value changes nothing
// there; set_wi_keys can still fail partway through loading.
int apply(struct ieee80211com *ic, uint16_t type, const wi_value &v)
{
    // Fetches the first value word, and fails when the record states fewer than 2 bytes.
    auto one_word = [&](uint16_t *out) {
        if (!v.has_word())
            return false;
        *out = v.word();
        return true;
    };
    uint16_t w = 0;
    switch (type) {
    // These ids exist but can't be set, hence EPERM; an id with no case here gets EINVAL.
    case WI_RID_SCAN_REQ:
    case WI_RID_NODENAME:
    case WI_RID_TX_POWER:
    case WI_RID_CURRENT_SSID:
    case WI_RID_CURRENT_BSSID:
    case WI_RID_COMMS_QUALITY:
    case WI_RID_CUR_TX_RATE:
    case WI_RID_CUR_BEACON_INT:
    case WI_RID_DBM_ADJUST:
    case WI_RID_CUR_CHAN:
        return EPERM;
    case WI_RID_SCAN_APS: {
        if (ic->ic_opmode == IEEE80211_M_HOSTAP)
            return 0;
        uint8_t list[IEEE80211_CHAN_BYTES];
        // Inactive channels are dropped rather than refused, so the call can't fail and its result
        // is not looked at.
        requested_channels(
            ic, v, list, [&](unsigned c) { return ieee80211_chan_isset(ic->ic_chan_active, c) != 0; },
            [](unsigned) { return false; });
        return scan_now(ic, list);
    }
    case WI_RID_CHANNEL_LIST: {
        uint8_t list[IEEE80211_CHAN_BYTES];
        // Here a single unavailable channel rejects the whole list with EPERM, before
        // ieee80211_setupscan sees any of it.
        if (int err = requested_channels(
                ic, v, list, [](unsigned) { return true; },
                [&](unsigned c) { return !ieee80211_chan_isset(ic->ic_chan_avail, c); }))
            return err;
        if (int err = ieee80211_setupscan(ic, list))
            return err;
        return restart_if_up(ic);
    }
    case WI_RID_SCAN_CHANNELS:
        return scan_now(ic, ic->ic_chan_avail);
    case WI_RID_PORTTYPE:
        return one_word(&w) ? set_porttype(ic, w) : EINVAL;
    case WI_RID_DESIRED_SSID:
    case WI_RID_OWN_SSID: {
        // The value is a length word and then the name. one_word has already shown that v.len is
        // at least 2, so v.len - 2 can't wrap: with 8 value bytes, a length of 6 passes and 7
        // gives ENOSPC.
        if (!one_word(&w) || w > IEEE80211_NWID_LEN || w > v.len - 2)
            return ENOSPC;
        // Clearing first means a shorter name leaves no tail of the longer one before it.
        std::memset(ic->ic_des_essid, 0, sizeof ic->ic_des_essid);
        std::memcpy(ic->ic_des_essid, v.p() + 2, w);
        ic->ic_des_esslen = w;
        return restart_if_up(ic);
    }
    case WI_RID_OWN_CHNL: {
        // The range test must come first, since w is then used as a bit number and as an index
        // into ic_channels.
        if (!one_word(&w) || w > IEEE80211_CHAN_MAX || !ieee80211_chan_isset(ic->ic_chan_active, w))
            return EINVAL;
        ic->ic_ibss_chan = &ic->ic_channels[w];
        return ic->ic_opmode == IEEE80211_M_MONITOR ? reset_if_up(ic) : restart_if_up(ic);
    }
    case WI_RID_CREATE_IBSS:
        // Just the value 1, which fill reports for this id, is accepted, and it changes nothing.
        return one_word(&w) && w == 1 ? 0 : EINVAL;
    case WI_RID_RTS_THRESH0:
        if (!one_word(&w) || w < 350 || w > 2312)
            return EINVAL;
        ic->ic_fragthreshold = w;
        return reset_if_up(ic);
    case WI_RID_PM_ENABLED: {
        if (!one_word(&w) || w > 1 || (w == 1 && !(ic->ic_caps & IEEE80211_C_PMGT)))
            return EINVAL;
        bool on = w == 1;
        if (on == ((ic->ic_flags & IEEE80211_F_PMGTON) != 0))
            return 0;
        ic->ic_flags = on ? ic->ic_flags | IEEE80211_F_PMGTON : ic->ic_flags & ~IEEE80211_F_PMGTON;
        return reset_if_up(ic);
    }
    case WI_RID_MAX_SLEEP:
        if (!one_word(&w))
            return EINVAL;
        ic->ic_lintval = w;
        // The new interval calls for a reset just when power management is on; otherwise it is
        // simply stored.
        return (ic->ic_flags & IEEE80211_F_PMGTON) ? reset_if_up(ic) : 0;
    case WI_RID_ENCRYPTION: {
        if (!one_word(&w) || w > 1 || (w == 1 && !(ic->ic_caps & IEEE80211_C_WEP)))
            return EINVAL;
        bool on = w == 1;
        if (on == ((ic->ic_flags & IEEE80211_F_PRIVACY) != 0))
            return 0;
        ic->ic_flags = on ? ic->ic_flags | IEEE80211_F_PRIVACY : ic->ic_flags & ~IEEE80211_F_PRIVACY;
        return restart_if_up(ic);
    }
    case WI_RID_PROCFRAME:
        return one_word(&w) && w == 0 ? 0 : EINVAL;
    case WI_RID_AUTH_CNTL:
        if (!one_word(&w) || w >= IEEE80211_AUTH_MAX)
            return EINVAL;
        // Stored in the BSS node; ieee80211_reset_bss carries it over when that node is replaced.
        ic->ic_bss->ni_authmode = static_cast<uint8_t>(w);
        return restart_if_up(ic);
    case WI_RID_ROAMING_MODE:
        if (!one_word(&w) || w > IEEE80211_ROAMING_MANUAL)
            return EINVAL;
        ic->ic_roaming = w;
        return 0;
    case WI_RID_CREATE_IBSS2:
        if (!one_word(&w) || w > 1)
            return EINVAL;
        if (w == 1) {
            if (!(ic->ic_caps & IEEE80211_C_IBSS))
                return EINVAL;
            ic->ic_flags |= IEEE80211_F_IBSSON;
            // The flag takes effect at once for an ad-hoc interface that is still scanning. In
            // other states it is stored and nothing is restarted.
            return ic->ic_opmode == IEEE80211_M_IBSS && ic->ic_state == IEEE80211_S_SCAN ? restart_if_up(ic) : 0;
        }
        ic->ic_flags &= ~IEEE80211_F_IBSSON;
        // If IEEE80211_F_SIBSS is set as well, it is cleared too and a running interface is
        // restarted.
        if (ic->ic_flags & IEEE80211_F_SIBSS) {
            ic->ic_flags &= ~IEEE80211_F_SIBSS;
            return restart_if_up(ic);
        }
        return 0;
    case WI_RID_FRAG_THRESH:
    case WI_RID_RTS_THRESH:
        if (!one_word(&w))
            return EINVAL;
        (type == WI_RID_FRAG_THRESH ? ic->ic_fragthreshold : ic->ic_rtsthreshold) = w;
        return restart_if_up(ic);
    case WI_RID_TX_RATE:
        return one_word(&w) ? set_tx_rate(ic, w) : EINVAL;
    case WI_RID_PROMISC: {
        if (!one_word(&w))
            return EINVAL;
        struct ifnet *ifp = ic->ic_ifp;
        bool on = w != 0;
        if (on == ((ifp->if_flags & IFF_PROMISC) != 0))
            return 0;
        if (on)
            if_flags_set(ifp, IFF_PROMISC);
        else
            if_flags_clear(ifp, IFF_PROMISC);
        return restart_if_up(ic);
    }
    case WI_RID_DEFLT_CRYPT_KEYS:
        return set_wi_keys(ic, v);
    case WI_RID_TX_CRYPT_KEY:
        if (!one_word(&w) || w >= IEEE80211_WEP_NKID)
            return EINVAL;
        ic->ic_def_txkey = w;
        return reset_if_up(ic);
    default:
        return EINVAL;
    }
}

// Copies the address out byte by byte, so no alignment or type of that part of the ifreq is
// assumed.
uint32_t record_ptr(const struct ifreq *ifr)
{
    uint32_t ptr;
    std::memcpy(&ptr, reinterpret_cast<const uint8_t *>(ifr) + kIfreqDataOff, sizeof ptr);
    return ptr;
}

}  // namespace

// Copies the caller's record in to learn its id, lets fill write the value, sets the length and
// copies the whole record back to the same address. The paths after the allocation meet at the
// wipe and the free.
int wi_get(struct ieee80211com *ic, struct ifreq *ifr)
{
    uint32_t ptr = record_ptr(ifr);
    auto *wr = static_cast<struct ieee80211_wireq *>(malloc_bsd(sizeof(struct ieee80211_wireq), M_TEMP, M_ZERO));
    if (wr == nullptr)
        return ENOMEM;
    int err = copy_in(ptr, wr, sizeof *wr);
    if (err == 0) {
        uint16_t type = wr->wi_type;
        // Clears what the caller sent, so whatever fill leaves unwritten goes out as zeros.
        std::memset(wr->wi_val, 0, sizeof wr->wi_val);
        wi_writer w{wr};
        err = fill(ic, type, &w);
        if (err == 0) {
            w.finish();
            err = copy_out(wr, ptr, sizeof *wr);
        }
    }
    // The buffer may have held WEP keys, so it is wiped before it goes back to the allocator.
    explicit_bzero(wr, sizeof *wr);
    free_bsd(wr, M_TEMP);
    return err;
}

// Copies the record in, checks its stated length and hands the value to apply. Nothing is copied
// back.
int wi_set(struct ieee80211com *ic, struct ifreq *ifr)
{
    auto *wr = static_cast<struct ieee80211_wireq *>(malloc_bsd(sizeof(struct ieee80211_wireq), M_TEMP, M_ZERO));
    if (wr == nullptr)
        return ENOMEM;
    int err = copy_in(record_ptr(ifr), wr, sizeof *wr);
    // The stated length counts the id word: 1 to 513 words, so the value is 0 to 1024 bytes.
    if (err == 0 && (wr->wi_len < 1 || wr->wi_len > IEEE80211_WI_MAXLEN + 1))
        err = EINVAL;
    // Takes the id word off and converts to bytes: a length of 4 words gives 2 * 4 - 2 = 6. The
    // check above rules out 0, which would wrap to a huge size.
    if (err == 0)
        err = apply(ic, wr->wi_type, wi_value{wr, 2u * wr->wi_len - 2u});
    explicit_bzero(wr, sizeof *wr);
    free_bsd(wr, M_TEMP);
    return err;
}

}  // namespace ieee80211_ioc
