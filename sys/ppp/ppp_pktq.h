/*
 * A packet queue with a limit and a drop count, linked through the packets' next-packet
 * links: the PPP units' control, fast and pending queues and the synchronous layer's control
 * and fast queues. The caller provides the exclusion.
 */
#ifndef SYS_PPP_PPP_PKTQ_H
#define SYS_PPP_PPP_PKTQ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;

struct ppp_pktq {
    struct mbuf *head;
    struct mbuf *tail;
    int32_t len;
    int32_t maxlen;   /* 0: no limit */
    int32_t drops;
};

void ppp_pktq_init(struct ppp_pktq *q, int maxlen);
/* 0, or ENOBUFS (a drop counted, the packet not taken). */
int  ppp_pktq_put(struct ppp_pktq *q, struct mbuf *m);
struct mbuf *ppp_pktq_get(struct ppp_pktq *q);
void ppp_pktq_purge(struct ppp_pktq *q);
static inline int ppp_pktq_full(const struct ppp_pktq *q) { return q->maxlen > 0 && q->len >= q->maxlen; }

#ifdef __cplusplus
}
#endif

#endif
