/*
 * The key engine's databases and what IPsec asks of them: the security policy database (SPD:
 * for a flow, discard, pass or protect and by which chain of transforms) and the security
 * association database (SADB: the keyed SAs the transforms use), with the pending-acquire and
 * registration records beside them.
 *
 * Key-management programs fill both over PF_KEY sockets (keysock.cpp, key_parse.cpp and the
 * message handlers); the one-second key timer ages them (key_timer.cpp); IPsec input and output
 * look policies and SAs up here. Policies, SA heads and SAs are reference-counted: every lookup
 * below returns a counted reference that its caller gives back (KEY_FREESP, KEY_FREESAV), and
 * the last holder frees the record. Everything runs in the stack context; nothing here has a
 * lock of its own. Times are seconds of the coarse clock TIME.
 */
#ifndef SYS_NETIPSEC_KEY_H
#define SYS_NETIPSEC_KEY_H

#include <stddef.h>
#include <stdint.h>
#include "sys/netinet/in.h"
#include "sys/route/route.h"
#include "sys/socket/socket_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct socket;
struct xformsw;
struct enc_xform;
struct auth_hash;
struct comp_algo;

/* Every address the engine keeps: an IPv4 (16 bytes) or IPv6 (28 bytes) socket address. */
union sockaddr_union {
    struct sockaddr sa;
    struct sockaddr_in sin;
    uint8_t sa_space[28];
};

/* A policy selector. */
struct secpolicyindex {
    uint8_t dir;                   /* IPSEC_DIR_*: 0 any, 1 inbound, 2 outbound */
    union sockaddr_union src;
    union sockaddr_union dst;
    uint8_t prefs;                 /* prefix lengths in bits */
    uint8_t prefd;
    uint16_t ul_proto;             /* upper-layer protocol, 255 any */
};

/* An SA selector. */
struct secasindex {
    union sockaddr_union src;      /* tunnel end-points; zero slots in transport mode */
    union sockaddr_union dst;
    uint16_t proto;                /* 50 ESP, 51 AH, 108 IPComp, 6 TCP signature */
    uint8_t mode;                  /* IPSEC_MODE_*: 0 any, 1 transport, 2 tunnel */
    uint32_t reqid;
};

struct secpolicy;
struct secasv;

/* One step of a policy's bundle. */
struct ipsecrequest {
    struct ipsecrequest *next;
    struct secasindex saidx;       /* the SA the step needs */
    uint32_t level;                /* IPSEC_LEVEL_* */
    struct secasv *sav;            /* chosen by key_checkrequest (counted), or none */
    struct secpolicy *sp;          /* back pointer */
};

#define IPSEC_SPSTATE_DEAD  0
#define IPSEC_SPSTATE_ALIVE 1

struct secpolicy {
    struct secpolicy *sp_next;     /* on sptree[dir] */
    struct secpolicy **sp_prevp;   /* the pointer to this one; null when unlinked */
    uint32_t refcnt;
    struct secpolicyindex spidx;
    uint32_t id;                   /* unique, given on add */
    uint8_t state;                 /* IPSEC_SPSTATE_* */
    uint16_t policy;               /* IPSEC_POLICY_* */
    struct ipsecrequest *req;      /* the bundle (ipsec policies only) */
    uint64_t created;              /* seconds */
    uint64_t lastused;
    uint64_t lifetime;             /* add-time limit in seconds, 0 unlimited */
    uint64_t validtime;            /* use-time limit in seconds, 0 unlimited */
};

/* A direction's policies in insertion order (the oldest matching one wins). */
struct sp_list {
    struct secpolicy *first;
    struct secpolicy **lastp;
};

/* A PF_KEY lifetime as the SA keeps it: the extension's 32 bytes in host form. */
struct sadb_lifetime_rec {
    uint16_t sadb_lifetime_len;    /* 4 units */
    uint16_t sadb_lifetime_exttype;
    uint32_t sadb_lifetime_allocations;
    uint64_t sadb_lifetime_bytes;
    uint64_t sadb_lifetime_addtime;
    uint64_t sadb_lifetime_usetime;
};

/* A PF_KEY key as the SA keeps it: the extension's header in host form, then the key bytes. */
struct seckey {
    uint16_t sadb_key_len;         /* units, header included */
    uint16_t sadb_key_exttype;
    uint16_t sadb_key_bits;
    uint16_t sadb_key_reserved;
};
#define _KEYBITS(key) ((unsigned)(key)->sadb_key_bits)
#define _KEYLEN(key)  ((unsigned)(key)->sadb_key_bits / 8u)
#define _KEYBUF(key)  ((uint8_t *)(key) + sizeof(struct seckey))

