// TKIP: the extended IV with its 48-bit sequence counter (TSC), replay detection per TID, the
// two-phase per-packet key mixing, RC4 with the CRC-32 ICV, and the Michael MIC over MSDUs
// with its failure reports. The receive counter moves only for frames whose MIC verified.
#include <cstring>

#include "sys/mem/malloc.h"
#include "sys/netif/if_ether.h"
#include "sys/wireless/ieee80211_crypto_sw.h"
#include "sys/wireless/ieee80211_var.h"

namespace {

// Builds and strips the TKIP framing of an mbuf chain, and does the encryption and MIC itself when
// the key's flags, or for the MIC the caller, ask for it. The cipher table at the end hands these
// functions to the crypto layer; each key carries a tkip_ctx in wk_private, made by attach and
// freed by detach. On receive, decap must run before demic on the same key: it parks the frame's
// TSC and TID in the context, and demic moves them into wk_keyrsc. Sending and receiving keep
// separate phase-1 caches, and setkey drops both.
constexpr int kHeader = 8;      // the extended IV
constexpr int kTrailer = 4;     // the ICV
constexpr int kMicLen = 8;
constexpr size_t kKeyLen = 16;

// Per-key state. The zeroed allocation matters, since both phase-1 flags have to start out as "not
// done".
struct tkip_ctx {
    struct ieee80211com *ic;
    uint16_t tx_ttak[5];
    // Zero means tx_ttak must be computed before use; setkey clears it, and encap does when the
    // low 16 bits of the TSC wrap.
    int tx_phase1_done;
    uint8_t tx_rc4key[16];
    uint16_t rx_ttak[5];
    int rx_phase1_done;
    uint32_t rx_iv32;           /* the TSC bits 16-47 the receive TTAK is for */
    uint8_t rx_rc4key[16];
    uint64_t rx_rsc;            /* the frame's TSC, committed once its MIC verified */
    // The wk_keyrsc slot that rx_rsc belongs to. There is one pending pair per key, so demic has
    // to follow its decap before the next decap on that key.
    int rx_tid;
};

struct ieee80211com *ic_of(struct ieee80211_key *k) { return static_cast<struct tkip_ctx *>(k->wk_private)->ic; }

void *tkip_attach(struct ieee80211com *ic, struct ieee80211_key *)
{
    auto *ctx = static_cast<struct tkip_ctx *>(malloc_bsd(sizeof(struct tkip_ctx), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (ctx == nullptr) {
        IEEE80211_STAT(ic, IEEE80211_STAT_CRYPTO_NOMEM);
        return nullptr;
    }
    ctx->ic = ic;
    return ctx;
}

void tkip_detach(struct ieee80211_key *k) { free_bsd(k->wk_private, M_DEVBUF); }

// Returns 1 on success and 0 for a key of the wrong length, in which case the counter and the
// cached TTAKs stay as they were.
int tkip_setkey(struct ieee80211_key *k)
{
    auto *ctx = static_cast<struct tkip_ctx *>(k->wk_private);
    if (k->wk_keylen != kKeyLen) {
        if (ieee80211_debug_on(ctx->ic, IEEE80211_MSG_CRYPTO))
            ieee80211_note(ctx->ic, "%s: Invalid key length %u, expecting %u\n", __func__, k->wk_keylen,
                           static_cast<unsigned>(kKeyLen));
        return 0;
    }
    // Decap refuses a TSC that is not above the stored one, so a receiver starting from 0 would
    // drop a first frame numbered 0.
    k->wk_keytsc = 1;
    ctx->tx_phase1_done = 0;
    ctx->rx_phase1_done = 0;
    return 1;
}

bool tkip_crypt(struct tkip_ctx *ctx, const uint8_t rc4key[16], struct mbuf *m, int hdrlen, bool encrypt)
{
    struct ieee80211_rc4 rc4;
    ieee80211_rc4_init(&rc4, rc4key, 16);
    int off = hdrlen + kHeader;
    // The ICV is in the chain only when decrypting. With a packet of 100 bytes and hdrlen 24, off
    // is 32 and len is 68 for encryption, but 64 for decryption.
    int len = m->m_pkthdr.len - off - (encrypt ? 0 : kTrailer);
    uint32_t crc = ~0u;
    if (len < 0 || !ieee80211_rc4_crc_chain(&rc4, m, off, len, &crc, encrypt))
        return false;
    uint8_t icv[kTrailer];
    put_le32(icv, 0, ~crc);
    if (encrypt) {
        // The ICV continues the same RC4 keystream, so it must be encrypted right after the data
        // with the same rc4 state.
        ieee80211_rc4_crypt(&rc4, icv, sizeof icv);
        return m_append(m, kTrailer, icv) != 0;
    }
    uint8_t got[kTrailer];
    // The received ICV is decrypted in a local copy; in the chain it stays encrypted until decap
    // cuts it off.
    m_copydata(m, off + len, kTrailer, got);
    ieee80211_rc4_crypt(&rc4, got, sizeof got);
    (void)ctx;
    return std::memcmp(got, icv, sizeof icv) == 0;
}

int tkip_encap(struct ieee80211_key *k, struct mbuf *m, uint8_t keyid)
{
    auto *ctx = static_cast<struct tkip_ctx *>(k->wk_private);
    struct ieee80211com *ic = ctx->ic;
    const uint8_t *wh = mtod(m, const uint8_t *);
    if (ic->ic_flags & IEEE80211_F_COUNTERM) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_CRYPTO))
            ieee80211_note_mac(ic, wh + IEEE80211_ADDR1_OFF, "Discard frame due to countermeasures (%s)\n", __func__);
        IEEE80211_STAT(ic, IEEE80211_STAT_CRYPTO_TKIPCM);
        return 0;
    }
    int hdrlen = ieee80211_hdrspace(ic, wh);
    if (!ieee80211_crypto_open(m, hdrlen, kHeader))
        return 0;
    // Opening the room moved the header forward, so the old wh no longer points at it; from here
    // on the header is taken from the mbuf again.
    uint8_t *ivp = mtod(m, uint8_t *) + hdrlen;
    uint64_t tsc = k->wk_keytsc;
    // The low 16 TSC bits go out high byte first, with a byte derived from the high one between
    // them. For a TSC of 0x1234 the bytes are 0x12, 0x32 (0x12 | 0x20, top bit cleared) and 0x34;
    // bits 16 to 47 follow the key id, lowest byte first.
    ivp[0] = static_cast<uint8_t>(tsc >> 8);
    ivp[1] = static_cast<uint8_t>(((tsc >> 8) | 0x20) & 0x7f);
    ivp[2] = static_cast<uint8_t>(tsc);
    ivp[3] = static_cast<uint8_t>(keyid | IEEE80211_WEP_EXTIV);
    for (int i = 0; i < 4; i++)
        ivp[4 + i] = static_cast<uint8_t>(tsc >> (16 + 8 * i));
    // Without SWCRYPT only the header is written here, but the TSC still advances so that each
    // frame gets its own.
    if (!(k->wk_flags & IEEE80211_KEY_SWCRYPT)) {
        k->wk_keytsc++;
        return 1;
    }
    IEEE80211_STAT(ic, IEEE80211_STAT_CRYPTO_TKIP);
    // Phase 1 depends only on the key, the transmitter address and TSC bits 16 to 47, so its
    // result serves up to 65536 frames. Phase 2 mixes in the low 16 bits and runs for each frame.
    if (!ctx->tx_phase1_done) {
        tkip_mixing_phase1(ctx->tx_ttak, k->wk_key, mtod(m, const uint8_t *) + IEEE80211_ADDR2_OFF,
                           static_cast<uint32_t>(tsc >> 16));
        ctx->tx_phase1_done = 1;
    }
    tkip_mixing_phase2(ctx->tx_rc4key, k->wk_key, ctx->tx_ttak, static_cast<uint16_t>(tsc));
    if (!tkip_crypt(ctx, ctx->tx_rc4key, m, hdrlen, true))
        return 0;
    k->wk_keytsc++;
    // Going from 0x1ffff to 0x20000 changes the upper TSC bits, so the next frame needs a new
    // TTAK.
    if ((k->wk_keytsc & 0xffff) == 0)
        ctx->tx_phase1_done = 0;
    return 1;
}

