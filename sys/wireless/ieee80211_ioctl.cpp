// The 802.11 ioctls: the control entry of the layer (the commands a driver does not serve
// itself): SSID, WEP keys, power save, BSSID, channel, statistics, the get and set requests,
// the WaveLAN-style records, MTU and media, and the embedded-pointer query that tells the
// front end where each command's data lies. Anything else goes on to the Ethernet ioctls.
//
// Settings the generic interface path does not check (it checks the direct sets, MTU and
// media) are checked here: the set request, the WaveLAN set and reading-and-zeroing the
// statistics. Key bytes go only to callers with the network privilege for interface secrets.
#include <cstring>

#include "plat/errno.h"
#include "plat/iomsg.h"
#include "sys/kauth/kauth.h"
#include "sys/kern/copy.h"
#include "sys/kern/lwp.h"
#include "sys/netif/if_ether.h"
#include "sys/netif/if_ioctl.h"
#include "sys/wireless/ieee80211_ioctl_impl.h"

namespace ieee80211_ioc {

namespace {

constexpr size_t kDevctlHdr = 16;     // the devctl message's header before the argument
// The argument is read at fixed byte offsets, with a 32-bit client pointer at 16 and the length
// directly after it at 20. A pointer-only request therefore needs 20 bytes of argument, the
// statistics one 24, and embed_query checks exactly these sums.
constexpr size_t kIfreqDataOff = 16;  // an interface request's data pointer
constexpr size_t kIfreqLenOff = 20;   // the statistics request's buffer length
constexpr uint32_t kWiRecordLen = sizeof(struct ieee80211_wireq);
// Served as SIOCSIFMEDIA: ieee80211_ioctl hands ifmedia_ioctl that constant instead of the number
// that arrived.
constexpr uint32_t kOldSetMedia = 0xc0206935u;

// Copies byte by byte, so the offset need not be aligned. Nothing is bounds-checked here: the
// caller must know that off + 4 bytes exist.
uint32_t u32_at(const void *p, size_t off)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t *>(p) + off, sizeof v);
    return v;
}

// Returns 0 when allowed, otherwise the kauth error. The command number travels as a pointer-sized
// argument for the kauth listeners and is not an address.
int authorize(int req, struct ieee80211com *ic, uint32_t cmd)
{
    struct lwp *l = curlwp;
    if (l == nullptr)
        return 0;  // the stack's own call
    return kauth_authorize_network(l->l_cred, KAUTH_NETWORK_INTERFACE, req, ic->ic_ifp,
                                   reinterpret_cast<void *>(static_cast<uintptr_t>(cmd)), nullptr);
}

// ---- SSID, power, BSSID, channel -------------------------------------------------------------

int set_nwid(struct ieee80211com *ic, const void *ifr)
{
    struct ieee80211_nwid nwid;
    if (int err = copy_in(u32_at(ifr, kIfreqDataOff), &nwid, sizeof nwid))
        return err;
    // Checked before anything is stored, so an overlong SSID leaves the old one in place and the
    // memcpy below stays within the array.
    if (nwid.i_len > IEEE80211_NWID_LEN)
        return EINVAL;
    // Clearing the whole array first means a shorter SSID leaves no tail: going from 9 bytes to 4
    // leaves bytes 4 to 8 zero.
    std::memset(ic->ic_des_essid, 0, sizeof ic->ic_des_essid);
    ic->ic_des_esslen = nwid.i_len;
    std::memcpy(ic->ic_des_essid, nwid.i_nwid, nwid.i_len);
    // ENETRESET is not a failure. By the BSD convention the setting is already stored, and the
    // caller is told to restart the interface so that it takes effect.
    return ENETRESET;
}

int get_nwid(struct ieee80211com *ic, const void *ifr)
{
    // The whole structure goes out, so it starts zeroed; otherwise stack bytes behind a short SSID
    // would reach the client.
    struct ieee80211_nwid nwid {};
    const uint8_t *ssid;
    int len;
    current_ssid(ic, &ssid, &len);
    nwid.i_len = static_cast<uint8_t>(len);
    std::memcpy(nwid.i_nwid, ssid, static_cast<size_t>(len));
    return copy_out(&nwid, u32_at(ifr, kIfreqDataOff), sizeof nwid);
}

