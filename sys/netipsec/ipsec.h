/*
 * IPsec as the rest of the stack sees it: which policy applies to a packet and whether it may
 * pass (by socket, with a per-socket cache, or by address), the per-socket state every IPv4 and
 * IPv6 control block carries, the output road (a policy's bundle applied, the transforms run
 * through the crypto framework, the protected packet sent later) and the input road (AH, ESP and
 * IPComp taken off, the inner packet handed back to IP input), the control inputs that turn
 * "too big" reports into path MTUs, and the start-up.
 *
 * Policies and security associations belong to the key engine (key.h); this side looks them up
 * and holds counted references. Every hook runs only while `zyxvyo_ipsec_enabled` is set (the
 * `ipsec` start option) and in the stack context. Cryptography completes later: ip_output and
 * ip6_output return before a protected packet has left, and decapsulated IPv4 packets are
 * queued on ipintrq again.
 */
#ifndef SYS_NETIPSEC_IPSEC_H
#define SYS_NETIPSEC_IPSEC_H

#include <stddef.h>
#include <stdint.h>

#include "sys/netipsec/ipsec_var.h"
#include "sys/netipsec/key.h"
#include "sys/netipsec/pfkey_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct m_tag;
struct socket;
struct inpcb;
struct inpcb_hdr;
struct in6pcb;
struct secasv;

/* Packet flags the transforms set on input (m_flags). */
#define IPSEC_M_AUTHIPHDR 0x00000010u /* AH verified the header */
#define IPSEC_M_DECRYPTED 0x00000020u /* ESP decrypted the payload */
#define IPSEC_M_AUTHIPDGM 0x00000080u /* the datagram was authenticated */
#define IPSEC_M_TUNNEL    0x00100000u /* a tunnel packet still to be decapsulated */

/* Packet tags and their payload. */
#define IPSEC_TAG_IN_CRYPTO_DONE    16 /* hardware already processed the packet */
#define IPSEC_TAG_IN_DONE           17 /* IPsec input took the packet in under an SA */
#define IPSEC_TAG_OUT_DONE          18 /* IPsec output processed the packet under an SA */
#define IPSEC_TAG_OUT_CRYPTO_NEEDED 19
#define IPSEC_TAG_PENDING_POLICY    21
#define IPSEC_TAG_NATT_PORTS        25 /* ESP taken out of UDP: source, destination port */

struct ipsec_done_tag {
    uint32_t spi; /* network order */
    union sockaddr_union dst;
    uint8_t proto;
};

/* The silent-drop order of the output checks (a discard policy). */
#define IPSEC_DISCARD_ERROR (-22)

/* ---- per-socket state --------------------------------------------------------------------- */

/* Outbound cache hints. */
#define IPSEC_PCBHINT_MAYBE 0
#define IPSEC_PCBHINT_YES   1
#define IPSEC_PCBHINT_NO    2

struct ipsec_cache_entry {
    struct secpolicy *cached_policy; /* counted, or none */
    struct secpolicyindex cached_selector;
    int hint;                /* IPSEC_PCBHINT_* */
    unsigned int generation; /* ipsec_spdgen when filled; 0 never */
};

#define IPSEC_PCB_CONNECTED 0x1

struct pcbpolicy {
    struct secpolicy *in_policy;
    struct secpolicy *out_policy;
    int priv;                          /* the socket's owner is the superuser */
    struct ipsec_cache_entry cache[3]; /* by direction: 1 inbound, 2 outbound */
    int cache_flags;                   /* IPSEC_PCB_CONNECTED */
};

/* The policy-database generation: every cache entry filled under another value is stale. */
extern unsigned int ipsec_spdgen;

int ipsec_init_policy(struct socket *so, struct pcbpolicy **pcbsp);
int ipsec_copy_policy(const struct pcbpolicy *old, struct pcbpolicy *new_);
int ipsec4_delete_pcbpolicy(struct inpcb *inp);
int ipsec6_delete_pcbpolicy(struct in6pcb *in6p);
void ipsec_pcbconn(struct pcbpolicy *pcbsp);
void ipsec_pcbdisconn(struct pcbpolicy *pcbsp);
/* Bumps the generation (never to 0): every socket's cache goes stale at once. */
void ipsec_invalpcbcacheall(void);
/* Empties the cache entry of one direction (0: both). */
void ipsec_invalpcbcache(struct pcbpolicy *pcbsp, unsigned dir);
/* The outbound entry says no IPsec applies under the current generation. */
int ipsec_pcb_skip_ipsec(const struct pcbpolicy *pcbsp);

/* The IPsec-policy socket options: `request` is a PF_KEY policy extension of len bytes. */
int ipsec4_set_policy(struct inpcb *inp, int optname, const void *request, size_t len, int priv);
int ipsec6_set_policy(struct in6pcb *in6p, int optname, const void *request, size_t len, int priv);
int ipsec4_get_policy(struct inpcb *inp, const void *request, size_t len, struct mbuf **mp);
int ipsec6_get_policy(struct in6pcb *in6p, const void *request, size_t len, struct mbuf **mp);