int tkip_decap(struct ieee80211_key *k, struct mbuf *m, int hdrlen)
{
    auto *ctx = static_cast<struct tkip_ctx *>(k->wk_private);
    struct ieee80211com *ic = ctx->ic;
    const uint8_t *wh = mtod(m, const uint8_t *);
    const uint8_t *ivp = wh + hdrlen;
    if (!(ivp[3] & IEEE80211_WEP_EXTIV)) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_CRYPTO))
            ieee80211_note_mac(ic, wh + IEEE80211_ADDR2_OFF, "missing ExtIV for TKIP cipher\n");
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_TKIPFORMAT);
        return 0;
    }
    if (ic->ic_flags & IEEE80211_F_COUNTERM) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_CRYPTO))
            ieee80211_note_mac(ic, wh + IEEE80211_ADDR2_OFF, "discard frame due to countermeasures (%s)\n", __func__);
        IEEE80211_STAT(ic, IEEE80211_STAT_CRYPTO_TKIPCM);
        return 0;
    }
    uint64_t tsc = static_cast<uint64_t>(ivp[2]) | static_cast<uint64_t>(ivp[0]) << 8 |
                   static_cast<uint64_t>(ivp[4]) << 16 | static_cast<uint64_t>(ivp[5]) << 24 |
                   static_cast<uint64_t>(ivp[6]) << 32 | static_cast<uint64_t>(ivp[7]) << 40;
    int tid = ieee80211_frame_tid(wh);
    // An equal TSC counts as a replay too. The counters are kept per TID, so a frame of one
    // priority is not refused because another priority is further ahead.
    if (tsc <= k->wk_keyrsc[tid]) {
        ieee80211_notify_replay_failure(ic, wh, k, tsc);
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_TKIPREPLAY);
        return 0;
    }
    ctx->rx_rsc = tsc;
    ctx->rx_tid = tid;
    if (m->m_pkthdr.len < hdrlen + kHeader + kTrailer) {
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_TKIPFORMAT);
        return 0;
    }
    if (k->wk_flags & IEEE80211_KEY_SWCRYPT) {
        IEEE80211_STAT(ic, IEEE80211_STAT_CRYPTO_TKIP);
        uint32_t iv32 = static_cast<uint32_t>(tsc >> 16);
        // A new TTAK is needed on first use or when the upper TSC bits differ from the cached
        // ones; fresh also tells the failure path whether this frame filled the cache.
        bool fresh = !ctx->rx_phase1_done || ctx->rx_iv32 != iv32;
        if (fresh) {
            tkip_mixing_phase1(ctx->rx_ttak, k->wk_key, wh + IEEE80211_ADDR2_OFF, iv32);
            ctx->rx_iv32 = iv32;
            ctx->rx_phase1_done = 1;
        }
        tkip_mixing_phase2(ctx->rx_rc4key, k->wk_key, ctx->rx_ttak, static_cast<uint16_t>(tsc));
        if (!tkip_crypt(ctx, ctx->rx_rc4key, m, hdrlen, false)) {
            // A forged frame with a new IV32 must not leave its TTAK cached for the real ones.
            if (fresh)
                ctx->rx_phase1_done = 0;
            if (ieee80211_debug_on(ic, IEEE80211_MSG_CRYPTO))
                ieee80211_note_mac(ic, wh + IEEE80211_ADDR2_OFF, "TKIP ICV mismatch on decrypt\n");
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_TKIPICV);
            return 0;
        }
    }
    ieee80211_crypto_close(m, hdrlen, kHeader, kTrailer);
    return 1;
}

