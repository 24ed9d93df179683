// CCMP: AES in CCM mode (8-byte MIC, 2-byte length) with the 802.11 nonce and additional
// authenticated data, the 48-bit packet number with replay detection per TID. The AES block
// operation is libcrypto's; counter mode and the CBC-MAC run here, over mbuf chains.
#include <cstring>

#include "sys/mem/malloc.h"
#include "sys/netif/if_ether.h"
#include "sys/wireless/ieee80211_crypto_sw.h"
#include "sys/wireless/ieee80211_var.h"

namespace {

// Bytes that encap opens between the 802.11 header and the body: the packet number in bytes 0, 1
// and 4 to 7, the key-id byte at 3.
constexpr int kHeader = 8;
constexpr int kMicLen = 8;
constexpr size_t kKeyLen = 16;
// Bounds the segment arrays encap and decap keep on the stack; a body in more pieces makes them
// fail rather than process part of it.
constexpr int kMaxSegments = 64;

struct ccmp_ctx {
    struct ieee80211com *ic;
    struct ccm_aes *aes;
};

// Gives either a complete context or null with the failure counted: if the AES state cannot be
// had, the context is freed again. The AES state starts without a key; ccmp_setkey loads it.
void *ccmp_attach(struct ieee80211com *ic, struct ieee80211_key *)
{
    auto *ctx = static_cast<struct ccmp_ctx *>(malloc_bsd(sizeof(struct ccmp_ctx), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (ctx != nullptr) {
        ctx->aes = ccm_aes_new(nullptr);
        if (ctx->aes == nullptr) {
            free_bsd(ctx, M_DEVBUF);
            ctx = nullptr;
        }
    }
    if (ctx == nullptr) {
        IEEE80211_STAT(ic, IEEE80211_STAT_CRYPTO_NOMEM);
        return nullptr;
    }
    ctx->ic = ic;
    return ctx;
}

void ccmp_detach(struct ieee80211_key *k)
{
    auto *ctx = static_cast<struct ccmp_ctx *>(k->wk_private);
    ccm_aes_free(ctx->aes);
    free_bsd(ctx, M_DEVBUF);
}

// Returns 1 on success, 0 on failure. Only a software key is loaded into the AES state, so encap
// and decap test the same flag before they run CCM.
int ccmp_setkey(struct ieee80211_key *k)
{
    auto *ctx = static_cast<struct ccmp_ctx *>(k->wk_private);
    if (k->wk_keylen != kKeyLen) {
        if (ieee80211_debug_on(ctx->ic, IEEE80211_MSG_CRYPTO))
            ieee80211_note(ctx->ic, "%s: Invalid key length %u, expecting %u\n", __func__, k->wk_keylen,
                           static_cast<unsigned>(kKeyLen));
        return 0;
    }
    if (k->wk_flags & IEEE80211_KEY_SWCRYPT)
        return ccm_aes_setkey(ctx->aes, k->wk_key);
    return 1;
}

// B0 and the two blocks of additional data of a frame with packet number pn and dlen bytes of
// data.
void ccmp_init_blocks(const uint8_t *wh, uint64_t pn, size_t dlen, uint8_t b0[16], uint8_t aad[32])
{
    bool qos = ieee80211_is_qosdata(wh);
    bool four = ieee80211_fc_dir(wh) == IEEE80211_FC1_DIR_DSTODS;
    // 0x59 is 0x40 (additional data present) + 0x18 (8-byte MIC: (8 - 2) / 2 = 3, shifted by 3) +
    // 0x01 (2-byte length: 2 - 1).
    b0[0] = 0x59;
    b0[1] = qos ? static_cast<uint8_t>(ieee80211_qos_tid(wh)) : 0;
    std::memcpy(b0 + 2, wh + IEEE80211_ADDR2_OFF, IEEE80211_ADDR_LEN);
    // Most significant byte first, unlike the frame's own header: pn 0x010203040506 gives 01 02 03
    // 04 05 06 here, but 06 05 in ivp[0..1] and 04 03 02 01 in ivp[4..7].
    for (int i = 0; i < 6; i++)
        b0[8 + i] = static_cast<uint8_t>(pn >> (8 * (5 - i)));
    b0[14] = static_cast<uint8_t>(dlen >> 8);
    b0[15] = static_cast<uint8_t>(dlen);
    std::memset(aad, 0, 32);
    // 22 is frame control (2), three addresses (18) and sequence control (2). With a fourth
    // address and QoS it is 30, which with the 2-byte length in front fills aad exactly.
    size_t alen = 22 + (four ? IEEE80211_ADDR_LEN : 0) + (qos ? IEEE80211_QOS_LEN : 0);
    aad[0] = static_cast<uint8_t>(alen >> 8);
    aad[1] = static_cast<uint8_t>(alen);
    // The masks drop bits that may differ between sending and receiving: the subtype bits 4 to 6,
    // then retry, power management and more data (bits 3 to 5 of the second byte).
    aad[2] = wh[0] & 0x8f;
    aad[3] = wh[1] & 0xc7;
    std::memcpy(aad + 4, wh + IEEE80211_ADDR1_OFF, 3 * IEEE80211_ADDR_LEN);
    // Only the fragment number is authenticated; the sequence number is left out.
    aad[22] = wh[IEEE80211_SEQ_OFF] & 0x0f;
    aad[23] = 0;
    size_t p = 24;
    if (four) {
        std::memcpy(aad + p, wh + IEEE80211_ADDR4_OFF, IEEE80211_ADDR_LEN);
        p += IEEE80211_ADDR_LEN;
    }
    if (qos) {
        aad[p] = static_cast<uint8_t>(ieee80211_qos_tid(wh));
        aad[p + 1] = 0;
    }
}

// The data of a frame [off, off + len) as segments; false when it needs more than we take.
bool segments_of(struct mbuf *m, int off, int len, struct ccm_segment *segs, int *nsegs)
{
    int n = 0;
    bool ok = ieee80211_chain_each(m, off, len, [&](uint8_t *p, size_t l) {
        if (n < kMaxSegments)
            segs[n] = {p, l};
        // Counting goes on past the array's end without storing, so the final test sees the
        // excess.
        n++;
    });
    *nsegs = n;
    return ok && n <= kMaxSegments;
}

int ccmp_encap(struct ieee80211_key *k, struct mbuf *m, uint8_t keyid)
{
    auto *ctx = static_cast<struct ccmp_ctx *>(k->wk_private);
    struct ieee80211com *ic = ctx->ic;
    int hdrlen = ieee80211_hdrspace(ic, mtod(m, const uint8_t *));
    // Room is made before the counter moves, so a frame refused here uses up no packet number.
    if (!ieee80211_crypto_open(m, hdrlen, kHeader))
        return 0;
    uint64_t pn = ++k->wk_keytsc;
    // The 802.11 header now starts 8 bytes earlier, so the data pointer has to be read again.
    uint8_t *ivp = mtod(m, uint8_t *) + hdrlen;
    ivp[0] = static_cast<uint8_t>(pn);
    ivp[1] = static_cast<uint8_t>(pn >> 8);
    ivp[2] = 0;
    ivp[3] = static_cast<uint8_t>(keyid | IEEE80211_WEP_EXTIV);
    for (int i = 0; i < 4; i++)
        ivp[4 + i] = static_cast<uint8_t>(pn >> (16 + 8 * i));
    // A hardware key needs only the header with its packet number; encryption and MIC are the
    // device's work.
    if (!(k->wk_flags & IEEE80211_KEY_SWCRYPT))
        return 1;
    IEEE80211_STAT(ic, IEEE80211_STAT_CRYPTO_CCMP);
    int off = hdrlen + kHeader;
    int dlen = m->m_pkthdr.len - off;
    uint8_t b0[16], aad[32], mic[kMicLen];
    ccmp_init_blocks(mtod(m, const uint8_t *), pn, static_cast<size_t>(dlen), b0, aad);
    struct ccm_segment segs[kMaxSegments];
    int nsegs;
    if (!segments_of(m, off, dlen, segs, &nsegs))
        return 0;
    ccm_run(ctx->aes, b0, aad, 2, segs, nsegs, static_cast<size_t>(dlen), true, mic);
    return m_append(m, kMicLen, mic);
}

// The cheap tests come first, and for a software key the receive counter moves only after the MIC
// matched; otherwise a damaged frame with a high packet number would make later good ones look
// like replays. The 802.11 header and the 8 bytes after it are read through one pointer, so they
// must be contiguous.
int ccmp_decap(struct ieee80211_key *k, struct mbuf *m, int hdrlen)
{
    auto *ctx = static_cast<struct ccmp_ctx *>(k->wk_private);
    struct ieee80211com *ic = ctx->ic;
    const uint8_t *wh = mtod(m, const uint8_t *);
    const uint8_t *ivp = wh + hdrlen;
    if (!(ivp[3] & IEEE80211_WEP_EXTIV)) {
        if (ieee80211_debug_on(ic, IEEE80211_MSG_CRYPTO))
            ieee80211_note_mac(ic, wh + IEEE80211_ADDR2_OFF, "Missing ExtIV for AES-CCM cipher\n");
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_CCMPFORMAT);
        return 0;
    }
    uint64_t pn = static_cast<uint64_t>(ivp[0]) | static_cast<uint64_t>(ivp[1]) << 8 |
                  static_cast<uint64_t>(ivp[4]) << 16 | static_cast<uint64_t>(ivp[5]) << 24 |
                  static_cast<uint64_t>(ivp[6]) << 32 | static_cast<uint64_t>(ivp[7]) << 40;
    int tid = ieee80211_frame_tid(wh);
    // Equal counts as a replay too: after 5 was accepted on a TID, 5 is refused and 6 passes,
    // while other TIDs are unaffected.
    if (pn <= k->wk_keyrsc[tid]) {
        ieee80211_notify_replay_failure(ic, wh, k, pn);
        IEEE80211_STAT(ic, IEEE80211_STAT_RX_CCMPREPLAY);
        return 0;
    }
    if (k->wk_flags & IEEE80211_KEY_SWCRYPT) {
        if (m->m_pkthdr.len < hdrlen + kHeader + kMicLen) {
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_CCMPFORMAT);
            return 0;
        }
        IEEE80211_STAT(ic, IEEE80211_STAT_CRYPTO_CCMP);
        int off = hdrlen + kHeader;
        int dlen = m->m_pkthdr.len - off - kMicLen;
        uint8_t b0[16], aad[32], mic[kMicLen], got[kMicLen];
        ccmp_init_blocks(wh, pn, static_cast<size_t>(dlen), b0, aad);
        // The received MIC may straddle mbufs, so it is copied out; dlen keeps it out of the
        // segments.
        m_copydata(m, off + dlen, kMicLen, got);
        struct ccm_segment segs[kMaxSegments];
        int nsegs;
        if (!segments_of(m, off, dlen, segs, &nsegs))
            return 0;
        ccm_run(ctx->aes, b0, aad, 2, segs, nsegs, static_cast<size_t>(dlen), false, mic);
        if (std::memcmp(mic, got, kMicLen) != 0) {
            if (ieee80211_debug_on(ic, IEEE80211_MSG_CRYPTO))
                ieee80211_note_mac(ic, wh + IEEE80211_ADDR2_OFF, "AES-CCM decrypt failed; MIC mismatch\n");
            IEEE80211_STAT(ic, IEEE80211_STAT_RX_CCMPMIC);
            return 0;
        }
    }
    // This also runs for hardware keys, so their frames must still carry the 8 header bytes and 8
    // trailer bytes.
    ieee80211_crypto_close(m, hdrlen, kHeader, kMicLen);
    k->wk_keyrsc[tid] = pn;
    return 1;
}

// CCM adds and checks its MIC within encap and decap, which is why the template has a trailer of 8
// but a MIC length of 0.
int ccmp_enmic(struct ieee80211_key *, struct mbuf *, int) { return 1; }
int ccmp_demic(struct ieee80211_key *, struct mbuf *, int) { return 1; }

}  // namespace

extern "C" {

const struct ieee80211_cipher ieee80211_cipher_ccmp = {
    "AES-CCM", IEEE80211_CIPHER_AES_CCM, kHeader, kMicLen, 0, ccmp_attach, ccmp_detach, ccmp_setkey,
    ccmp_encap, ccmp_decap, ccmp_enmic, ccmp_demic,
};

void ccmp_register(void) { ieee80211_crypto_register(&ieee80211_cipher_ccmp); }

}  // extern "C"