int set_power(struct ieee80211com *ic, const struct ieee80211_power *p)
{
    ic->ic_lintval = static_cast<uint16_t>(p->i_maxsleep);
    bool on = p->i_enabled != 0;
    if (on && !(ic->ic_caps & IEEE80211_C_PMGT))
        return EINVAL;
    // Turning on what is already on must not cost a restart, so an unchanged state returns 0 and
    // not ENETRESET.
    if (on == ((ic->ic_flags & IEEE80211_F_PMGTON) != 0))
        return 0;
    if (on)
        ic->ic_flags |= IEEE80211_F_PMGTON;
    else
        ic->ic_flags &= ~IEEE80211_F_PMGTON;
    return ENETRESET;
}

int set_bssid(struct ieee80211com *ic, const struct ieee80211_bssid *b)
{
    // An all-zero address withdraws the preference: the flag is cleared and get_bssid no longer
    // reports a desired BSSID.
    static const uint8_t zero[IEEE80211_ADDR_LEN] = {};
    IEEE80211_ADDR_COPY(ic->ic_des_bssid, b->i_bssid);
    if (IEEE80211_ADDR_EQ(ic->ic_des_bssid, zero))
        ic->ic_flags &= ~IEEE80211_F_DESBSSID;
    else
        ic->ic_flags |= IEEE80211_F_DESBSSID;
    return ENETRESET;
}

// The order of the tests is the precedence: the BSS in use once past scanning, then our own
// address as an access point, then the desired BSSID, and zeros if none applies.
void get_bssid(struct ieee80211com *ic, struct ieee80211_bssid *b)
{
    if (ic->ic_state > IEEE80211_S_SCAN)
        IEEE80211_ADDR_COPY(b->i_bssid, ic->ic_bss->ni_bssid);
    else if (ic->ic_opmode == IEEE80211_M_HOSTAP)
        IEEE80211_ADDR_COPY(b->i_bssid, ic->ic_myaddr);
    else if (ic->ic_flags & IEEE80211_F_DESBSSID)
        IEEE80211_ADDR_COPY(b->i_bssid, ic->ic_des_bssid);
    else
        std::memset(b->i_bssid, 0, sizeof b->i_bssid);
}

int set_channel(struct ieee80211com *ic, unsigned chan)
{
    struct ieee80211_channel *c;
    if (int err = pick_channel(ic, chan, &c))
        return err;
    ic->ic_des_chan = c;
    // ANYC is a marker and not a real channel, so it is kept out of ic_ibss_chan, which goes on
    // holding the last specific channel.
    if (c != IEEE80211_CHAN_ANYC)
        ic->ic_ibss_chan = c;
    // Past scanning there is a current BSS, and a restart is skipped if its channel already
    // satisfies the request. A station is satisfied by ANYC or by the channel it is on; every
    // other mode compares with ic_ibss_chan, so ANYC there is judged by the earlier specific
    // channel.
    if (ic->ic_state > IEEE80211_S_SCAN) {
        struct ieee80211_node *bss = ic->ic_bss;
        if (ic->ic_opmode != IEEE80211_M_STA ? bss->ni_chan == ic->ic_ibss_chan
                                             : (c == IEEE80211_CHAN_ANYC || c == bss->ni_chan))
            return 0;
    }
    return ENETRESET;
}

// Reports the channel in use once past scanning. Before that it reports the setting: the desired
// channel for a station, ic_ibss_chan for the other modes.
unsigned channel_of_get(struct ieee80211com *ic)
{
    if (ic->ic_state > IEEE80211_S_SCAN)
        return ieee80211_chan2ieee(ic, ic->ic_curchan);
    if (ic->ic_opmode == IEEE80211_M_STA)
        return ieee80211_chan2ieee(ic, ic->ic_des_chan);
    return ieee80211_chan2ieee(ic, ic->ic_ibss_chan);
}

// ---- WEP keys --------------------------------------------------------------------------------

// The client counts keys from 1; any value outside 1..4 (the whole 32-bit range arrives) is -1.
int default_key_index(int32_t defkid)
{
    // The range test comes before the subtraction, so the lowest 32-bit value cannot overflow. 1
    // gives 0, 4 gives 3, and 0 or 5 gives -1.
    return defkid >= 1 && defkid <= IEEE80211_WEP_NKID ? static_cast<int>(defkid - 1) : -1;
}