/* Anti-replay state; the window bitmap follows in the same allocation. */
struct secreplay {
    uint32_t count;                /* packets accepted (sent, on output) */
    uint32_t wsize;                /* window in bytes */
    uint32_t seq;
    uint32_t lastseq;
    uint8_t *bitmap;               /* wsize bytes, or none when the window is 0 */
    uint32_t overflow;             /* times count wrapped */
};

#define SAHTREE_LARVAL 0
#define SAHTREE_MATURE 1
#define SAHTREE_DYING  2
#define SAHTREE_DEAD   3
#define SAHTREE_NSTATE 4

struct secasv_list {
    struct secasv *first;
    struct secasv **lastp;
};

struct secasv {
    struct secasv *sav_next;       /* on its head's list for its state */
    struct secasv **sav_prevp;     /* null when unlinked */
    uint32_t refcnt;
    uint8_t state;                 /* SADB_SASTATE_* */
    uint8_t alg_auth;              /* PF_KEY algorithm numbers */
    uint8_t alg_enc;
    uint8_t alg_comp;              /* IPComp */
    uint32_t spi;                  /* network order; IPComp: the CPI in the low 16 host-order bits */
    uint32_t flags;                /* SADB_X_EXT_* */
    struct seckey *key_auth;       /* copies of the key extensions, or none */
    struct seckey *key_enc;
    uint8_t *iv;
    uint32_t ivlen;
    void *sched;                   /* key schedule, owned by the transform */
    uint32_t schedlen;
    struct secreplay *replay;
    uint64_t created;              /* seconds */
    struct sadb_lifetime_rec *lft_c;   /* current: always present once values are set */
    struct sadb_lifetime_rec *lft_h;   /* hard and soft: only when given */
    struct sadb_lifetime_rec *lft_s;
    uint32_t seq;                  /* of the message that created it */
    uint32_t pid;
    struct sah *sah;
    /* Owned by the IPsec transforms. */
    const struct xformsw *tdb_xform;
    const struct enc_xform *tdb_encalgxform;
    const struct auth_hash *tdb_authalgxform;
    const struct comp_algo *tdb_compalgxform;
    uint64_t tdb_cryptoid;
    uint16_t natt_type;            /* NAT-traversal encapsulation, 0 none */
    uint16_t esp_frag;             /* ESP fragment size, 0xffff none */
};

/* An SA head: the SAs of one index, by state. */
struct sah {
    struct sah *sah_next;          /* on sahtree, newest first */
    struct sah **sah_prevp;
    struct secasindex saidx;
    void *idents;                  /* identities are checked, never kept: always none */
    void *identd;
    uint8_t state;                 /* SADB_SASTATE_DEAD once flushed, else MATURE */
    struct secasv_list savtree[SAHTREE_NSTATE];
    struct route_cache sa_route;   /* towards the destination */
};

/* A pending acquire. */
struct acq {
    struct acq *acq_next;
    struct acq **acq_prevp;
    struct secasindex saidx;
    uint32_t seq;
    uint64_t created;
    uint32_t count;                /* acquires suppressed since the last message */
};

/* A pending policy acquire. */
struct spacq {
    struct spacq *spacq_next;
    struct spacq **spacq_prevp;
    struct secpolicyindex spidx;
    uint64_t created;
    uint32_t count;
};

/* A socket registered for an SA type. */
struct reg {
    struct reg *reg_next;
    struct reg **reg_prevp;
    struct socket *so;
};

/* ---- the databases (exported) ------------------------------------------------------------ */
extern struct sp_list sptree[3];           /* by direction 0, 1, 2 */
extern struct sah *sahtree;
extern struct acq *acqtree;
extern struct spacq *spacqtree;
extern struct reg *regtree[13];            /* by SA type 0 to 12 */
/* The default policies IPsec falls back to: alive, with one extra reference each. */
extern struct secpolicy ip4_def_policy;
extern struct secpolicy ip6_def_policy;

/* ---- lookups: each returns a counted reference, or none ---------------------------------- */
struct secpolicy *key_allocsp(const struct secpolicyindex *spidx, unsigned dir, const char *where, int tag);
struct secpolicy *key_allocsp2(uint32_t spi, const union sockaddr_union *dst, uint8_t proto, unsigned dir,
                               const char *where, int tag);
struct secpolicy *key_gettunnel(const struct sockaddr *osrc, const struct sockaddr *odst,
                                const struct sockaddr *isrc, const struct sockaddr *idst, const char *where, int tag);
