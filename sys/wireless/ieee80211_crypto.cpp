// The cipher framework: the registry of cipher templates, binding keys to ciphers with the
// fall-back to software, loading and deleting keys, and the protection and unprotection of
// frames; the template "NONE" of a key that is not set; the default (no hardware) key
// operations of an instance.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sys/kern/log.h"
#include "sys/kern/printf.h"
#include "sys/netif/if_ether.h"
#include "sys/wireless/ieee80211_var.h"

extern "C" {
// Indexed by cipher number in ieee80211_crypto_newkey, so the order has to follow the numbering of
// the ciphers.
const char *const ieee80211_cipher_modnames[5] = {"wlan_wep", "wlan_tkip", "wlan_aes_ocb", "wlan_ccmp", "wlan_ckip"};
}

namespace {

constexpr int kWepMinLen = IEEE80211_HDR_LEN + 4 + 4;   // header, IV, ICV

// One slot for each cipher number. The slots hold pointers, not copies, so a template must stay in
// place while it is registered.
const struct ieee80211_cipher *ciphers[IEEE80211_CIPHER_MAX];

void crypto_note(struct ieee80211com *ic, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void crypto_note(struct ieee80211com *ic, const char *fmt, ...)
{
    if (!ieee80211_debug_on(ic, IEEE80211_MSG_CRYPTO))
        return;
    // Longer messages are cut to fit the buffer.
    char buf[160];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if_printf(ic->ic_ifp, "%s", buf);
}

const char *cipher_name(const struct ieee80211_key *k) { return k->wk_cipher != nullptr ? k->wk_cipher->ic_name : "?"; }

// Tells a global key from a node's own key by its address alone, so callers must pass the key
// itself and not a copy.
bool is_global_key(const struct ieee80211com *ic, const struct ieee80211_key *k)
{
    return k >= &ic->ic_nw_keys[0] && k < &ic->ic_nw_keys[IEEE80211_WEP_NKID];
}

// The default allocator for an instance without key hardware. A global key gets its position in
// the table and a pairwise key gets 0. A group key outside the table is refused with 0, and the
// two outputs are then left unwritten.
int null_key_alloc(struct ieee80211com *ic, const struct ieee80211_key *k, uint16_t *keyix, uint16_t *rxkeyix)
{
    if (is_global_key(ic, k))
        *keyix = static_cast<uint16_t>(k - ic->ic_nw_keys);
    else if (k->wk_flags & IEEE80211_KEY_GROUP)
        return 0;
    else
        *keyix = 0;
    *rxkeyix = IEEE80211_KEYIX_NONE;
    return 1;
}
// This and the next operation report success because there is no hardware to fail, which lets the
// framework carry on with software ciphers.
int null_key_delete(struct ieee80211com *, const struct ieee80211_key *) { return 1; }
int null_key_set(struct ieee80211com *, const struct ieee80211_key *, const uint8_t *) { return 1; }
void null_key_update(struct ieee80211com *) {}

// "NONE": a key that is not set. Using it fails (and counts why).
void *none_attach(struct ieee80211com *ic, struct ieee80211_key *) { return ic; }
void none_detach(struct ieee80211_key *) {}
int none_setkey(struct ieee80211_key *) { return 1; }

// Valid only for a key bound to "NONE", whose private pointer is the instance itself; other
// ciphers keep their own context there.
struct ieee80211com *none_ic(const struct ieee80211_key *k) { return static_cast<struct ieee80211com *>(k->wk_private); }

// The zero result makes ieee80211_crypto_encap return null. The key id arrives already shifted
// into its place in the frame, so it is shifted back for the message.
int none_encap(struct ieee80211_key *k, struct mbuf *m, uint8_t keyid)
{
    struct ieee80211com *ic = none_ic(k);
    if (ieee80211_debug_on(ic, IEEE80211_MSG_CRYPTO))
        ieee80211_note_mac(ic, mtod(m, const uint8_t *) + IEEE80211_ADDR1_OFF, "key id %u is not set (encap)\n",
                           keyid >> IEEE80211_KEYID_SHIFT);
    IEEE80211_STAT(ic, IEEE80211_STAT_TX_BADCIPHER);
    return 0;
}

int none_decap(struct ieee80211_key *k, struct mbuf *m, int hdrlen)
{
    struct ieee80211com *ic = none_ic(k);
    if (ieee80211_debug_on(ic, IEEE80211_MSG_CRYPTO)) {
        uint8_t keyid = 0;
        // The key id is in the fourth byte after the header. A frame too short to have one is
        // reported with id 0.
        if (m->m_pkthdr.len > hdrlen + 3)
            m_copydata(m, hdrlen + 3, 1, &keyid);
        ieee80211_note_mac(ic, mtod(m, const uint8_t *) + IEEE80211_ADDR2_OFF, "key id %u is not set (decap)\n",
                           keyid >> IEEE80211_KEYID_SHIFT);
    }
    IEEE80211_STAT(ic, IEEE80211_STAT_RX_BADKEYID);
    return 0;
}

int none_enmic(struct ieee80211_key *k, struct mbuf *, int)
{
    IEEE80211_STAT(none_ic(k), IEEE80211_STAT_TX_BADCIPHER);
    return 0;
}

int none_demic(struct ieee80211_key *k, struct mbuf *, int)
{
    IEEE80211_STAT(none_ic(k), IEEE80211_STAT_RX_BADKEYID);
    return 0;
}

// The global key a frame names (by key id), or the node's pairwise key.
struct ieee80211_key *rx_key(struct ieee80211com *ic, struct ieee80211_node *ni, const uint8_t *wh, uint8_t keyid)
{
    // The key id occupies the top two bits of the byte, so the index runs from 0 to 3: a byte of
    // 0xC0 selects key 3. Unicast frames come here as well while the node has no pairwise key.
    if (ieee80211_is_multicast(wh + IEEE80211_ADDR1_OFF) || ieee80211_key_is_none(&ni->ni_ucastkey))
        return &ic->ic_nw_keys[keyid >> IEEE80211_KEYID_SHIFT];
    return &ni->ni_ucastkey;
}

}  // namespace

extern "C" {

// A real template for unset keys lets the other functions call through wk_cipher without a special
// case. Its zero sizes mean that decapsulation asks for no bytes beyond the frame header.
const struct ieee80211_cipher ieee80211_cipher_none = {
    "NONE", IEEE80211_CIPHER_NONE, 0, 0, 0, none_attach, none_detach, none_setkey,
    none_encap, none_decap, none_enmic, none_demic,
};

// Registering the same template again is accepted, which is needed because ieee80211_crypto_attach
// registers "NONE" for each instance. A different template for an occupied slot is refused and the
// first one stays.
void ieee80211_crypto_register(const struct ieee80211_cipher *cip)
{
    if (cip->ic_cipher >= IEEE80211_CIPHER_MAX) {
        printf("%s: cipher %s has an invalid cipher index %u\n", __func__, cip->ic_name, cip->ic_cipher);
        return;
    }
    if (ciphers[cip->ic_cipher] != nullptr && ciphers[cip->ic_cipher] != cip) {
        printf("%s: cipher %s registered with a different template\n", __func__, cip->ic_name);
        return;
    }
    ciphers[cip->ic_cipher] = cip;
}

// Empties the slot only if it holds this template or nothing. Keys point straight at their
// template, so they must be released from it before it goes away.
void ieee80211_crypto_unregister(const struct ieee80211_cipher *cip)
{
    if (cip->ic_cipher >= IEEE80211_CIPHER_MAX) {
        printf("%s: cipher %s has an invalid cipher index %u\n", __func__, cip->ic_name, cip->ic_cipher);
        return;
    }
    if (ciphers[cip->ic_cipher] != nullptr && ciphers[cip->ic_cipher] != cip) {
        printf("%s: cipher %s registered with a different template\n", __func__, cip->ic_name);
        return;
    }
    ciphers[cip->ic_cipher] = nullptr;
}

// Looks at the registry only; unlike ieee80211_crypto_newkey it does not try to load a module.
int ieee80211_crypto_available(unsigned cipher) { return cipher < IEEE80211_CIPHER_MAX && ciphers[cipher] != nullptr; }

// Wipes the key without calling the old cipher's detach, so a context still held must be released
// first, as ieee80211_crypto_delkey does.
void ieee80211_crypto_resetkey(struct ieee80211com *ic, struct ieee80211_key *k, uint16_t ix)
{
    std::memset(k, 0, sizeof *k);
    k->wk_cipher = &ieee80211_cipher_none;
    // The "NONE" operations find the instance through this pointer when they count an error.
    k->wk_private = ic;
    k->wk_keyix = ix;
    k->wk_rxkeyix = ix;
    k->wk_flags = IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV;
}

// Installs the software-only defaults. A driver with key hardware has to set its own operations
// after this call, or they are overwritten here.
void ieee80211_crypto_attach(struct ieee80211com *ic)
{
    ic->ic_def_txkey = IEEE80211_KEYIX_NONE;
    ic->ic_keymax = IEEE80211_WEP_NKID;
    ieee80211_crypto_register(&ieee80211_cipher_none);
    for (auto &k : ic->ic_nw_keys)
        ieee80211_crypto_resetkey(ic, &k, IEEE80211_KEYIX_NONE);
    ic->ic_crypto_key_alloc = null_key_alloc;
    ic->ic_crypto_key_delete = null_key_delete;
    ic->ic_crypto_key_set = null_key_set;
    ic->ic_crypto_key_update_begin = null_key_update;
    ic->ic_crypto_key_update_end = null_key_update;
}

void ieee80211_crypto_detach(struct ieee80211com *ic) { ieee80211_crypto_delglobalkeys(ic); }

// Binds a key to a cipher and gets it an index, returning 1 on success and 0 on failure. The key
// bytes are not handled here; ieee80211_crypto_setkey passes them on afterwards.
int ieee80211_crypto_newkey(struct ieee80211com *ic, int cipher, int flags, struct ieee80211_key *key)
{
    if (cipher < 0 || cipher >= IEEE80211_CIPHER_MAX) {
        crypto_note(ic, "%s: invalid cipher %u\n", __func__, static_cast<unsigned>(cipher));
        IEEE80211_STAT(ic, IEEE80211_STAT_CRYPTO_BADCIPHER);
        return 0;
    }
    const struct ieee80211_cipher *cip = ciphers[cipher];
    if (cip == nullptr) {
        const char *modname = nullptr;
        if (cipher < 5) {
            modname = ieee80211_cipher_modnames[cipher];
            crypto_note(ic, "%s: unregistered cipher %u, load module %s\n", __func__, static_cast<unsigned>(cipher),
                        modname);
            ieee80211_load_module(modname);
            // The slot is read again because a loaded module makes itself known by filling it
            // through ieee80211_crypto_register.
            cip = ciphers[cipher];
        }
        if (cip == nullptr) {
            crypto_note(ic, "%s: unable to load cipher %u, module %s\n", __func__, static_cast<unsigned>(cipher),
                        modname != nullptr ? modname : "<unknown>");
            IEEE80211_STAT(ic, IEEE80211_STAT_CRYPTO_NOCIPHER);
            return 0;
        }
    }
    // Kept so that a failed attach can put the key's flags back.
    uint16_t oflags = key->wk_flags;
    // Drops the flags a caller may not choose; whether software does the work is decided below.
    flags &= IEEE80211_KEY_COMMON;
    // The low capability bits are numbered like the ciphers, so cipher 3 is tested with bit 3.
    if (!(ic->ic_caps & (1u << cipher))) {
        crypto_note(ic, "%s: no h/w support for cipher %s, falling back to s/w\n", __func__, cip->ic_name);
        flags |= IEEE80211_KEY_SWCRYPT;
    }
    if (cipher == IEEE80211_CIPHER_TKIP && !(ic->ic_caps & IEEE80211_C_TKIPMIC)) {
        crypto_note(ic, "%s: no h/w support for TKIP MIC, falling back to s/w\n", __func__);
        flags |= IEEE80211_KEY_SWMIC;
    }
    // Runs at most twice: a refused hardware key is tried once more with the software flag set,
    // and a refusal with that flag ends the loop.
    for (;;) {
        // An unchanged cipher and flags keep the present context. Otherwise the flags are stored
        // before the attach, which is handed the key and can read them there.
        if (key->wk_cipher != cip || key->wk_flags != flags) {
            key->wk_flags = static_cast<uint16_t>(flags);
            void *keyctx = cip->ic_attach(ic, key);
            if (keyctx == nullptr) {
                crypto_note(ic, "%s: unable to attach cipher %s\n", __func__, cip->ic_name);
                key->wk_flags = oflags;
                IEEE80211_STAT(ic, IEEE80211_STAT_CRYPTO_ATTACHFAIL);
                return 0;
            }
            // The old cipher is released only once the new context exists, so a failed attach
            // leaves the key with its former cipher. It must also run before wk_private is
            // replaced, as that still holds the old context.
            key->wk_cipher->ic_detach(key);
            key->wk_cipher = cip;
            key->wk_private = keyctx;
        }
        key->wk_flags = static_cast<uint16_t>(flags);
        // A key that already has an index keeps it, and the driver is not asked again.
        if (key->wk_keyix != IEEE80211_KEYIX_NONE)
            return 1;
        uint16_t keyix, rxkeyix;
        if (ic->ic_crypto_key_alloc(ic, key, &keyix, &rxkeyix)) {
            key->wk_keyix = keyix;
            key->wk_rxkeyix = rxkeyix;
            return 1;
        }
        if (key->wk_flags & IEEE80211_KEY_SWCRYPT) {
            IEEE80211_STAT(ic, IEEE80211_STAT_CRYPTO_KEYFAIL);
            crypto_note(ic, "%s: unable to setup cipher %s\n", __func__, cip->ic_name);
            // The key is left bound to the cipher but without an index, and
            // ieee80211_crypto_setkey refuses it in that state.
            return 0;
        }
        IEEE80211_STAT(ic, IEEE80211_STAT_CRYPTO_SWFALLBACK);
        crypto_note(ic, "%s: no h/w resources for cipher %s, falling back to s/w\n", __func__, cip->ic_name);
        flags |= IEEE80211_KEY_SWCRYPT;
        // Without a hardware key slot the TKIP MIC falls to software as well.
        if (cipher == IEEE80211_CIPHER_TKIP)
            flags |= IEEE80211_KEY_SWMIC;
    }
}

// The key's bytes, length and counters must already be stored in it, and ieee80211_crypto_newkey
// must have given it an index. The cipher checks the key first, and the driver's own result is
// then returned.
int ieee80211_crypto_setkey(struct ieee80211com *ic, struct ieee80211_key *key, const uint8_t *mac)
{
    const struct ieee80211_cipher *cip = key->wk_cipher;
    if (cip == nullptr)
        panic("%s", "No cipher!");
    // The key's bytes are never shown: only its length and counters.
    crypto_note(ic, "%s: %s keyix %u flags 0x%x mac %s rsc %ju tsc %ju len %u\n", __func__, cip->ic_name,
                key->wk_keyix, key->wk_flags, ether_sprintf(mac), static_cast<uintmax_t>(key->wk_keyrsc[0]),
                static_cast<uintmax_t>(key->wk_keytsc), key->wk_keylen);
    if (!cip->ic_setkey(key)) {
        crypto_note(ic, "%s: cipher %s rejected key index %u len %u flags 0x%x\n", __func__, cip->ic_name,
                    key->wk_keyix, key->wk_keylen, key->wk_flags);
        IEEE80211_STAT(ic, IEEE80211_STAT_CRYPTO_SETKEY_CIPHER);
        return 0;
    }
    if (key->wk_keyix == IEEE80211_KEYIX_NONE) {
        crypto_note(ic, "%s: no key index; should not happen!\n", __func__);
        IEEE80211_STAT(ic, IEEE80211_STAT_CRYPTO_SETKEY_NOKEY);
        return 0;
    }
    return ic->ic_crypto_key_set(ic, key, mac);
}

// A driver that fails to delete the key is logged and counted, but the key is cleared all the same
// and the result is 1.
int ieee80211_crypto_delkey(struct ieee80211com *ic, struct ieee80211_key *key)
{
    ic->ic_crypto_key_update_begin(ic);
    crypto_note(ic, "%s: %s keyix %u flags 0x%x rsc %ju tsc %ju len %u\n", __func__, cipher_name(key), key->wk_keyix,
                key->wk_flags, static_cast<uintmax_t>(key->wk_keyrsc[0]), static_cast<uintmax_t>(key->wk_keytsc),
                key->wk_keylen);
    if (key->wk_keyix != IEEE80211_KEYIX_NONE && !ic->ic_crypto_key_delete(ic, key)) {
        crypto_note(ic, "%s: driver did not delete key index %u\n", __func__, key->wk_keyix);
        IEEE80211_STAT(ic, IEEE80211_STAT_CRYPTO_DELKEY);
    }
    // Has to come before the reset, which wipes the private pointer that the cipher needs to
    // release its context.
    if (key->wk_cipher != nullptr)
        key->wk_cipher->ic_detach(key);
    ieee80211_crypto_resetkey(ic, key, IEEE80211_KEYIX_NONE);
    ic->ic_crypto_key_update_end(ic);
    return 1;
}

void ieee80211_crypto_delglobalkeys(struct ieee80211com *ic)
{
    // Each ieee80211_crypto_delkey below makes its own begin and end calls, so a driver's pair
    // must tolerate nesting.
    ic->ic_crypto_key_update_begin(ic);
    for (auto &k : ic->ic_nw_keys)
        ieee80211_crypto_delkey(ic, &k);
    ic->ic_crypto_key_update_end(ic);
}

// Picks the transmit key and lets its cipher protect the frame. The result points at the key
// inside the instance or the node, and is null when no usable key exists or the cipher fails.
struct ieee80211_key *ieee80211_crypto_encap(struct ieee80211com *ic, struct ieee80211_node *ni, struct mbuf *m)
{
    const uint8_t *wh = mtod(m, const uint8_t *);
    struct ieee80211_key *k;
    uint8_t keyid;
    if (ieee80211_is_multicast(wh + IEEE80211_ADDR1_OFF) || ieee80211_key_is_none(&ni->ni_ucastkey)) {
        // Multicast frames, and unicast ones to a node without a pairwise key, need a default key
        // whose index lies within the global table.
        if (ic->ic_def_txkey == IEEE80211_KEYIX_NONE || ic->ic_def_txkey >= IEEE80211_WEP_NKID) {
            if (ieee80211_debug_on(ic, IEEE80211_MSG_CRYPTO))
                ieee80211_note_mac(ic, wh + IEEE80211_ADDR1_OFF, "no default transmit key (%s) deftxkey %u\n",
                                   __func__, ic->ic_def_txkey);
            IEEE80211_STAT(ic, IEEE80211_STAT_TX_NODEFKEY);
            return nullptr;
        }
        keyid = static_cast<uint8_t>(ic->ic_def_txkey);
        k = &ic->ic_nw_keys[ic->ic_def_txkey];
    } else {
        // A pairwise key is sent under key id 0.
        keyid = 0;
        k = &ni->ni_ucastkey;
    }
    return k->wk_cipher->ic_encap(k, m, static_cast<uint8_t>(keyid << IEEE80211_KEYID_SHIFT)) ? k : nullptr;
}

// The frame may be rearranged, so the caller must go on with *mp and not with an older pointer.
// Returns the key used, or null on failure.
struct ieee80211_key *ieee80211_crypto_decap(struct ieee80211com *ic, struct ieee80211_node *ni, struct mbuf **mp,
                                             int hdrlen)
{
    struct mbuf *m = *mp;
    // The second test matters for longer headers: the key id at hdrlen + 3 must exist, so a header
    // of 30 bytes needs a frame of at least 34.
    if (m->m_pkthdr.len < kWepMinLen || m->m_pkthdr.len < hdrlen + 4) {
        crypto_note(ic, "%s: WEP data frame too short, len %u\n", __func__, static_cast<unsigned>(m->m_pkthdr.len));
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_TOOSHORT);
        return nullptr;
    }
    uint8_t keyid;
    // Copied out because the byte may lie beyond the first mbuf of the chain.
    m_copydata(m, hdrlen + 3, 1, &keyid);
    struct ieee80211_key *k = rx_key(ic, ni, mtod(m, const uint8_t *), keyid);
    const struct ieee80211_cipher *cip = k->wk_cipher;
    int need = hdrlen + static_cast<int>(cip->ic_header);
    if (m->m_len < need) {
        // The cipher needs the frame header and its own header in one contiguous piece. m_pullup
        // frees the chain when it fails, so *mp is then null and there is nothing left for the
        // caller to free.
        m = m_pullup(m, need);
        *mp = m;
        if (m == nullptr) {
            crypto_note(ic, "%s: unable to pullup %s header\n", __func__, cip->ic_name);
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_WEPFAIL);
            return nullptr;
        }
    }
    return cip->ic_decap(k, m, hdrlen) ? k : nullptr;
}

}  // extern "C"
