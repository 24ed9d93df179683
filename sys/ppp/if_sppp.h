/*
 * Synchronous PPP: PPP's link and network control protocols run inside the manager for
 * interfaces whose lower layer carries whole frames (the PPPoE units, or a synchronous driver
 * module). A lower layer embeds `struct sppp` as the first member of its unit record (its
 * interface record comes first inside it), points the interface's if_softc at that record,
 * calls sppp_attach, feeds received frames to
 * sppp_input and takes what to send from sppp_dequeue. The layer runs LCP (RFC 1661), IPCP
 * (RFC 1332, with the name-server options of RFC 1877), IPv6CP (RFC 5072), PAP (RFC 1334) and
 * CHAP with MD5 (RFC 1994), a keepalive and idle timer, and Cisco HDLC framing with its
 * keepalive as an alternative to PPP.
 *
 * Everything runs in the stack context. A lower layer that learns of its carrier elsewhere
 * reports it with sppp_carrier, which takes the event to the stack context.
 */
#ifndef SYS_PPP_IF_SPPP_H
#define SYS_PPP_IF_SPPP_H

#include <stdint.h>

#include "sys/kern/callout.h"
#include "sys/netif/if.h"
#include "sys/ppp/ppp_pktq.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct sockaddr;
struct rtentry;

/* Protocol indexes of every per-protocol array and of the started-protocol bits. */
#define IDX_LCP    0
#define IDX_IPCP   1
#define IDX_IPV6CP 2
#define IDX_PAP    3
#define IDX_CHAP   4
#define IDX_COUNT  5

/* Automaton states (RFC 1661). */
#define STATE_INITIAL  0
#define STATE_STARTING 1
#define STATE_CLOSED   2
#define STATE_STOPPED  3
#define STATE_CLOSING  4
#define STATE_STOPPING 5
#define STATE_REQ_SENT 6
#define STATE_ACK_RCVD 7
#define STATE_ACK_SENT 8
#define STATE_OPENED   9

/* Link phases. */
#define PHASE_DEAD         0
#define PHASE_ESTABLISH    1
#define PHASE_TERMINATE    2
#define PHASE_AUTHENTICATE 3
#define PHASE_NETWORK      4

/* Mode flags. */
#define PP_KEEPALIVE 0x01
#define PP_CISCO     0x02
#define PP_CALLIN    0x08   /* the link is an incoming call */
#define PP_NEEDAUTH  0x10   /* the peer requires us to authenticate */
#define PP_NOFRAMING 0x20   /* the lower layer frames: only the protocol precedes a packet */

/* Answers we wait for in the peer role: a PAP request or a CHAP response of ours is out. */
#define PP_AUTHWAIT_PAP  0x1
#define PP_AUTHWAIT_CHAP 0x2

/* Interface flags the layer gives a meaning. */
#define IFF_PASSIVE  IFF_LINK0   /* wait for the peer (a concentrator's unit) */
#define IFF_AUTO     IFF_LINK1   /* dial on demand */

/* LCP option bits we request (1 << option type). */
#define LCP_OPT_BIT_MRU   (1u << 1)
#define LCP_OPT_BIT_AUTH  (1u << 3)
#define LCP_OPT_BIT_MAGIC (1u << 5)

/* IPCP option bits and flags. */
#define IPCP_OPT_BIT_ADDRESS (1u << 3)
#define IPCP_HISADDR_SEEN    0x1
#define IPCP_MYADDR_SEEN     0x2
#define IPCP_MYADDR_DYN      0x4
#define IPCP_HISADDR_DYN     0x8
/* Name-server query bits. */
#define IPCP_QUERY_PRIDNS    0x1
#define IPCP_QUERY_SECDNS    0x2

/* IPv6CP option bits and flags. */
#define IPV6CP_OPT_BIT_IFID  (1u << 1)
#define IPV6CP_IFID_SUGGESTED 0x2
#define IPV6CP_MYIFID_DYN     0x4

