// WEP: the 4-byte IV header (IV and key id) and the 4-byte ICV trailer, the IV counter that
// skips the weak-IV class, and RC4 with the CRC-32 ICV in software; keys the hardware handles
// get only the framing.
#include <cstring>

#include "sys/kern/log.h"
#include "sys/mem/malloc.h"
#include "sys/netif/if_ether.h"
#include "sys/wireless/ieee80211_crypto_sw.h"
#include "sys/wireless/ieee80211_var.h"

namespace {

// Adds and removes WEP framing, and runs RC4 over the data when the key has the SWCRYPT flag.
// Encap opens room behind the 802.11 header, writes the next IV and key id there and then lets
// wep_crypt read the IV back from the chain to form the RC4 key; decap does the reverse and closes
// the room. The only state kept between frames is the IV counter in the wep_ctx that wk_private
// points to. Receiving does not use that counter, and no replay check is made.
constexpr int kIvLen = 3;
constexpr int kHeader = kIvLen + 1;
constexpr int kCrcLen = 4;

struct wep_ctx {
    struct ieee80211com *ic;
    // A free-running 32-bit counter, of which only the low 24 bits go into a frame.
    uint32_t iv;
};

void *wep_attach(struct ieee80211com *ic, struct ieee80211_key *)
{
    auto *ctx = static_cast<struct wep_ctx *>(malloc_bsd(sizeof(struct wep_ctx), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (ctx == nullptr) {
        IEEE80211_STAT(ic, IEEE80211_STAT_CRYPTO_NOMEM);
        return nullptr;
    }
    ctx->ic = ic;
    // A random start keeps keys from all beginning with the same IV after each attach.
    get_random_bytes(&ctx->iv, sizeof ctx->iv);
    return ctx;
}

void wep_detach(struct ieee80211_key *k) { free_bsd(k->wk_private, M_DEVBUF); }

// 40- to 128-bit keys (5 to 16 bytes): no more fit the key buffer.
int wep_setkey(struct ieee80211_key *k) { return k->wk_keylen >= 5 && k->wk_keylen <= IEEE80211_KEYBUF_SIZE; }

// The next IV, skipping the weak class (B, 255, N) with B in 3..15.
uint32_t next_iv(struct wep_ctx *ctx)
{
    uint32_t iv = ctx->iv;
    // Adding 0x100 carries out of the 0xff middle byte and so skips the rest of that class at
    // once: 0x03ff10 becomes 0x040010. An IV such as 0x10ff10 is used as it is, because its first
    // byte is 16.
    if ((iv & 0xff00) == 0xff00) {
        uint32_t b = (iv >> 16) & 0xff;
        if (b >= 3 && b < 16)
            iv += 0x0100;
    }
    ctx->iv = iv + 1;
    return iv & 0xffffff;
}

bool wep_crypt(struct wep_ctx *ctx, struct ieee80211_key *k, struct mbuf *m, int hdrlen, bool encrypt)
{
    struct ieee80211com *ic = ctx->ic;
    IEEE80211_STAT(ic, IEEE80211_STAT_CRYPTO_WEP);
    uint8_t rc4key[kIvLen + IEEE80211_KEYBUF_SIZE];
    // The per-frame RC4 key is the 3 IV bytes followed by the secret key. The key length limit in
    // wep_setkey is what keeps this copy inside rc4key.
    m_copydata(m, hdrlen, kIvLen, rc4key);
    std::memcpy(rc4key + kIvLen, k->wk_key, k->wk_keylen);
    struct ieee80211_rc4 rc4;
    ieee80211_rc4_init(&rc4, rc4key, kIvLen + static_cast<size_t>(k->wk_keylen));
    int off = hdrlen + kHeader;
    // When decrypting, the trailing ICV is left out of the CRC range. A packet of 60 bytes with
    // hdrlen 24 gives off 28 and len 28, with the ICV at 56.
    int len = m->m_pkthdr.len - off - (encrypt ? 0 : kCrcLen);
    uint32_t crc = ~0u;
    if (len < 0 || !ieee80211_rc4_crc_chain(&rc4, m, off, len, &crc, encrypt)) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_CRYPTO))
            ieee80211_note_mac(ic, mtod(m, const uint8_t *) + IEEE80211_ADDR2_OFF, "out of data for WEP (data_len %zu)\n",
                               static_cast<size_t>(len < 0 ? 0 : len));
        return false;
    }
    uint8_t icv[kCrcLen];
    put_le32(icv, 0, ~crc);
    if (encrypt) {
        // Must follow the data directly, since the ICV uses the next 4 bytes of the same
        // keystream.
        ieee80211_rc4_crypt(&rc4, icv, sizeof icv);
        return m_append(m, kCrcLen, icv) != 0;
    }
    uint8_t got[kCrcLen];
    m_copydata(m, off + len, kCrcLen, got);
    ieee80211_rc4_crypt(&rc4, got, sizeof got);
    return std::memcmp(got, icv, sizeof icv) == 0;
}

