/*
 * What the software ciphers share: walking a byte range of an mbuf chain (RC4 with the CRC-32
 * ICV, Michael), opening and closing the room of a cipher header behind the 802.11 header,
 * and the frame's addresses and priority as MICs and nonces take them.
 */
#ifndef SYS_WIRELESS_IEEE80211_CRYPTO_SW_H
#define SYS_WIRELESS_IEEE80211_CRYPTO_SW_H

#include <stddef.h>
#include <stdint.h>

#include "sys/wireless/ieee80211_crypto.h"

struct mbuf;
struct ieee80211com;

/* The pieces of a chain's byte range [off, off + len), in order; false when the chain is shorter. */
template <typename F>
bool ieee80211_chain_each(struct mbuf *m, int off, int len, F &&piece);

extern "C" {

/* RC4 over a chain range, the CRC-32 of the plaintext folded in on the way (crc starts at ~0). */
bool ieee80211_rc4_crc_chain(struct ieee80211_rc4 *rc4, struct mbuf *m, int off, int len, uint32_t *crc, bool encrypt);

/*
 * Makes room for a cipher header of n bytes behind the header of hdrlen bytes: the header moves
 * n bytes forward into the first mbuf's leading space. False when there is no such space (the
 * output path always leaves it).
 */
bool ieee80211_crypto_open(struct mbuf *m, int hdrlen, int n);
/* The header moved back over a cipher header of n bytes; trailer bytes cut from the end. */
void ieee80211_crypto_close(struct mbuf *m, int hdrlen, int n, int trailer);

/* The destination and source of a data frame by its direction, and its priority (QoS TID or 0). */
void ieee80211_frame_da_sa(const uint8_t *wh, const uint8_t **da, const uint8_t **sa);
int ieee80211_frame_tid(const uint8_t *wh);

/* Michael over a stream of bytes. */
struct michael_ctx {
    uint32_t l, r;
    uint32_t word;
    int nbytes;
};
void michael_init(struct michael_ctx *c, const uint8_t key[8]);
void michael_update(struct michael_ctx *c, const uint8_t *data, size_t len);
void michael_final(struct michael_ctx *c, uint8_t mic[8]);
/* Michael of an MSDU in a chain: DA, SA, priority, three zero bytes, then data [off, off + len). */
bool michael_mic_chain(const uint8_t key[8], const uint8_t *wh, struct mbuf *m, int off, int len, uint8_t mic[8]);

/* The AES block operations CCM runs on (libcrypto's AES-128). */
struct ccm_aes;
struct ccm_aes *ccm_aes_new(const uint8_t key[16]);
void ccm_aes_free(struct ccm_aes *a);
int ccm_aes_setkey(struct ccm_aes *a, const uint8_t key[16]);
/* n blocks of 16 bytes encrypted, in to out (they may be the same). */
void ccm_aes_encrypt(struct ccm_aes *a, const uint8_t *in, uint8_t *out, size_t nblocks);

/* CCM (8-byte MIC, 2-byte length) over segments; see ccm_encrypt. */
struct ccm_segment {
    uint8_t *data;
    size_t len;
};
/* The MIC of (b0, aad formatted into whole blocks, data) and the data en- or decrypted in place. */
void ccm_run(struct ccm_aes *a, const uint8_t b0[16], const uint8_t *aadblocks, size_t naadblocks,
             struct ccm_segment *segs, int nsegs, size_t total, bool encrypt, uint8_t mic[8]);

}  // extern "C"

#include "sys/mem/mbuf.h"

template <typename F>
bool ieee80211_chain_each(struct mbuf *m, int off, int len, F &&piece)
{
    while (m != nullptr && off >= m->m_len) {
        off -= m->m_len;
        m = m->m_next;
    }
    while (len > 0) {
        if (m == nullptr)
            return false;
        int n = m->m_len - off;
        if (n > len)
            n = len;
        if (n > 0)
            piece(mtod(m, uint8_t *) + off, static_cast<size_t>(n));
        len -= n;
        off = 0;
        m = m->m_next;
    }
    return true;
}

#endif