/* Authentication record flags. */
#define AUTHFLAG_NOCALLOUT     0x1   /* do not insist on authenticating a peer we called */
#define AUTHFLAG_NORECHALLENGE 0x2
#define AUTHKEYLEN 16                /* CHAP challenge */
#define AUTHNAMELEN_MAX 255          /* names and secrets fit their one-byte wire lengths */

struct sppp_lcp {
    uint32_t opts;          /* LCP_OPT_BIT_* we request */
    uint32_t magic;         /* ours; 0: chosen when the next request is built, or none */
    int mru;                /* what we ask for */
    int their_mru;          /* the peer's, checked: it caps our MTU */
    uint32_t protos;        /* started protocols, a bit per index */
    int timeout;            /* restart timer, ticks */
    int max_terminate;
    int max_configure;
    int max_failure;
    uint8_t echoid;         /* of the last Echo-Request */
};

struct sppp_ipcp {
    uint32_t opts;
    uint32_t flags;
    uint32_t saved_hisaddr; /* host order */
    uint32_t req_hisaddr;
    uint32_t req_myaddr;
};

struct sppp_ipv6cp {
    uint32_t opts;
    uint32_t flags;
};

struct sppp_auth {
    uint16_t proto;         /* 0, PPP_PAP or PPP_CHAP */
    uint16_t flags;         /* AUTHFLAG_* */
    char *name;             /* zero-terminated, or null */
    char *secret;           /* zero-terminated, or null; wiped before it is freed */
    uint8_t name_len;
    uint8_t secret_len;
    uint8_t challenge[AUTHKEYLEN];   /* the last one we sent (the own record) */
};

struct sppp {
    struct ifnet pp_if;             /* first: the lower layer's unit record begins with it */
    struct ppp_pktq pp_fastq;       /* interactive output, limit 32 */
    struct ppp_pktq pp_cpq;         /* control packets, limit 20, sent first */
    struct sppp *pp_next;           /* spppq */
    uint32_t pp_flags;              /* PP_* */
    uint32_t pp_framebytes;         /* what the lower layer adds per frame */
    uint32_t pp_alivecnt;           /* unanswered keepalives */
    uint32_t pp_loopcnt;            /* looped-back detections in a row */
    uint32_t pp_maxalive;           /* keepalives before the link is dead */
    uint32_t pp_seq[IDX_COUNT];     /* last identifier used (LCP's numbers Cisco keepalives) */
    uint32_t pp_rseq[IDX_COUNT];    /* the peer's last sequence (Cisco) */
    uint64_t pp_saved_mtu;          /* before IPCP lowered it; 0 none */
    uint32_t pp_last_receive;       /* uptime seconds */
    int pp_max_noreceive;           /* seconds without input before keepalives start */
    uint32_t pp_last_activity;      /* uptime seconds of the last data packet */
    int pp_idle_timeout;            /* seconds; 0 off */
    int pp_auth_failures;
    int pp_max_auth_fail;           /* 0: no limit */
    int pp_phase;
    int query_dns;                  /* IPCP_QUERY_* */
    uint32_t dns_addrs[2];          /* host order */
    int state[IDX_COUNT];
    uint8_t confid[IDX_COUNT];      /* of the last Configure-Request (and challenge) */
    int rst_counter[IDX_COUNT];
    int fail_counter[IDX_COUNT];
    struct callout ch[IDX_COUNT];   /* restart timers (CHAP's also paces re-challenges) */
    struct callout pap_my_to_ch;    /* resends our PAP request */
    struct sppp_lcp lcp;
    struct sppp_ipcp ipcp;
    struct sppp_ipv6cp ipv6cp;
    struct sppp_auth myauth;        /* what we use as peer */
    struct sppp_auth hisauth;       /* what we ask of the peer as authenticator */
    uint8_t pp_auth_wait;           /* PP_AUTHWAIT_*: our answers the authenticator still owes */
    uint8_t pp_chap_rid;            /* the challenge identifier we answered */
    /* Lower-layer hooks: up and down are LCP's (attach sets them); the others the lower
     * layer's: this layer started and finished, IPCP or IPv6CP up, phase change. */
    void (*pp_up)(struct sppp *sp);
    void (*pp_down)(struct sppp *sp);
    void (*pp_tls)(struct sppp *sp);
    void (*pp_tlf)(struct sppp *sp);
    void (*pp_con)(struct sppp *sp);
    void (*pp_chg)(struct sppp *sp, int new_phase);
};