// Each i_keylen is an order: above 0 loads a key, 0 deletes the slot, -1 keeps what is there. With
// WEP on, default key 1 and lengths 13, -1, 0, 0, slot 0 is loaded, slot 1 kept and slots 2 and 3
// deleted. Returns ENETRESET only if the default key or the WEP flags change; new key bytes alone
// return 0.
int set_nwkey(struct ieee80211com *ic, const struct ieee80211_nwkey *nwkey)
{
    bool wepon = nwkey->i_wepon != IEEE80211_NWKEY_OPEN;
    int kid = default_key_index(nwkey->i_defkid);
    // Turning WEP on requires a usable default key: one supplied now, or -1 with a key already in
    // that slot. With WEP off the index may be invalid, and the default key then stays as it is.
    if (wepon) {
        if (kid < 0)
            return EINVAL;
        int len = nwkey->i_key[kid].i_keylen;
        if (len == 0 || (len == -1 && ic->ic_nw_keys[kid].wk_keylen == 0))
            return EINVAL;
    }
    // This bound is what keeps the copies below inside each row of keys, so it has to cover all
    // the slots before the first copy.
    for (const auto &k : nwkey->i_key)
        if (k.i_keylen != -1 && k.i_keylen != 0 && (k.i_keylen < 5 || k.i_keylen > IEEE80211_KEYBUF_SIZE))
            return EINVAL;
    // Every key is read before any changes: a fault leaves the keys as they were.
    uint8_t keys[IEEE80211_WEP_NKID][IEEE80211_KEYBUF_SIZE];
    for (int i = 0; i < IEEE80211_WEP_NKID; i++) {
        const auto &k = nwkey->i_key[i];
        if (k.i_keylen > 0)
            if (int err = copy_in(k.i_keydat, keys[i], static_cast<size_t>(k.i_keylen)))
                return err;
    }
    int error = 0;
    ic->ic_crypto_key_update_begin(ic);
    // A failed load ends the loop through its condition and not by a return, so the update end and
    // the wiping below still run. Slots handled before the failure keep their new state.
    for (int i = 0; i < IEEE80211_WEP_NKID && error == 0; i++) {
        int len = nwkey->i_key[i].i_keylen;
        if (len > 0)
            error = load_wep_key(ic, i, keys[i], len);
        else if (len == 0)
            ieee80211_crypto_delkey(ic, &ic->ic_nw_keys[i]);
    }
    ic->ic_crypto_key_update_end(ic);
    // The array is not read again, so a plain memset could be dropped as a dead store and leave
    // key bytes on the stack.
    explicit_bzero(keys, sizeof keys);
    if (error != 0)
        return error;
    if (kid >= 0 && ic->ic_def_txkey != kid) {
        ic->ic_def_txkey = static_cast<uint16_t>(kid);
        error = ENETRESET;
    }
    // Both bits are switched as a pair. If just one of them is set, the comparison below differs
    // from either wanted value and both are rewritten.
    constexpr uint32_t kWepFlags = IEEE80211_F_PRIVACY | IEEE80211_F_DROPUNENC;
    uint32_t want = wepon ? kWepFlags : 0;
    if ((ic->ic_flags & kWepFlags) != want) {
        ic->ic_flags = (ic->ic_flags & ~kWepFlags) | want;
        error = ENETRESET;
    }
    return error;
}

// On entry i_keylen is the room in the client's buffer, on return the length of the key. A 13-byte
// key with room for 16 returns 13; with room for 5 it returns 0 and no bytes, and the remaining
// slots are still served.
int get_nwkey(struct ieee80211com *ic, struct ieee80211_nwkey *nwkey)
{
    nwkey->i_wepon = (ic->ic_flags & IEEE80211_F_PRIVACY) ? IEEE80211_NWKEY_WEP : IEEE80211_NWKEY_OPEN;
    nwkey->i_defkid = static_cast<uint16_t>(ic->ic_def_txkey + 1);
    for (int i = 0; i < IEEE80211_WEP_NKID; i++) {
        auto &k = nwkey->i_key[i];
        // No buffer means the client does not want this key. The privilege is asked for only after
        // this test, so any caller can read the WEP state and default key by passing no buffers.
        if (k.i_keydat == 0)
            continue;
        if (!may_read_keys(ic))
            return EPERM;
        const struct ieee80211_key *key = &ic->ic_nw_keys[i];
        if (key->wk_keylen > k.i_keylen) {
            k.i_keylen = 0;
            continue;
        }
        k.i_keylen = key->wk_keylen;
        if (int err = copy_out(key->wk_key, k.i_keydat, key->wk_keylen))
            return err;
    }
    return 0;
}

