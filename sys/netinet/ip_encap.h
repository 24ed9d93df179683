/*
 * The encapsulation table: who receives a tunnelled packet (IPv4 or IPv6 inside IPv4, and the
 * IPv6 equivalents). A tunnel registers either an outer address pair with masks (gif) or a
 * match function that looks at the packet itself (multicast-routing tunnels, the IP-in-IP
 * transform). Input asks the family's radix tree for the best address entry, then lets every
 * match function of the family bid: a function wins only with a strictly higher strength than
 * the best so far. The winner's protocol-switch entry gets the packet with the entry's argument
 * on a packet tag (encap_getarg); a packet nothing claims goes to the raw sockets.
 *
 * Stack context only; no locks.
 */
#ifndef SYS_NETINET_IP_ENCAP_H
#define SYS_NETINET_IP_ENCAP_H

#include <stdint.h>

#include "sys/route/radix.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct protosw;
struct sockaddr;

/* A match function: (packet, outer header length, inner protocol, argument) → strength; 0 or
 * less is no match. */
typedef int (*encap_match_fn)(struct mbuf *m, int off, int proto, void *arg);

/* One entry (M_NETADDR). The radix nodes come first: the entry is found from its leaf. */
struct encaptab {
    struct radix_node nodes[2];
    struct {
        struct encaptab *le_next;
        struct encaptab **le_prev;
    } chain;
    int af;                   /* AF_INET or AF_INET6 */
    int proto;                /* inner protocol; -1 any */
    uint8_t *addrpack;        /* search key (local, remote), owned */
    uint8_t *maskpack;        /* its mask, owned */
    struct sockaddr *src;     /* local address, inside addrpack */
    struct sockaddr *srcmask; /* inside maskpack */
    struct sockaddr *dst;     /* remote address, inside addrpack */
    struct sockaddr *dstmask;
    encap_match_fn func;       /* null for address entries */
    const struct protosw *psw; /* receives the packet and control notices */
    void *arg;
};

/* Every entry, newest first. */
struct encaptab_list {
    struct encaptab *lh_first;
};
extern struct encaptab_list encaptab;

/* Search keys: a length byte, a zero byte, then the two socket addresses. */
#define ENCAP_KEYLEN4     34
#define ENCAP_KEYLEN6     60
#define ENCAP_KEY4_LOCAL  2
#define ENCAP_KEY4_REMOTE 18
#define ENCAP_KEY6_LOCAL  4
#define ENCAP_KEY6_REMOTE 32
/* The radix trees compare from byte 2 on. */
#define ENCAP_KEY_OFFSET_BITS 16

/* IPv6 socket addresses as the table reads them (the IPv6 subsystem owns the record). */
#define ENCAP_SIN6_LEN  28
#define ENCAP_SIN6_ADDR 8

/* Once: the radix heads (both families). */
void encap_init(void);
/* Raises max_keylen to the keys' 60 bytes (called by rn_init). */
int encap_setkeylen(void);

/*
 * An address entry for local (sp, sm) and remote (dp, dm) socket addresses of family af: the
 * new entry, or null (bad addresses, a duplicate, no memory).
 */
const struct encaptab *encap_attach(int af, int proto, const struct sockaddr *sp, const struct sockaddr *sm,
                                    const struct sockaddr *dp, const struct sockaddr *dm, const struct protosw *psw,
                                    void *arg);
/* A match-function entry: the new entry, or null. */
const struct encaptab *encap_attach_func(int af, int proto, encap_match_fn func, const struct protosw *psw, void *arg);
/* 0, ENOENT (not in the table, or null), ESRCH (off the list, but its tree node was missing). */
int encap_detach(const struct encaptab *ep);
/* The argument the input path stored on the packet (the tag is removed), or null. */
void *encap_getarg(struct mbuf *m);
/* The entry's match strength: 8 for every nonzero mask byte behind the first two. */
int encap_mask_matchlen(const struct sockaddr *sa);

/* Input of inet switch slots 11 and 12: (packet, outer header length, protocol). */
void encap4_input(struct mbuf *m, ...);
/* The best entry for an inbound IPv4 packet, or null (no tag is set). */
const struct encaptab *encap4_lookup(struct mbuf *m, int off, int proto);

/* IPv6: the lookup directions, input (returns 257 when done) and control notices. */
#define ENCAP_INBOUND  0
#define ENCAP_OUTBOUND 1
const struct encaptab *encap6_lookup(struct mbuf *m, int off, int proto, int dir);
int encap6_input(struct mbuf **mp, int *offp, int proto);
void *encap6_ctlinput(int cmd, const struct sockaddr *sa, void *d);

/* Internal to the table's two files. */
struct radix_head *encap_head_of(int af);
/* The entry behind a radix result, or null for none and the tree's root nodes. */
struct encaptab *encap_of_node(struct radix_node *rn);
/* The best entry for a search key: the radix tree's match, then match functions that bid a
 * strictly higher strength (the newest first). Null when nothing matches. */
const struct encaptab *encap_lookup_key(int af, const uint8_t *key, struct mbuf *m, int off, int proto);
/* Stores the argument on the packet for encap_getarg (nothing when no tag can be had). */
void encap_tag_arg(struct mbuf *m, void *arg);

#ifdef __cplusplus
}
#endif

#endif