/* The interface's owner record (if_softc) begins with its `struct sppp`. */
static inline struct sppp *sppp_of(struct ifnet *ifp) { return (struct sppp *)ifp->if_softc; }

/* Interface commands (on an interface request; integers are 32-bit after the 16-byte name). */
#define SPPPGETAUTHCFG       0xc7486978u
#define SPPPSETAUTHCFG       0x87486979u
#define SPPPGETLCPCFG        0xc014697au
#define SPPPSETLCPCFG        0x8014697bu
#define SPPPGETSTATUS        0xc014697cu
#define SPPPGETIDLETO        0xc014697du
#define SPPPSETIDLETO        0x8014697eu
#define SPPPGETAUTHFAILURES  0xc018697fu
#define SPPPSETAUTHFAILURE   0x80146980u
#define SPPPSETDNSOPTS       0x80146981u
#define SPPPGETDNSOPTS       0xc0146982u
#define SPPPGETDNSADDRS      0xc0186983u
#define SPPPSETKEEPALIVE     0x80186984u
#define SPPPGETKEEPALIVE     0xc0186985u
#define SPPPGETSTATUSNCP     0xc0186986u

/* The authentication record (1864 bytes, little-endian); names travel inline after it. */
#define SPPP_AUTHCFG_SIZE     1864
#define SPPP_AUTHCFG_INLINE   68
#define SPPP_AUTHCFG_PRESENCE 64
#define SPPP_AUTHPROTO_NONE 0
#define SPPP_AUTHPROTO_PAP  1
#define SPPP_AUTHPROTO_CHAP 2
#define SPPP_INLINE_MYNAME    0x1
#define SPPP_INLINE_MYSECRET  0x2
#define SPPP_INLINE_HISNAME   0x4
#define SPPP_INLINE_HISSECRET 0x8
struct spppauthcfg {
    char ifname[16];
    uint32_t hisauth;
    uint32_t myauth;
    uint32_t myname_length;     /* including the terminating zero */
    uint32_t mysecret_length;
    uint32_t hisname_length;
    uint32_t hissecret_length;
    uint32_t myauthflags;
    uint32_t hisauthflags;
    uint32_t myname;            /* set: non-zero when present; get: the client's buffer */
    uint32_t mysecret;
    uint32_t hisname;
    uint32_t hissecret;
    uint32_t presence;          /* SPPP_INLINE_* */
    uint8_t inline_area[SPPP_AUTHCFG_SIZE - SPPP_AUTHCFG_INLINE];
};
#ifdef __cplusplus
static_assert(sizeof(struct spppauthcfg) == SPPP_AUTHCFG_SIZE, "the authentication record is 1864 bytes");
#endif

void spppattach(int n);
void sppp_attach(struct ifnet *ifp);
void sppp_detach(struct ifnet *ifp);
/* A received frame; consumes it. */
void sppp_input(struct ifnet *ifp, struct mbuf *m);
int  sppp_output(struct ifnet *ifp, struct mbuf *m, const struct sockaddr *dst, struct rtentry *rt);
/* The next packet for the lower layer (send-queue lock taken here), or null. */
struct mbuf *sppp_dequeue(struct ifnet *ifp);
int  sppp_isempty(struct ifnet *ifp);
void sppp_flush(struct ifnet *ifp);
int  sppp_ioctl(struct ifnet *ifp, unsigned long cmd, void *data);
/* The lower layer's carrier came (up != 0) or went, reported from any thread: the event runs
 * in the stack context. */
void sppp_carrier(struct sppp *sp, int up);
/* The inline string of an authentication record for one presence bit, bounded by the record
 * (and by `len`, the bytes the caller has of it); null when absent or not within it. */
const uint8_t *zyxpppoegetp(const struct spppauthcfg *cfg, uint32_t tag, size_t len, size_t *avail);

/* Interface count of the keepalive list, for tests. */
int sppp_count(void);

#ifdef __cplusplus
}
#endif

#endif