int tkip_enmic(struct ieee80211_key *k, struct mbuf *m, int force)
{
    // Returning 1 without touching the chain reports success; the MIC is then not this function's
    // work.
    if (!force && !(k->wk_flags & IEEE80211_KEY_SWMIC))
        return 1;
    struct ieee80211com *ic = ic_of(k);
    IEEE80211_STAT(ic, IEEE80211_STAT_CRYPTO_TKIPENMIC);
    const uint8_t *wh = mtod(m, const uint8_t *);
    int hdrlen = ieee80211_hdrspace(ic, wh);
    uint8_t mic[kMicLen];
    // The MIC covers the plaintext behind the header, so this has to run before encap encrypts the
    // chain.
    if (!michael_mic_chain(ieee80211_key_txmic(k), wh, m, hdrlen, m->m_pkthdr.len - hdrlen, mic))
        return 0;
    return m_append(m, kMicLen, mic);
}

int tkip_demic(struct ieee80211_key *k, struct mbuf *m, int force)
{
    auto *ctx = static_cast<struct tkip_ctx *>(k->wk_private);
    struct ieee80211com *ic = ctx->ic;
    const uint8_t *wh = mtod(m, const uint8_t *);
    int hdrlen = ieee80211_hdrspace(ic, wh);
    if (m->m_pkthdr.len < hdrlen + kMicLen)
        return 0;
    // The length check above applies in either case, because the MIC is cut off below even when it
    // is not verified here.
    if (force || (k->wk_flags & IEEE80211_KEY_SWMIC)) {
        IEEE80211_STAT(ic, IEEE80211_STAT_CRYPTO_TKIPDEMIC);
        int len = m->m_pkthdr.len - hdrlen - kMicLen;
        uint8_t mic[kMicLen], got[kMicLen];
        if (!michael_mic_chain(ieee80211_key_rxmic(k), wh, m, hdrlen, len, mic))
            return 0;
        m_copydata(m, hdrlen + len, kMicLen, got);
        if (std::memcmp(mic, got, kMicLen) != 0) {
            // Reports the separate receive key index when there is one, otherwise the key's common
            // index.
            ieee80211_notify_michael_failure(ic, wh, k->wk_rxkeyix != IEEE80211_KEYIX_NONE ? k->wk_rxkeyix : k->wk_keyix);
            return 0;
        }
    }
    m_adj(m, -kMicLen);
    // Reached only when no MIC check failed, so a forged frame with a high TSC cannot push the
    // counter up and make genuine frames look replayed.
    k->wk_keyrsc[ctx->rx_tid] = ctx->rx_rsc;
    return 1;
}

}  // namespace

extern "C" {

const struct ieee80211_cipher ieee80211_cipher_tkip = {
    "TKIP", IEEE80211_CIPHER_TKIP, kHeader, kTrailer, kMicLen, tkip_attach, tkip_detach, tkip_setkey,
    tkip_encap, tkip_decap, tkip_enmic, tkip_demic,
};

void tkip_register(void) { ieee80211_crypto_register(&ieee80211_cipher_tkip); }

}  // extern "C"
