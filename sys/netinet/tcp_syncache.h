/*
 * The syn cache: pending connections of listening sockets, one compact entry per SYN, in one
 * hash table bounded overall and per bucket. tcp_input hands it SYNs, the ACKs that complete
 * connections and RSTs; ICMP unreachables reach it through the control input; a closing
 * listener empties its entries. Stack context only.
 */
#ifndef SYS_NETINET_TCP_SYNCACHE_H
#define SYS_NETINET_TCP_SYNCACHE_H

#include <stdint.h>
#include "sys/kern/callout.h"
#include "sys/netinet/in.h"
#include "sys/netinet/tcp_seq.h"
#include "sys/route/route.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct tcpcb;

#define TCP_SYN_CACHE_SIZE   293
#define TCP_SYN_CACHE_LIMIT  10255
#define TCP_SYN_BUCKET_LIMIT 105

/* sc_flags */
#define SCF_UNREACH      0x01   /* an ICMP unreachable was seen */
#define SCF_TIMESTAMP    0x02   /* timestamps agreed */
#define SCF_SACK_PERMIT  0x08
#define SCF_ECN_PERMIT   0x10

/* A socket address of either family. */
union syn_cache_sa {
    struct sockaddr sa;
    struct sockaddr_in sin;
    uint8_t space[28];
};

struct syn_cache {
    struct {
        struct syn_cache *tqe_next;
        struct syn_cache **tqe_prev;
    } sc_bucketq;                  /* in its bucket, oldest first */
    struct callout sc_timer;       /* SYN+ACK retransmission */
    struct route_cache sc_route;   /* handed to the new connection */
    int      sc_win;               /* window offered in the SYN+ACK (at most 65535) */
    int      sc_bucketidx;
    uint32_t sc_hash;
    uint32_t sc_timestamp;         /* the SYN's timestamp, echoed */
    uint32_t sc_timebase;          /* tcp_now at creation */
    union syn_cache_sa sc_src;     /* the peer */
    union syn_cache_sa sc_dst;     /* the local address the SYN was sent to */
    tcp_seq  sc_irs;
    tcp_seq  sc_iss;
    uint32_t sc_rxtcur;            /* retransmit interval, slow ticks */
    uint32_t sc_rxttot;            /* intervals waited so far */
    uint16_t sc_rxtshift;
    uint16_t sc_flags;             /* SCF_* */
    struct mbuf *sc_ipopts;        /* the SYN's reversed source route */
    uint16_t sc_peermaxseg;
    uint16_t sc_ourmaxseg;
    /* The window shifts: ours and the peer's; 15 in both means no window scaling. */
    uint8_t  sc_request_r_scale;
    uint8_t  sc_requested_s_scale;
    struct tcpcb *sc_tp;           /* the listener */
    struct {
        struct syn_cache *le_next;
        struct syn_cache **le_prev;
    } sc_tpq;                      /* in the listener's list */
};

struct syn_cache_head {
    struct syn_cache *sch_first;
    struct syn_cache **sch_last;
    uint16_t sch_length;
};

extern struct syn_cache_head tcp_syn_cache[TCP_SYN_CACHE_SIZE];
extern uint32_t syn_hash1, syn_hash2;
extern struct pool syn_cache_pool;

struct syn_cache *syn_cache_lookup(const struct sockaddr *src, const struct sockaddr *dst,
                                   struct syn_cache_head **headp);
void syn_cache_insert(struct syn_cache *sc, struct tcpcb *tp);
int  syn_cache_respond(struct syn_cache *sc, struct mbuf *m);

#ifdef __cplusplus
}
#endif

#endif