// ---- Statistics ------------------------------------------------------------------------------

int get_stats(struct ieee80211com *ic, const void *ifr, bool zero)
{
    // The client's length is cut to the size of the record, so a larger buffer is filled only in
    // part. A length of 0 copies nothing and succeeds.
    uint32_t len = u32_at(ifr, kIfreqLenOff);
    if (len > IEEE80211_IOC_STATS_LEN)
        len = IEEE80211_IOC_STATS_LEN;
    if (int err = copy_out(ic->ic_stats, u32_at(ifr, kIfreqDataOff), len))
        return err;
    // Zeroing follows a successful copy, so a bad client pointer does not lose the counters.
    if (zero)
        std::memset(ic->ic_stats, 0, sizeof ic->ic_stats);
    return 0;
}

// ---- The embedded-pointer query --------------------------------------------------------------

// Where the data of the command about to be served lies: {pointer, length} pairs.
int embed_query(struct ieee80211com *, void *data)
{
    struct _io_embed_query q;
    std::memcpy(&q, data, sizeof q);
    // Bounds the offset computed next, since the argument lies behind npairs pairs. This must
    // precede any use of arg.
    if (q.npairs > 64)
        return EINVAL;
    const uint8_t *arg = static_cast<uint8_t *>(data) + sizeof q + q.npairs * sizeof(struct _io_embed_pair);
    // The ioctl_get... helpers take the start of the whole message, which lies kDevctlHdr bytes
    // before data.
    void *msg = static_cast<char *>(data) - kDevctlHdr;
    int pairs = q.npairs > 0 ? static_cast<int>(q.npairs) : 1;
    // For commands with a single data area. A null pointer is answered here with EFAULT and never
    // becomes a pair.
    auto one = [&](uint32_t ptr, uint32_t len) { return ptr == 0 ? EFAULT : ioctl_getptrembed(msg, ptr, len, pairs); };
    auto needs = [&](size_t len) { return q.arglen >= len; };
    switch (q.dcmd) {
    case SIOCS80211:
    case SIOCG80211: {
        if (!needs(sizeof(struct ieee80211req)))
            return EINVAL;
        struct ieee80211req req;
        std::memcpy(&req, arg, sizeof req);
        // i_len is signed; without this test -1 would become a length of 4294967295 in the cast
        // below.
        if (req.i_len < 0)
            return EINVAL;
        return one(req.i_data, static_cast<uint32_t>(req.i_len));
    }
    case SIOCS80211NWKEY:
    case SIOCG80211NWKEY: {
        if (!needs(sizeof(struct ieee80211_nwkey)))
            return EINVAL;
        // Key i is recorded in pair i, so there must be a pair for every key slot, even if the
        // client uses only one.
        if (q.npairs < IEEE80211_WEP_NKID)
            return EMSGOVERRUN;
        struct ieee80211_nwkey nwkey;
        std::memcpy(&nwkey, arg, sizeof nwkey);
        for (int i = 0; i < IEEE80211_WEP_NKID; i++) {
            const auto &k = nwkey.i_key[i];
            // Deleted and kept keys have no data to carry, so their pair is left unwritten and the
            // later keys do not move up.
            if (k.i_keylen <= 0)
                continue;
            if (k.i_keydat == 0)
                return EFAULT;
            if (int err = ioctl_getoneptrembed(msg, k.i_keydat, static_cast<uint32_t>(k.i_keylen), i))
                return err;
        }
        return 0;
    }
    case SIOCSIFGENERIC_WI:
    case SIOCGIFGENERIC_WI:
        if (!needs(kIfreqDataOff + 4))
            return EINVAL;
        return one(u32_at(arg, kIfreqDataOff), kWiRecordLen);
    case SIOCS80211NWID:
    case SIOCG80211NWID:
        if (!needs(kIfreqDataOff + 4))
            return EINVAL;
        return one(u32_at(arg, kIfreqDataOff), sizeof(struct ieee80211_nwid));
    case SIOCG80211STATS:
    case SIOCG80211ZSTATS: {
        if (!needs(kIfreqLenOff + 4))
            return EINVAL;
        uint32_t len = u32_at(arg, kIfreqLenOff);
        if (len == 0)
            return EINVAL;
        return one(u32_at(arg, kIfreqDataOff), len);
    }
    default:
        return EOPNOTSUPP;
    }
}

}  // namespace

