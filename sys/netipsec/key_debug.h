/*
 * Printers of the key engine's records and PF_KEY messages for its debug trace (the mask in
 * net.key.debug). Exported: the IPsec policy code prints with them too. Key material is never
 * printed: key extensions and SA keys show their bit counts only, and a message dump shows the
 * bytes of a key extension as zeroes.
 */
#ifndef SYS_NETIPSEC_KEY_DEBUG_H
#define SYS_NETIPSEC_KEY_DEBUG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct sockaddr;
struct secpolicy;
struct secpolicyindex;
struct secasindex;
struct secasv;
struct secreplay;
struct sadb_lifetime_rec;
struct seckey;

/* Each byte as "%02x", a space before the first and every fourth, a newline before every 32nd. */
void ipsec_hexdump(const void *buf, size_t len);
/* Each byte as a character. */
void ipsec_bindump(const void *buf, size_t len);

void kdebug_mbufhdr(const struct mbuf *m);
/* Every buffer of the chain with its bytes. */
void kdebug_mbuf(const struct mbuf *m);
void kdebug_sockaddr(const struct sockaddr *sa);
void kdebug_secpolicyindex(const struct secpolicyindex *spidx);
void kdebug_secasindex(const struct secasindex *saidx);
void kdebug_secpolicy(const struct secpolicy *sp);
void kdebug_secasv(const struct secasv *sav);
void kdebug_secreplay(const struct secreplay *rpl);
void kdebug_sadb_lifetime(const struct sadb_lifetime_rec *lft);
/* A key extension as it stands in a message (wire form), key bytes not shown. */
void kdebug_sadb_key(const uint8_t *ext, size_t extlen);
/* A policy extension as it stands in a message. */
void kdebug_sadb_x_policy(const uint8_t *ext, size_t extlen);
/* A whole PF_KEY message of `len` bytes. */
void kdebug_sadb(const uint8_t *msg, size_t len);
/* A message chain with the bytes of its key extensions zeroed (the write trace). */
void kdebug_mbuf_nokeys(const struct mbuf *m);

#ifdef __cplusplus
}
#endif

#endif
