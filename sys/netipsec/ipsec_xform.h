/*
 * What IPsec's transforms share: the transform switch (one record per transform, registered at
 * start and given to an SA by xform_init when the key engine makes the SA usable), the context
 * that rides a crypto request from dispatch to callback, the anti-replay window, the algorithm
 * tables, the header-size estimates, and the packet-buffer surgery that opens and closes room
 * for headers in the middle of a chain. Stack context only.
 */
#ifndef SYS_NETIPSEC_IPSEC_XFORM_H
#define SYS_NETIPSEC_IPSEC_XFORM_H

#include <stdint.h>

#include "sys/cryptofw/crypto.h"
#include "sys/cryptofw/xform.h"
#include "sys/netipsec/key.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct m_tag;
struct secasv;
struct ipsecrequest;

/* Transform types. */
#define XF_IP4          1 /* IPv4 simple encapsulation */
#define XF_AH           2
#define XF_ESP          3
#define XF_TCPSIGNATURE 5
#define XF_IPCOMP       6

/* Transform flags. */
#define XFT_AUTH 0x0001
#define XFT_CONF 0x0100
#define XFT_COMP 0x1000

struct xformsw {
    uint16_t xf_type;
    uint16_t xf_flags;
    const char *xf_name;
    int (*xf_init)(struct secasv *sav, const struct xformsw *xsp);
    int (*xf_zeroize)(struct secasv *sav);
    int (*xf_input)(struct mbuf *m, struct secasv *sav, int skip, int protoff);
    int (*xf_output)(struct mbuf *m, struct ipsecrequest *isr, struct mbuf **mp, int skip, int protoff);
    struct xformsw *xf_next;
};

/* SA flags the transforms read (besides SADB_X_EXT_OLD, _IV4B, _RAWCPI). */
#define SADB_X_EXT_CYCSEQ 0x0040u /* sequence numbers may wrap */
#define SADB_X_EXT_PSEQ   0x0000u /* ESP padding: 1, 2, 3, ... */
#define SADB_X_EXT_PRAND  0x0100u /* random */
#define SADB_X_EXT_PZERO  0x0200u /* zeroes */

/* Pushes a transform on the registry (start-up). */
void xform_register(struct xformsw *xsp);
/* Gives the SA the first registered transform of that type (one it has is kept): 0 or errno. */
int xform_init(struct secasv *sav, int xftype);

/*
 * The context of one crypto request (M_XDATA, zeroed); a transform may ask for extra bytes
 * behind it (saved headers, a received authenticator), reached with tdb_crypto_extra.
 */
struct tdb_crypto {
    struct ipsecrequest *tc_isr; /* output only */
    uint32_t tc_spi;             /* network order */
    union sockaddr_union tc_dst;
    uint8_t tc_proto;
    uint8_t tc_nxt; /* AH input: the next-header byte */
    int tc_protoff;
    int tc_skip;
    struct m_tag *tc_tag; /* input: the input-crypto-done tag, or none */
};
struct tdb_crypto *tdb_crypto_alloc(size_t extra);
static inline uint8_t *tdb_crypto_extra(struct tdb_crypto *tc)
{
    return (uint8_t *)(tc + 1);
}
void tdb_crypto_free(struct tdb_crypto *tc);

/* Anti-replay (seq in host order): 1 acceptable / 0 replay; 0 accepted / 1 refused. */
int ipsec_chkreplay(uint32_t seq, const struct secasv *sav);
int ipsec_updatereplay(uint32_t seq, struct secasv *sav);

/* PF_KEY algorithm numbers to descriptors, or none. */
const struct auth_hash *ah_algorithm_lookup(int alg);
const struct enc_xform *esp_algorithm_lookup(int alg);
const struct comp_algo *ipcomp_algorithm_lookup(int alg);

/* The transforms. */
void ah_attach(void);
void esp_attach(void);
void ipcomp_attach(void);
void ipe4_attach(void);
/* AH's set-up step, also ESP's for its authenticator: checks the SA, fills one element. */
int ah_init0(struct secasv *sav, const struct xformsw *xsp, struct crypto_session_init *cria);
int ah_zeroize(struct secasv *sav);
/* Worst-case (no SA) or exact header bytes. */
int ah_hdrsiz(const struct secasv *sav);
int esp_hdrsiz(const struct secasv *sav);
/* Zeroes the mutable fields of the first skip bytes (the IP header part); frees on failure. */
int ah_massage_headers(struct mbuf **m0, int af, int skip, int alg, int out);
/* Wraps the packet in the tunnel header of the request's SA; *mp the result. */
int ipip_output(struct mbuf *m, struct ipsecrequest *isr, struct mbuf **mp, int skip, int protoff);
/* The largest IV of the ciphers ESP offers. */
extern int esp_max_ivlen;

/* Whether two ICVs of n bytes are equal, in a time that does not depend on where they differ. */
int ipsec_icv_equal(const uint8_t *a, const uint8_t *b, int n);

/* 256 zero bytes, the source of zeroed fields. */
extern const uint8_t ipseczeroes[256];

/* ---- packet-buffer surgery ---------------------------------------------------------------- */
/* Opens hlen bytes at offset skip: the mbuf where the room starts and its offset there, or
   none (the chain unchanged). */
struct mbuf *m_makespace(struct mbuf *m0, int skip, int hlen, int *off);
/* Removes hlen bytes at offset skip: 0 or EINVAL. */
int m_striphdr(struct mbuf *m, int skip, int hlen);
/* Makes every byte writable: the (new) head, or none with the chain freed. */
struct mbuf *m_clone(struct mbuf *m0);
/* Appends n bytes of room: where they start, or none with the chain freed. */
uint8_t *m_pad(struct mbuf *m, int n);
void m_checkalignment(const char *where, struct mbuf *m0, int off, int len);

#ifdef __cplusplus
}
#endif

#endif