struct secpolicy *key_getspbyid(uint32_t id);
struct secpolicy *key_getsp(const struct secpolicyindex *spidx);
/* The SA for a received packet; sets dst's port to dport first (the caller's record changes). */
struct secasv *key_allocsa(union sockaddr_union *dst, unsigned proto, uint32_t spi_net, uint16_t sport,
                           uint16_t dport, const char *where, int tag);
/* Chooses the SA for one output step: 0 with isr->sav set (or none when the level allows),
   ENOENT at require level while an acquire runs, EINVAL for an unusable SA. */
int key_checkrequest(struct ipsecrequest *isr, const struct secasindex *saidx);

#define KEY_ALLOCSP(spidx, dir) key_allocsp(spidx, dir, __FILE__, __LINE__)
#define KEY_ALLOCSP2(spi, dst, proto, dir) key_allocsp2(spi, dst, proto, dir, __FILE__, __LINE__)
#define KEY_GETTUNNEL(osrc, odst, isrc, idst) key_gettunnel(osrc, odst, isrc, idst, __FILE__, __LINE__)
#define KEY_ALLOCSA(dst, proto, spi, sport, dport) key_allocsa(dst, proto, spi, sport, dport, __FILE__, __LINE__)

/* ---- references and life cycle ------------------------------------------------------------ */
void _key_freesp(struct secpolicy **spp, const char *where, int tag);
#define KEY_FREESP(spp) _key_freesp(spp, __FILE__, __LINE__)
void key_sp_unlink(struct secpolicy *sp);
/* A per-socket policy, unless it is a shared entrust or bypass one. */
void key_freesp_so(struct secpolicy **spp);
/* The socket policies of an IPv4 or IPv6 socket with IPsec state, through key_freesp_so. */
void key_freeso(struct socket *so);
void key_freesav(struct secasv **savp, const char *where, int tag);
#define KEY_FREESAV(savp) key_freesav(savp, __FILE__, __LINE__)
struct secpolicy *key_newsp(const char *where, int tag);
#define KEY_NEWSP() key_newsp(__FILE__, __LINE__)
struct sah *key_newsah(const struct secasindex *saidx);
void key_sa_chgstate(struct secasv *sav, uint8_t state);
int key_havesp(unsigned dir);
void key_sa_recordxfer(struct secasv *sav, const struct mbuf *m);
void key_sa_routechange(const struct sockaddr *dst);
int key_ismyaddr(const struct sockaddr *sa);
int key_checktunnelsanity(const struct secasv *sav, unsigned family, const void *src, const void *dst);
uint16_t key_portfromsaddr(const union sockaddr_union *sa);
void key_porttosaddr(union sockaddr_union *sa, uint16_t port_net);

/* ---- random values ------------------------------------------------------------------------ */
uint32_t key_random(void);
void key_randomfill(void *buf, size_t len);
void key_sa_stir_iv(struct secasv *sav);

/* ---- what IPsec's policy code and the timer use ------------------------------------------- */
/* A policy from a policy extension of `len` bytes (also socket policies): one reference, or
   none with *error set. */
struct secpolicy *key_msg2sp(const uint8_t *xpl, size_t len, int *error);
/* The policy extension of a policy, in a new packet buffer. */
struct mbuf *key_sp2msg(const struct secpolicy *sp);
/* Policy acquire for an ipsec policy without requests. */
int key_spdacquire(struct secpolicy *sp);

/* The PF_KEY domain's init: databases, default policies, the key timer. */
void key_init(void);

/* ---- comparisons (exported for IPsec's own matching) ------------------------------------- */
/* key_sockaddrcmp gives 0 when the addresses are equal; the others give 1 when they match. */
int key_sockaddrcmp(const struct sockaddr *a, const struct sockaddr *b, int with_port);
int key_bbcmp(const void *a, const void *b, unsigned bits);
#define CMP_HEAD     1
#define CMP_MODE_REQID 2
#define CMP_REQID    3
#define CMP_EXACTLY  4
int key_cmpsaidx(const struct secasindex *head, const struct secasindex *want, int mode);
int key_cmpspidx_withmask(const struct secpolicyindex *policy, const struct secpolicyindex *packet);
int key_cmpspidx_exactly(const struct secpolicyindex *a, const struct secpolicyindex *b);

/* SA types and protocols. */
uint16_t key_satype2proto(uint8_t satype);
uint8_t key_proto2satype(uint16_t proto);

#ifdef __cplusplus
}  /* extern "C" */
static_assert(sizeof(union sockaddr_union) == 28, "address slots are 28 bytes");
static_assert(sizeof(struct sadb_lifetime_rec) == 32, "a lifetime is the extension's 32 bytes");
static_assert(sizeof(struct seckey) == 8, "a key copy starts with the extension's 8-byte header");
#endif

#endif