/* ---- policy decisions --------------------------------------------------------------------- */

/* The outbound (or inbound) policy of a packet with one reference for the caller; none with
 *error 0 (no IPsec), IPSEC_DISCARD_ERROR (drop silently) or another errno. */
struct secpolicy *ipsec4_checkpolicy(struct mbuf *m, unsigned dir, int flags, int *error, struct inpcb *inp);
struct secpolicy *ipsec6_checkpolicy(struct mbuf *m, unsigned dir, int flags, int *error, struct in6pcb *in6p);
/* The whole outbound decision of IPv6 output: the policy to apply when *needipsec is set. */
struct secpolicy *ipsec6_check_policy(struct mbuf *m, const struct socket *so, int flags, int *needipsec, int *error);
/* The policy an IPsec tag's payload names, else the family's default policy. */
struct secpolicy *ipsec_getpolicy(const void *tag_payload, unsigned dir);
struct secpolicy *ipsec_getpolicybyaddr(struct mbuf *m, unsigned dir, int flag, int *error);
struct secpolicy *ipsec_getpolicybysock(struct mbuf *m, unsigned dir, struct inpcb_hdr *pcb, int *error);

/* 1 when the packet lacks processing the inbound policy requires (counted). */
int ipsec4_in_reject(struct mbuf *m, struct inpcb *inp);
int ipsec6_in_reject(struct mbuf *m, struct in6pcb *in6p);
int ipsec_in_reject(struct secpolicy *sp, struct mbuf *m);

/* Bytes of IPsec headers the outbound policy adds (0 without IPsec). */
size_t ipsec4_hdrsiz(struct mbuf *m, unsigned dir, struct inpcb *inp);
size_t ipsec6_hdrsiz(struct mbuf *m, unsigned dir, struct in6pcb *in6p);
size_t ipsec_hdrsiz(const struct secpolicy *sp);

/* A request's level as applied: use (1) or require (2). */
unsigned ipsec_get_reqlevel(const struct ipsecrequest *isr);
/* The default policy of family 2 or 24 with one more reference, or none. */
struct secpolicy *key_allocsp_default(int af, const char *where, int tag);
#define KEY_ALLOCSP_DEFAULT(af) key_allocsp_default(af, __FILE__, __LINE__)

/* The selector of a packet (ports when needport): 0 or EINVAL. */
int ipsec_setspidx(struct mbuf *m, struct secpolicyindex *spidx, int needport);
/* Texts for log lines: an address, and an SA as "SA(SPI=... src=... dst=...)". */
const char *ipsec_address(const union sockaddr_union *sa);
const char *ipsec_logsastr(const struct secasv *sav);
void ipsec_dumpmbuf(struct mbuf *m);

/* ---- output -------------------------------------------------------------------------------- */

/* Applies the bundle from request isr; consumes the packet. 0, ENOENT while an SA is acquired,
   or an errno. tunalready: the packet already carries an earlier step's tunnel header. */
int ipsec4_process_packet(struct mbuf *m, struct ipsecrequest *isr, int flags, int tunalready);
int ipsec6_process_packet(struct mbuf *m, struct ipsecrequest *isr);
/* A transform finished a step: the next step or the send. Consumes the packet. */
int ipsec_process_done(struct mbuf *m, struct ipsecrequest *isr);

/* ---- input --------------------------------------------------------------------------------- */

void ipsec_attach(void);
/* The protocol-switch inputs: (packet, header length, protocol) and IPv6's form. */
void ipsec4_common_input(struct mbuf *m, ...);
int ipsec6_common_input(struct mbuf **mp, int *offp, int proto);
int ipsec_common_input(struct mbuf *m, int skip, int protoff, int af, int sproto);
/* A transform's input finished: the packet goes back to the stack. Consumes it. */
int ipsec4_common_input_cb(struct mbuf *m, struct secasv *sav, int skip, int protoff, struct m_tag *mt);
int ipsec6_common_input_cb(struct mbuf *m, struct secasv *sav, int skip, int protoff, struct m_tag *mt);

/* ---- control input --------------------------------------------------------------------------- */
void *ah4_ctlinput(int cmd, const struct sockaddr *sa, void *v);
void *esp4_ctlinput(int cmd, const struct sockaddr *sa, void *v);
void *ah6_ctlinput(int cmd, const struct sockaddr *sa, void *d);
void *esp6_ctlinput(int cmd, const struct sockaddr *sa, void *d);

#ifdef __cplusplus
}
static_assert(offsetof(struct ipsec_done_tag, dst) == 4 && offsetof(struct ipsec_done_tag, proto) == 32,
              "SPI, a 28-byte address and the protocol");
#endif

#endif