int wep_encap(struct ieee80211_key *k, struct mbuf *m, uint8_t keyid)
{
    auto *ctx = static_cast<struct wep_ctx *>(k->wk_private);
    struct ieee80211com *ic = ctx->ic;
    const uint8_t *wh = mtod(m, const uint8_t *);
    if (ieee80211_fc_type(wh) == IEEE80211_FC0_TYPE_CTL)
        panic("%s: control frame", __func__);
    int hdrlen = ieee80211_hdrspace(ic, wh);
    if (!ieee80211_crypto_open(m, hdrlen, kHeader))
        return 0;
    uint8_t *ivp = mtod(m, uint8_t *) + hdrlen;
    uint32_t iv = next_iv(ctx);
    // The IV goes out high byte first, in the order wep_crypt copies it into the RC4 key.
    ivp[0] = static_cast<uint8_t>(iv >> 16);
    ivp[1] = static_cast<uint8_t>(iv >> 8);
    ivp[2] = static_cast<uint8_t>(iv);
    ivp[3] = keyid;
    if (!(k->wk_flags & IEEE80211_KEY_SWCRYPT))
        return 1;
    return wep_crypt(ctx, k, m, hdrlen, true);
}

int wep_decap(struct ieee80211_key *k, struct mbuf *m, int hdrlen)
{
    auto *ctx = static_cast<struct wep_ctx *>(k->wk_private);
    struct ieee80211com *ic = ctx->ic;
    // Checked for all keys, because the header and trailer are cut off below whether or not the
    // decryption was done here.
    if (m->m_pkthdr.len < hdrlen + kHeader + kCrcLen)
        return 0;
    if ((k->wk_flags & IEEE80211_KEY_SWCRYPT) && !wep_crypt(ctx, k, m, hdrlen, false)) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_CRYPTO))
            ieee80211_note_mac(ic, mtod(m, const uint8_t *) + IEEE80211_ADDR2_OFF, "WEP ICV mismatch on decrypt\n");
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_WEPFAIL);
        return 0;
    }
    ieee80211_crypto_close(m, hdrlen, kHeader, kCrcLen);
    return 1;
}

// WEP has no MIC, so both hooks just report success; the table gives a MIC length of 0, and frame
// input skips demic for such ciphers.
int wep_enmic(struct ieee80211_key *, struct mbuf *, int) { return 1; }
int wep_demic(struct ieee80211_key *, struct mbuf *, int) { return 1; }

}  // namespace

extern "C" {

const struct ieee80211_cipher ieee80211_cipher_wep = {
    "WEP", IEEE80211_CIPHER_WEP, kHeader, kCrcLen, 0, wep_attach, wep_detach, wep_setkey,
    wep_encap, wep_decap, wep_enmic, wep_demic,
};

void wep_register(void) { ieee80211_crypto_register(&ieee80211_cipher_wep); }

}  // extern "C"
