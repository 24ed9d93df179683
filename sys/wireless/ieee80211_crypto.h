/*
 * 802.11 keys and ciphers: the key record every global (group/WEP) key and every node's
 * pairwise key is, the cipher templates keys are bound to (WEP, TKIP, AES-CCM and the
 * template "NONE" of a key that is not set), the registry of seven slots the templates enter
 * at start-up, and the calls that bind, load, delete and use keys. A driver decides per key
 * whether its hardware does the work (the key operations of the instance); everything else
 * is done in software by the templates. Stack context.
 */
#ifndef SYS_WIRELESS_IEEE80211_CRYPTO_H
#define SYS_WIRELESS_IEEE80211_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct ieee80211com;
struct ieee80211_node;

/* Cipher numbers (the capability bit of cipher n is 1 << n). */
#define IEEE80211_CIPHER_WEP     0
#define IEEE80211_CIPHER_TKIP    1
#define IEEE80211_CIPHER_AES_OCB 2
#define IEEE80211_CIPHER_AES_CCM 3
#define IEEE80211_CIPHER_CKIP    5
#define IEEE80211_CIPHER_NONE    6
#define IEEE80211_CIPHER_MAX     7
#define IEEE80211_CIPHER_UNKNOWN 32   /* what the suite mapping gives for a suite it does not know */

#define IEEE80211_WEP_NKID       4     /* global keys, by key id */
#define IEEE80211_KEYBUF_SIZE    16    /* key material */
#define IEEE80211_MICBUF_SIZE    16    /* TKIP: transmit and receive MIC keys */
#define IEEE80211_KEYIX_NONE     0xffff
#define IEEE80211_KEYID_SHIFT    6     /* the key id in the IV's key-id byte */
#define IEEE80211_WEP_EXTIV      0x20  /* that byte's extended-IV bit (TKIP, CCMP) */
#define IEEE80211_TID_SIZE       16    /* replay counters: one per TID (non-QoS frames use 0) */

/* Key flags. */
#define IEEE80211_KEY_XMIT   0x01
#define IEEE80211_KEY_RECV   0x02
#define IEEE80211_KEY_GROUP  0x04
#define IEEE80211_KEY_SWCRYPT 0x10     /* this layer encrypts and decrypts */
#define IEEE80211_KEY_SWMIC  0x20      /* this layer adds and checks the MIC */
#define IEEE80211_KEY_COMMON (IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV | IEEE80211_KEY_GROUP)

struct ieee80211_cipher;

/*
 * A key. The receive counter is kept per TID: with QoS, frames of different TIDs may arrive
 * out of counter order without being replays, so each TID's frames are checked against their
 * own counter.
 */
struct ieee80211_key {
    uint8_t  wk_keylen;                /* bytes of key material */
    uint8_t  wk_pad;
    uint16_t wk_flags;                 /* IEEE80211_KEY_* */
    uint16_t wk_keyix;                 /* hardware slot for transmit, IEEE80211_KEYIX_NONE */
    uint16_t wk_rxkeyix;               /* receive slot, and the station table's key-map index */
    uint8_t  wk_key[IEEE80211_KEYBUF_SIZE + IEEE80211_MICBUF_SIZE];
    uint64_t wk_keyrsc[IEEE80211_TID_SIZE]; /* last accepted receive counter, per TID */
    uint64_t wk_keytsc;                /* transmit counter */
    const struct ieee80211_cipher *wk_cipher;
    void    *wk_private;               /* the cipher's state; for "NONE" the instance */
};
/* TKIP's MIC keys behind the temporal key. */
static inline uint8_t *ieee80211_key_txmic(struct ieee80211_key *k) { return k->wk_key + IEEE80211_KEYBUF_SIZE; }
static inline uint8_t *ieee80211_key_rxmic(struct ieee80211_key *k) { return k->wk_key + IEEE80211_KEYBUF_SIZE + 8; }

/* A cipher template. */
struct ieee80211_cipher {
    const char *ic_name;
    uint32_t ic_cipher;                /* IEEE80211_CIPHER_* */
    uint32_t ic_header;                /* bytes added before the body */
    uint32_t ic_trailer;               /* bytes added after it */
    uint32_t ic_miclen;                /* MIC bytes (added by enmic) */
    void *(*ic_attach)(struct ieee80211com *ic, struct ieee80211_key *k);
    void  (*ic_detach)(struct ieee80211_key *k);
    int   (*ic_setkey)(struct ieee80211_key *k);
    int   (*ic_encap)(struct ieee80211_key *k, struct mbuf *m, uint8_t keyid);
    int   (*ic_decap)(struct ieee80211_key *k, struct mbuf *m, int hdrlen);
    int   (*ic_enmic)(struct ieee80211_key *k, struct mbuf *m, int force);
    int   (*ic_demic)(struct ieee80211_key *k, struct mbuf *m, int force);
};