// ---- Shared by the ioctl files ---------------------------------------------------------------

int copy_in(uint32_t ptr, void *dst, size_t len)
{
    // Tested before the pointer, so an empty copy succeeds even with a null one. copy_out keeps
    // the same order.
    if (len == 0)
        return 0;
    if (ptr == 0)
        return EFAULT;
    if (struct lwp *l = curlwp)
        l->l_segflg |= LCOPY_BOUNDED;
    return copyin(client_addr(ptr), dst, len);
}

int copy_out(const void *src, uint32_t ptr, size_t len)
{
    if (len == 0)
        return 0;
    if (ptr == 0)
        return EFAULT;
    if (struct lwp *l = curlwp)
        l->l_segflg |= LCOPY_BOUNDED;
    return copyout(src, client_addr(ptr), len);
}

// True if the caller may see key bytes. SIOCG80211 is the command named to kauth whichever request
// is being served.
bool may_read_keys(struct ieee80211com *ic)
{
    return authorize(KAUTH_REQ_NETWORK_INTERFACE_GETPRIV, ic, SIOCG80211) == 0;
}

// Returns 0 or an errno, so test it against 0 and do not read it as a yes or no.
int check_set(struct ieee80211com *ic, uint32_t cmd)
{
    return authorize(KAUTH_REQ_NETWORK_INTERFACE_SETPRIV, ic, cmd);
}

bool is_superuser()
{
    struct lwp *l = curlwp;
    return l == nullptr || kauth_authorize_generic(l->l_cred, KAUTH_GENERIC_ISSUSER, nullptr) == 0;
}

// On success *out may be the ANYC marker, which is no entry of ic_channels; compare it before
// dereferencing. On EINVAL *out is not written.
int pick_channel(struct ieee80211com *ic, unsigned chan, struct ieee80211_channel **out)
{
    if (chan == IEEE80211_CHAN_ANY_IOC) {
        *out = IEEE80211_CHAN_ANYC;
        return 0;
    }
    // The upper bound is tested first because chan then indexes the bitmap of active channels.
    if (chan > IEEE80211_CHAN_MAX || !ieee80211_chan_isset(ic->ic_chan_active, chan))
        return EINVAL;
    *out = &ic->ic_channels[chan];
    return 0;
}

// The caller guarantees that kid is a valid slot and that len fits wk_key; set_nwkey checks both
// before it calls.
int load_wep_key(struct ieee80211com *ic, int kid, const uint8_t *key, int len)
{
    struct ieee80211_key *k = &ic->ic_nw_keys[kid];
    if (!ieee80211_crypto_newkey(ic, IEEE80211_CIPHER_WEP, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV, k))
        return EINVAL;
    k->wk_keylen = static_cast<uint8_t>(len);
    // Removes the tail of a longer earlier key: loading 5 bytes over 13 leaves bytes 5 to 12 zero.
    // The bytes must be in place before ieee80211_crypto_setkey is given the key.
    std::memset(k->wk_key, 0, sizeof k->wk_key);
    std::memcpy(k->wk_key, key, static_cast<size_t>(len));
    return ieee80211_crypto_setkey(ic, k, ic->ic_myaddr) ? 0 : EINVAL;
}

// Hands out a pointer into ic or its current node, not a copy, so use it before either can change.
// Up to scanning it gives the desired SSID, afterwards that of the BSS.
void current_ssid(struct ieee80211com *ic, const uint8_t **ssid, int *len)
{
    if (ic->ic_state > IEEE80211_S_SCAN) {
        *ssid = ic->ic_bss->ni_essid;
        *len = ic->ic_bss->ni_esslen;
    } else {
        *ssid = ic->ic_des_essid;
        *len = ic->ic_des_esslen;
    }
}

}  // namespace ieee80211_ioc

using namespace ieee80211_ioc;

extern "C" {

// data is the argument itself, read and answered in place. For the SSID and statistics commands it
// only holds a client pointer, which the handlers follow with copy_in and copy_out. Returns 0, an
// errno, or ENETRESET when a stored setting needs a restart.
int ieee80211_ioctl(struct ieee80211com *ic, unsigned long cmd, void *data)
{
    struct ifnet *ifp = ic->ic_ifp;
    auto *ifr = static_cast<struct ifreq *>(data);
    // Only the low 32 bits choose the case, so a command sign-extended into a 64-bit long still
    // matches. ether_ioctl receives the full value.
    switch (static_cast<uint32_t>(cmd)) {
    case SIOCSIFMEDIA:
    case kOldSetMedia:
        return ifmedia_ioctl(ifp, ifr, &ic->ic_media, SIOCSIFMEDIA);
    case SIOCGIFMEDIA:
        return ifmedia_ioctl(ifp, ifr, &ic->ic_media, cmd);
    case SIOCS80211NWID:
        return set_nwid(ic, data);
    case SIOCG80211NWID:
        return get_nwid(ic, data);
    case SIOCS80211NWKEY:
        return set_nwkey(ic, static_cast<struct ieee80211_nwkey *>(data));
    case SIOCG80211NWKEY:
        return get_nwkey(ic, static_cast<struct ieee80211_nwkey *>(data));
    case SIOCS80211POWER:
        return set_power(ic, static_cast<struct ieee80211_power *>(data));
    case SIOCG80211POWER: {
        auto *p = static_cast<struct ieee80211_power *>(data);
        p->i_enabled = (ic->ic_flags & IEEE80211_F_PMGTON) ? 1 : 0;
        p->i_maxsleep = ic->ic_lintval;
        return 0;
    }
    case SIOCS80211BSSID:
        return set_bssid(ic, static_cast<struct ieee80211_bssid *>(data));
    case SIOCG80211BSSID:
        get_bssid(ic, static_cast<struct ieee80211_bssid *>(data));
        return 0;
    case SIOCS80211CHANNEL:
        return set_channel(ic, static_cast<struct ieee80211chanreq *>(data)->i_channel);
    case SIOCG80211CHANNEL:
        static_cast<struct ieee80211chanreq *>(data)->i_channel = static_cast<uint16_t>(channel_of_get(ic));
        return 0;
    case SIOCG80211STATS:
        return get_stats(ic, data, false);
    case SIOCG80211ZSTATS:
        // Although it is a get, it changes the counters, so it needs the privilege of a set.
        if (int err = check_set(ic, SIOCG80211ZSTATS))
            return err;
        return get_stats(ic, data, true);
    case SIOCS80211:
        // Any refusal becomes EPERM here, while the statistics and WaveLAN cases pass on the error
        // kauth gave.
        if (check_set(ic, SIOCS80211) != 0)
            return EPERM;
        return set80211(ic, static_cast<struct ieee80211req *>(data));
    case SIOCG80211:
        return get80211(ic, static_cast<struct ieee80211req *>(data));
    case SIOCSIFGENERIC_WI:
        if (int err = check_set(ic, SIOCSIFGENERIC_WI))
            return err;
        return wi_set(ic, ifr);
    case SIOCGIFGENERIC_WI:
        return wi_get(ic, ifr);
    case SIOCSIFMTU:
        // Both limits are themselves allowed. The test precedes the widening to 64 bits, so only a
        // value in range reaches if_mtu_set.
        if (ifr->ifr_mtu < IEEE80211_MTU_MIN || ifr->ifr_mtu > IEEE80211_MTU_MAX)
            return EINVAL;
        if_mtu_set(ifp, static_cast<uint64_t>(ifr->ifr_mtu));
        return 0;
    case DCMD_EMBED_QUERY:
        return embed_query(ic, data);
    default:
        return ether_ioctl(ifp, cmd, data);
    }
}

}  // extern "C"