extern const struct ieee80211_cipher ieee80211_cipher_none;
extern const struct ieee80211_cipher ieee80211_cipher_wep;
extern const struct ieee80211_cipher ieee80211_cipher_tkip;
extern const struct ieee80211_cipher ieee80211_cipher_ccmp;
extern const char *const ieee80211_cipher_modnames[5];

void ieee80211_crypto_register(const struct ieee80211_cipher *cip);
void ieee80211_crypto_unregister(const struct ieee80211_cipher *cip);
int  ieee80211_crypto_available(unsigned cipher);
void ieee80211_crypto_attach(struct ieee80211com *ic);
void ieee80211_crypto_detach(struct ieee80211com *ic);
int  ieee80211_crypto_newkey(struct ieee80211com *ic, int cipher, int flags, struct ieee80211_key *k);
int  ieee80211_crypto_setkey(struct ieee80211com *ic, struct ieee80211_key *k, const uint8_t *mac);
int  ieee80211_crypto_delkey(struct ieee80211com *ic, struct ieee80211_key *k);
void ieee80211_crypto_delglobalkeys(struct ieee80211com *ic);
/* Protects a frame that ieee80211_encap marked; the key used, or null (the frame stays). */
struct ieee80211_key *ieee80211_crypto_encap(struct ieee80211com *ic, struct ieee80211_node *ni, struct mbuf *m);
/* Unprotects a received frame; the key, or null. *mp may be replaced (or freed: then null). */
struct ieee80211_key *ieee80211_crypto_decap(struct ieee80211com *ic, struct ieee80211_node *ni, struct mbuf **mp,
                                             int hdrlen);
/* A key bound to "NONE" (the state a delete leaves), with the instance as its state. */
void ieee80211_crypto_resetkey(struct ieee80211com *ic, struct ieee80211_key *k, uint16_t ix);
static inline int ieee80211_key_is_none(const struct ieee80211_key *k)
{
    return k->wk_cipher == &ieee80211_cipher_none;
}

/* The start-up registrations of the software ciphers. */
void wep_register(void);
void tkip_register(void);
void ccmp_register(void);

/*
 * The primitives under the ciphers, also used by the tests and the benchmark: RC4 and the
 * 802.3 CRC-32 of WEP and TKIP, the TKIP key mixing and Michael, CCM over flat buffers.
 */
struct ieee80211_rc4 {
    uint8_t s[256];
    uint8_t i, j;
};
void ieee80211_rc4_init(struct ieee80211_rc4 *rc4, const uint8_t *key, size_t keylen);
void ieee80211_rc4_crypt(struct ieee80211_rc4 *rc4, uint8_t *buf, size_t len);
uint32_t ieee80211_crc32_update(uint32_t crc, const uint8_t *buf, size_t len); /* crc starts at ~0 */
void tkip_mixing_phase1(uint16_t ttak[5], const uint8_t tk[16], const uint8_t ta[6], uint32_t iv32);
void tkip_mixing_phase2(uint8_t rc4key[16], const uint8_t tk[16], const uint16_t ttak[5], uint16_t iv16);
void michael_mic(const uint8_t key[8], const uint8_t *data, size_t len, uint8_t mic[8]);
/*
 * CCM with an 8-byte MIC and a 2-byte length (CCMP's parameters), over a flat buffer: the
 * 13-byte nonce, the additional data, then `len` bytes encrypted (or decrypted) in place and
 * the MIC written (or checked: 0 when it matches). The AES key is 16 bytes.
 */
int ccm_encrypt(const uint8_t key[16], const uint8_t nonce[13], const uint8_t *aad, size_t aadlen, uint8_t *data,
                size_t len, uint8_t mic[8]);
int ccm_decrypt(const uint8_t key[16], const uint8_t nonce[13], const uint8_t *aad, size_t aadlen, uint8_t *data,
                size_t len, const uint8_t mic[8]);

#ifdef __cplusplus
}
#endif

#endif
